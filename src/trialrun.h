// A new program asked for its version before it is put in place of the
// running one. A file that passes every check of its headers and signature
// may still not start on this machine (cut short, linked against a library
// the system lacks, built for a newer system) or be another release than the
// one announced; only running it shows that, and the agent, the one remote
// way into the device, must never be replaced by something that cannot start.
// The program is not trusted yet: it runs away from the caller's folder and
// environment, and nothing it starts may outlive it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "process.h"

namespace trialrun {

// How long the program may take to print its version.
inline constexpr std::chrono::seconds versionTimeout{10};

// What the program showed when asked for its version.
struct Trial {
  std::string line;            // the first line of its standard output
  bool leftProcesses = false;  // it exited leaving processes in its group (killed since)
};

// Runs `<path> version`: standard input from the null device, standard error
// discarded and at most 4 KiB of standard output kept, in the root directory
// with only PATH, HOME and LANG of our environment, in a process group of its
// own that is killed as soon as the program exits, at `limit`, or when `stop`
// is requested; where the system allows, the program itself is killed when the
// calling thread ends (proc::Program::endsWithParent). The error is why it gave no answer: the
// start failure, its exit status or signal (unless it left processes), the time limit, or the stop
// ("stopped"; also when it died of SIGINT, SIGTERM or SIGHUP and the stop
// followed within 2 s, as when Ctrl-C reached it before it had its own group).
Result<Trial> run(const std::string& path, std::chrono::milliseconds limit = versionTimeout,
                  const proc::Stop* stop = nullptr);

// The version in a first line "velmaron <version> (...", nullopt when the
// line does not have that form.
std::optional<std::string_view> reportedVersion(std::string_view line);

}  // namespace trialrun
