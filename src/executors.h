// The executors of the control plane's commands: a shell command line with a
// time limit, and Docker's run and stop. Each takes the command's JSON payload
// and never fails other than inside its result; output is captured up to
// maxOutputBytes per stream, the rest read and dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "docker.h"
#include "error.h"
#include "json.h"

namespace proc {
class Stop;
}

// Bytes kept of each output stream of a command.
inline constexpr size_t maxOutputBytes = 1048576;
// The exec time limit when the payload gives none (0 or less).
inline constexpr std::chrono::seconds defaultExecTimeout{30};
// The longest exec time limit a payload may ask for.
inline constexpr std::chrono::seconds maxExecTimeout{1800};
// How long to keep reading output that background processes of a killed
// shell hold open before returning what was captured.
inline constexpr std::chrono::seconds execDrainGrace{2};

// The outcome of one command, reported to the control plane.
struct commandResult {
  std::string Stdout;
  std::string Stderr;  // the command's standard error, or the daemon's own failure text
  int64_t ExitCode =
      0;  // 0, the exit status, -1 for a signal (time limit included), 1 for a start failure
  bool Success = false;     // exactly when ExitCode is 0
  bool Stopped = false;     // the daemon's stop ended the command (not part of the report's JSON)
  bool NotStarted = false;  // no program could be started; Stderr says why (not in the JSON)
};

// The compact JSON of a result: stdout, stderr, exit_code, success.
std::string encodeCommandResult(const commandResult& r);

// The "exec" payload.
struct execPayload {
  std::string Command;
  int64_t TimeoutSeconds = 0;
};

// The "docker.run" payload.
struct dockerRunPayload {
  std::string Image;
  std::string Name;
  json::StringMap Ports;  // host port → container port
  json::StringMap Env;    // name → value
  json::StringList Volumes;
  bool DockerSocket = false;
  json::StringList Command;
};

// The "docker.stop" payload.
struct dockerStopPayload {
  std::string Container;
};

// Payload readers by the record rules; JSON null gives an empty record, empty text fails.
Result<execPayload> decodeExecPayload(std::string_view payload);
Result<dockerRunPayload> decodeDockerRunPayload(std::string_view payload);
Result<dockerStopPayload> decodeDockerStopPayload(std::string_view payload);

// The time limit an exec runs with for a payload's TimeoutSeconds.
std::chrono::seconds execTimeLimit(int64_t timeoutSeconds);

// The Docker run options of a payload (ports and variables in the maps' order).
docker::RunOptions runOptions(const dockerRunPayload& p);

// Each executor runs its programs in process groups of their own, and ends
// them when `stop` is requested: the result then has ExitCode -1 and Stopped.
// A program that cannot be started gives ExitCode 1, NotStarted and the
// Stderr "could not start: <reason>", which the daemon also logs.

// Runs `sh -c` with the payload's command line under its time limit.
commandResult executeExec(std::string_view payload, const proc::Stop* stop = nullptr);

// Frees the payload's container name if one is given, then starts the container, its variables
// out of Docker's arguments (docker::RunCommand). Neither Docker executor has a time limit: an
// image pull can take long.
commandResult executeDockerRun(std::string_view payload, const proc::Stop* stop = nullptr);

// Stops the payload's container.
commandResult executeDockerStop(std::string_view payload, const proc::Stop* stop = nullptr);
