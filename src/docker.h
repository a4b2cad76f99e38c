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

// The run command, with no value of the container's variables among its arguments (why, what
// it costs and what remains: docs/security.md, "A container's variables are not in the process
// list"). A variable goes in the docker command's own environment, named by `-e NAME`, or, for
// a name readByDocker, in the env file given on its standard input. The error says which
// variable cannot be passed without being altered.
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
