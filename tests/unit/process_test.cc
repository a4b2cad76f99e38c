#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_tools.h"
#include "platform.h"
#include "toolpath.h"

#include <algorithm>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

proc::Program command(std::vector<std::string> argv) {
  proc::Program s;
  s.argv = std::move(argv);
  return s;
}

proc::Program shell(const std::string& script) {
  return command({"sh", "-c", script});
}

proc::Program withInput(proc::Program s, std::string input) {
  s.in = proc::In::Bytes;
  s.input = std::move(input);
  return s;
}

proc::Program withTimeout(proc::Program s, std::chrono::milliseconds limit) {
  s.timeout = limit;
  return s;
}

proc::Outcome mustRun(const proc::Program& program) {
  auto o = proc::run(program);
  EXPECT_TRUE(o.has_value()) << (o ? "" : o.error().message);
  return o ? *o : proc::Outcome{};
}

TEST(ProcessRun, InputToAChildThatQuitsNeverRaisesSigpipe) {
  // The local commands keep SIGPIPE's default disposition; feeding a child
  // that exits without reading must not kill us.
  signal(SIGPIPE, SIG_DFL);
  auto o = mustRun(withInput(shell("exit 4"), std::string(4 << 20, 'x')));
  EXPECT_EQ(o.exitStatus, 4);
}

TEST(ProcessRun, CapturesBothStreamsAndExitStatus) {
  auto o = mustRun(shell("printf out; printf 'err\\n' >&2; exit 3"));
  EXPECT_EQ(o.out, "out");
  EXPECT_EQ(o.err, "err\n");
  EXPECT_EQ(o.exitStatus, 3);
  EXPECT_EQ(o.termSignal, 0);
  EXPECT_FALSE(o.timedOut);
  EXPECT_FALSE(o.success());
  EXPECT_EQ(proc::failureText(o), "exit status 3");

  auto bad = proc::runChecked(shell("exit 3"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "exit status 3");
  auto good = proc::runChecked(shell("echo fine"));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->out, "fine\n");
}

// The test thread blocks SIGTERM and the process ignores SIGINT, as the daemon
// does with its stop signals; a child must still die of them, which only holds
// if its signal mask and dispositions are reset at start.
TEST(ProcessRun, SignalEndsChildDespiteOurMaskAndDispositions) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto oldInt = signal(SIGINT, SIG_IGN);

  struct Case {
    int sig;
    const char* name;
    const char* text;
  };
  for (auto c :
       {Case{SIGTERM, "TERM", "signal: terminated"}, Case{SIGINT, "INT", "signal: interrupt"},
        Case{SIGKILL, "KILL", "signal: killed"}, Case{SIGPIPE, "PIPE", "signal: broken pipe"}}) {
    auto o = mustRun(shell(std::string("kill -") + c.name + " $$; echo survived"));
    EXPECT_EQ(o.termSignal, c.sig) << c.name;
    EXPECT_EQ(o.out, "") << c.name;
    EXPECT_EQ(proc::failureText(o), c.text);
  }

  signal(SIGINT, oldInt);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  proc::Outcome unnamed;
  unnamed.termSignal = 60;
  EXPECT_EQ(proc::failureText(unnamed), "signal: signal 60");
}

TEST(ProcessRun, MissingProgram) {
  const char* want = "exec: \"velmaron-no-such-program\": executable file not found in $PATH";
  auto path = toolpath::lookPath("velmaron-no-such-program");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message, want);
  auto o = proc::run(command({"velmaron-no-such-program", "x"}));
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message, want);

  auto found = toolpath::lookPath("sh");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->starts_with("/") && found->ends_with("/sh")) << *found;

  auto slash = proc::run(command({"/nonexistent/velmaron-x"}));
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error().message, "fork/exec /nonexistent/velmaron-x: No such file or directory");
}

TEST(ProcessRun, InputBytesRoundTripAndUnreadInputDoesNotBlock) {
  // Larger than a pipe buffer, with NUL bytes: writing it all before reading
  // would deadlock against cat's full output pipe.
  std::string input;
  for (int i = 0; input.size() < 1'000'000; ++i) input += std::to_string(i) + '\0';
  auto o = mustRun(withTimeout(withInput(command({"cat"}), input), 5s));
  EXPECT_EQ(o.out.size(), input.size());
  EXPECT_TRUE(o.out == input);
  EXPECT_TRUE(o.success());

  auto ignoring = mustRun(withInput(shell("exit 4"), std::string(4 << 20, 'x')));
  EXPECT_EQ(ignoring.exitStatus, 4);
}

