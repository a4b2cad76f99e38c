// Child processes. run() is called from several daemon threads at once, so
// nothing here touches process-wide state: no SIGCHLD handler, no waitpid(-1),
// and every descriptor is close-on-exec from birth so that a child started by
// another thread in the meantime cannot inherit it. A write to a child that
// stopped reading fails with EPIPE and never raises SIGPIPE.
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "platform.h"
#include "toolpath.h"

extern char** environ;

namespace proc {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t readChunkBytes = 64 * 1024;
// Longest poll while a child may still be running: how late we notice its exit
// when a background descendant keeps its streams open.
constexpr std::chrono::milliseconds exitCheckInterval{50};

// A descriptor that closes itself.
struct Fd {
  int fd = -1;

  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }

  void reset() {
    // close() is not retried on EINTR: the descriptor is released either way.
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  bool open() const { return fd >= 0; }
};

// pipe2 where the C library declares it: the call is dependent on the template
// argument, so a library without pipe2 makes this overload drop out instead of
// failing to compile. It creates both ends close-on-exec atomically.
template <typename Flags>
auto pipeCloexec(int fds[2], Flags flags, int) -> decltype(pipe2(fds, flags)) {
  return pipe2(fds, flags);
}

// Elsewhere the flag is set right after pipe(); the short window in which
// another thread could spawn is closed on macOS by POSIX_SPAWN_CLOEXEC_DEFAULT.
template <typename Flags>
int pipeCloexec(int fds[2], Flags, long) {
  if (::pipe(fds) != 0) return -1;
  for (int i = 0; i < 2; ++i) {
    if (fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      int saved = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      errno = saved;
      return -1;
    }
  }
  return 0;
}

// Moves a descriptor above the standard streams. When the daemon runs with a
// standard stream closed, a new pipe can land on 0, 1 or 2; dup2 onto itself
// would then keep close-on-exec, and one stream's setup could overwrite another's.
Result<Fd> aboveStdio(Fd f) {
  if (f.fd > STDERR_FILENO) return f;
  int moved = fcntl(f.fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return std::unexpected(sysError("fcntl", errno));
  return Fd(moved);
}

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (pipeCloexec(fds, O_CLOEXEC, 0) != 0) return std::unexpected(sysError("pipe", errno));
  Pipe p{Fd(fds[0]), Fd(fds[1])};
  auto r = aboveStdio(std::move(p.read));
  if (!r) return std::unexpected(r.error());
  auto w = aboveStdio(std::move(p.write));
  if (!w) return std::unexpected(w.error());
  return Pipe{std::move(*r), std::move(*w)};
}

Result<void> setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(sysError("fcntl", errno));
  }
  return {};
}

// What one of the child's standard streams is connected to.
struct Slot {
  enum Kind { Null, Inherit, Desc } kind = Null;
  int fd = -1;  // with Desc: our descriptor, duplicated onto the stream in the child
};

