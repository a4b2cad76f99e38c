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

#include "files.h"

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

// Puts the regular file at `path` (created when missing) under `fd`. Opened
// with files::openOwn: a FIFO planted at the path would otherwise hold every
// thread that logs until something read it, and a symbolic link would have
// the lines appended to a file of the planter's choosing.
Result<void> takePath(int fd, const std::string& path) {
  auto fresh = files::openOwn(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!fresh) return std::unexpected(fresh.error());
  // Leaves the standard stream inheritable, as it was.
  if (::dup2(fresh->fd, fd) < 0) return std::unexpected(sysError("dup2 " + path, errno));
  return {};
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
    if (!check(it->fd, it->path, it->limitBytes)) watched.erase(it);
    return;
  }
}

Result<Checked> check(int fd, const std::string& path, int64_t limitBytes) {
  struct stat open {};
  if (::fstat(fd, &open) != 0) return std::unexpected(sysError("fstat " + path, errno));
  // Removed by hand, the file went on growing out of sight: past the limit
  // the rotation found the path gone and stopped for good.
  if (open.st_nlink == 0) {
    if (takePath(fd, path)) return Checked::reopened;
    // Its directory gone, say. Nobody can read a file without a name: better
    // emptied than unbounded, and the path is tried again at the next line.
    if (open.st_size > limitBytes && ::ftruncate(fd, 0) != 0) {
      return std::unexpected(sysError("ftruncate " + path, errno));
    }
    return Checked::nameless;
  }
  if (open.st_size <= limitBytes) return Checked::kept;
  struct stat named {};
  const bool found = ::stat(path.c_str(), &named) == 0;
  if (!found && errno != ENOENT) return std::unexpected(sysError("stat " + path, errno));
  // Moved away by someone else: theirs now, not ours to rename or to write on.
  if (!found || !sameFile(open, named)) {
    if (auto taken = takePath(fd, path); !taken) return std::unexpected(taken.error());
    return Checked::reopened;
  }
  const std::string aside = path + ".1";
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    return std::unexpected(sysError("rename " + path, errno));
  }
  if (auto taken = takePath(fd, path); !taken) return std::unexpected(taken.error());
  return Checked::rotated;
}

}  // namespace logrotate
