// The long-running agent: heartbeats, command polling and execution.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "error.h"
#include "log.h"
#include "signature.h"

struct Config;
class ExecutedRecord;
class StartedRecord;
namespace proc {
class Stop;
}

// How often the daemon asks for pending commands.
inline constexpr std::chrono::seconds commandPollInterval{5};
// The heartbeat interval while the control plane accepts heartbeats.
inline constexpr std::chrono::seconds heartbeatInterval{30};
// The back-off after failed heartbeats: 5 s, doubling, at most 60 s.
inline constexpr std::chrono::seconds heartbeatBackoffMin{5};
inline constexpr std::chrono::seconds heartbeatBackoffMax{60};
// The longest poll answer read; a longer one fails the poll.
inline constexpr size_t pollBodyLimit = 16u << 20;
// The longest command ID taken as a command. A longer one is not a command: the poll logs it (the
// ID cut, and its length) and gives it no reports and no record, and the rest of the list is
// handled. An ID listed more than once in one answer is handled once, the repeats counted in one
// line. Why: the ID names the command in every log line and report path, and one answer of 199,999
// `{}` (all with the empty ID) or of tens of thousands of long IDs would otherwise write as many
// lines per poll. Cost: a control plane with longer IDs cannot have them run; a set of the
// answer's IDs while the poll queues them.
inline constexpr size_t maxCommandIDBytes = 128;
// Of each kind of line that one poll answer can ask for once per command (an
// ID too long, a command already queued, already executed, refused), the
// first ones written; the rest are counted in one line.
inline constexpr size_t maxNamedLines = 10;
// Commands executing at once.
inline constexpr size_t maxConcurrentCommands = 5;
// Commands waiting for a slot. Further commands of a poll are not queued: they stay
// unacknowledged, so the control plane lists them again, and one line per poll says how many were
// left ("poll: 10000 commands waiting for a slot, N left for a later poll"). Why: a control plane
// answering 60,000 commands per poll grew the daemon by about 28 MB per poll without a ceiling.
// Cost: a device with a backlog past 10,000 takes the rest a poll later; the answer itself stays
// bounded by pollBodyLimit.
inline constexpr size_t maxWaitingCommands = 10000;
// The waits before a completion report that met a transport failure, 429 or a 5xx status is sent
// again with the same body; after the sixth attempt it is given up with the usual "daemon: POST
// ..." line, and other statuses are not retried. The command keeps its slot meanwhile. Why: a
// report that met a short outage was lost, and the control plane showed the command as started
// for ever. Cost: during an outage up to 31 s of a slot per command, so five failing reports hold
// all slots for half a minute; the acknowledgement and start reports are still sent once.
inline constexpr std::chrono::seconds completeRetryDelays[] = {
    std::chrono::seconds{1}, std::chrono::seconds{2}, std::chrono::seconds{4},
    std::chrono::seconds{8}, std::chrono::seconds{16}};
// After a crash. A command the daemon started (its line in ~/.velmaron/started and its executed
// record written, started.h) whose completion got no answer before the daemon ended is reported
// at the next start: a completion with exit code -1, success false and crashReportStderr as
// stderr, sent and retried like any completion. The command is never run again: its digest is
// recorded, so a listing of it meanwhile is only acknowledged again. One line per such command
// says so (the first maxNamedLines, then one that counts the rest). One whose digest is not
// recorded never ran (the crash came before its record) and is let go of unreported; the control
// plane lists it again. The reports go out one after another, oldest first, from one task of
// cmdSemaphore queued after the lock is taken and before the first poll: they hold one slot, the
// other four serve the live commands. Before, each report was a task of its own, and ten that met
// 5xx answers held every slot for a minute at each start (a fresh command waited 61.9 s; at
// startedKept open commands, about 100 minutes). A report the daemon's stop cuts short, or that
// gets no answer, is made again at the next start, until its command has been owed at
// crashReportStarts starts or for crashReportPeriod (started.h): then it is let go of with the
// line "command <id>: failed completion given up: unanswered at <n> starts in <duration>" (the
// first maxNamedLines, then one that counts the rest). Answered means a status other than 429 or
// 5xx: a command whose own completion was given up after its retries gets the crash report at
// the next start as well, for want of a better one. Only the enrolment that started the commands
// gets their reports: those another one left are let go of with one line, "started record:
// <path>: N commands of another enrolment let go of unreported". Why: a command running when its
// daemon was killed stayed "started" at the control plane for ever. What remains: the command's
// processes, in their own group, may still be running, and its output is lost
// (docs/reliability.md, "A started command is reported, also after a crash").
inline constexpr std::string_view crashReportStderr =
    "the daemon ended before the command's result was reported";
