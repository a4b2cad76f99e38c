// The search path: extended once at start, then searched for the programs the
// agent runs. setenv is not safe beside other threads, which is why only main
// calls it, before any thread exists; the search only reads, from any thread.
#include "toolpath.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "platform.h"
#include "text.h"

namespace toolpath {

namespace {

bool isExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::vector<std::string> candidates(std::string_view home) {
  std::vector<std::string> dirs;
#ifdef __APPLE__
  dirs.push_back("/usr/local/bin");     // Docker Desktop's links, Homebrew on Intel
  dirs.push_back("/opt/homebrew/bin");  // Homebrew on Apple silicon
#endif
  // Docker Desktop 4.18 and later can keep its links in the user's home.
  if (!home.empty()) dirs.push_back(platform::joinPath(home, ".docker/bin"));
#ifdef __APPLE__
  dirs.push_back("/Applications/Docker.app/Contents/Resources/bin");
#endif
  return dirs;
}

std::string extend(std::string_view path, const std::vector<std::string>& dirs,
                   const std::function<bool(const std::string&)>& isDir) {
  std::vector<std::string_view> entries;
  if (!path.empty()) entries = text::split(path, ":");
  std::string out(path);
  std::vector<std::string> added;
  for (const std::string& dir : dirs) {
    // A relative entry would be looked up from whatever directory a command
    // runs in (a HOME of "." would add "./.docker/bin").
    if (!dir.starts_with('/')) continue;
    const bool present = std::find(entries.begin(), entries.end(), dir) != entries.end() ||
                         std::find(added.begin(), added.end(), dir) != added.end();
    if (present || !isDir(dir)) continue;
    if (!out.empty()) out += ':';
    out += dir;
    added.push_back(dir);
  }
  return out;
}

void extendProcessPath() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return;
  const auto home = platform::homeDir();
  const std::string extended =
      extend(path, candidates(home ? *home : ""), [](const std::string& dir) {
        struct stat st;
        return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      });
  if (extended != path) ::setenv("PATH", extended.c_str(), 1);
}

Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  if (!name.empty()) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path == nullptr ? "" : path;
    while (!dirs.empty()) {
      size_t colon = dirs.find(':');
      std::string_view dir = dirs.substr(0, colon);
      dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
      // An empty or relative entry names a place that depends on the working
      // directory, where anyone who can write there could plant a "docker".
      if (!dir.starts_with('/')) continue;
      std::string candidate = std::string(dir) + "/" + name;
      if (isExecutable(candidate)) return candidate;
    }
  }
  return std::unexpected(errorf("exec: \"{}\": executable file not found in $PATH", name));
}

}  // namespace toolpath
