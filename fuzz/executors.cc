// The payloads of the exec, docker.run and docker.stop commands: decoding, the
// time limit an exec gets, and the Docker command a run payload makes.
// Nothing is run: only the pure parts of the executors are called.
#include "executors.h"
#include "check.h"
#include "text.h"

namespace {

void checkExec(std::string_view payload) {
  auto p = decodeExecPayload(payload);
  if (!p) return;
  const auto limit = execTimeLimit(p->TimeoutSeconds);
  FUZZ_CHECK(limit >= std::chrono::seconds(1) && limit <= maxExecTimeout);
  if (p->TimeoutSeconds <= 0) FUZZ_CHECK(limit == defaultExecTimeout);
  if (p->TimeoutSeconds > 0 && p->TimeoutSeconds <= maxExecTimeout.count()) {
    FUZZ_CHECK(limit.count() == p->TimeoutSeconds);
  }
}

void checkRun(std::string_view payload) {
  auto p = decodeDockerRunPayload(payload);
  if (!p) return;
  const auto command = docker::run(runOptions(*p));
  if (!command) return;
  const docker::Args& args = command->args;
  // Every value stays one argument, and a variable's value is never one: each variable is
  // carried whole in the docker command's environment or its env file.
  size_t named = 0;
  std::string envFile;
  for (const auto& [name, value] : p->Env) {
    if (docker::readByDocker(name)) {
      envFile += name + "=" + value + "\n";
    } else {
      FUZZ_CHECK(command->environment.at(named) == name + "=" + value);
      ++named;
    }
  }
  FUZZ_CHECK(command->environment.size() == named && command->envFile == envFile);
  const size_t withFile = envFile.empty() ? 0 : 2;
  const size_t expected = 5 + (p->Name.empty() ? 0 : 2) + 2 * p->Ports.size() + 2 * named +
                          withFile + 2 * p->Volumes.size() + (p->DockerSocket ? 2 : 0) + 1 +
                          p->Command.size();
  FUZZ_CHECK(args.size() == expected);
  FUZZ_CHECK(args[0] == "docker" && args[1] == "run");
  const size_t image = expected - 1 - p->Command.size();
  FUZZ_CHECK(args[image] == p->Image);
  for (size_t i = 0; i < p->Command.size(); ++i) FUZZ_CHECK(args[image + 1 + i] == p->Command[i]);
  size_t at = 5;
  if (!p->Name.empty()) {
    FUZZ_CHECK(args[at] == "--name" && args[at + 1] == p->Name);
    at += 2;
  }
  for (const auto& [host, container] : p->Ports) {
    FUZZ_CHECK(args[at] == "-p" && args[at + 1] == host + ":" + container);
    at += 2;
  }
  for (const auto& [name, value] : p->Env) {
    if (docker::readByDocker(name)) continue;
    FUZZ_CHECK(args[at] == "-e" && args[at + 1] == name);
    at += 2;
  }
  if (withFile != 0) FUZZ_CHECK(args[at] == "--env-file" && args[at + 1] == "/dev/stdin");
}

void checkStop(std::string_view payload) {
  auto p = decodeDockerStopPayload(payload);
  if (!p) return;
  const docker::Args args = docker::stop(p->Container);
  FUZZ_CHECK(args.size() == 3 && args[2] == p->Container);
}

// A result carrying any text reads back from its JSON.
void checkResult(std::string_view out, std::string_view err, int64_t code) {
  const commandResult r{std::string(out), std::string(err), code, code == 0};
  const auto parsed = json::parse(encodeCommandResult(r));
  FUZZ_CHECK(parsed.has_value() && parsed->is_object() && parsed->size() == 4);
  FUZZ_CHECK((*parsed)["stdout"] == text::toValidUTF8(out));
  FUZZ_CHECK((*parsed)["stderr"] == text::toValidUTF8(err));
  FUZZ_CHECK((*parsed)["exit_code"] == code && (*parsed)["success"] == (code == 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view payload = fuzz::asText(data, size);
  // Empty text is no payload, unlike null.
  if (payload.empty()) {
    FUZZ_CHECK(!decodeExecPayload(payload) && !decodeDockerRunPayload(payload) &&
               !decodeDockerStopPayload(payload));
  }
  checkExec(payload);
  checkRun(payload);
  checkStop(payload);
  const auto [first, rest] = fuzz::firstLine(payload);
  checkResult(first, rest, static_cast<int64_t>(size) - 128);
  return 0;
}
