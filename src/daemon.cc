// The daemon: one thread runs the loop (poll ticker, heartbeat timer, stop
// signals) and does every heartbeat and poll itself; commands run on the
// workers of cmdSemaphore.
#include "daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "api.h"
#include "buildinfo.h"
#include "config.h"
#include "executed.h"
#include "executors.h"
#include "heartbeat.h"
#include "http.h"
#include "interrupt.h"
#include "json.h"
#include "launchd.h"
#include "lockfile.h"
#include "log.h"
#include "platform.h"
#include "process.h"
#include "started.h"
#include "text.h"
#include "url.h"

static_assert(startedIDMaxBytes == maxCommandIDBytes, "every command's ID fits a started line");

CommandSlots cmdSemaphore;

Result<CommandSlots::Queued> CommandSlots::submit(const std::string& id,
                                                  std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (ids_.contains(id)) return Queued::alreadyQueued;
  if (stopping_ || queue_.size() >= maxWaitingCommands) return Queued::full;
  if (workers_ < maxConcurrentCommands) {
    // Under a process or memory limit the thread (its stack, its state) may
    // not be had. With a worker already there the task only waits for it.
    std::optional<Error> cannotStart;
    try {
      std::thread([this] { work(); }).detach();
      ++workers_;
    } catch (const std::system_error& e) {
      cannotStart = sysError("start a worker thread", e.code().value());
    } catch (const std::bad_alloc&) {
      cannotStart = sysError("start a worker thread", ENOMEM);
    }
    if (cannotStart && workers_ == 0) return std::unexpected(std::move(*cannotStart));
    // Once for each count it stops at: the same limit fails every later try.
    if (cannotStart && workers_ != shortAt_) {
      shortAt_ = workers_;
      logf("command slots: {} of {} worker threads started; commands wait for them: {}", workers_,
           maxConcurrentCommands, *cannotStart);
    }
  }
  ids_.insert(id);
  queue_.push_back({id, std::move(task)});
  ready_.notify_one();
  return Queued::queued;
}

bool CommandSlots::stop(std::chrono::steady_clock::time_point deadline) {
  // The dropped tasks go outside the lock: the last of a poll answer's logs
  // what its commands counted.
  std::deque<entry> dropped;
  std::unique_lock lock(mu_);
  stopping_ = true;
  for (const auto& e : queue_) ids_.erase(e.id);
  dropped.swap(queue_);
  lock.unlock();
  dropped.clear();
  lock.lock();
  return idle_.wait_until(lock, deadline, [this] { return running_ == 0; });
}

void CommandSlots::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ready_.wait(lock, [this] { return !queue_.empty() && !stopping_; });
    entry e = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    e.task();
    e.task = nullptr;  // the command's copy goes outside the lock
    lock.lock();
    --running_;
    ids_.erase(e.id);
    // A burst of thousands leaves a large bucket array behind; hand it back.
    if (ids_.empty() && ids_.bucket_count() > 64) std::unordered_set<std::string>().swap(ids_);
    if (running_ == 0) idle_.notify_all();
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

std::string reportPath(const std::string& id, std::string_view report) {
  return "/api/daemon/commands/" + http::pathSegment(id) + "/" + std::string(report);
}

std::string reportPath(const serverCommand& cmd, std::string_view report) {
  return reportPath(cmd.ID, report);
}

commandResult dispatch(const Config& cfg, const serverCommand& cmd, const proc::Stop& stop) {
  if (cmd.Type == "exec") return executeExec(cmd.Payload, &stop);
  if (cmd.Type == "info") {
    sendHeartbeatWithStatus(cfg, &stop);  // its answer does not change the result
    return {"heartbeat sent", "", 0, true};
  }
  if (cmd.Type == "docker.run") return executeDockerRun(cmd.Payload, &stop);
  if (cmd.Type == "docker.stop") return executeDockerStop(cmd.Payload, &stop);
  return {"", "unknown command type: " + cmd.Type, 0, false};
}

// A report of a command whose own line was not written (past the named
// ones): its failure is not written either.
void postReport(const Config& cfg, std::string_view path, std::string body,
                const requestLimits& limits, bool logged) {
  if (logged) {
    daemonPost(cfg, path, std::move(body), limits);
  } else {
    devicePost(cfg, path, std::move(body), limits);
  }
}

// Whether a completion report is worth sending again: the control plane
// could not be reached, asked us to slow down, or failed on its side.
bool worthRetrying(const postOutcome& o) {
  return o.built && (o.error || o.code == 429 || (o.code >= 500 && o.code <= 599));
}