struct SpawnFileActions {
  posix_spawn_file_actions_t fa;
  bool ok = false;
  SpawnFileActions() { ok = posix_spawn_file_actions_init(&fa) == 0; }
  ~SpawnFileActions() {
    if (ok) posix_spawn_file_actions_destroy(&fa);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  bool ok = false;
  SpawnAttr() { ok = posix_spawnattr_init(&attr) == 0; }
  ~SpawnAttr() {
    if (ok) posix_spawnattr_destroy(&attr);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// With POSIX_SPAWN_CLOEXEC_DEFAULT (macOS) a child gets only the descriptors
// named by file actions, which also covers descriptors another thread has
// created but not yet marked close-on-exec; inherited standard streams must
// then be named too. Elsewhere close-on-exec alone does the work.
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
constexpr short onlyNamedDescriptors = POSIX_SPAWN_CLOEXEC_DEFAULT;

int keepInherited(posix_spawn_file_actions_t* fa, const std::array<Slot, 3>& slots) {
  for (int i = 0; i < 3; ++i) {
    // A closed stream of ours stays closed in the child.
    if (slots[i].kind != Slot::Inherit || fcntl(i, F_GETFD) < 0) continue;
    if (int rc = posix_spawn_file_actions_addinherit_np(fa, i); rc != 0) return rc;
  }
  return 0;
}
#else
constexpr short onlyNamedDescriptors = 0;

// libcurl creates an internal socket pair per transfer without close-on-exec;
// where the C library can, the child closes everything above its three streams.
int keepInherited(posix_spawn_file_actions_t* fa, const std::array<Slot, 3>&) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  return posix_spawn_file_actions_addclosefrom_np(fa, 3);
#else
  (void)fa;
  return 0;
#endif
}
#endif

// The name of a NAME=value entry.
std::string_view entryName(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// The child's environment as execve takes it, pointing into `program` (and `environ`); empty
// when it is ours unchanged.
std::vector<char*> environment(const Program& program) {
  std::vector<char*> envp;
  if (!program.env && program.setEnv.empty()) return envp;
  auto replaced = [&](std::string_view entry) {
    return std::any_of(program.setEnv.begin(), program.setEnv.end(),
                       [&](const std::string& e) { return entryName(e) == entryName(entry); });
  };
  auto keep = [&](const char* entry) {
    if (!replaced(entry)) envp.push_back(const_cast<char*>(entry));
  };
  if (program.env) {
    for (const auto& e : *program.env) keep(e.c_str());
  } else {
    for (char** e = environ; *e != nullptr; ++e) keep(*e);
  }
  for (const auto& e : program.setEnv) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  return envp;
}

// close_range where the C library declares it (glibc 2.34 and later), as pipeCloexec does
// for pipe2; elsewhere, or on a kernel without the call, the caller closes one by one.
template <typename U>
auto closeRangeCall(U first, U last, int) -> decltype(close_range(first, last, 0)) {
  return close_range(first, last, 0);
}
template <typename U>
int closeRangeCall(U, U, long) {
  errno = ENOSYS;
  return -1;
}

// Closes the descriptors from `first` to `last`; async-signal-safe. `limit` is one more than
// the highest descriptor that can be open, for the one-by-one way.
void closeRange(int first, int last, int limit) {
  if (first > last) return;
  if (closeRangeCall(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0) return;
  for (int fd = first; fd <= last && fd < limit; ++fd) ::close(fd);
}

// What a forked child needs to become the program, all made before the fork: after it, the
// child of a process with other threads may only make async-signal-safe calls (another thread
// may have held the allocator's lock at the fork, and the child would wait on it for ever).
struct TiedStart {
  const char* path;
  char* const* argv;
  char* const* envp;
  std::array<Slot, 3> slots;
  const char* dir;  // nullptr: ours
  bool ownGroup;
  pid_t parent;  // our pid, which the child's parent must still be
  int report;    // close-on-exec; the child writes its errno there when it cannot start
  int descriptorLimit;
};

// In the forked child: everything posix_spawn's file actions and attributes do, after tying
// the child to the thread that forked it. Returns the errno of the step that failed; on
// success execve does not return.
int becomeProgram(const TiedStart& t) {
  if (!platform::endWithParent(t.parent)) return errno;
  if (t.ownGroup && ::setpgid(0, 0) != 0) return errno;
  for (int i = 0; i < 3; ++i) {
    if (t.slots[i].kind == Slot::Desc && ::dup2(t.slots[i].fd, i) < 0) return errno;
    if (t.slots[i].kind != Slot::Null) continue;
    const int null = ::open("/dev/null", i == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null < 0) return errno;
    if (null != i) {
      if (::dup2(null, i) < 0) return errno;
      ::close(null);
    }
  }
  if (t.dir != nullptr && ::chdir(t.dir) != 0) return errno;
  // Also what another thread created without close-on-exec (libcurl's socket pair).
  closeRange(STDERR_FILENO + 1, t.report - 1, t.descriptorLimit);
  closeRange(t.report + 1, INT_MAX, t.descriptorLimit);
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &byDefault, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(t.path, t.argv, t.envp);
  return errno;
}

// Starts a program that must end with us (Program::endsWithParent). The system's tie to the
// parent is asked for by the child itself, between fork and exec, where posix_spawn runs no code
// of ours.
Result<pid_t> forkTied(TiedStart t) {
  auto report = makePipe();
  if (!report) return std::unexpected(report.error());
  t.report = report->write.fd;
  t.parent = ::getpid();
  rlimit files{};
  t.descriptorLimit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536
                          ? static_cast<int>(files.rlim_cur)
                          : 65536;
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(sysError(std::string("fork/exec ") + t.path, errno));
  if (pid == 0) {
    const int failed = becomeProgram(t);
    (void)!::write(t.report, &failed, sizeof failed);
    ::_exit(127);
  }
  report->write.reset();
  // The report's end closes at the exec: nothing read means the program runs.
  int failed = 0;
  ssize_t n;
  do {
    n = ::read(report->read.fd, &failed, sizeof failed);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof failed)) return pid;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(sysError(std::string("fork/exec ") + t.path, failed));
}

// Starts the program with its standard streams connected as the slots say, in
// its working directory and environment, as the leader of a new process group
// with `ownGroup`.
Result<pid_t> spawn(const Program& program, const std::array<Slot, 3>& slots) {
  const auto& argv = program.argv;
  if (argv.empty()) return std::unexpected(errorf("exec: no command"));
  auto path = toolpath::lookPath(argv[0]);
  if (!path) return std::unexpected(path.error());
  // The child changes directory before it starts the program, so a relative
  // path would be looked for in the new directory instead of ours.
  if (!program.dir.empty() && !path->starts_with('/')) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return std::unexpected(sysError("getcwd", errno));
    *path = std::string(cwd) + "/" + *path;
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::vector<char*> envp = environment(program);
  char* const* childEnv = envp.empty() ? environ : envp.data();

  // Lines we printed before the child starts must not come out after its own.
  if (std::any_of(slots.begin() + 1, slots.end(),
                  [](const Slot& s) { return s.kind == Slot::Inherit; })) {
    std::fflush(stdout);
    std::fflush(stderr);
  }

  if (program.endsWithParent && platform::canEndWithParent()) {
    return forkTied({.path = path->c_str(),
                     .argv = args.data(),
                     .envp = childEnv,
                     .slots = slots,
                     .dir = program.dir.empty() ? nullptr : program.dir.c_str(),
                     .ownGroup = program.ownGroup,
                     .parent = 0,
                     .report = -1,
                     .descriptorLimit = 0});
  }

  SpawnFileActions actions;
  SpawnAttr attrs;
  if (!actions.ok || !attrs.ok) return std::unexpected(sysError("posix_spawn", ENOMEM));

  int rc = 0;
  if (!program.dir.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&actions.fa, program.dir.c_str());
  }
  for (int i = 0; i < 3 && rc == 0; ++i) {
    switch (slots[i].kind) {
      case Slot::Null:
        rc = posix_spawn_file_actions_addopen(&actions.fa, i, "/dev/null",
                                              i == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
        break;
      case Slot::Desc:
        rc = posix_spawn_file_actions_adddup2(&actions.fa, slots[i].fd, i);
        break;
      case Slot::Inherit:
        break;
    }
  }
  if (rc == 0) rc = keepInherited(&actions.fa, slots);

  // The daemon blocks its stop signals and the program ignores SIGPIPE; a child
  // must start with neither, or it could not be stopped and would not die when
  // its reader goes away.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, sig);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attrs.attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attrs.attr, &defaults);
  auto flags =
      static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | onlyNamedDescriptors);
  if (program.ownGroup) {
    flags = static_cast<short>(flags | POSIX_SPAWN_SETPGROUP);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attrs.attr, 0);
  }
  if (rc == 0) rc = posix_spawnattr_setflags(&attrs.attr, flags);
  if (rc != 0) return std::unexpected(sysError("posix_spawn", rc));

  pid_t pid = -1;
  rc = posix_spawn(&pid, path->c_str(), &actions.fa, &attrs.attr, args.data(), childEnv);
  if (rc != 0) return std::unexpected(sysError("fork/exec " + *path, rc));
  return pid;
}

// A started child as the wait loop sees it.
struct Child {
  pid_t pid = -1;
  bool group = false;                         // leads a process group of its own
  bool endGroupAtExit = false;                // its exit ends its group
  std::optional<Clock::time_point> deadline;  // the time limit, if any
  Clock::duration grace{};
  std::optional<Clock::time_point> drainUntil;  // set once the limit has passed
  const Stop* stop = nullptr;
  bool stopSeen = false;
  Clock::duration stopGrace{};
  std::optional<Clock::time_point> killAt;  // SIGKILL due after a stop's SIGTERM
  bool exited = false;
  Outcome outcome;
};

// After a stop has killed a child, how long to keep reading streams that
// something outside its group still holds: the stop has a budget of seconds.
constexpr std::chrono::milliseconds stopDrainLimit{500};

// One of our ends of a child's pipes.
struct Stream {
  Fd fd;
  int stream = 0;          // the child's stream it is connected to
  size_t limit = 0;        // bytes kept, for an output
  std::string_view input;  // what remains to be written, for the input
  size_t child = 0;        // index of the owner among the children of a run
};

void recordStatus(Child& c, int status) {
  c.exited = true;
  if (WIFEXITED(status)) {
    c.outcome.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    c.outcome.termSignal = WTERMSIG(status);
  }
}

// Sends `sig` to the child, or with a group of its own to the whole group:
// also once the child itself has been reaped, since what it started in the
// background may still hold its streams. Such members keep the group, and
// with it its ID, from being reused.
void signalChild(const Child& c, int sig) {
  if (c.group) {
    ::kill(-c.pid, sig);
  } else if (!c.exited) {
    ::kill(c.pid, sig);
  }
}

// Whether the child's group still has members (one it may not signal counts),
// for a SIGKILL to reach or for an exit to report.
bool groupLingers(const Child& c) {
  return c.group && (::kill(-c.pid, 0) == 0 || errno == EPERM);
}

// Kills what the child left in its group when it exited by itself. What the
// time limit or a stop ended is being killed already, and is not counted.
// Something outside the group (a descendant that called setsid) may still
// hold the streams; they are given only the short drain of a stop.
void endGroup(Child& c) {
  if (!c.outcome.timedOut && !c.stopSeen && groupLingers(c)) c.outcome.leftInGroup = true;
  signalChild(c, SIGKILL);
  const auto until = Clock::now() + stopDrainLimit;
  c.drainUntil = c.drainUntil ? std::min(*c.drainUntil, until) : until;
}

// Reaps the child if it has ended; with `block`, waits until it does.
Result<void> reap(Child& c, bool block) {
  if (c.exited) return {};
  int status = 0;
  pid_t r;
  do {
    r = waitpid(c.pid, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    int e = errno;
    c.exited = true;  // nothing is left to wait for
    return std::unexpected(sysError("waitpid", e));
  }
  if (r == c.pid) {
    recordStatus(c, status);
    if (c.endGroupAtExit) endGroup(c);
  }
  return {};
}

// Kills and reaps what is still running after a failure, so no child is left behind.
void abandon(std::vector<Child>& children) {
  for (auto& c : children) {
    if (!c.exited) {
      signalChild(c, SIGKILL);
      (void)reap(c, true);
    }
  }
}

// Reads what is ready: the first `limit` bytes are kept, the rest dropped, so
// the child never blocks on a full pipe. False at end of stream.
Result<bool> drainOnce(Stream& s, std::string& sink) {
  char buf[readChunkBytes];
  ssize_t n;
  do {
    n = ::read(s.fd.fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return std::unexpected(sysError("read", errno));
  }
  if (n == 0) return false;
  size_t room = s.limit - std::min(s.limit, sink.size());
  sink.append(buf, std::min(room, static_cast<size_t>(n)));
  return true;
}

// write() that turns a child's closed input into EPIPE without a SIGPIPE, even
// where the program keeps the default disposition (the local commands do, so
// that a closed terminal pipe ends them quietly). SIGPIPE for a pipe write is
// delivered to the writing thread, so blocking it here and taking a pending
// one back is enough.
ssize_t writeQuietly(int fd, const char* data, size_t size) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  const ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !sigismember(&old, SIGPIPE)) {
    sigset_t pending;
    sigpending(&pending);
    int sig;
    if (sigismember(&pending, SIGPIPE)) sigwait(&pipeSet, &sig);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

// Writes what the pipe takes without blocking. False once the input is all
// written or the child has closed its end.
Result<bool> feedOnce(Stream& s) {
  while (!s.input.empty()) {
    ssize_t n = writeQuietly(s.fd.fd, s.input.data(), std::min(s.input.size(), readChunkBytes));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == EPIPE) return false;
      return std::unexpected(sysError("write", errno));
    }
    s.input.remove_prefix(static_cast<size_t>(n));
  }
  return false;
}

int pollMillis(Clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, 60'000));
}

// Moves data through the streams and watches the children until every child
// has been reaped and every stream has closed or been given up on. A child's
// exit and the end of its streams are separate events: a background
// descendant may hold the streams open long after the child has gone.
Result<void> waitAll(std::vector<Child>& children, std::vector<Stream>& streams) {
  std::vector<pollfd> fds;
  std::vector<Stream*> polled;
  // A child usually exits right after closing its streams, so the first naps
  // are short; a flat exitCheckInterval would add up to 50 ms to every timed run.
  Clock::duration nap = std::chrono::microseconds(100);
  auto holdsStreams = [&](size_t child) {
    return std::any_of(streams.begin(), streams.end(),
                       [&](const Stream& s) { return s.child == child && s.fd.open(); });
  };
  for (;;) {
    for (auto& c : children) {
      if (auto r = reap(c, false); !r) return r;
    }
    auto now = Clock::now();
    for (size_t i = 0; i < children.size(); ++i) {
      Child& c = children[i];
      if (c.stop && !c.stopSeen && c.stop->requested() && (!c.exited || holdsStreams(i))) {
        c.stopSeen = true;
        c.outcome.stopped = true;
        signalChild(c, SIGTERM);
        c.killAt = now + c.stopGrace;
      }
      if (c.killAt && now >= *c.killAt) {
        signalChild(c, SIGKILL);
        c.killAt.reset();
        const auto until = now + stopDrainLimit;
        c.drainUntil = c.drainUntil ? std::min(*c.drainUntil, until) : until;
      }
      if (c.deadline && !c.drainUntil && now >= *c.deadline) {
        if (!c.exited) c.outcome.timedOut = true;
        // The limit ends the whole command: with a group of its own, also what
        // it left running in the background that still holds its streams.
        signalChild(c, SIGKILL);
        c.drainUntil = now + c.grace;
      }
    }
    // Past the grace period only background descendants hold the streams open.
    for (auto& s : streams) {
      const auto& until = children[s.child].drainUntil;
      if (s.fd.open() && until && now >= *until) s.fd.reset();
    }

    std::optional<Clock::time_point> wake;
    auto wakeBy = [&](Clock::time_point t) { wake = wake ? std::min(*wake, t) : t; };
    // Something to act on even when no stream is open: a limit, a stop, a SIGKILL due.
    bool watch = false;
    int stopFd = -1;
    for (size_t i = 0; i < children.size(); ++i) {
      const Child& c = children[i];
      if (!c.exited) wakeBy(now + exitCheckInterval);
      if (c.deadline && !c.drainUntil) {
        watch = watch || !c.exited;
        wakeBy(*c.deadline);
      }
      // A grace period already over has closed its streams and must not make
      // the poll below return at once while other streams stay open.
      if (c.drainUntil && *c.drainUntil > now) wakeBy(*c.drainUntil);
      if (c.stop && !c.stopSeen && (!c.exited || holdsStreams(i))) {
        watch = watch || !c.exited;
        if (c.stop->fd() >= 0) {
          stopFd = c.stop->fd();
        } else {
          wakeBy(now + exitCheckInterval);
        }
      }
      if (c.killAt && (!c.exited || holdsStreams(i) || groupLingers(c))) {
        watch = true;
        wakeBy(*c.killAt);
      }
    }

    fds.clear();
    polled.clear();
    for (auto& s : streams) {
      if (!s.fd.open()) continue;
      fds.push_back({s.fd.fd, static_cast<short>(s.stream == STDIN_FILENO ? POLLOUT : POLLIN), 0});
      polled.push_back(&s);
    }
    if (fds.empty()) {
      // Without streams only a limit or a stop needs watching, and a blocking
      // wait covers the rest. The stop is seen through its flag at the next
      // nap's end: a poll's millisecond steps would slow every exit check.
      if (!watch) break;
      std::this_thread::sleep_for(std::min(*wake - now, nap));
      nap = std::min(nap * 2, Clock::duration(exitCheckInterval));
      continue;
    }
    // The stop's pipe stays readable once requested; it is watched only until
    // each child has seen the stop, so it never keeps the poll spinning.
    if (stopFd >= 0) {
      fds.push_back({stopFd, POLLIN, 0});
      polled.push_back(nullptr);
    }
    int timeout = wake ? pollMillis(*wake - now) : -1;
    // With every child reaped and no limit left, wait for the streams to close.
    int n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("poll", errno));
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0 || polled[i] == nullptr) continue;
      Stream& s = *polled[i];
      Outcome& o = children[s.child].outcome;
      auto more = s.stream == STDIN_FILENO    ? feedOnce(s)
                  : s.stream == STDOUT_FILENO ? drainOnce(s, o.out)
                                              : drainOnce(s, o.err);
      if (!more) return std::unexpected(more.error());
      if (!*more) s.fd.reset();
    }
  }
  // The second child of a pipeline first: its end decides when the first
  // one's output stops mattering.
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    if (auto r = reap(*it, true); !r) return r;
  }
  return {};
}

