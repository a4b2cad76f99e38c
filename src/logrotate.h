// Keeps a log file that is one of this process's output streams bounded: once
// it has grown past a limit it is renamed aside to "<path>.1" (replacing an
// older one) and a fresh file takes its place under the same descriptor, so
// at most about twice the limit stays on disk per stream. A file that no
// longer has the path as its name (removed, replaced or moved away) is given
// up for the file at the path, so the stream never writes on into a file
// nobody can find.
#pragma once

#include <cstdint>
#include <string>

#include "error.h"

namespace logrotate {

// The limit a daemon's log file may reach before it is renamed aside.
inline constexpr int64_t defaultLimitBytes = 10 << 20;

// Starts watching `fd` when it is the regular file at `path` (same device and
// inode); a stream that is a terminal, a pipe or another file is left alone.
// Meant for start-up, before any thread writes. Returns whether it watches.
bool watch(int fd, const std::string& path, int64_t limitBytes);

// Called before a line is written to `fd`: when `fd` is watched, one check
// (below). One fstat when `fd` is watched and its file is in place and within
// the limit, nothing when it is not watched. A stream whose check fails is no
// longer watched.
void beforeWrite(int fd);

// What one check did.
enum class Checked {
  kept,      // the file is in place and within the limit
  rotated,   // renamed aside past the limit; a new file at the path took its place
  reopened,  // the path no longer named it; the file at the path took its place
  nameless,  // removed, and no file could be opened at the path: written on,
             // emptied once past the limit, the path tried again at the next check
};

// One check of `fd`, the open file meant to be at `path`. A file that has lost
// its last name (removed, or replaced by a rename) is left for the file at the
// path at once; one still named elsewhere (moved away) once it is past the
// limit, when the path is looked up. Taking the file at the path opens it
// append-only with files::openOwn, creating it 0644 (less the umask) when
// missing and narrowing a wider mode to it, and puts it under `fd`; it must be
// a regular file, not a symbolic link. Past `limitBytes`, the file at the
// path is renamed to path + ".1" and a new one takes its place the same way.
// A removed file for which nothing can be opened at the path is emptied once
// past the limit, so that it never grows beyond it. Fails when a call fails
// otherwise.
Result<Checked> check(int fd, const std::string& path, int64_t limitBytes);

}  // namespace logrotate
