// The executable's path on macOS: the path the system started the program by,
// from _NSGetExecutablePath, made absolute against the start directory.
// Symbolic links are deliberately not resolved. A flush to the disk is
// F_FULLFSYNC: Apple's fsync hands the data to the drive, whose cache a power
// cut can still lose.
#include <fcntl.h>
#include <mach-o/dyld.h>
#include <unistd.h>

#include <cerrno>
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

Result<void> syncFile(int fd, std::string_view name) {
  int rc;
  do {
    rc = ::fcntl(fd, F_FULLFSYNC);
  } while (rc == -1 && errno == EINTR);
  if (rc != -1) return {};
  // Which errors a file system without it gives is not documented (ENOTSUP on
  // SMB shares, others elsewhere), so any failure gets the ordinary fsync.
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(sysError("fsync " + std::string(name), errno));
  return {};
}

}  // namespace platform
