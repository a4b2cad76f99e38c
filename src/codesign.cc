#include "codesign.h"

#include "printable.h"
#include "process.h"
#include "text.h"
#include "toolpath.h"

namespace codesign {
namespace {

// What codesign says of a file that carries no signature at all.
constexpr std::string_view unsignedWords = "code object is not signed at all";

// codesign reports on standard error; one screenful is plenty.
constexpr size_t outputLimit = 64 * 1024;

Result<proc::Outcome> runCodesign(std::vector<std::string> args) {
  proc::Program program;
  program.argv = {"codesign"};
  program.argv.insert(program.argv.end(), args.begin(), args.end());
  program.out = proc::Out::Discard;
  program.captureLimit = outputLimit;
  return proc::run(program);
}

// The tool's own reason for a failure: its last line, else its exit status.
std::string reasonOf(const proc::Outcome& o) {
  std::string_view last;
  for (std::string_view line : text::split(o.err, "\n")) {
    if (!text::trimSpace(line).empty()) last = text::trimSpace(line);
  }
  return last.empty() ? proc::failureText(o) : printable(last);
}

// The team identifier of a signed file, "" for an unsigned or ad-hoc one.
Result<std::string> teamOf(const std::string& path) {
  auto shown = runCodesign({"-dv", "--verbose=2", path});
  if (!shown) return std::unexpected(shown.error());
  if (!shown->success()) {
    if (shown->err.find(unsignedWords) != std::string::npos) return std::string();
    return std::unexpected(errorf("{}", reasonOf(*shown)));
  }
  return teamIdentifierIn(shown->err);
}

}  // namespace

std::string teamIdentifierIn(std::string_view display) {
  for (std::string_view line : text::split(display, "\n")) {
    line = text::trimSpace(line);
    if (!line.starts_with("TeamIdentifier=")) continue;
    std::string_view team =
        text::trimSpace(line.substr(std::string_view("TeamIdentifier=").size()));
    return team == "not set" ? std::string() : std::string(team);
  }
  return "";
}

Result<void> checkSameTeam(const std::string& running, const std::string& candidate) {
  if (auto found = toolpath::lookPath("codesign"); !found) {
#ifdef __APPLE__
    // Without the tool nothing tells a signed program from an unsigned one.
    return std::unexpected(found.error());
#else
    return {};
#endif
  }
  auto want = teamOf(running);
  if (!want) return std::unexpected(want.error());
  if (want->empty()) return {};

  auto verified = runCodesign({"--verify", "--strict", candidate});
  if (!verified) return std::unexpected(verified.error());
  if (!verified->success()) return std::unexpected(errorf("{}", reasonOf(*verified)));
  auto got = teamOf(candidate);
  if (!got) return std::unexpected(got.error());
  if (*got != *want) {
    return std::unexpected(errorf("team identifier {}, expected {}",
                                  got->empty() ? "not set" : printable(*got), printable(*want)));
  }
  return {};
}

}  // namespace codesign