// A completion report that meets a short outage is sent again with the same
// body, while the command keeps its slot; without this the control plane
// showed the command as started forever. The daemon's stop ends the wait
// and abandons an attempt not yet sent. One already sent is given its
// answer until stopAnswerLimit after the signal and is not sent again:
// abandoned, it was sent again below, and a control plane that had it and
// was answering got it twice. Only a report that got no answer at all then
// has one last attempt under stopReportLimit, so that the stop keeps its bound.
// True when the control plane answered it with a status not worth retrying:
// it has the report, as far as the daemon can tell.
bool sendCompletion(const Config& cfg, const std::string& path, const std::string& body,
                    const proc::Stop& stop) {
  const requestLimits untilStop{.stop = &stop, .awaitSent = stopAnswerLimit};
  postOutcome outcome;
  if (!stop.requested()) {
    outcome = devicePost(cfg, path, body, untilStop);
    for (auto delay : completeRetryDelays) {
      if (!worthRetrying(outcome) || stop.wait(delay)) break;
      outcome = devicePost(cfg, path, body, untilStop);
    }
  }
  if (stop.requested() && !outcome.awaited && (!outcome.built || outcome.error)) {
    outcome = devicePost(cfg, path, body, {.timeout = stopReportLimit});
  }
  logPostOutcome(path, outcome);
  return outcome.built && !outcome.error && !worthRetrying(outcome);
}

// Lets go of a started command whose completion was answered, or that never
// ran (`reported` false).
void closeStarted(StartedRecord& started, const std::string& id, bool reported) {
  auto closed = started.close(id);
  if (closed) return;
  if (reported) {
    logf("command {}: started record: {}; it will be reported failed again at the next start", id,
         closed.error());
  } else {
    logf("command {}: started record: {}", id, closed.error());
  }
}

}  // namespace

AnswerLines::~AnswerLines() {
  if (const size_t n = executedAgain.rest()) {
    logf("poll: {} more commands already executed, acknowledged again", n);
  }
  if (const size_t n = refused.rest()) {
    logf("poll: {} more commands refused: signature verification failed", n);
  }
  if (const size_t n = unrecorded.rest()) {
    logf("poll: {} more commands not run: cannot record them", n);
  }
}

void reportAfterCrash(const Config& cfg, const std::vector<std::string>& ids,
                      StartedRecord& started, const proc::Stop& stop) {
  const std::string body =
      encodeCommandResult(commandResult{"", std::string(crashReportStderr), -1, false});
  for (const auto& id : ids) {
    // Stopped first: the next daemon reports the rest.
    if (stop.requested()) return;
    if (sendCompletion(cfg, reportPath(id, "complete"), body, stop)) {
      closeStarted(started, id, true);
    }
  }
}

