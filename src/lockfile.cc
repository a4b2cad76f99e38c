// The lock file lives in a directory of the user's own, but it is still
// opened as if someone could have planted something there: a symbolic link
// would move the lock and the pid we write onto a file of the planter's
// choosing, and a FIFO would hang the open. Only the holder writes the file,
// and only after it has the lock, so a second process never clobbers the
// holder's pid before learning that it lost.
#include "lockfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "files.h"

namespace lockfile {
namespace {

// "2147483647\n" and then some: a pid's text is never longer.
constexpr size_t pidTextLimit = 32;

pid_t readHolder(int fd) {
  char text[pidTextLimit];
  ssize_t n;
  do {
    n = ::pread(fd, text, sizeof text, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  return parsePid(std::string_view(text, static_cast<size_t>(n))).value_or(0);
}

// Names the holder for a second process to report. Failing to (a full disk)
// costs only that name, never the lock.
void writeHolder(int fd) {
  const std::string text = fmt::format("{}\n", ::getpid());
  ssize_t n;
  do {
    n = ::pwrite(fd, text.data(), text.size(), 0);
  } while (n < 0 && errno == EINTR);
  // Written over the old text, then cut: a reader never finds the file emptied.
  if (n == static_cast<ssize_t>(text.size())) (void)::ftruncate(fd, static_cast<off_t>(n));
}

}  // namespace

Result<Lock> take(const std::string& path) {
  Lock lock;
  // Whoever can open the file can take its flock, and with it keep us out:
  // a wider mode is narrowed to 0600.
  auto opened = files::openOwn(path, O_RDWR | O_CREAT, 0600);
  if (!opened) return std::unexpected(opened.error());
  lock.file_ = std::move(*opened);
  int locked;
  do {
    locked = ::flock(lock.file_.fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(sysError("flock " + path, errno));
    Lock other;
    other.holder_ = readHolder(lock.file_.fd);
    return other;
  }
  writeHolder(lock.file_.fd);
  return lock;
}

std::optional<pid_t> parsePid(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace lockfile
