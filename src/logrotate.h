// Keeps a log file that is one of this process's output streams bounded: once
// it has grown past a limit it is renamed aside to "<path>.1" (replacing an
// older one) and a fresh file takes its place under the same descriptor, so
// at most about twice the limit stays on disk per stream.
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

// Called before a line is written to `fd`: when `fd` is watched and its file
// has grown past the limit, renames the file aside and opens a fresh one in
// its place. One fstat when `fd` is watched, nothing otherwise. A stream whose
// file can no longer be renamed or replaced is no longer watched.
void beforeWrite(int fd);

// One rotation check of `fd`, the open file at `path`: renames it to
// path + ".1" and puts a new file at `path` (append, mode 0644) in its place
// under `fd` when the file is larger than `limitBytes`. Gives whether it
// rotated; fails when the path no longer names the file or a call fails.
Result<bool> rotateIfFull(int fd, const std::string& path, int64_t limitBytes);

}  // namespace logrotate