// One child's connections: what it is given, our ends, and its ends, which we
// close once it has started.
struct Plumbing {
  std::array<Slot, 3> slots;
  std::vector<Stream> ours;
  std::vector<Fd> theirs;
};

Result<void> plumbInput(const Program& program, Plumbing& p) {
  p.slots[STDIN_FILENO] = program.in == In::Inherit ? Slot{Slot::Inherit} : Slot{Slot::Null};
  if (program.in != In::Bytes) return {};
  auto link = makePipe();
  if (!link) return std::unexpected(link.error());
  if (auto r = setNonBlocking(link->write.fd); !r) return r;
#ifdef F_SETNOSIGPIPE
  // On macOS a pipe's SIGPIPE goes to the process, not the writing thread, so
  // writeQuietly's per-thread mask would not hold it back.
  fcntl(link->write.fd, F_SETNOSIGPIPE, 1);
#endif
  p.slots[STDIN_FILENO] = {Slot::Desc, link->read.fd};
  p.theirs.push_back(std::move(link->read));
  p.ours.push_back(Stream{std::move(link->write), STDIN_FILENO, 0, program.input});
  return {};
}

Result<void> plumbOutput(Out how, int stream, size_t limit, Plumbing& p) {
  p.slots[stream] = how == Out::Inherit ? Slot{Slot::Inherit} : Slot{Slot::Null};
  if (how != Out::Capture) return {};
  auto link = makePipe();
  if (!link) return std::unexpected(link.error());
  p.slots[stream] = {Slot::Desc, link->write.fd};
  p.theirs.push_back(std::move(link->write));
  p.ours.push_back(Stream{std::move(link->read), stream, limit, {}});
  return {};
}

