// Every Docker command line the program runs, in one place, so that no other
// file spells Docker arguments. Each function returns the full argument list,
// "docker" first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace docker {

using Args = std::vector<std::string>;

// The filter that selects managed containers (any name containing "svc-").
inline constexpr const char* managedFilter = "name=svc-";
// The prefix of managed container names.
inline constexpr const char* managedPrefix = "svc-";

Args info();                // is Docker answering?
Args listManagedJSON();     // one JSON object per managed container
Args listManagedSummary();  // name, image, status, restartCount label; tab-separated
Args restartCount(const std::string& name);  // one decimal integer
Args statsManaged();                         // live figures of the managed containers
Args statsAll();                             // the same figures for every container (fallback)
Args remove(const std::string& name);        // rm -f: frees the name
Args stop(const std::string& name);
Args start(const std::string& name);
Args restart(const std::string& name);

// The run command: run -d --restart always [--name N] -p.. -e NAME.. [--env-file /dev/stdin]
// -v.. [socket] image command...
struct RunOptions {
  std::string image;
  std::string name;
  std::vector<std::pair<std::string, std::string>> ports;  // host port, container port
  std::vector<std::pair<std::string, std::string>> env;    // name, value
  std::vector<std::string> volumes;
  bool dockerSocket = false;
  std::vector<std::string> command;
};

// A run command with the container's variables kept out of its arguments, which every local
// user can read from the process list: a database password passed as `-e NAME=VALUE` was read
// there by another account for as long as `docker run` lasted. Each value goes where only the
// user (and root) can read it:
// - in the docker command's own environment, named by `-e NAME`, for every name the command
//   leaves alone;
// - in an env file given on its standard input (`--env-file /dev/stdin`) for the names the
//   docker command, what it starts (credential helpers, ssh) or the system's loader read
//   themselves (readByDocker): put in its environment, a container's DOCKER_HOST or
//   HTTPS_PROXY would change which engine the command talks to, or how. The file never
//   touches the disk, so nothing of it is left behind by a crash.
// Cost: Docker's env file has one line per variable, so a value under such a name that holds a
// line break, ends with a carriage return, is not UTF-8 or is longer than a line may be is
// refused rather than cut; a NUL byte, which no environment can hold, is refused under any
// name, and so is a name that is empty or holds "=" (the old form passed `A=B` with value x as
// A="B=x"). Whoever may talk to Docker still reads the values with `docker inspect`.
struct RunCommand {
  Args args;                             // never a value of `env`
  std::vector<std::string> environment;  // NAME=value, added to the docker command's own
  std::string envFile;                   // the env file for its standard input; "" for none
};
Result<RunCommand> run(const RunOptions& options);

// Whether the docker command, what it starts or the system's loader read the variable (any
// case): DOCKER_*, the proxies, PATH, HOME, the Go runtime's settings, LD_*, DYLD_*, ...
bool readByDocker(std::string_view name);

// The longest line Docker reads from an env file (Go's bufio.MaxScanTokenSize, less the line
// break).
inline constexpr size_t maxEnvFileLine = 64 * 1024 - 1;

// logs --tail N [--follow] [--since T] NAME
Args logs(const std::string& name, const std::string& tail, bool follow, const std::string& since);

// The format argument of the stats calls (real tabs).
inline constexpr const char* statsFormat = "{{.Name}}\t{{.CPUPerc}}\t{{.MemUsage}}\t{{.MemPerc}}";

}  // namespace docker