void executeCommand(const Config& cfg, const serverCommand& cmd, ExecutedRecord& executed,
                    StartedRecord& started, const proc::Stop& stop, AnswerLines& lines) {
  // Still waiting when the daemon was told to stop: left unacknowledged, for
  // the control plane to list again.
  if (stop.requested()) return;
  const requestLimits untilStop{.stop = &stop};
  // The digest covers everything signed but the issue time, so a command
  // served again with a fresh issue time is caught here.
  const commandDigestBytes digest = commandDigest(cmd);
  if (cmd.DeviceID == cfg.DeviceID && executed.contains(digest)) {
    // Listed again: its acknowledgement was lost. Only verified contents are
    // recorded, so this is the content the signature covered, ID included;
    // its issue time is not signed and may be past the window by now, which
    // once turned a success already reported into a false failure.
    const bool named = lines.executedAgain.named();
    if (named) {
      logf("command {}: received type={}", cmd.ID, cmd.Type);
      logf("command {}: already executed, not run again; acknowledged again", cmd.ID);
    }
    postReport(cfg, reportPath(cmd, "ack"), "", untilStop, named);
    return;
  }
  auto verified = verifyServerSignature(cfg.ServerPublicKey, cmd);
  if (verified && cmd.DeviceID != cfg.DeviceID) {
    verified = std::unexpected(errorf("command is for device {}, but this device is {}",
                                      text::quote(cmd.DeviceID), text::quote(cfg.DeviceID)));
  }
  if (!verified) {
    const bool named = lines.refused.named();
    if (named) {
      logf("command {}: received type={}", cmd.ID, cmd.Type);
      logf("command {}: SIGNATURE VERIFICATION FAILED \u2014 refusing to execute: {}", cmd.ID,
           verified.error());
    }
    postReport(cfg, reportPath(cmd, "ack"), "", untilStop, named);
    postReport(cfg, reportPath(cmd, "start"), "", untilStop, named);
    const commandResult failResult{"", "signature verification failed", 1, false};
    postReport(cfg, reportPath(cmd, "complete"), encodeCommandResult(failResult), untilStop, named);
    return;
  }
  // Told to stop meanwhile: left for the next daemon, like a waiting command.
  if (stop.requested()) return;
  // Entered as started before it is recorded, so that a crash at any later
  // step leaves a completion for the next daemon to send, and the next daemon
  // can tell by the record whether it got that far.
  const auto entered = started.add(cmd.ID, digest);
  // Recorded, on the disk, before the acknowledgement: a crash in between
  // must not let the command run a second time, and a command that cannot be
  // recorded could run again at every listing.
  auto recorded = executed.add(digest);
  if (!recorded) {
    // It never ran: nothing to report after a crash.
    if (entered) closeStarted(started, cmd.ID, false);
    // Listed again until it can be recorded; a line for each would let an
    // answer of thousands write as many on every poll.
    if (lines.unrecorded.named()) {
      logf("command {}: not run: cannot record it: {}", cmd.ID, recorded.error());
    }
    return;
  }
  if (recorded->rewriteError) logf("executed record: {}", *recorded->rewriteError);
  logf("command {}: received type={}", cmd.ID, cmd.Type);
  if (!entered) {
    logf("command {}: started record: {}; no report if the daemon ends before its result", cmd.ID,
         entered.error());
  } else if (*entered) {
    logf("command {}: no report after a crash: the started record keeps the newest {} open",
         **entered, startedKept);
  }
  daemonPost(cfg, reportPath(cmd, "ack"), "", untilStop);
  daemonPost(cfg, reportPath(cmd, "start"), "", untilStop);
  // Stopped meanwhile: a program started now would only be ended again, and
  // `docker run` could leave a container behind that nobody reports.
  commandResult result =
      stop.requested() ? commandResult{"", "", 0, false, true} : dispatch(cfg, cmd, stop);
  if (result.NotStarted) logf("command {}: {}", cmd.ID, result.Stderr);
  if (result.Stopped) {
    result.ExitCode = -1;
    result.Success = false;
    if (!result.Stderr.empty() && result.Stderr.back() != '\n') result.Stderr += '\n';
    result.Stderr += ", stopped: the daemon was stopped";
  }
  logf("command {}: completed (exit_code={}, success={})", cmd.ID, result.ExitCode, result.Success);
  if (sendCompletion(cfg, reportPath(cmd, "complete"), encodeCommandResult(result), stop) &&
      entered) {
    closeStarted(started, cmd.ID, true);
  }
}

void pollAndExecute(const Config& cfg, ExecutedRecord& executed, StartedRecord& started,
                    const proc::Stop& stop) {
  auto request = deviceRequest(cfg, "GET", "/api/daemon/commands", {}, {.stop = &stop});
  if (!request) return;
  // 10,000 pending commands are about 3 MB; a longer answer is a fault of the
  // control plane, and its JSON tree would cost several times its size.
  request->maxBodyBytes = pollBodyLimit;
  auto response = http::send(http::daemonClient, std::move(*request));
  if (!response) {
    // Abandoned by the stop: the daemon's own doing, not the control plane's.
    if (!stop.requested()) logf("poll: error: {}", response.error());
    return;
  }
  if (response->code != 200) return;
  auto commands = decodeCommands(response->body);
  if (!commands) {
    logf("poll: decode error: {}", commands.error());
    return;
  }
  size_t left = 0;
  size_t noWorker = 0;
  std::optional<Error> noWorkerWhy;
  // A line for each of them would let one answer write tens of thousands.
  logging::Tally longIDs(maxNamedLines);
  logging::Tally repeats(0);
  logging::Tally queuedAgain(maxNamedLines);
  // Held by the answer's tasks too; the last to end logs what they counted.
  const auto lines = std::make_shared<AnswerLines>();
  std::unordered_set<std::string> listed;
  for (auto& cmd : *commands) {
    if (cmd.ID.size() > maxCommandIDBytes) {
      if (longIDs.named()) {
        logf("command {}: ID of {} bytes is longer than {}, not a command", cmd.ID, cmd.ID.size(),
             maxCommandIDBytes);
      }
      continue;
    }
    if (!listed.insert(cmd.ID).second) {
      repeats.named();  // never named, only counted
      continue;
    }
    const std::string id = cmd.ID;
    const auto queued =
        cmdSemaphore.submit(id, [&cfg, &executed, &started, &stop, lines, cmd = std::move(cmd)] {
          executeCommand(cfg, cmd, executed, started, stop, *lines);
        });
    if (!queued) {
      ++noWorker;
      if (!noWorkerWhy) noWorkerWhy = queued.error();
    } else if (*queued == CommandSlots::Queued::alreadyQueued) {
      if (queuedAgain.named()) logf("command {}: already queued", id);
    } else if (*queued == CommandSlots::Queued::full) {
      ++left;
    }
  }
  if (const size_t n = longIDs.rest()) {
    logf("poll: {} more commands with IDs longer than {} bytes ignored", n, maxCommandIDBytes);
  }
  if (const size_t n = repeats.rest()) {
    logf("poll: {} commands listed again in the same answer ignored", n);
  }
  if (const size_t n = queuedAgain.rest()) logf("poll: {} more commands already queued", n);
  // Left unacknowledged, they are listed again once the queue has room.
  if (left > 0) {
    logf("poll: {} commands waiting for a slot, {} left for a later poll", maxWaitingCommands,
         left);
  }
  if (noWorker > 0) {
    logf("poll: {} commands not queued: {}; left for a later poll", noWorker, *noWorkerWhy);
  }
}

