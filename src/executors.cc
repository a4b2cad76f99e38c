#include "executors.h"

#include "process.h"
#include "text.h"

namespace {

commandResult failure(std::string message) {
  return {.Stdout = "", .Stderr = std::move(message), .ExitCode = 1, .Success = false};
}

commandResult invalidPayload(const Error& e) {
  return failure("invalid payload: " + e.message);
}

// Decodes the payload text into the fields of one record.
Result<void> decodePayload(std::string_view payload, const std::vector<json::Field>& fields) {
  auto value = json::parse(payload);
  if (!value) return std::unexpected(value.error());
  return json::decodeObject(*value, fields);
}

// A command's program: its own process group, so that a time limit or the
// daemon's stop ends what it starts in the background too (an `exec` that
// outlived its limit used to leave `sleep 300 &` running).
proc::Program capturedProgram(std::vector<std::string> argv, const proc::Stop* stop) {
  proc::Program program;
  program.argv = std::move(argv);
  program.in = proc::In::Null;
  program.out = proc::Out::Capture;
  program.err = proc::Out::Capture;
  program.captureLimit = maxOutputBytes;
  program.ownGroup = true;
  program.stop = stop;
  return program;
}

// Exit status, or −1 for a program ended by a signal (the time-limit kill
// included) or by the stop, even if it then exited on its own.
int64_t exitCode(const proc::Outcome& o) {
  if (o.termSignal != 0 || o.timedOut || o.stopped) return -1;
  return o.exitStatus;
}

// A command whose program could not be started (not found, no descriptor or process left, a
// value it cannot be given): the result says why, and the daemon logs it under the command's
// ID. An exec out of descriptors was reported with no text and exit code 1 and logged nothing,
// like a command that ran `false`.
commandResult couldNotStart(const Error& e) {
  commandResult r = failure("could not start: " + e.message);
  r.NotStarted = true;
  return r;
}

// Runs a Docker command and reports it with trimmed standard output.
commandResult runDocker(const proc::Program& program) {
  auto outcome = proc::run(program);
  if (!outcome) return couldNotStart(outcome.error());
  const int64_t code = exitCode(*outcome);
  return {.Stdout = std::string(text::trimSpace(outcome->out)),
          .Stderr = std::move(outcome->err),
          .ExitCode = code,
          .Success = code == 0,
          .Stopped = outcome->stopped};
}

}  // namespace

std::string encodeCommandResult(const commandResult& r) {
  return json::ObjectWriter()
      .string("stdout", r.Stdout)
      .string("stderr", r.Stderr)
      .integer("exit_code", r.ExitCode)
      .boolean("success", r.Success)
      .finish();
}

Result<execPayload> decodeExecPayload(std::string_view payload) {
  execPayload p;
  auto decoded =
      decodePayload(payload, {{"command", &p.Command}, {"timeout_seconds", &p.TimeoutSeconds}});
  if (!decoded) return std::unexpected(decoded.error());
  return p;
}

Result<dockerRunPayload> decodeDockerRunPayload(std::string_view payload) {
  dockerRunPayload p;
  auto decoded = decodePayload(payload, {{"image", &p.Image},
                                         {"name", &p.Name},
                                         {"ports", &p.Ports},
                                         {"env", &p.Env},
                                         {"volumes", &p.Volumes},
                                         {"docker_socket", &p.DockerSocket},
                                         {"command", &p.Command}});
  if (!decoded) return std::unexpected(decoded.error());
  return p;
}

Result<dockerStopPayload> decodeDockerStopPayload(std::string_view payload) {
  dockerStopPayload p;
  auto decoded = decodePayload(payload, {{"container", &p.Container}});
  if (!decoded) return std::unexpected(decoded.error());
  return p;
}

std::chrono::seconds execTimeLimit(int64_t timeoutSeconds) {
  if (timeoutSeconds <= 0) return defaultExecTimeout;
  if (timeoutSeconds > maxExecTimeout.count()) return maxExecTimeout;
  return std::chrono::seconds(timeoutSeconds);
}

docker::RunOptions runOptions(const dockerRunPayload& p) {
  docker::RunOptions o;
  o.image = p.Image;
  o.name = p.Name;
  o.ports.assign(p.Ports.begin(), p.Ports.end());
  o.env.assign(p.Env.begin(), p.Env.end());
  o.volumes = p.Volumes;
  o.dockerSocket = p.DockerSocket;
  o.command = p.Command;
  return o;
}

commandResult executeExec(std::string_view payload, const proc::Stop* stop) {
  auto p = decodeExecPayload(payload);
  if (!p) return invalidPayload(p.error());
  if (p->Command.empty()) return failure("empty command");
  proc::Program program = capturedProgram({"sh", "-c", p->Command}, stop);
  program.timeout = execTimeLimit(p->TimeoutSeconds);
  program.drainGrace = execDrainGrace;
  auto outcome = proc::run(program);
  if (!outcome) return couldNotStart(outcome.error());
  const int64_t code = exitCode(*outcome);
  return {.Stdout = std::move(outcome->out),
          .Stderr = std::move(outcome->err),
          .ExitCode = code,
          .Success = code == 0,
          .Stopped = outcome->stopped};
}

commandResult executeDockerRun(std::string_view payload, const proc::Stop* stop) {
  auto p = decodeDockerRunPayload(payload);
  if (!p) return invalidPayload(p.error());
  if (p->Image.empty()) return failure("image is required");
  // Docker would read it as one more option ("--privileged"), not as the image.
  if (p->Image.starts_with('-')) return failure("invalid payload: image must not begin with \"-\"");
  // Nor may the name, which `docker rm -f` below takes as it stands.
  if (p->Name.starts_with('-')) return failure("invalid payload: name must not begin with \"-\"");
  // Built before the name is freed: a run that cannot start must not remove the container.
  auto command = docker::run(runOptions(*p));
  if (!command) return couldNotStart(command.error());
  if (!p->Name.empty()) {
    // Frees the name whether or not a container holds it; the outcome does not matter.
    proc::Program remove = capturedProgram(docker::remove(p->Name), stop);
    remove.out = proc::Out::Discard;
    remove.err = proc::Out::Discard;
    (void)proc::run(remove);
  }
  proc::Program run = capturedProgram(std::move(command->args), stop);
  run.setEnv = std::move(command->environment);
  if (!command->envFile.empty()) {
    run.in = proc::In::Bytes;
    run.input = std::move(command->envFile);
  }
  return runDocker(run);
}

commandResult executeDockerStop(std::string_view payload, const proc::Stop* stop) {
  auto p = decodeDockerStopPayload(payload);
  if (!p) return invalidPayload(p.error());
  if (p->Container.empty()) return failure("container name is required");
  if (p->Container.starts_with('-')) {
    return failure("invalid payload: container must not begin with \"-\"");
  }
  return runDocker(capturedProgram(docker::stop(p->Container), stop));
}
