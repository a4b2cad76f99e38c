// The executors running real shells and a fake Docker tool.

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "error.h"
#include "executors.h"
#include "fake_tools.h"
#include "json.h"
#include "process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string execPayloadText(const std::string& command, int timeoutSeconds = 0) {
  return json::ObjectWriter()
      .string("command", command)
      .integer("timeout_seconds", timeoutSeconds)
      .finish();
}

TEST(ExecRun, ExitCodesAndUntrimmedOutput) {
  const commandResult ok = executeExec(execPayloadText("printf ' out\\n'; printf 'err\\n' >&2"));
  EXPECT_EQ(ok.Stdout, " out\n");
  EXPECT_EQ(ok.Stderr, "err\n");
  EXPECT_EQ(ok.ExitCode, 0);
  EXPECT_TRUE(ok.Success);

  const commandResult three = executeExec(execPayloadText("echo partial; exit 3"));
  EXPECT_EQ(three.Stdout, "partial\n");
  EXPECT_EQ(three.ExitCode, 3);
  EXPECT_FALSE(three.Success);

  const commandResult signalled = executeExec(execPayloadText("echo before; kill -TERM $$"));
  EXPECT_EQ(signalled.Stdout, "before\n");
  EXPECT_EQ(signalled.ExitCode, -1);
  EXPECT_FALSE(signalled.Success);
}

TEST(ExecRun, KeepsExactlyTheFirstMebibyteOfEachStream) {
  // 3 MiB on each stream; the command still runs to its own end.
  const commandResult r = executeExec(execPayloadText(
      "head -c 3145728 /dev/zero | tr '\\0' a; head -c 3145728 /dev/zero | tr '\\0' b >&2; "
      "exit 7"));
  EXPECT_EQ(r.Stdout.size(), maxOutputBytes);
  EXPECT_EQ(r.Stdout, std::string(maxOutputBytes, 'a'));
  EXPECT_EQ(r.Stderr, std::string(maxOutputBytes, 'b'));
  EXPECT_EQ(r.ExitCode, 7);
}

TEST(ExecRun, KilledAtItsLimitKeepsEarlierOutput) {
  const auto start = Clock::now();
  const commandResult r =
      executeExec(execPayloadText("echo before; echo warn >&2; exec sleep 30", 1));
  const auto took = Clock::now() - start;
  EXPECT_EQ(r.Stdout, "before\n");
  EXPECT_EQ(r.Stderr, "warn\n");
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_FALSE(r.Success);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 2500ms);
}

TEST(ExecRun, LimitEndsWhatTheCommandStartedInTheBackground) {
  // The whole process group goes at the limit: the background sleep does not
  // keep the streams open for the drain grace, nor live on.
  const auto start = Clock::now();
  const commandResult r =
      executeExec(execPayloadText("sleep 300 & echo $!; sleep 300; echo never", 1));
  const auto took = Clock::now() - start;
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_FALSE(r.Stopped);
  EXPECT_LT(took, 1s + execDrainGrace - 500ms);
  const pid_t background = static_cast<pid_t>(std::stol(r.Stdout));
  EXPECT_TRUE(endsWithin(background, 5s));
}

TEST(ExecRun, StopEndsTheCommandWithWhatItPrinted) {
  proc::Stop stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request();
  });
  const auto start = Clock::now();
  const commandResult r =
      executeExec(execPayloadText("echo before; echo warn >&2; sleep 300", 60), &stop);
  stopper.join();
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(r.Stdout, "before\n");
  EXPECT_EQ(r.Stderr, "warn\n");
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_FALSE(r.Success);
  EXPECT_TRUE(r.Stopped);

  // A command that catches the stop and exits 0 was still cut short.
  proc::Stop early;
  early.request();
  const commandResult caught =
      executeExec(execPayloadText("trap 'exit 0' TERM; sleep 300 & wait", 60), &early);
  EXPECT_EQ(caught.ExitCode, -1);
  EXPECT_FALSE(caught.Success);
  EXPECT_TRUE(caught.Stopped);
}

TEST(ExecRun, ShellThatCannotStartSaysWhy) {
  FakeTools tools;
  tools.only();  // no sh on the path
  const commandResult r = executeExec(execPayloadText("true"));
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(r.Stderr, "could not start: exec: \"sh\": executable file not found in $PATH");
  EXPECT_FALSE(r.Success);
}

// Out of descriptors, as 5 of 8 commands were: the reason, not an empty failure.
TEST(ExecRun, OutOfDescriptorsSaysWhy) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // UndefinedBehaviorSanitizer checks an object's type, the first time it meets it, by writing
  // it to a pipe of its own, which this test leaves it none of: the error's text, made once
  // before, shows it the formatter's types while descriptors are still to be had.
  (void)sysError("pipe", EMFILE);
  const int lowestFree = dup(0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  const commandResult r = executeExec(execPayloadText("true"));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(r.Stderr, "could not start: pipe: Too many open files");
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_FALSE(r.Success);
}

class DockerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    calls_ = tools_.file("calls");
    tools_.add("docker", "c='" + calls_ + R"sh('
printf '%s|' "$@" >> "$c"; echo >> "$c"
case "$1" in
  rm) echo removed; echo gone >&2; exit 1 ;;
  run) prev=
       for a in "$@"; do
         [ "$prev" = -e ] && printf 'env %s=%s\n' "$a" "$(printenv "$a")" >> "$c"
         prev=$a
       done
       printf 'own DOCKER_HOST=%s\n' "$DOCKER_HOST" >> "$c"
       case " $* " in *" --env-file /dev/stdin "*) cat >> "$c" ;; esac
       printf '  0123abcd\n\n'; printf ' pulling\n' >&2; exit 0 ;;
  stop) [ "$2" = missing ] && { printf 'no such container\n' >&2; exit 125; }
        printf '%s\n' "$2"; exit 0 ;;
  *) exit 9 ;;
esac)sh");
    tools_.first();
  }
  std::string calls() const { return FakeTools::read(calls_); }

  FakeTools tools_;
  std::string calls_;
};

TEST_F(DockerRun, RemovesTheNameFirstThenRuns) {
  const commandResult r = executeDockerRun(
      R"({"image":"nginx","name":"web","ports":{"8080":"80"},"env":{"A":"1"},)"
      R"("volumes":["data:/data"],"docker_socket":true,"command":["sh","-c","x"]})");
  EXPECT_EQ(calls(),
            "rm|-f|web|\n"
            "run|-d|--restart|always|--name|web|-p|8080:80|-e|A|-v|data:/data|-v|"
            "/var/run/docker.sock:/var/run/docker.sock|nginx|sh|-c|x|\n"
            "env A=1\n"
            "own DOCKER_HOST=\n");
  EXPECT_EQ(r.Stdout, "0123abcd");    // trimmed
  EXPECT_EQ(r.Stderr, " pulling\n");  // not trimmed
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_TRUE(r.Success);
}

TEST_F(DockerRun, WithoutANameNothingIsRemoved) {
  const commandResult r = executeDockerRun(R"({"image":"nginx"})");
  EXPECT_EQ(calls(), "run|-d|--restart|always|nginx|\nown DOCKER_HOST=\n");
  EXPECT_TRUE(r.Success);
}

// The values reach Docker in its environment and on its standard input; a name Docker reads
// itself leaves the docker command's own setting alone.
TEST_F(DockerRun, ValuesArriveOutsideTheArguments) {
  const commandResult r = executeDockerRun(
      R"({"image":"nginx","env":{"S":"a b='c'","DOCKER_HOST":"tcp://elsewhere:2375"}})");
  EXPECT_EQ(calls(),
            "run|-d|--restart|always|-e|S|--env-file|/dev/stdin|nginx|\n"
            "env S=a b='c'\n"
            "own DOCKER_HOST=\n"
            "DOCKER_HOST=tcp://elsewhere:2375\n");
  EXPECT_TRUE(r.Success);
}

// A value Docker could only be given altered starts nothing, and the name is not freed.
TEST_F(DockerRun, AValueThatCannotBePassedStartsNothing) {
  const commandResult r =
      executeDockerRun(R"({"image":"nginx","name":"web","env":{"DOCKER_CERT":"a\nb"}})");
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(r.Stderr,
            "could not start: env \"DOCKER_CERT\": Docker reads this name itself, so it can only "
            "go in an env file, and its value holds a line break");
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_FALSE(r.Success);
}

TEST_F(DockerRun, StopReportsDockersOwnStatus) {
  const commandResult ok = executeDockerStop(R"({"container":"svc-web"})");
  EXPECT_EQ(ok.Stdout, "svc-web");
  EXPECT_EQ(ok.ExitCode, 0);

  const commandResult missing = executeDockerStop(R"({"container":"missing"})");
  EXPECT_EQ(missing.Stdout, "");
  EXPECT_EQ(missing.Stderr, "no such container\n");
  EXPECT_EQ(missing.ExitCode, 125);
  EXPECT_FALSE(missing.Success);
}

TEST(DockerMissing, RunAndStopGiveTheStartFailure) {
  FakeTools tools;
  tools.only();
  for (const commandResult& r : {executeDockerRun(R"({"image":"nginx","name":"web"})"),
                                 executeDockerStop(R"({"container":"web"})")}) {
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Stdout, "");
    EXPECT_EQ(r.Stderr, "could not start: exec: \"docker\": executable file not found in $PATH");
    EXPECT_FALSE(r.Success);
  }
}

}  // namespace
