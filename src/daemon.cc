// The daemon: one thread runs the loop (poll ticker, heartbeat timer, stop
// signals) and does every heartbeat and poll itself; commands run on the
// workers of cmdSemaphore.
#include "daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "api.h"
#include "buildinfo.h"
#include "config.h"
#include "executors.h"
#include "http.h"
#include "json.h"
#include "launchd.h"
#include "log.h"
#include "platform.h"
#include "text.h"

CommandSlots cmdSemaphore;

void CommandSlots::submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(task));
  if (workers_ < maxConcurrentCommands) {
    ++workers_;
    std::thread([this] { work(); }).detach();
  } else {
    ready_.notify_one();
  }
}

void CommandSlots::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ready_.wait(lock, [this] { return !queue_.empty(); });
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

Result<std::vector<serverCommand>> decodeCommands(std::string_view body) {
  auto value = json::parseFirst(body);
  if (!value) return std::unexpected(value.error());
  return json::decodeRecords<serverCommand>(*value, [](serverCommand& c) {
    return std::vector<json::Field>{{"ID", &c.ID},
                                    {"DeviceID", &c.DeviceID},
                                    {"Type", &c.Type},
                                    {"Payload", &c.Payload},
                                    {"Signature", &c.Signature},
                                    {"Nonce", &c.Nonce},
                                    {"IssuedAt", &c.IssuedAt}};
  });
}

namespace {

std::string reportPath(const serverCommand& cmd, std::string_view report) {
  return "/api/daemon/commands/" + http::pathSegment(cmd.ID) + "/" + std::string(report);
}

commandResult dispatch(const Config& cfg, const serverCommand& cmd) {
  if (cmd.Type == "exec") return executeExec(cmd.Payload);
  if (cmd.Type == "info") {
    sendHeartbeatWithStatus(cfg);  // its answer does not change the result
    return {"heartbeat sent", "", 0, true};
  }
  if (cmd.Type == "docker.run") return executeDockerRun(cmd.Payload);
  if (cmd.Type == "docker.stop") return executeDockerStop(cmd.Payload);
  return {"", "unknown command type: " + cmd.Type, 0, false};
}

}  // namespace

void executeCommand(const Config& cfg, const serverCommand& cmd) {
  logf("command {}: received type={}", cmd.ID, cmd.Type);
  auto verified = verifyServerSignature(cfg.ServerPublicKey, cmd);
  if (verified && cmd.DeviceID != cfg.DeviceID) {
    verified = std::unexpected(errorf("command is for device {}, but this device is {}",
                                      text::quote(cmd.DeviceID), text::quote(cfg.DeviceID)));
  }
  if (!verified) {
    logf("command {}: SIGNATURE VERIFICATION FAILED \u2014 refusing to execute: {}", cmd.ID,
         verified.error());
    daemonPost(cfg, reportPath(cmd, "ack"), "");
    daemonPost(cfg, reportPath(cmd, "start"), "");
    const commandResult failResult{"", "signature verification failed", 1, false};
    daemonPost(cfg, reportPath(cmd, "complete"), encodeCommandResult(failResult));
    return;
  }
  daemonPost(cfg, reportPath(cmd, "ack"), "");
  daemonPost(cfg, reportPath(cmd, "start"), "");
  const commandResult result = dispatch(cfg, cmd);
  logf("command {}: completed (exit_code={}, success={})", cmd.ID, result.ExitCode, result.Success);
  daemonPost(cfg, reportPath(cmd, "complete"), encodeCommandResult(result));
}

void pollAndExecute(const Config& cfg) {
  auto request = deviceRequest(cfg, "GET", "/api/daemon/commands");
  if (!request) return;
  // 10,000 pending commands are about 3 MB; a longer answer is a fault of the
  // control plane, and its JSON tree would cost several times its size.
  request->maxBodyBytes = pollBodyLimit;
  auto response = http::send(http::daemonClient, std::move(*request));
  if (!response) {
    logf("poll: error: {}", response.error());
    return;
  }
  if (response->code != 200) return;
  auto commands = decodeCommands(response->body);
  if (!commands) {
    logf("poll: decode error: {}", commands.error());
    return;
  }
  for (auto& cmd : *commands) {
    cmdSemaphore.submit([&cfg, cmd = std::move(cmd)] { executeCommand(cfg, cmd); });
  }
}

