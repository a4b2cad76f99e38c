// Whole-file reads and crash-safe replacement of files the program owns.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "error.h"

namespace files {

// The whole content of a file.
Result<std::string> read(const std::string& path);

// Replaces the file with `data` so that readers see either the old or the new
// content, never a mix: a temporary file in the same directory is written,
// flushed to disk and renamed over the target. The new file keeps the old
// one's mode, else gets `mode`. A symbolic link is followed and its target
// replaced. Errors name the failed call.
Result<void> replace(const std::string& path, std::string_view data, mode_t mode);

// Creates a directory and its missing parents with `mode` (existing ones keep theirs).
Result<void> makeDirs(const std::string& path, mode_t mode);

// Whether a status query on the path succeeds.
bool exists(const std::string& path);

}  // namespace files
