#include "docker.h"

#include <algorithm>
#include <iterator>

#include "text.h"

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

bool readByDocker(std::string_view name) {
  const std::string lower = text::lowerASCII(name);
  // The docker command's own settings, the system's loader (LD_PRELOAD, DYLD_INSERT_LIBRARIES)
  // and allocator (MallocStackLogging), its telemetry, and ssh with its agent and locale for an
  // engine reached over ssh.
  for (std::string_view prefix : {"docker_", "ld_", "dyld_", "malloc", "otel_", "ssh_", "lc_"}) {
    if (lower.starts_with(prefix)) return true;
  }
  // Where it finds helpers and its configuration, whose account it is, its proxies and
  // certificates (Go reads HTTPS_PROXY and https_proxy alike), and the Go runtime's settings.
  static constexpr std::string_view names[] = {
      "path", "home", "user", "logname", "shell", "tmpdir", "term", "tz", "zoneinfo", "lang",
      "no_color", "http_proxy", "https_proxy", "no_proxy", "all_proxy", "ftp_proxy",
      "request_method", "ssl_cert_file", "ssl_cert_dir", "godebug", "gogc", "gomaxprocs",
      "gomemlimit", "gotraceback", "gorace", "xdg_config_home", "xdg_runtime_dir",
      // A docker that is a shell script in front of the real one.
      "env", "bash_env", "ifs", "cdpath", "shellopts", "bashopts", "ps4"};
  return std::find(std::begin(names), std::end(names), lower) != std::end(names);
}

namespace {

// Why Docker's env file cannot carry the variable as it is, or nullptr. Docker reads the file
// line by line, drops a carriage return before each line break, refuses a name with white space
// and a line that is not UTF-8 or longer than maxEnvFileLine.
const char* unfitForEnvFile(std::string_view name, std::string_view value) {
  if (name.find_first_of(" \t") != std::string_view::npos) return "its name holds white space";
  if (value.find('\n') != std::string_view::npos) return "its value holds a line break";
  if (value.ends_with('\r')) return "its value ends with a carriage return";
  if (text::toValidUTF8(value) != value) return "its value is not UTF-8";
  if (name.size() + 1 + value.size() > maxEnvFileLine) return "its value is too long for a line";
  return nullptr;
}

}  // namespace

Result<RunCommand> run(const RunOptions& o) {
  RunCommand command;
  Args& args = command.args;
  args = {"docker", "run", "-d", "--restart", "always"};
  if (!o.name.empty()) {
    args.push_back("--name");
    args.push_back(o.name);
  }
  for (const auto& [host, container] : o.ports) {
    args.push_back("-p");
    args.push_back(host + ":" + container);
  }
  for (const auto& [key, value] : o.env) {
    if (key.empty() || key.find_first_of(std::string_view("=\0", 2)) != std::string::npos) {
      return std::unexpected(
          errorf("env name {} cannot be passed to Docker: it is empty or holds \"=\" or a NUL "
                 "byte",
                 text::quote(key)));
    }
    if (value.find('\0') != std::string::npos) {
      return std::unexpected(
          errorf("env {}: a value with a NUL byte cannot be passed to Docker", text::quote(key)));
    }
    if (!readByDocker(key)) {
      args.push_back("-e");
      args.push_back(key);
      command.environment.push_back(key + "=" + value);
      continue;
    }
    if (const char* unfit = unfitForEnvFile(key, value)) {
      return std::unexpected(
          errorf("env {}: Docker reads this name itself, so it can only go in an env file, and {}",
                 text::quote(key), unfit));
    }
    command.envFile += key + "=" + value + "\n";
  }
  if (!command.envFile.empty()) {
    args.push_back("--env-file");
    args.push_back("/dev/stdin");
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
  return command;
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
