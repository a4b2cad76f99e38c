// A temporary directory of small shell-script tools put first on the search
// path for the life of the fixture, so that code which starts outside tools
// meets fakes with known output.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

class FakeTools {
 public:
  FakeTools() {
    char pattern[] = "/tmp/velmaron-tools-XXXXXX";
    const char* made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    dir_ = made == nullptr ? "" : made;
    const char* path = std::getenv("PATH");
    oldPath_ = path == nullptr ? "" : path;
  }
  ~FakeTools() {
    setenv("PATH", oldPath_.c_str(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // Adds an executable `name` whose body runs under /bin/sh.
  void add(const std::string& name, const std::string& body) {
    const std::string file = dir_ + "/" + name;
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    chmod(file.c_str(), 0755);
  }

  // Only the fakes are found (the system's tools are not).
  void only() { setenv("PATH", dir_.c_str(), 1); }

  // The fakes first, then the system's directories (for sh, sleep, head, ...).
  void first() { setenv("PATH", (dir_ + ":/usr/bin:/bin").c_str(), 1); }

  // A file inside the directory, for the fakes to log into.
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  static std::string read(const std::string& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string dir_;
  std::string oldPath_;
};

// Whether a process has ended: no such process, or a zombie that nobody reaps
// (an orphan's new parent in a container may never reap it), which only Linux's
// /proc tells. macOS has no /proc and no such parent: launchd reaps an orphan at
// once, so there a process that kill(pid, 0) still finds has not ended.
inline bool ended(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(") ");
  return close != std::string::npos && line.substr(close + 2, 1) == "Z";
}

// Whether a process ends within `limit`. A killed process still takes a moment
// to go, longer on a loaded machine, so callers give it a generous limit: it
// costs nothing when the process is gone at once.
inline bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