namespace {

using Clock = std::chrono::steady_clock;

// The stop signals reach the loop through a pipe: they are blocked in every
// thread, and one thread takes them with sigwait and writes a byte, so the
// loop needs nothing but poll.
int catchStopSignals(const sigset_t& stopSet) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  for (int fd : fds) fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef F_SETNOSIGPIPE
  // macOS sends a pipe's SIGPIPE to the whole process, not the writing thread.
  fcntl(fds[1], F_SETNOSIGPIPE, 1);
#endif
  std::thread([stopSet, writeEnd = fds[1]] {
    int sig = 0;
    while (sigwait(&stopSet, &sig) != 0) {
    }
    const char byte = 1;
    while (write(writeEnd, &byte, 1) < 0 && errno == EINTR) {
    }
  }).detach();
  return fds[0];
}

// Waits until `deadline` or a stop signal; true when a stop signal came.
bool waitForStop(int stopFd, Clock::time_point deadline) {
  for (;;) {
    const auto now = Clock::now();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{stopFd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left, 0, 60'000)));
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (Clock::now() >= deadline) return false;
  }
}

}  // namespace

int cmdDaemon() {
  auto loaded = loadConfig();
  if (!loaded) {
    fmt::print(stderr, "error: {}\n  Run 'velmaron init' to register this device first.\n",
               loaded.error());
    return 1;
  }
  const Config cfg = std::move(*loaded);
  launchd::boundAgentLogs();
  logf("velmaron daemon {} starting", versionLine());
  logf("  server:    {}", cfg.ServerURL);
  logf("  device:    {}", cfg.DeviceID);
  if (const std::string warning = cleartextWarning(cfg.ServerURL); !warning.empty()) {
    logf("{}", warning);
  }

  platform::tuneHeapForLongRun();
  // Blocked before any thread exists, so every later thread inherits the mask
  // and only the signal thread receives them.
  sigset_t stopSet;
  sigemptyset(&stopSet);
  sigaddset(&stopSet, SIGINT);
  sigaddset(&stopSet, SIGTERM);
  // macOS drops a signal whose action is "ignore" even while sigwait waits
  // for it: a daemon started with SIGINT ignored would never stop on it.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);
  // launchd's log file or a closed pipe must never end the daemon.
  signal(SIGPIPE, SIG_IGN);
  const int stopFd = catchStopSignals(stopSet);

  sendHeartbeatWithStatus(cfg);  // a failure here starts no back-off
  const auto tickerStart = Clock::now();
  auto nextTick = tickerStart + commandPollInterval;
  auto heartbeatDue = tickerStart + heartbeatInterval;
  std::chrono::seconds backoff{0};
  logf("daemon running (heartbeat: {}, poll: {})", text::compactDuration(heartbeatInterval),
       text::compactDuration(commandPollInterval));

  for (;;) {
    if (waitForStop(stopFd, std::min(nextTick, heartbeatDue))) break;
    if (Clock::now() >= heartbeatDue) {
      if (sendHeartbeatWithStatus(cfg)) {
        backoff = std::chrono::seconds(0);
        heartbeatDue = Clock::now() + heartbeatInterval;
      } else {
        backoff =
            backoff.count() == 0 ? heartbeatBackoffMin : std::min(backoff * 2, heartbeatBackoffMax);
        logf("heartbeat: next retry in {}", text::compactDuration(backoff));
        heartbeatDue = Clock::now() + backoff;
      }
    } else {
      // Ticks that fall due while the loop is busy are not queued: one late
      // tick is served and the rhythm keeps its phase from the start.
      const auto served = Clock::now();
      nextTick =
          tickerStart + commandPollInterval * ((served - tickerStart) / commandPollInterval + 1);
      pollAndExecute(cfg);
    }
    // A burst of commands, an answer cut at the body limit or a snapshot
    // tool's flood of output leaves blocks free that the allocator would keep
    // resident for the rest of the daemon's life, depending on what happens to
    // sit above them in the heap; the loop hands them back every few seconds.
    platform::releaseFreeMemory();
  }
  logf("daemon stopped");
  // Command tasks still running are abandoned with the process; ending here
  // keeps exit-time destructors from running under their feet.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}
