// The few facts the operating system is asked for directly. The executable's
// path and the flush to the disk differ between systems and live in
// platform_darwin.cc / platform_posix.cc.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "error.h"

namespace platform {

// Records how the program was started; called once by main before dispatch.
void recordStart(const char* argv0);

// The user's home directory (HOME), or an error.
Result<std::string> homeDir();

// The host name, or "" when it cannot be read.
std::string hostName();

// The path the program was started by, made absolute against the start
// directory (one leading "./" dropped), symbolic links not resolved; "" when unknown.
std::string executablePath();

// Flushes what was written to the open file `fd` to the storage itself, so that
// it survives a power cut: fsync, and on macOS fcntl(F_FULLFSYNC), since Apple's
// fsync leaves the data in the drive's own cache. Where F_FULLFSYNC fails (file
// systems that do not support it, such as some network shares) it falls back to
// fsync, as Apple's fsync(2) page advises. The error names the call; `name` is
// the file's path for it.
Result<void> syncFile(int fd, std::string_view name);

// Hands memory that the allocator holds free back to the system, so that a
// burst of work does not leave its peak resident (platform_memory_posix.cc /
// platform_memory_darwin.cc).
void releaseFreeMemory();

// Sets the allocator up for a process that runs for weeks: one heap shared by
// every thread, so that releaseFreeMemory reaches all free memory, and large
// blocks mapped on their own, so that freeing one returns it at once. Called
// by the daemon before its threads start.
void tuneHeapForLongRun();

// Whether endWithParent can tie a child to its parent here: on Linux, not on macOS
// (platform_parent_posix.cc / platform_parent_darwin.cc).
bool canEndWithParent();

// For a child between fork and exec, so async-signal-safe: asks the system to kill the calling
// process with SIGKILL when the thread that forked it ends. False, with errno set, when the
// request failed or the parent, whose pid is `parent`, is already gone (the signal would then
// never come).
bool endWithParent(pid_t parent);

// Joins path pieces with "/" and removes doubled separators.
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace platform
