// The control plane's answers to `run`: the catalogue, the deployment answer,
// the service status polls and the ports object the access line comes from.
#include "check.h"
#include "json.h"
#include "run.h"

namespace {

bool digitsOnly(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// a < b as numbers, for digit strings of any length.
bool numericallyLess(std::string_view a, std::string_view b) {
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// A host port the access line may name: at most five digits, 1 to 65535.
bool isPort(std::string_view s) {
  return digitsOnly(s) && s.size() <= 5 && !numericallyLess(s, "1") && !numericallyLess("65535", s);
}

// The access line names one of the host ports that is a port number, and none
// that is a smaller one; without such a port, or for a text that is no ports
// object, there is no line.
void checkAccessPort(std::string_view ports) {
  const auto port = accessPort(ports);
  const auto value = ports.empty() ? json::parse("null") : json::parse(ports);
  bool anyPort = false, allStrings = true;
  if (value && value->is_object()) {
    for (const auto& [hostPort, containerPort] : value->items()) {
      anyPort = anyPort || isPort(hostPort);
      allStrings = allStrings && (containerPort.is_string() || containerPort.is_null());
    }
  }
  FUZZ_CHECK(port.has_value() == (anyPort && allStrings));
  if (!port) return;
  FUZZ_CHECK(value->contains(*port) && isPort(*port));
  for (const auto& [hostPort, containerPort] : value->items()) {
    if (isPort(hostPort)) FUZZ_CHECK(!numericallyLess(hostPort, *port));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz::asText(data, size);

  if (auto apps = decodeCatalogue(body)) {
    const auto value = json::parse(body);
    FUZZ_CHECK(value && (value->is_null() ? apps->empty() : apps->size() == value->size()));
  }
  if (auto deployed = decodeDeployResponse(body)) checkAccessPort(deployed->Service.Ports);
  if (auto status = decodeServiceStatus(body)) checkAccessPort(status->Ports);
  checkAccessPort(body);
  return 0;
}