namespace {

using Clock = std::chrono::steady_clock;

// Waits until `deadline` or a stop signal; true when a stop signal came.
bool waitForStop(const proc::Stop& stop, Clock::time_point deadline) {
  return stop.wait(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
}

// ~/.velmaron/<name>, next to the configuration.
std::string stateFile(std::string_view name) {
  auto dir = configDir();
  return platform::joinPath(dir ? *dir : std::string(), name);
}

// Queues one task that sends the completions of the commands a crash left
// unreported; `ids` is emptied once it is queued, and kept for the next tick
// when it cannot be for want of a worker. The task goes under a name that no
// command's ID can have (the poll takes none longer than maxCommandIDBytes),
// so that it takes one slot, whatever the commands.
void queueCrashReports(const Config& cfg, StartedRecord& started, const proc::Stop& stop,
                       std::vector<std::string>& ids) {
  static const std::string taskName(maxCommandIDBytes + 1, '~');
  if (ids.empty()) return;
  auto queued = cmdSemaphore.submit(
      taskName, [&cfg, &started, &stop, ids] { reportAfterCrash(cfg, ids, started, stop); });
  if (!queued) {
    logf("daemon: {} completions after the crash not queued: {}; tried again at the next poll",
         ids.size(), queued.error());
    return;
  }
  ids.clear();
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

  // Two daemons of one user would each keep their own copy of the executed
  // record and run a replayed command once each; the lock is taken before the
  // record is read and held until the process ends.
  const auto lock = lockfile::take(stateFile("daemon.lock"));
  std::string refusal;
  if (!lock) {
    refusal = fmt::format("could not take the daemon's lock: {}", lock.error());
  } else if (!lock->held()) {
    refusal = "another velmaron daemon is running for this user";
    if (lock->holder() > 0) refusal += fmt::format(" (pid {})", lock->holder());
  }
  if (!refusal.empty()) {
    logf("{}", refusal);
    fmt::print(stderr, "error: {}\n", refusal);
    return 1;
  }

  platform::tuneHeapForLongRun();
  // The record never keeps the daemon from starting: what cannot be read is
  // logged and the daemon goes on with what it has.
  const std::string executedPath = stateFile("executed");
  ExecutedRecord executed(executedPath);
  const auto executedReport = executed.load();
  if (executedReport.error) logf("executed record: {}", *executedReport.error);
  if (executedReport.damagedLines > 0 || executedReport.unreadBytes > 0) {
    std::string damage;
    if (executedReport.unreadBytes > 0) {
      damage = fmt::format("longer than it ever grows, the first {} bytes not read; ",
                           executedReport.unreadBytes);
    }
    damage += fmt::format("{} damaged lines skipped", executedReport.damagedLines);
    if (executedReport.rewritten)
      damage += fmt::format("; rewritten with {} digests", executed.size());
    logf("executed record: {}: {}", executedPath, damage);
  }
  if (executedReport.rewriteError) logf("executed record: {}", *executedReport.rewriteError);
  const std::string startedPath = stateFile(startedFileName);
  StartedRecord started(startedPath, startedEnrolment(cfg.ServerURL, cfg.DeviceID));
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto startedReport = started.load(now);
  if (startedReport.error) logf("started record: {}", *startedReport.error);
  if (startedReport.damagedLines > 0) {
    logf("started record: {}: {} damaged lines skipped", startedPath, startedReport.damagedLines);
  }
  if (startedReport.otherEnrolment > 0) {
    logf("started record: {}: {} commands of another enrolment let go of unreported", startedPath,
         startedReport.otherEnrolment);
  }
  if (startedReport.pastKept > 0) {
    logf("started record: {}: {} commands past the newest {} let go of unreported", startedPath,
         startedReport.pastKept, startedKept);
  }
  // Not recorded, a command never ran: the crash came before its record, and
  // the control plane lists it again. A record that could not be read cannot tell.
  auto ran = [&](const startedCommand& command) {
    return executedReport.error || executed.contains(command.digest);
  };
  logging::Tally givenUpLines(maxNamedLines);
  for (const auto& command : startedReport.givenUp) {
    if (ran(command) && givenUpLines.named()) {
      logf("command {}: failed completion given up: unanswered at {} starts in {}", command.id,
           command.starts,
           text::compactDuration(now -
                                 std::chrono::sys_seconds(std::chrono::seconds(command.since))));
    }
  }
  if (const size_t n = givenUpLines.rest()) logf("daemon: {} more failed completions given up", n);
  std::vector<std::string> crashReports;
  logging::Tally crashLines(maxNamedLines);
  for (const auto& command : startedReport.open) {
    if (!ran(command)) {
      closeStarted(started, command.id, false);
      continue;
    }
    crashReports.push_back(command.id);
    if (crashLines.named()) {
      logf(
          "command {}: the daemon ended before its result was reported; sending a failed "
          "completion",
          command.id);
    }
  }
  if (const size_t n = crashLines.rest()) {
    logf(
        "daemon: {} more commands whose results a daemon that ended never reported; sending "
        "failed completions",
        n);
  }

  // The stop signals reach the loop and the running commands through the
  // stop's pipe, so the loop needs nothing but poll and the commands' programs
  // are ended at once, even while the loop is busy. The stop keeps the moment,
  // since the stop's bounds run from the signal, not from when the loop gets
  // to it. Taken before any thread exists.
  const auto caught = interrupt::catchSignals({SIGINT, SIGTERM});
  const proc::Stop& stop = caught->stop;
  // launchd's log file or a closed pipe must never end the daemon.
  signal(SIGPIPE, SIG_IGN);
  // Before the first poll, so that a listing of such a command finds it queued.
  queueCrashReports(cfg, started, stop, crashReports);

  // Said before the first heartbeat: its snapshot tools and its request may
  // each take up to their time limits, and a start-up that is done must not
  // look stuck meanwhile (or be taken for one that hangs).
  logf("daemon running (heartbeat: {}, poll: {})", text::compactDuration(heartbeatInterval),
       text::compactDuration(commandPollInterval));
  sendHeartbeatWithStatus(cfg, &stop);  // a failure here starts no back-off
  const auto tickerStart = Clock::now();
  auto nextTick = tickerStart + commandPollInterval;
  auto heartbeatDue = tickerStart + heartbeatInterval;
  std::chrono::seconds backoff{0};

  for (;;) {
    if (waitForStop(stop, std::min(nextTick, heartbeatDue))) break;
    if (Clock::now() >= heartbeatDue) {
      const bool accepted = sendHeartbeatWithStatus(cfg, &stop);
      if (stop.requested()) break;
      if (accepted) {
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
      if (!crashReports.empty()) queueCrashReports(cfg, started, stop, crashReports);
      pollAndExecute(cfg, executed, started, stop);
    }
    // A burst of commands, an answer cut at the body limit or a snapshot
    // tool's flood of output leaves blocks free that the allocator would keep
    // resident for the rest of the daemon's life, depending on what happens to
    // sit above them in the heap; the loop hands them back every few seconds.
    platform::releaseFreeMemory();
  }
  // The running commands were told through `stop` and report what they had;
  // the waiting ones stay unacknowledged for the control plane to list again.
  cmdSemaphore.stop(stop.requestedAt() + commandStopLimit);
  logf("daemon stopped");
  // A task still sending its report past the limit is abandoned with the
  // process; ending here keeps exit-time destructors from running under its feet.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}