TEST(ProcessRun, CaptureLimitKeepsLeadingBytesAndChildFinishes) {
  std::string numbers;
  for (int i = 1; numbers.size() < (3u << 20); ++i) numbers += std::to_string(i) + '\n';
  auto program = shell("seq 1 1000000 | head -c 3145728; echo done >&2; exit 7");
  program.captureLimit = 1 << 20;
  auto o = mustRun(program);
  ASSERT_EQ(o.out.size(), 1u << 20);
  EXPECT_TRUE(o.out == numbers.substr(0, 1 << 20));
  EXPECT_EQ(o.err, "done\n");
  EXPECT_EQ(o.exitStatus, 7);
  EXPECT_EQ(o.termSignal, 0);

  // The limit counts bytes, even inside a multi-byte character.
  for (auto [limit, want] :
       {std::pair<size_t, std::string>{0, ""}, {2, "a\xC3"}, {3, "a\xC3\xA9"}}) {
    auto s = shell("printf 'a\\303\\251'");
    s.captureLimit = limit;
    EXPECT_EQ(mustRun(s).out, want) << limit;
  }
}

TEST(ProcessRun, TimeLimitKillsChildAndKeepsEarlierOutput) {
  auto program = shell("echo before; exec sleep 30");
  program.timeout = 1s;
  auto start = Clock::now();
  auto o = mustRun(program);
  auto took = Clock::now() - start;
  EXPECT_TRUE(o.timedOut);
  EXPECT_EQ(o.termSignal, SIGKILL);
  EXPECT_EQ(o.out, "before\n");
  EXPECT_EQ(proc::failureText(o), "signal: killed");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 1500ms);
}

// A background descendant keeps the output pipe open after the child exits.
TEST(ProcessRun, BackgroundDescendantHoldingPipe) {
  // With a limit, reading stops one grace period after it.
  auto program = shell("sleep 5 & echo hi");
  program.timeout = 1s;
  program.drainGrace = 300ms;
  auto start = Clock::now();
  auto o = mustRun(program);
  auto took = Clock::now() - start;
  EXPECT_EQ(o.out, "hi\n");
  EXPECT_FALSE(o.timedOut);
  EXPECT_TRUE(o.success());
  EXPECT_GE(took, 1300ms);
  EXPECT_LT(took, 1800ms);

  // Without one, everything the descendant writes before closing is kept.
  auto late = mustRun(shell("(sleep 0.3; echo late) & echo early"));
  EXPECT_EQ(late.out, "early\nlate\n");
  EXPECT_TRUE(late.success());
}