// Starts one child of a run; it and its streams join the run's.
Result<void> startChild(const Program& program, Plumbing& p, std::vector<Child>& children,
                        std::vector<Stream>& streams) {
  auto pid = spawn(program, p.slots);
  p.theirs.clear();
  if (!pid) return std::unexpected(pid.error());
  Child c;
  c.pid = *pid;
  c.group = program.ownGroup;
  c.endGroupAtExit = program.ownGroup && program.endGroupAtExit;
  if (program.timeout.count() > 0) c.deadline = Clock::now() + program.timeout;
  c.grace = program.drainGrace;
  c.stop = program.stop;
  c.stopGrace = program.stopGrace;
  children.push_back(std::move(c));
  for (auto& s : p.ours) {
    s.child = children.size() - 1;
    streams.push_back(std::move(s));
  }
  p.ours.clear();
  return {};
}

std::string_view signalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    default:
      return {};
  }
}

}  // namespace

Stop::Stop() {
  if (auto p = makePipe()) {
    read_ = std::exchange(p->read.fd, -1);
    write_ = std::exchange(p->write.fd, -1);
#ifdef F_SETNOSIGPIPE
    // macOS sends a pipe's SIGPIPE to the whole process, not the writing thread.
    fcntl(write_, F_SETNOSIGPIPE, 1);
#endif
  }
}

