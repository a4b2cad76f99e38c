#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform.h"

namespace files {
namespace {

// Closes the descriptor on every path out of a function.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

// The final target of a chain of symbolic links (relative links resolve
// against their own directory); the path itself when it is no link.
std::string followLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n < 0) return path;
    std::string target(buf, static_cast<size_t>(n));
    if (target.empty() || target[0] != '/') {
      const size_t slash = path.rfind('/');
      target = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
    }
    path = target;
  }
  return path;
}

Result<void> writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sysError("write " + name, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> read(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(sysError("open " + path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sysError("read " + path, errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<void> replace(const std::string& path, std::string_view data, mode_t mode, OldMode oldMode) {
  const std::string target = followLinks(path);
  struct stat st;
  if (oldMode == OldMode::keep && ::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  std::string tmp = target + ".tmp-XXXXXX";
  Fd f{::mkstemp(tmp.data())};
  if (f.fd < 0) return std::unexpected(sysError("open " + tmp, errno));
  ::fcntl(f.fd, F_SETFD, FD_CLOEXEC);
  auto fail = [&](Error e) -> Result<void> {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (::fchmod(f.fd, mode) != 0) return fail(sysError("chmod " + tmp, errno));
  if (auto written = writeAll(f.fd, data, tmp); !written) return fail(written.error());
  if (auto synced = platform::syncFile(f.fd, tmp); !synced) return fail(synced.error());
  if (::close(f.release()) != 0) return fail(sysError("close " + tmp, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return fail(sysError("rename " + tmp + " " + target, errno));
  }
  return {};
}

Result<void> appendWhole(int fd, std::string_view data, const std::string& name, bool flush,
                         bool* cutShort) {
  if (cutShort != nullptr) *cutShort = false;
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(sysError("stat " + name, errno));
  // Written at once, a line is never split between two appenders; a write cut
  // short by a full disk is not completed but undone.
  ssize_t n;
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  Error failed;
  if (n < 0) {
    failed = sysError("write " + name, errno);
  } else if (static_cast<size_t>(n) != data.size()) {
    failed = sysError("write " + name, ENOSPC);
  } else if (!flush) {
    return {};
  } else if (auto synced = platform::syncFile(fd, name); !synced) {
    failed = synced.error();
  } else {
    return {};
  }
  if (n > 0 && ::ftruncate(fd, st.st_size) != 0 && cutShort != nullptr) *cutShort = true;
  return std::unexpected(failed);
}

Result<void> makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(sysError("mkdir " + path, ENOTDIR));
  }
  const size_t slash = path.find_last_not_of('/') == std::string::npos
                           ? std::string::npos
                           : path.rfind('/', path.find_last_not_of('/'));
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = makeDirs(path.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return std::unexpected(sysError("mkdir " + path, errno));
  }
  return {};
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<void> closeToOthers(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(sysError("stat " + path, errno));
  if ((st.st_mode & S_IRWXO) == 0) return {};
  if (::chmod(path.c_str(), mode) != 0) return std::unexpected(sysError("chmod " + path, errno));
  return {};
}

std::optional<std::string> writableByOthers(const std::string& path) {
  // The file that is run, reached through any links, comes first.
  std::vector<std::string> chains;
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    if (path != resolved) chains.push_back(resolved);
    std::free(resolved);
  }
  chains.push_back(path);
  for (std::string p : chains) {
    for (;;) {
      struct stat st;
      if (::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0) return p;
      const size_t end = p.find_last_not_of('/');
      if (end == std::string::npos) break;  // the root, checked
      const size_t slash = p.rfind('/', end);
      if (slash == std::string::npos) break;  // a relative path's first piece, checked
      p = slash == 0 ? "/" : p.substr(0, slash);
    }
  }
  return std::nullopt;
}

}  // namespace files