// The stop. On SIGINT or SIGTERM the signal thread (interrupt.h) requests the daemon's proc::Stop
// and the daemon ends within 5 s, whatever it is doing: launchd kills a job that has not exited
// 20 s after SIGTERM, losing every report of the stop (why and what remains: docs/security.md, "A
// stop takes at most 5 s"; the budget step by step: docs/reliability.md).
// - The running commands report. Each one's process group gets SIGTERM at once and SIGKILL 2 s
//   later, and its completion report goes out with the output captured so far, exit code -1,
//   success false and ", stopped: the daemon was stopped" on its own line at the end of stderr.
//   Running commands used to be abandoned, their processes living on and their results never
//   arriving. A command recorded but not yet started is not started and is reported stopped;
//   commands still waiting for a slot are dropped without a report, so the control plane lists
//   them to the next daemon.
// - Every request of the daemon in flight is abandoned (http::Request::abandon, heard within about
//   a second): the poll, the heartbeat, the acknowledgement and start reports, and a completion
//   report or its retry not yet sent whole; the wait before a retry ends at once. A heartbeat's
//   snapshot ends its tool like a command and starts no other, and the heartbeat is not sent. An
//   abandoned poll or heartbeat is not logged: the failure is the daemon's own.
// - A completion already sent is given its answer until stopAnswerLimit and is not sent again;
//   every completion that got no answer at all (never sent, abandoned before it was out, or met a
//   transport failure) gets one last attempt of stopReportLimit.
// - The loop stops polling, waits for the commands' tasks until commandStopLimit, logs "daemon
//   stopped" and exits 0. Each limit counts from the moment the signal thread took the signal
//   (proc::Stop::requestedAt), not from when the loop noticed it.
// Cost: a stop takes up to about 2.5 s longer when commands run (the SIGKILL grace, waited out also
// while a member of a group lingers unreaped); a report still unsent at commandStopLimit is lost
// with the process.
//
// How long after the stop signal the daemon waits for the running commands'
// reports. Their programs get SIGKILL 2 s after SIGTERM and each report then
// has stopReportLimit, so the whole stop stays within 5 s.
inline constexpr std::chrono::milliseconds commandStopLimit{4500};
// The limit of each completion report sent once the stop is requested (one
// that got no answer at all). Every other request of the daemon is abandoned
// then, but for a completion already sent (below).
inline constexpr std::chrono::milliseconds stopReportLimit{2000};
// How long after the stop signal a completion report already sent waits for
// its answer; abandoned then, it is not sent again. The stop is heard up to
// about a second late, so it ends by 3.5 s, inside commandStopLimit.
inline constexpr std::chrono::milliseconds stopAnswerLimit{2500};

// The bound on executing commands: at most maxConcurrentCommands run at once and waiting commands
// are served in the order they arrived. It is a FIFO queue served by at most that many worker
// threads, started as work arrives, so thousands of queued commands cost queue entries, not
// threads. A worker is counted once its thread exists: when no thread can start (a process or
// memory limit) and none exists yet, the command is not queued and stays unacknowledged for a
// later poll, which logs one line with the reason; when some worker exists the command waits for
// it, and one line says how many started and why no more did ("command slots: N of 5 worker
// threads started; commands wait for them: <reason>", once for each count it stops at). The
// exception used to escape after the task was queued and the worker counted: the daemon ended with
// SIGABRT and, the commands still listed, again at the same poll after every restart. Not twice at
// once: it knows the IDs of the commands waiting or running, so a command the control plane lists
// again meanwhile (it lists a command until it is acknowledged, and the device acknowledges only
// once a slot is free) is not queued twice; the poll logs "command <id>: already queued" and makes
// no report. Before, a sixth command behind five 25-second ones ran six times in 45 s. Cost: one
// set of ID strings, as large as the queue at its largest and handed back when it empties. At most
// once across restarts is the executed record's (executed.h).
class CommandSlots {
 public:
  // What submit did with a task.
  enum class Queued { queued, alreadyQueued, full };

  // Queues a task for the command `id`; it runs once a slot is free. Not when
  // a task of that ID is waiting or running, nor when maxWaitingCommands wait;
  // an error when no worker exists and none can be started.
  Result<Queued> submit(const std::string& id, std::function<void()> task);

