// The temporary files an update writes beside the program: the download and
// the copy kept for a rollback, each under `<program>.update-<16 hex digits>`
// until it is renamed into place. An update that is killed (SIGKILL, a power
// cut) cannot remove its own, and neither could the fixed `<program>.update`
// that earlier versions used; the next update and `uninstall` remove such
// leftovers by their exact names, so that nothing else is ever touched.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "error.h"

namespace updatefiles {

// A new file beside `program` under a random name, created exclusively and
// without following a symbolic link, mode 0755 whatever the umask, open for
// reading and writing: its descriptor and path. The error reads
// "cannot write to <path> (try with sudo)".
Result<std::pair<int, std::string>> createBeside(const std::string& program);

// Whether `name`, a file name in the program's folder, is one of the
// temporary names of the program named `programName`: `<programName>.update`
// or `<programName>.update-` followed by exactly 16 lower-case hex digits.
bool isLeftover(std::string_view name, std::string_view programName);

// Removes the leftovers beside `program`: regular files and symbolic links
// (the links themselves, never what they point to) in the program's own folder
// whose names isLeftover accepts. Anything else with such a name, such as a
// folder, stays, and failures are ignored: an update that cannot remove them
// cannot write its own file there either and says so then.
void removeLeftovers(const std::string& program);

}  // namespace updatefiles
