// A lock that one process holds for as long as it lives: an exclusive flock on
// a file that also names the holder's pid. The kernel releases a flock when
// its last descriptor closes, so a holder that crashed holds nothing, and
// whatever pid text it left behind is only a name: the lock, not the text,
// decides who holds it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "files.h"

namespace lockfile {

// The lock as taking it found it: held by this process until the object goes,
// or held by another.
class Lock {
 public:
  // Whether this process holds the lock.
  bool held() const { return file_.open(); }
  // When another process holds it: the pid its file names, 0 when it names none.
  pid_t holder() const { return holder_; }

 private:
  friend Result<Lock> take(const std::string& path);
  files::Fd file_;  // open while the lock is held; closing it lets go of the flock
  pid_t holder_ = 0;
};

// Takes the lock on `path` without waiting: opens the file with files::openOwn (no link
// followed, no FIFO waited on, close-on-exec), creating it with mode 0600 (a wider mode is
// narrowed), and once the lock is held writes this process's pid into it. Close-on-exec keeps a
// background process left by a child from holding the lock after its holder has gone. Whoever can
// open the file could hold its flock, so the mode 0600 (in a directory only its owner enters)
// leaves the lock to its owner alone. The error is for a file that cannot be opened, is not a
// regular file ("<path>: a FIFO, not a regular file"), or cannot be locked.
Result<Lock> take(const std::string& path);

// The pid a lock file's text names: its first line, decimal digits only,
// from 1 up; nothing otherwise.
std::optional<pid_t> parsePid(std::string_view text);

}  // namespace lockfile
