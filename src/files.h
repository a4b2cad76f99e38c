// Whole-file reads and crash-safe replacement of files the program owns.
//
// The files of the program's own folders (~/.velmaron and the daemon's log folder) are opened
// as if someone could have planted something at their paths: a symbolic link would move a read,
// an emptying or an append onto a file of the planter's choosing (a link at ~/.velmaron/started
// once had a user's file read as the journal and emptied), and a FIFO would hold the open, and
// with it the daemon before its first heartbeat, for ever. openOwn is the one way in for them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace files {

// A descriptor that closes itself; it holds none when `fd` is -1.
struct Fd {
  int fd = -1;

  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  bool open() const { return fd >= 0; }
  // Hands the descriptor over to the caller, who closes it.
  int release();
};

// The whole content of a file (a symbolic link is followed).
Result<std::string> read(const std::string& path);

// The rest of the file open at `fd`, from its offset on; `name` is its path for errors.
Result<std::string> readAll(int fd, const std::string& name);

// What a file of this mode is, in words: "a regular file", "a FIFO", "a symbolic link",
// "a directory", "a socket", "a character device", "a block device".
std::string_view kindName(mode_t mode);

// Opens a file of the program's own folders with `flags` (O_RDONLY, O_WRONLY | O_APPEND |
// O_CREAT, ...) plus O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC, and clears O_NONBLOCK once it is
// open. Only a regular file is taken: a symbolic link at the path is not followed and anything
// else (a FIFO, a directory, a socket, a device) is closed unread, with the error
// "<path>: a FIFO, not a regular file"; `*notRegular` (when given) is set then. A file created
// gets `mode` (less the umask); an existing one whose mode allows more than `mode` is narrowed
// to it with fchmod on the descriptor, so that the file checked is the file changed (best
// effort: a file of another user keeps its mode). Without O_CREAT a missing file is no error:
// the Fd holds no descriptor then. Other errors name the failed call.
Result<Fd> openOwn(const std::string& path, int flags, mode_t mode, bool* notRegular = nullptr);

// The whole content of a file of the program's own folders, opened with openOwn (O_RDONLY and
// `mode`); nullopt when it is missing.
Result<std::optional<std::string>> readOwn(const std::string& path, mode_t mode,
                                           bool* notRegular = nullptr);

// What a replacement does with the mode of the file it replaces.
enum class OldMode {
  keep,    // the new file keeps the old one's mode; `mode` only for a new file
  ignore,  // the new file always gets `mode`
};

// Replaces the file with `data` so that readers see either the old or the new
// content, never a mix: a temporary file in the same directory is written,
// flushed to disk and renamed over the target. The new file gets `mode` or
// the old one's, as `oldMode` says. A symbolic link is followed and its
// target replaced (Docker's settings, the launch agent's property list: files
// of others that a person may keep elsewhere). Errors name the failed call.
Result<void> replace(const std::string& path, std::string_view data, mode_t mode,
                     OldMode oldMode = OldMode::keep);

// Replaces a file of the program's own folders the same way, but whatever lies
// at the path (a symbolic link, a FIFO) is itself replaced, never followed, and
// the new file always gets `mode`.
Result<void> replaceOwn(const std::string& path, std::string_view data, mode_t mode);

// Appends `data` to the file open at `fd` (opened with O_APPEND) in one write,
// whole or not at all, for records that must never hold part of a line: when
// the write fails or is cut short (a full disk) the file is cut back to its
// length before. With `flush` the data is then flushed to the disk
// (platform::syncFile), and cut back as well when that fails: for a line the
// program acts on only once it would survive a power cut. `*cutShort` (when
// given) is set when even the cut failed and a piece of the data may end the
// file. `name` is the file's path for errors.
Result<void> appendWhole(int fd, std::string_view data, const std::string& name, bool flush,
                         bool* cutShort = nullptr);

// Creates a directory and its missing parents with `mode` (existing ones keep theirs).
Result<void> makeDirs(const std::string& path, mode_t mode);

// Whether a status query on the path succeeds.
bool exists(const std::string& path);

// Sets `mode` on the path when users other than its owner and group have any
// permission on it; leaves it alone otherwise. Errors name the failed call.
Result<void> closeToOthers(const std::string& path, mode_t mode);

// The first of `path` and the directories above it, nearest first, that
// every user may write to (the other-write bit, with or without the sticky
// bit): whoever can write there can put another file in place of `path`.
// When `path` is a symbolic link, the file it leads to and the directories
// above that are judged first. nullopt when there is none.
std::optional<std::string> writableByOthers(const std::string& path);

}  // namespace files
