// Where the outside tools are looked for. A launchd job starts with
// PATH=/usr/bin:/bin:/usr/sbin:/sbin, while Docker Desktop puts `docker` in /usr/local/bin,
// ~/.docker/bin or only inside /Applications/Docker.app/Contents/Resources/bin, and Homebrew on
// Apple silicon uses /opt/homebrew/bin. Without the places Macs keep their tools every heartbeat
// said docker_available false and every "docker.run" failed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace toolpath {

// The directories worth adding, in order, for a user whose home is `home`
// ("" when unknown): on macOS /usr/local/bin, /opt/homebrew/bin,
// <home>/.docker/bin and Docker.app's own bin directory; elsewhere only
// <home>/.docker/bin, so that tests can show it with a temporary home.
std::vector<std::string> candidates(std::string_view home);

// The search path `path` followed by each of `dirs` that `isDir` accepts and
// that is not already one of its entries; the existing entries keep their
// order and win. Only absolute directories are added: an empty or relative
// entry would search the working directory.
std::string extend(std::string_view path, const std::vector<std::string>& dirs,
                   const std::function<bool(const std::string&)>& isDir);

// Extends the process's PATH with the candidates that exist, in their order
// after the existing entries, and sets the result in the environment, so that
// the program and its children (docker, its credential helpers) find them.
// Called by main before anything else runs and before any thread exists;
// leaves an unset PATH unset.
void extendProcessPath();

// The path of an executable found in the absolute entries of the search path
// (empty and relative entries are passed over), or an error like
// `exec: "docker": executable file not found in $PATH`.
Result<std::string> lookPath(const std::string& name);

}  // namespace toolpath
