#include "registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "files.h"
#include "json.h"
#include "platform.h"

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

}  // namespace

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
