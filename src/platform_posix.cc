// The executable's path on systems without an executable-path call: the
// argv[0] the program was started by, looked up on the search path when it
// holds no slash. Symbolic links are deliberately not resolved. fsync reaches
// the storage itself here.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "platform.h"
#include "text.h"

namespace platform {
namespace {
std::string startPath;  // as recorded before dispatch
std::string startDir;   // working directory at start, "" when unknown

std::string searchPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  for (std::string_view dir : text::split(path, ":")) {
    std::string candidate = joinPath(dir.empty() ? "." : dir, name);
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}
}  // namespace

void recordStart(const char* argv0) {
  startPath = argv0 == nullptr ? "" : argv0;
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) != nullptr) startDir = buf;
}

std::string executablePath() {
  std::string path = startPath;
  if (!path.empty() && path.find('/') == std::string::npos) path = searchPath(path);
  if (path.empty() || path[0] == '/') return path;
  if (startDir.empty()) return "";
  if (path.size() > 2 && path.starts_with("./")) path.erase(0, 2);
  return startDir + "/" + path;
}

Result<void> syncFile(int fd, std::string_view name) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(sysError("fsync " + std::string(name), errno));
  return {};
}

}  // namespace platform
