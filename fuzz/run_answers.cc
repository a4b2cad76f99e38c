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

// The access line names one of the host ports, and no host port that is a
// smaller number; ports that are not numbers come only when no port is one.
void checkAccessPort(std::string_view ports) {
  const auto port = accessPort(ports);
  if (!port) return;
  const auto value = json::parse(ports);
  FUZZ_CHECK(value.has_value() && value->is_object() && value->contains(*port));
  for (const auto& [hostPort, containerPort] : value->items()) {
    FUZZ_CHECK(containerPort.is_string() || containerPort.is_null());
    if (digitsOnly(hostPort)) {
      FUZZ_CHECK(digitsOnly(*port));
      FUZZ_CHECK(!numericallyLess(hostPort, *port));
    }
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