Stop::~Stop() {
  if (read_ >= 0) ::close(read_);
  if (write_ >= 0) ::close(write_);
}

void Stop::request() {
  // clock_gettime, under steady_clock, is async-signal-safe.
  auto unset = Clock::rep{0};
  at_.compare_exchange_strong(unset, Clock::now().time_since_epoch().count());
  if (requested_.exchange(true)) return;
  const int saved = errno;
  const char byte = 1;
  while (write_ >= 0 && ::write(write_, &byte, 1) < 0 && errno == EINTR) {
  }
  errno = saved;
}

bool Stop::wait(std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (requested()) return true;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    if (read_ < 0) {
      std::this_thread::sleep_for(std::min<Clock::duration>(left, exitCheckInterval));
      continue;
    }
    pollfd p{read_, POLLIN, 0};
    (void)::poll(&p, 1, pollMillis(left));
  }
}

std::string failureText(const Outcome& o) {
  if (o.termSignal == 0) return fmt::format("exit status {}", o.exitStatus);
  auto name = signalName(o.termSignal);
  if (name.empty()) return fmt::format("signal: signal {}", o.termSignal);
  return fmt::format("signal: {}", name);
}

Result<Outcome> run(const Program& program) {
  Plumbing p;
  if (auto r = plumbInput(program, p); !r) return std::unexpected(r.error());
  if (auto r = plumbOutput(program.out, STDOUT_FILENO, program.captureLimit, p); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = plumbOutput(program.err, STDERR_FILENO, program.captureLimit, p); !r) {
    return std::unexpected(r.error());
  }
  std::vector<Child> children;
  std::vector<Stream> streams;
  if (auto r = startChild(program, p, children, streams); !r) return std::unexpected(r.error());
  if (auto r = waitAll(children, streams); !r) {
    streams.clear();
    abandon(children);
    return std::unexpected(r.error());
  }
  return std::move(children.front().outcome);
}

