// The daemon logs from several threads, so the check and the rotation run
// under one lock: two threads seeing the same full file must not both rename,
// or the second would push the fresh, nearly empty file over the full one.
// Lines themselves are written outside the lock; a line that races a rotation
// lands whole in the old file or in the new one, since each is one write and
// dup2 replaces the descriptor atomically.
#include "logrotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

namespace logrotate {
namespace {

struct Watched {
  int fd;
  std::string path;
  int64_t limitBytes;
};

std::mutex watchedLock;
std::vector<Watched> watched;

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool watch(int fd, const std::string& path, int64_t limitBytes) {
  struct stat open {};
  struct stat named {};
  if (::fstat(fd, &open) != 0 || !S_ISREG(open.st_mode)) return false;
  if (::stat(path.c_str(), &named) != 0 || !sameFile(open, named)) return false;
  const std::lock_guard lock(watchedLock);
  watched.push_back({fd, path, limitBytes});
  return true;
}

void beforeWrite(int fd) {
  const std::lock_guard lock(watchedLock);
  for (auto it = watched.begin(); it != watched.end(); ++it) {
    if (it->fd != fd) continue;
    // Nobody can be told of a failure from inside the logger; the stream
    // simply stays as it is from then on.
    if (!rotateIfFull(it->fd, it->path, it->limitBytes)) watched.erase(it);
    return;
  }
}

Result<bool> rotateIfFull(int fd, const std::string& path, int64_t limitBytes) {
  struct stat open {};
  if (::fstat(fd, &open) != 0) return std::unexpected(sysError("fstat " + path, errno));
  if (open.st_size <= limitBytes) return false;
  // Someone else may have moved the file away since; their file is not ours to rename.
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) return std::unexpected(sysError("stat " + path, errno));
  if (!sameFile(open, named)) return std::unexpected(errorf("{} is no longer this log", path));

  const std::string aside = path + ".1";
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    return std::unexpected(sysError("rename " + path, errno));
  }
  const int fresh = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fresh < 0) return std::unexpected(sysError("open " + path, errno));
  // dup2 leaves the standard stream inheritable, as it was.
  const int placed = ::dup2(fresh, fd);
  const int dupErrno = errno;
  ::close(fresh);
  if (placed < 0) return std::unexpected(sysError("dup2 " + path, dupErrno));
  return true;
}

}  // namespace logrotate
