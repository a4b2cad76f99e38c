// The executable's path on macOS: the path the system started the program by,
// from _NSGetExecutablePath, made absolute against the start directory.
// Symbolic links are deliberately not resolved.
#include <mach-o/dyld.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "platform.h"

namespace platform {
namespace {
std::string startDir;  // working directory at start, "" when unknown
}  // namespace

void recordStart(const char*) {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) != nullptr) startDir = buf;
}

std::string executablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return "";
  std::string path = buf.data();
  if (path.empty() || path[0] == '/') return path;
  if (startDir.empty()) return "";
  if (path.size() > 2 && path.starts_with("./")) path.erase(0, 2);
  return startDir + "/" + path;
}

}  // namespace platform
