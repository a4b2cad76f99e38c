#include "docker.h"

namespace docker {

Args info() {
  return {"docker", "info"};
}

Args listManagedJSON() {
  return {"docker", "ps", "-a", "--filter", managedFilter, "--format", "{{json .}}"};
}

Args listManagedSummary() {
  return {"docker",
          "ps",
          "-a",
          "--format",
          "{{.Names}}\t{{.Image}}\t{{.Status}}\t{{.Label \"restartCount\"}}",
          "--filter",
          managedFilter};
}

Args restartCount(const std::string& name) {
  return {"docker", "inspect", "--format", "{{.RestartCount}}", name};
}

Args statsManaged() {
  return {"docker", "stats", "--no-stream", "--format", statsFormat, "--filter", managedFilter};
}

Args statsAll() {
  return {"docker", "stats", "--no-stream", "--format", statsFormat};
}

Args remove(const std::string& name) {
  return {"docker", "rm", "-f", name};
}
Args stop(const std::string& name) {
  return {"docker", "stop", name};
}
Args start(const std::string& name) {
  return {"docker", "start", name};
}
Args restart(const std::string& name) {
  return {"docker", "restart", name};
}

Args run(const RunOptions& o) {
  Args args = {"docker", "run", "-d", "--restart", "always"};
  if (!o.name.empty()) {
    args.push_back("--name");
    args.push_back(o.name);
  }
  for (const auto& [host, container] : o.ports) {
    args.push_back("-p");
    args.push_back(host + ":" + container);
  }
  for (const auto& [key, value] : o.env) {
    args.push_back("-e");
    args.push_back(key + "=" + value);
  }
  for (const auto& volume : o.volumes) {
    args.push_back("-v");
    args.push_back(volume);
  }
  if (o.dockerSocket) {
    args.push_back("-v");
    args.push_back("/var/run/docker.sock:/var/run/docker.sock");
  }
  args.push_back(o.image);
  args.insert(args.end(), o.command.begin(), o.command.end());
  return args;
}

Args logs(const std::string& name, const std::string& tail, bool follow, const std::string& since) {
  Args args = {"docker", "logs", "--tail", tail};
  if (follow) args.push_back("--follow");
  if (!since.empty()) {
    args.push_back("--since");
    args.push_back(since);
  }
  args.push_back(name);
  return args;
}

}  // namespace docker
