#include "registry.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "files.h"
#include "json.h"
#include "platform.h"
#include "text.h"

namespace {

constexpr const char* registriesKey = "insecure-registries";

std::string parentDir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file is replaced by a rename, which only needs a writable directory. A
// file we may not write to (say, left root-owned by `sudo docker`) must stay
// refused as it would be by writing in place, instead of being swapped for a
// file owned by us.
Result<void> checkWritable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == ENOENT) return {};
  return std::unexpected(sysError("open " + path, errno));
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isAllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isDigit);
}

// Four decimal parts of at most 255 each.
bool isIPv4(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    const size_t dot = part < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return false;
    const std::string_view digits = s.substr(0, dot);
    if (!isAllDigits(digits) || digits.size() > 3) return false;
    int value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    if (value > 255) return false;
    s.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return s.empty();
}

// Labels of letters, digits and inner hyphens, as a registry reference's
// domain is written.
bool isDNSName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  for (;;) {
    const size_t dot = s.find('.');
    const std::string_view label = s.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!isDigit(c) && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-') {
        return false;
      }
    }
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

bool isIPv6(std::string_view s) {
  if (s.empty() || s.size() > 45) return false;
  for (char c : s) {
    if (!isDigit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F') && c != ':' && c != '.') {
      return false;
    }
  }
  const std::string text(s);
  in6_addr address;
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

}  // namespace

bool isRegistryAddress(std::string_view address) {
  std::string_view host = address;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!isIPv6(host)) return false;
    if (rest.empty()) return true;
    if (!rest.starts_with(':')) return false;
    address = rest;
  } else {
    const size_t colon = host.find(':');
    host = host.substr(0, colon);
    // A name of digits and dots only is meant as an IPv4 address and must be one.
    const bool numeric =
        std::all_of(host.begin(), host.end(), [](char c) { return isDigit(c) || c == '.'; });
    if (numeric ? !isIPv4(host) : !isDNSName(host)) return false;
    if (colon == std::string_view::npos) return true;
    address.remove_prefix(colon);
  }
  const std::string_view port = address.substr(1);
  if (!isAllDigits(port) || port.size() > 5) return false;
  int value = 0;
  for (char c : port) value = value * 10 + (c - '0');
  return value >= 1 && value <= 65535;
}

std::string dockerDaemonJSONPath() {
  auto home = platform::homeDir();
  if (!home) return "/etc/docker/daemon.json";
  return platform::joinPath(*home, ".docker/daemon.json");
}

Result<std::optional<std::string>> addInsecureRegistry(const std::string* existing,
                                                       const std::string& registryURL) {
  json::Value doc = json::Value::object();
  if (existing != nullptr) {
    auto parsed = json::parse(*existing);
    if (!parsed) return std::unexpected(parsed.error());
    // A bare null holds no settings to merge into; refusing it leaves the file as it is.
    if (parsed->is_null())
      return std::unexpected(errorf("json: cannot unmarshal null into an object"));
    if (auto shape = json::decodeObject(*parsed, {}); !shape) {
      return std::unexpected(shape.error());
    }
    doc = std::move(*parsed);
  }

  json::Value registries = json::Value::array();
  if (auto it = doc.find(registriesKey); it != doc.end() && it->is_array()) {
    for (const auto& element : *it) {
      if (!element.is_string()) continue;
      if (element.get_ref<const std::string&>() == registryURL) return std::nullopt;
      registries.push_back(element);
    }
  }
  registries.push_back(registryURL);
  doc[registriesKey] = std::move(registries);
  return json::writeIndented(doc);
}

Result<void> configureDockerRegistry(const std::string& registryURL) {
  if (!isRegistryAddress(registryURL)) {
    return std::unexpected(errorf("invalid registry address {}", text::quote(registryURL)));
  }
  const std::string path = dockerDaemonJSONPath();
  auto content = files::read(path);
  auto updated = addInsecureRegistry(content ? &*content : nullptr, registryURL);
  if (!updated) {
    return std::unexpected(wrapf(updated.error(), "could not parse {}: {}", path, updated.error()));
  }
  if (!*updated) return {};

  const std::string dir = parentDir(path);
  if (auto made = files::makeDirs(dir, 0755); !made) {
    return std::unexpected(wrapf(made.error(), "could not create {}: {}", dir, made.error()));
  }
  auto written = checkWritable(path);
  if (written) written = files::replace(path, **updated, 0644);
  if (!written) {
    return std::unexpected(wrapf(written.error(), "could not write {}: {} (try running with sudo)",
                                 path, written.error()));
  }
  fmt::print(stdout, "  Docker registry configured: {} added to insecure-registries\n",
             registryURL);
  fmt::print(stdout, "  NOTE: Restart Docker for changes to take effect\n");
  return {};
}
