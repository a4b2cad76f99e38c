#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform.h"

namespace files {

Fd::Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(other.fd, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

int Fd::release() {
  return std::exchange(fd, -1);
}

namespace {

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

// Writes `data` to a new file beside `target` and renames it over `target`
// itself: whatever lay there, a symbolic link included, is replaced.
Result<void> replaceAt(const std::string& target, std::string_view data, mode_t mode) {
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

}  // namespace

Result<std::string> read(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(sysError("open " + path, errno));
  return readAll(f.fd, path);
}

Result<std::string> readAll(int fd, const std::string& name) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sysError("read " + name, errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string_view kindName(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "a file of an unknown kind";
}

Result<Fd> openOwn(const std::string& path, int flags, mode_t mode, bool* notRegular) {
  if (notRegular != nullptr) *notRegular = false;
  auto refuse = [&](mode_t kind) -> Result<Fd> {
    if (notRegular != nullptr) *notRegular = true;
    return std::unexpected(errorf("{}: {}, not a regular file", path, kindName(kind)));
  };
  Fd f{::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode)};
  if (!f.open()) {
    const int openErrno = errno;
    if (openErrno == ENOENT && (flags & O_CREAT) == 0) return Fd{};
    // The open's own reason for a link (ELOOP), a FIFO without a reader
    // (ENXIO) or a directory (EISDIR) does not say what lies there.
    struct stat there;
    if (::lstat(path.c_str(), &there) == 0 && !S_ISREG(there.st_mode)) return refuse(there.st_mode);
    return std::unexpected(sysError("open " + path, openErrno));
  }
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return std::unexpected(sysError("fstat " + path, errno));
  if (!S_ISREG(st.st_mode)) return refuse(st.st_mode);
  const int status = ::fcntl(f.fd, F_GETFL);
  if (status < 0 || ::fcntl(f.fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    return std::unexpected(sysError("fcntl " + path, errno));
  }
  // Whatever widened it (a copy, a hand, an older version), the file is
  // kept to its owner again.
  if ((st.st_mode & 07777 & ~mode) != 0) (void)::fchmod(f.fd, st.st_mode & mode & 07777);
  return f;
}

Result<std::optional<std::string>> readOwn(const std::string& path, mode_t mode, bool* notRegular) {
  auto f = openOwn(path, O_RDONLY, mode, notRegular);
  if (!f) return std::unexpected(f.error());
  if (!f->open()) return std::nullopt;
  auto text = readAll(f->fd, path);
  if (!text) return std::unexpected(text.error());
  return std::move(*text);
}

Result<void> replace(const std::string& path, std::string_view data, mode_t mode, OldMode oldMode) {
  const std::string target = followLinks(path);
  struct stat st;
  if (oldMode == OldMode::keep && ::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  return replaceAt(target, data, mode);
}

Result<void> replaceOwn(const std::string& path, std::string_view data, mode_t mode) {
  return replaceAt(path, data, mode);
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