  // Drops the waiting tasks, starts none from now on, and waits until the
  // running ones have returned or `deadline` has passed; true when they have.
  bool stop(std::chrono::steady_clock::time_point deadline);

 private:
  struct entry {
    std::string id;
    std::function<void()> task;
  };
  void work();
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::deque<entry> queue_;
  std::unordered_set<std::string> ids_;  // of the tasks waiting or running
  size_t workers_ = 0;  // threads started, each serving the queue for the process's life
  size_t running_ = 0;
  size_t shortAt_ = 0;  // the count of workers at which one last failed to start, once logged
  bool stopping_ = false;
};

// The process-wide command slots (created before dispatch; no thread until a command arrives).
extern CommandSlots cmdSemaphore;

// velmaron daemon: runs until SIGINT or SIGTERM. Returns the exit status. One daemon per user:
// after its start lines and before it reads the executed record it takes the lock
// ~/.velmaron/daemon.lock (lockfile.h) and holds it for its life; when another process holds it,
// it logs and prints "another velmaron daemon is running for this user (pid N)" (without the pid
// when the file names none) and exits 1 before its first request, and a lock that cannot be taken
// ends it the same way (docs/security.md, "One daemon per user"). Then it reads the executed
// and the started records and queues the completions a crash left (After a crash). It logs
// "daemon running" then, before its first heartbeat: that heartbeat's snapshot tools and request
// may each take up to their limits, and a start-up that is done must not look stuck meanwhile.
// The poll ticker starts when that heartbeat ends (docs/performance.md, "The daemon's start-up").
int cmdDaemon();

// One poll: fetches the pending commands and queues one task per command
// (not for one already waiting or running; none past maxWaitingCommands;
// none whose ID is longer than maxCommandIDBytes; only the first of an ID
// listed twice; none while no worker thread can start). Of the commands too
// long and already queued, the first maxNamedLines of each kind are logged by
// name, the rest counted in one line; repeats within the answer only counted;
// the commands left for a full queue or for want of a thread, one line each.
// The tasks share the daemon's records of executed and started commands and its stop.
void pollAndExecute(const Config& cfg, ExecutedRecord& executed, StartedRecord& started,
                    const proc::Stop& stop);

// The lines that the commands of one poll answer write for being listed again
// (already executed), refused, or not run for a record that cannot be
// written, shared by their tasks: of each kind the first
// maxNamedLines, then, once the last of those tasks has ended, one line that
// counts the rest. The reports of a command past the named ones log no
// failures either, so an answer's worth of them cannot flood the log.
struct AnswerLines {
  logging::Tally executedAgain{maxNamedLines};
  logging::Tally refused{maxNamedLines};
  logging::Tally unrecorded{maxNamedLines};
  AnswerLines() = default;
  AnswerLines(const AnswerLines&) = delete;
  AnswerLines& operator=(const AnswerLines&) = delete;
  ~AnswerLines();
};

// Verifies, reports and runs one command through to its completion report.
// A command whose digest is recorded is not run again: it is only
// acknowledged again, before any check of its issue time. One that runs is
// entered as started and then recorded, each flushed to the disk, before its
// acknowledgement; when the record fails it is neither acknowledged nor run
// ("command <id>: not run: cannot record it: <error>"), the control plane
// lists it again, and it is let go of as started. A command that runs is let
// go of as started once its completion is answered (After a crash). A program
// that cannot be started is logged ("command <id>: could not start: <error>")
// and reported with that text. Once the stop is requested a command not yet
// recorded is left alone, one recorded but not yet started is not started, and
// a running one is ended; the last two are reported stopped. Acknowledging
// again, refusing and not recording are logged through `lines`.
void executeCommand(const Config& cfg, const serverCommand& cmd, ExecutedRecord& executed,
                    StartedRecord& started, const proc::Stop& stop, AnswerLines& lines);

// The completions of the commands whose daemon ended before their results
// were reported (After a crash), sent one after another, oldest first; each ID
// is let go of in `started` once answered. Ends early at the stop.
void reportAfterCrash(const Config& cfg, const std::vector<std::string>& ids,
                      StartedRecord& started, const proc::Stop& stop);

// Decodes the poll answer's first JSON value as a list of commands.
Result<std::vector<serverCommand>> decodeCommands(std::string_view body);
