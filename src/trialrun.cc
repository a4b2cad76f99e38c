#include "trialrun.h"

#include <signal.h>
#include <cstdlib>
#include <string>
#include <vector>

#include "text.h"

namespace trialrun {
namespace {

// One version line is a few dozen bytes; a program that prints more is not
// ours, and what it prints need not be kept.
constexpr size_t outputLimitBytes = 4096;

// What the program may see of our environment: where to find tools, whose
// home it is, the language. Nothing else of the caller's, such as a proxy's
// credentials or a library path, reaches a program not yet trusted.
std::vector<std::string> trialEnvironment() {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "HOME", "LANG"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

bool isStopSignal(int sig) {
  return sig == SIGINT || sig == SIGTERM || sig == SIGHUP;
}

// How long to wait for our own stop once the program has died of a stop
// signal: the signal is already ours, only the thread that takes it has yet
// to run.
constexpr std::chrono::seconds stopSignalWait{2};

}  // namespace

Result<Trial> run(const std::string& path, std::chrono::milliseconds limit,
                  const proc::Stop* stop) {
  // Nothing not yet trusted is started only to be killed.
  if (stop != nullptr && stop->requested()) return std::unexpected(errorf("stopped"));
  proc::Program program;
  // A path without a '/' would be looked up on the search path instead.
  program.argv = {path, "version"};
  program.in = proc::In::Null;
  program.out = proc::Out::Capture;
  program.err = proc::Out::Discard;
  program.captureLimit = outputLimitBytes;
  program.timeout = limit;
  // Whatever it starts dies with it: at the limit, at a stop, and when it
  // exits, so that a download we refuse leaves nothing of its own running.
  program.ownGroup = true;
  program.endGroupAtExit = true;
  // And, where the system allows, it dies with us: a SIGKILLed update cannot end it itself.
  program.endsWithParent = true;
  // It has no work of its own to save at a stop.
  program.stop = stop;
  program.stopGrace = std::chrono::milliseconds(0);
  // Neither the caller's folder nor its environment is the program's to use
  // or write into. (A string, not the literal: GCC 12 warns wrongly on that.)
  program.dir = std::string("/");
  program.env = trialEnvironment();
  auto outcome = proc::run(program);
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->timedOut) {
    return std::unexpected(errorf("no answer within {}", text::compactDuration(limit)));
  }
  if (outcome->stopped) return std::unexpected(errorf("stopped"));
  // Ctrl-C reaches the whole foreground group in one call, and the program is
  // in ours until its own group is set up as it starts: killed by it there, it
  // died of the signal our signal thread is about to take. Seen as the
  // program's failure, an interrupted update ended "does not run" with 1.
  if (stop != nullptr && isStopSignal(outcome->termSignal) && stop->wait(stopSignalWait)) {
    return std::unexpected(errorf("stopped"));
  }
  const std::string_view out = outcome->out;
  Trial trial{std::string(out.substr(0, out.find('\n'))), outcome->leftInGroup};
  if (!trial.leftProcesses && !outcome->success()) {
    return std::unexpected(errorf("{}", proc::failureText(*outcome)));
  }
  return trial;
}

std::optional<std::string_view> reportedVersion(std::string_view line) {
  constexpr std::string_view prefix = "velmaron ";
  if (!line.starts_with(prefix)) return std::nullopt;
  line.remove_prefix(prefix.size());
  const size_t end = line.find(" (");
  if (end == 0 || end == std::string_view::npos) return std::nullopt;
  const std::string_view version = line.substr(0, end);
  if (version.find(' ') != std::string_view::npos) return std::nullopt;
  return version;
}

}  // namespace trialrun