Result<Outcome> runChecked(const Program& program) {
  auto o = run(program);
  if (!o) return o;
  if (!o->success()) return std::unexpected(errorf("{}", failureText(*o)));
  return o;
}

Result<std::pair<Outcome, Outcome>> runPipeline(const Program& first, const Program& second) {
  Plumbing p1, p2;
  auto link = makePipe();
  if (!link) return std::unexpected(link.error());
  if (auto r = plumbInput(first, p1); !r) return std::unexpected(r.error());
  p1.slots[STDOUT_FILENO] = {Slot::Desc, link->write.fd};
  p1.theirs.push_back(std::move(link->write));
  if (auto r = plumbOutput(first.err, STDERR_FILENO, first.captureLimit, p1); !r) {
    return std::unexpected(r.error());
  }
  p2.slots[STDIN_FILENO] = {Slot::Desc, link->read.fd};
  p2.theirs.push_back(std::move(link->read));
  if (auto r = plumbOutput(second.out, STDOUT_FILENO, second.captureLimit, p2); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = plumbOutput(second.err, STDERR_FILENO, second.captureLimit, p2); !r) {
    return std::unexpected(r.error());
  }

  std::vector<Child> children;
  std::vector<Stream> streams;
  // Each start closes our copy of the child's pipe end, so the second child
  // sees end of input when the first one finishes, and the first one gets
  // SIGPIPE when the second stops reading.
  if (auto r = startChild(first, p1, children, streams); !r) return std::unexpected(r.error());
  auto started = startChild(second, p2, children, streams);
  if (started) started = waitAll(children, streams);
  if (!started) {
    streams.clear();
    abandon(children);
    return std::unexpected(started.error());
  }
  return std::pair{std::move(children[0].outcome), std::move(children[1].outcome)};
}

Result<void> startDetached(const Program& program) {
  auto pid = spawn(program, {Slot{Slot::Null}, Slot{Slot::Null}, Slot{Slot::Null}});
  if (!pid) return std::unexpected(pid.error());
  return {};
}

}  // namespace proc
