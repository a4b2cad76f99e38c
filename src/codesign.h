// Whether a downloaded program is signed like the running one, asked of
// Apple's `codesign` tool (found on the search path like every other tool).
// A program signed with a team identifier accepts as its replacement only a
// file that passes strict verification and carries the same team identifier,
// so that a server or a network that can hand out files cannot hand out a
// program of its own.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace codesign {

// The team identifier in the output of `codesign -dv --verbose=2` (which
// writes it to standard error as "TeamIdentifier=<id>"); "" when the output
// names none or says "not set".
std::string teamIdentifierIn(std::string_view display);

// Checks that `candidate` is signed by the team that signed `running`. There
// is nothing to check when `running` has no team identifier (unsigned, or
// signed ad hoc as every local build is), nor on a non-Apple build where no
// codesign tool is found. The error is the reason the candidate is refused.
Result<void> checkSameTeam(const std::string& running, const std::string& candidate);

}  // namespace codesign
