// Every Docker command line the program runs, in one place, so that no other
// file spells Docker arguments. Each function returns the full argument list,
// "docker" first.
#pragma once

#include <string>
#include <vector>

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

// The run command: run -d --restart always [--name N] -p.. -e.. -v.. [socket] image command...
struct RunOptions {
  std::string image;
  std::string name;
  std::vector<std::pair<std::string, std::string>> ports;  // host port, container port
  std::vector<std::pair<std::string, std::string>> env;    // name, value
  std::vector<std::string> volumes;
  bool dockerSocket = false;
  std::vector<std::string> command;
};
Args run(const RunOptions& options);

// logs --tail N [--follow] [--since T] NAME
Args logs(const std::string& name, const std::string& tail, bool follow, const std::string& since);

// The format argument of the stats calls (real tabs).
inline constexpr const char* statsFormat = "{{.Name}}\t{{.CPUPerc}}\t{{.MemUsage}}\t{{.MemPerc}}";

}  // namespace docker
