// Child processes: started from the search path with an argument list (never
// through a shell), standard streams connected as asked, both captured streams
// drained together, an optional time limit enforced with SIGKILL, optionally
// in a process group of their own that the limit, a Stop or the child's own
// exit ends as a whole.
// Every descriptor the program creates is close-on-exec, so a child inherits
// only its three standard streams.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace proc {

// Where a child's standard input comes from.
enum class In { Null, Inherit, Bytes };

// Where a child's standard output or standard error goes.
enum class Out { Capture, Discard, Inherit };

// A request, made once from any thread or a signal handler, that the runs
// given it end their children (SIGTERM, then SIGKILL after the program's
// stopGrace) and return what the children had printed so far. It wakes runs
// that are blocked in their wait at once, through a pipe they poll.
class Stop {
 public:
  Stop();
  ~Stop();
  Stop(const Stop&) = delete;
  Stop& operator=(const Stop&) = delete;

  // Async-signal-safe; later calls do nothing.
  void request();
  bool requested() const { return requested_.load(); }
  // When the stop was first requested (steady clock), so that bounds of the
  // stop run from that moment, not from when a thread noticed it; meaningful
  // once requested() is true.
  std::chrono::steady_clock::time_point requestedAt() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at_.load()));
  }
  // Readable once requested (never read); -1 when no pipe could be made.
  int fd() const { return read_; }
  // Waits up to `limit`; true as soon as the stop is requested.
  bool wait(std::chrono::milliseconds limit) const;

 private:
  std::atomic<std::chrono::steady_clock::rep> at_{0};  // set before requested_
  std::atomic<bool> requested_{false};
  int read_ = -1;
  int write_ = -1;
};

// What to run and how.
struct Program {
  std::vector<std::string> argv;  // argv[0] is looked up on the search path unless it holds a '/'
  In in = In::Null;
  std::string input;  // the whole standard input, with In::Bytes
  Out out = Out::Capture;
  Out err = Out::Capture;
  size_t captureLimit = SIZE_MAX;  // bytes kept per captured stream; the rest is read and dropped
  // 0: none; else the child is killed with SIGKILL at the limit.
  std::chrono::milliseconds timeout{0};
  // Once the time limit has passed, how long to keep reading streams that
  // background descendants still hold open before giving up on them.
  std::chrono::milliseconds drainGrace{2000};
  // Start the child as the leader of a process group of its own (POSIX_SPAWN_SETPGROUP), so that
  // the time limit and a stop signal the whole group, also after the child has exited while
  // something it started still holds its output open. A child that finishes normally leaves what
  // it started in the background alone. Why: an `exec` past its limit had only its shell killed,
  // and `sleep 300 &` inside it lived on, holding the result back for the drain grace too. Cost: a
  // program that moves itself into another group or session escapes; and the child is no longer
  // in the terminal's foreground group, so Ctrl-C ends us but not a child that hangs at that
  // moment, which then runs on unbounded (a snapshot tool of `health` or `status`: its input is
  // the null device, so it is never stopped for reading the terminal). Not for children that use
  // the terminal (`exec`, `logs`): they must stay in its group.
  bool ownGroup = false;
  // With ownGroup: as soon as the child has exited, whatever is left in its
  // group is killed, and Outcome::leftInGroup says whether anything was.
  bool endGroupAtExit = false;
  // The child's working directory; empty: ours.
  std::string dir;
  // The child's whole environment as NAME=value entries; unset: ours.
  std::optional<std::vector<std::string>> env;
  // NAME=value entries set in the child's environment (`env`, or ours) in place of any of the
  // same names: the way to hand a child a secret that must not be in its arguments, which every
  // local user can read from the process list.
  std::vector<std::string> setEnv;
  // Where the system can tie a child to its parent (Linux's parent-death signal), the child is
  // killed with SIGKILL as soon as the thread that started it ends, also when our process is
  // killed with SIGKILL and can end nothing itself. Why: a SIGKILLed `update` left its trial
  // running past the trial's time limit, after the next update and after uninstall. Cost: the
  // child is started with fork and execve, not posix_spawn (our page tables are copied, and in
  // the child only async-signal-safe calls are made before the exec); the tie is to the
  // starting *thread*, so a child started from a thread that then ends dies with it; what the
  // child starts itself is not tied. macOS has no such call: there the child runs on until it
  // ends by itself (docs/security.md, "What remains").
  bool endsWithParent = false;
  // When given and requested, the child (its group with ownGroup) gets SIGTERM
  // and, if still there after stopGrace, SIGKILL.
  const Stop* stop = nullptr;
  std::chrono::milliseconds stopGrace{2000};
};

// How a child ended and what it printed.
struct Outcome {
  int exitStatus = 0;     // meaningful when termSignal is 0
  int termSignal = 0;     // the signal that ended the child, 0 if it exited
  bool timedOut = false;  // the time limit passed and the child was killed
  bool stopped = false;   // a Stop ended the child (or its group) before it had finished
  // With endGroupAtExit: members of its group were still there when the child
  // exited by itself (they were killed then).
  bool leftInGroup = false;
  std::string out;  // captured standard output (at most captureLimit bytes)
  std::string err;  // captured standard error (at most captureLimit bytes)

  bool success() const { return termSignal == 0 && exitStatus == 0; }
};

// Runs the program and waits for it and its captured streams. The error is for
// a program that cannot be started or whose output cannot be collected.
Result<Outcome> run(const Program& program);

// The failure text of an ended program: "exit status N" or "signal: killed".
std::string failureText(const Outcome& o);

// Runs and treats anything but exit status 0 as an error whose message is the
// start failure or failureText (the outcome is lost in that case).
Result<Outcome> runChecked(const Program& program);

// Runs `first` with its standard output piped into the standard input of
// `second` (their own `out` and `in` settings are ignored for that pipe);
// waits for `second`, then for `first`.
Result<std::pair<Outcome, Outcome>> runPipeline(const Program& first, const Program& second);

// Starts the program with every stream on the null device and does not wait.
Result<void> startDetached(const Program& program);

}  // namespace proc
