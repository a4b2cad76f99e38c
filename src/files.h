// Whole-file reads and crash-safe replacement of files the program owns.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace files {

// The whole content of a file.
Result<std::string> read(const std::string& path);

// What a replacement does with the mode of the file it replaces.
enum class OldMode {
  keep,    // the new file keeps the old one's mode; `mode` only for a new file
  ignore,  // the new file always gets `mode`
};

// Replaces the file with `data` so that readers see either the old or the new
// content, never a mix: a temporary file in the same directory is written,
// flushed to disk and renamed over the target. The new file gets `mode` or
// the old one's, as `oldMode` says. A symbolic link is followed and its
// target replaced. Errors name the failed call.
Result<void> replace(const std::string& path, std::string_view data, mode_t mode,
                     OldMode oldMode = OldMode::keep);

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