TEST(ProcessPipeline, FiltersAndEndsWhenReaderStops) {
  auto p = proc::runPipeline(withTimeout(shell("printf 'apple\\nbanana\\ncherry\\nmango\\n'"), 5s),
                             withTimeout(command({"grep", "an"}), 5s));
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->second.out, "banana\nmango\n");
  EXPECT_TRUE(p->first.success());
  EXPECT_TRUE(p->second.success());

  // If we kept a copy of the pipe's read end, `yes` would block forever once
  // `head` left; the time limit only keeps a fault from hanging the test.
  auto yes = withTimeout(command({"yes"}), 5s);
  auto q = proc::runPipeline(yes, withTimeout(command({"head", "-n", "2"}), 5s));
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_EQ(q->second.out, "y\ny\n");
  EXPECT_EQ(q->first.termSignal, SIGPIPE);
  EXPECT_FALSE(q->first.timedOut);

  auto missing = proc::runPipeline(yes, command({"velmaron-no-such-program"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "exec: \"velmaron-no-such-program\": executable file not found in $PATH");
}

// The second child's time limit passes at once, while a background process of
// the first one holds its captured stream open for half a second more. The
// wait for that stream must sleep, not spin on the expired grace period.
TEST(ProcessPipeline, WaitsIdlyForStreamsAfterAnotherChildsLimit) {
  auto second = withTimeout(command({"cat"}), 100ms);
  second.drainGrace = 0ms;
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  auto p = proc::runPipeline(shell("sleep 0.5 >&2 & exit 0"), second);
  getrusage(RUSAGE_SELF, &after);
  ASSERT_TRUE(p) << p.error().message;
  auto cpu = [](const rusage& r) {
    return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
  };
  EXPECT_LT(cpu(after) - cpu(before), 100ms);
  EXPECT_TRUE(p->first.success());
}

// The descriptors a child should have: its three streams plus whatever this
// test process itself inherited without close-on-exec.
std::set<std::string> expectedChildFds() {
  std::set<std::string> fds{"0", "1", "2"};
  std::vector<int> found;
  DIR* d = opendir("/proc/self/fd");
  for (dirent* e; d != nullptr && (e = readdir(d)) != nullptr;) {
    if (e->d_name[0] != '.') found.push_back(std::stoi(e->d_name));
  }
  int own = d != nullptr ? dirfd(d) : -1;
  if (d != nullptr) closedir(d);
  for (int fd : found) {
    if (fd > 2 && fd != own && (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
      fds.insert(std::to_string(fd));
    }
  }
  return fds;
}

TEST(ProcessRun, ChildrenInheritNoDescriptorsOfConcurrentRuns) {
  if (!std::filesystem::exists("/proc/self/fd")) GTEST_SKIP() << "needs /proc";
  auto want = expectedChildFds();

  // Other threads keep captures with every kind of pipe open meanwhile.
  std::vector<std::thread> busy;
  for (int i = 0; i < 3; ++i) {
    busy.emplace_back([] {
      for (int j = 0; j < 5; ++j) {
        auto o = mustRun(withTimeout(withInput(shell("cat; sleep 0.05"), "x"), 5s));
        EXPECT_EQ(o.out, "x");
        EXPECT_FALSE(o.timedOut);
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    // The shell lists its own descriptors; `:` keeps it from exec'ing ls.
    auto o = mustRun(shell("ls /proc/$$/fd; :"));
    std::set<std::string> got;
    for (size_t pos = 0, nl; (nl = o.out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      got.insert(o.out.substr(pos, nl - pos));
    }
    // Nothing of ours; descriptors the test harness itself inherited may pass
    // through where the C library cannot close them in the child.
    EXPECT_TRUE(std::includes(want.begin(), want.end(), got.begin(), got.end()))
        << ::testing::PrintToString(got);
    EXPECT_TRUE(got.contains("0") && got.contains("1") && got.contains("2"));
  }
  for (auto& t : busy) t.join();
}

// The pid a script printed on its first line.
pid_t firstLinePid(const std::string& out) {
  return static_cast<pid_t>(std::stol(out.substr(0, out.find('\n'))));
}

TEST(ProcessGroup, TimeLimitEndsWhatTheChildLeftRunning) {
  // The shell exits at once; the background sleep holds the output open past the limit.
  auto program = withTimeout(shell("sleep 30 & echo $!"), 1s);
  program.ownGroup = true;
  auto start = Clock::now();
  auto o = mustRun(program);
  auto took = Clock::now() - start;
  EXPECT_TRUE(o.success());
  EXPECT_FALSE(o.timedOut);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 1500ms);  // no drain grace: the sleep died with the group
  EXPECT_TRUE(endsWithin(firstLinePid(o.out), 5s));

  // A child past its limit goes with everything it started.
  program = withTimeout(shell("sleep 30 & echo $!; sleep 30"), 1s);
  program.ownGroup = true;
  o = mustRun(program);
  EXPECT_TRUE(o.timedOut);
  EXPECT_EQ(o.termSignal, SIGKILL);
  EXPECT_TRUE(endsWithin(firstLinePid(o.out), 5s));
}

TEST(ProcessGroup, ChildThatFinishesLeavesItsBackgroundAlone) {
  auto program = withTimeout(shell("sleep 30 >/dev/null 2>&1 & echo $!"), 1s);
  program.ownGroup = true;
  auto o = mustRun(program);
  const pid_t background = firstLinePid(o.out);
  std::this_thread::sleep_for(1500ms);  // past the limit
  EXPECT_FALSE(ended(background));
  kill(background, SIGKILL);
}

// With endGroupAtExit nothing outlives the child in its group, whether it
// holds the child's output or not, and the outcome says whether anything did.
TEST(ProcessGroup, EndedWhenTheChildExits) {
  const struct {
    const char* script;
    bool left;
  } cases[] = {
      {"sleep 30 & echo $!", true},
      {"sleep 30 >/dev/null 2>&1 & echo $!", true},
      {"sleep 0.1 & echo $!; wait", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto program = withTimeout(shell(c.script), 20s);
    program.ownGroup = true;
    program.endGroupAtExit = true;
    const auto start = Clock::now();
    auto o = mustRun(program);
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_TRUE(o.success());
    EXPECT_EQ(o.leftInGroup, c.left);
    EXPECT_TRUE(endsWithin(firstLinePid(o.out), 5s));
  }
}

// A working directory and an environment of its own; a relative path to the
// program still means one relative to ours.
TEST(ProcessRun, WorkingDirectoryAndEnvironment) {
  FakeTools tools;
  tools.add("where", "echo \"$(pwd) ${ONLY-unset} ${HOME-unset}\"");
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(tools.file(""));
  auto program = command({"./where"});
  program.dir = "/";
  program.env = std::vector<std::string>{"ONLY=1", "PATH=/usr/bin:/bin"};
  auto o = mustRun(program);
  std::filesystem::current_path(here);
  EXPECT_EQ(o.out, "/ 1 unset\n");
}

TEST(ProcessStop, EndsTheGroupAndKeepsWhatWasPrinted) {
  using namespace std::chrono;
  struct Case {
    std::string script;
    int signal;           // what ended the shell
    milliseconds within;  // from the request to the return
  };
  const Case cases[] = {
      // SIGTERM ends it. The run may still wait out the grace: an orphan
      // killed by SIGTERM stays a member of the group until its new parent
      // reaps it, which in some containers never happens.
      {"echo before; echo warn >&2; sleep 30 & echo $!; wait", SIGTERM, 1000ms},
      // SIGTERM ignored (and by the background sleep, which inherits that): SIGKILL after the
      // grace.
      {"trap '' TERM; echo before; echo warn >&2; sleep 30 & echo $!; wait", SIGKILL, 1300ms},
  };
  for (const auto& c : cases) {
    proc::Stop stop;
    auto program = shell(c.script);
    program.ownGroup = true;
    program.stop = &stop;
    program.stopGrace = 600ms;
    Clock::time_point requested;
    std::thread stopper([&] {
      std::this_thread::sleep_for(300ms);
      requested = Clock::now();
      stop.request();
    });
    auto o = mustRun(program);
    const auto took = Clock::now() - requested;
    stopper.join();
    EXPECT_TRUE(o.stopped) << c.script;
    EXPECT_EQ(o.termSignal, c.signal) << c.script;
    EXPECT_EQ(o.out.substr(0, 7), "before\n") << c.script;
    EXPECT_EQ(o.err, "warn\n") << c.script;
    EXPECT_LT(took, c.within) << c.script;
    if (c.signal == SIGKILL) {
      EXPECT_GE(took, program.stopGrace) << c.script;
    }
    EXPECT_TRUE(endsWithin(firstLinePid(o.out.substr(7)), 5s)) << c.script;
  }
}

TEST(ProcessStop, RequestedBeforeTheStartOrNeverRequested) {
  proc::Stop stop;
  EXPECT_FALSE(stop.wait(50ms));
  auto finished = shell("echo done");
  finished.stop = &stop;
  auto o = mustRun(finished);
  EXPECT_FALSE(o.stopped);
  EXPECT_EQ(o.out, "done\n");

  const auto before = std::chrono::steady_clock::now();
  stop.request();
  const auto at = stop.requestedAt();
  std::this_thread::sleep_for(10ms);
  stop.request();  // a second request changes nothing, its moment included
  EXPECT_TRUE(stop.requested());
  EXPECT_TRUE(stop.wait(10s));
  EXPECT_GE(at, before);
  EXPECT_LT(at - before, 1s);
  EXPECT_EQ(stop.requestedAt(), at);
  // Without captured streams the wait has nothing but the stop to wake it.
  auto quiet = command({"sleep", "30"});
  quiet.out = proc::Out::Discard;
  quiet.err = proc::Out::Discard;
  quiet.stop = &stop;
  auto start = Clock::now();
  o = mustRun(quiet);
  EXPECT_TRUE(o.stopped);
  EXPECT_EQ(o.termSignal, SIGTERM);
  EXPECT_LT(Clock::now() - start, 500ms);
}

// A child tied to its parent is started with fork and execve instead of posix_spawn; it must
// start exactly as the others do: streams, input, exit status, signals reset, group, folder,
// environment, no inherited descriptor, and the same start failure.
TEST(ProcessTied, StartsAsAnyOtherChild) {
  if (!platform::canEndWithParent()) GTEST_SKIP() << "the system cannot tie a child to its parent";
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto oldInt = signal(SIGINT, SIG_IGN);
  // A descriptor without close-on-exec, as libcurl's socket pair is.
  const int stray = dup(STDERR_FILENO);
  ASSERT_GT(stray, 2);

  const std::string group = "read -r _ _ _ _ g _ < /proc/$$/stat; [ \"$g\" = $$ ] && echo own";
  std::vector<proc::Program> cases = {
      shell("printf out; printf 'err\\n' >&2; exit 3"),
      withInput(shell("wc -c"), std::string(300000, 'x')),
      shell("kill -TERM $$; echo survived"),
      shell("kill -INT $$; echo survived"),
      // No pipeline here: the shell holds a pipe's descriptors while it starts one, and a
      // listing of its descriptors then shows them too.
      shell("[ -e /proc/$$/fd/" + std::to_string(stray) + " ] && echo " + std::to_string(stray) +
            "; pwd; echo $ONLY $TWO $HOME"),
      shell(group),
      command({"/nonexistent/velmaron-x"}),
      withTimeout(shell("exec sleep 30"), 200ms),
  };
  cases[4].dir = "/";
  cases[4].env = std::vector<std::string>{"ONLY=1", "TWO=old", "PATH=/usr/bin:/bin"};
  cases[4].setEnv = {"TWO=2"};
  cases[5].ownGroup = true;
  for (auto& program : cases) {
    SCOPED_TRACE(program.argv.back());
    auto spawned = proc::run(program);
    program.endsWithParent = true;
    auto tied = proc::run(program);
    ASSERT_EQ(spawned.has_value(), tied.has_value());
    if (!spawned) {
      EXPECT_EQ(tied.error().message, spawned.error().message);
      continue;
    }
    EXPECT_EQ(tied->out, spawned->out);
    EXPECT_EQ(tied->err, spawned->err);
    EXPECT_EQ(tied->exitStatus, spawned->exitStatus);
    EXPECT_EQ(tied->termSignal, spawned->termSignal);
    EXPECT_EQ(tied->timedOut, spawned->timedOut);
  }
  EXPECT_EQ(proc::run(cases[4])->out, "/\n1 2\n");
  EXPECT_EQ(proc::run(cases[5])->out, "own\n");

  close(stray);
  signal(SIGINT, oldInt);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The tie is to the thread that starts the child: when it ends, so does the child, as when the
// whole process is killed.
TEST(ProcessTied, EndsWhenTheStartingThreadEnds) {
  if (!platform::canEndWithParent()) GTEST_SKIP() << "the system cannot tie a child to its parent";
  FakeTools tools;
  const std::string pidFile = tools.file("pid");
  for (bool tie : {true, false}) {
    SCOPED_TRACE(tie);
    std::filesystem::remove(pidFile);
    // The thread lives until the child has shown it runs.
    std::thread starter([&] {
      auto program = shell("echo $$ > '" + pidFile + "'; exec sleep 30");
      program.endsWithParent = tie;
      EXPECT_TRUE(proc::startDetached(program).has_value());
      const auto start = Clock::now();
      while (FakeTools::read(pidFile).empty() && Clock::now() - start < 5s) {
        std::this_thread::sleep_for(10ms);
      }
    });
    starter.join();
    const pid_t child = static_cast<pid_t>(std::stol(FakeTools::read(pidFile)));
    if (tie) {
      EXPECT_TRUE(endsWithin(child, 5s));
    } else {
      std::this_thread::sleep_for(300ms);
      EXPECT_FALSE(ended(child));
      kill(child, SIGKILL);
    }
    waitpid(child, nullptr, 0);
  }
}

TEST(ProcessDetached, StartsWithoutWaiting) {
  auto dir = std::filesystem::temp_directory_path() /
             ("velmaron-process-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto marker = dir / "marker";
  auto start = Clock::now();
  auto r = proc::startDetached(shell("sleep 0.2; echo x > '" + marker.string() + "'"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_LT(Clock::now() - start, 150ms);
  while (!std::filesystem::exists(marker) && Clock::now() - start < 3s) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(std::filesystem::exists(marker));
  std::filesystem::remove_all(dir);

  auto missing = proc::startDetached(command({"velmaron-no-such-program"}));
  ASSERT_FALSE(missing);
}

}  // namespace
