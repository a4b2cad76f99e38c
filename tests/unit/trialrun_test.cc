#include "trialrun.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "fake_tools.h"

namespace {

using namespace std::chrono_literals;

TEST(TrialRun, FindsTheVersionInTheFirstLine) {
  const struct {
    const char* line;
    const char* version;  // nullptr: not a version line
  } cases[] = {
      {"velmaron 1.4.0 (3f2a9c1) built 2026-01-02T03:04:05Z", "1.4.0"},
      {"velmaron 1.4.0-rc.2 (unknown) built unknown", "1.4.0-rc.2"},
      {"velmaron dev (none) built unknown", "dev"},
      {"velmaron 1.4.0", nullptr},
      {"velmaron  (x)", nullptr},
      {"velmaron 1.4 0 (x)", nullptr},
      {"Velmaron 1.4.0 (x)", nullptr},
      {"other 1.4.0 (x)", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto got = trialrun::reportedVersion(c.line);
    if (c.version == nullptr) {
      EXPECT_FALSE(got);
    } else {
      EXPECT_EQ(got.value_or("(none)"), c.version);
    }
  }
}

TEST(TrialRun, RunsTheProgramAndKeepsItsFirstLine) {
  FakeTools tools;
  tools.first();
  // Nothing of the caller's surroundings but PATH, HOME and LANG reaches it.
  setenv("VELMARON_TRIAL_MARK", "1", 1);
  const char* home = std::getenv("HOME");
  const char* lang = std::getenv("LANG");
  const struct {
    const char* name;
    const char* body;
    std::string want;  // the first line, or the error's message after "error: "
  } cases[] = {
      {"prints", "[ \"$1\" = version ] || exit 9\necho 'velmaron 2.0.0 (abc) built now'\necho more",
       "velmaron 2.0.0 (abc) built now"},
      // Standard input is the null device and standard error is not kept.
      {"reads", "read line; echo \"[$line]\"; echo noise >&2", "[]"},
      {"surroundings", "echo \"$(pwd) ${HOME-none} ${LANG-none} ${VELMARON_TRIAL_MARK-none}\"",
       fmt::format("/ {} {} none", home ? home : "none", lang ? lang : "none")},
      {"silent", "exit 0", ""},
      {"fails", "echo 'velmaron 2.0.0 (abc)'; exit 3", "error: exit status 3"},
      {"killed", "kill -9 $$", "error: signal: killed"},
      // Only the first 4 KiB are kept.
      {"floods", "yes x | tr -d '\\n' | head -c 100000", std::string(4096, 'x')},
      // A child it waited for is no process left behind.
      {"waits", "sh -c 'sleep 0.1'\necho done", "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools.add(c.name, c.body);
    auto trial = trialrun::run(tools.file(c.name));
    EXPECT_EQ(trial ? trial->line : "error: " + trial.error().message, c.want);
    EXPECT_FALSE(trial && trial->leftProcesses);
  }
  unsetenv("VELMARON_TRIAL_MARK");
}

// Whatever it leaves in its group is killed the moment it exits and refuses
// it, whether the leftover holds its output open or not, and whatever the
// program's own exit status.
TEST(TrialRun, WhatTheProgramLeavesRunningDiesWithItAndIsReported) {
  FakeTools tools;
  tools.first();
  const std::string child = tools.file("child");
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"holds-output", "sleep 30 &\necho $! > " + child + "\necho 'velmaron 2.0.0 (abc)'"},
      {"detached", "sleep 30 </dev/null >/dev/null 2>&1 &\necho $! > " + child +
                       "\necho 'velmaron 2.0.0 (abc)'"},
      {"fails", "sleep 30 >/dev/null 2>&1 &\necho $! > " + child + "\nexit 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools.add(c.name, c.body);
    const auto started = std::chrono::steady_clock::now();
    auto trial = trialrun::run(tools.file(c.name));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    ASSERT_TRUE(trial) << trial.error().message;
    EXPECT_TRUE(trial->leftProcesses);
    EXPECT_TRUE(endsWithin(std::stoi(FakeTools::read(child)), 5s));
  }
}

// A program that never answers is killed at the limit with whatever it started.
TEST(TrialRun, AHangingProgramIsKilledWithItsGroup) {
  FakeTools tools;
  tools.first();
  tools.add("hangs", "sleep 30 &\necho $! > " + tools.file("child") + "\nsleep 30");
  const auto started = std::chrono::steady_clock::now();
  auto trial = trialrun::run(tools.file("hangs"), 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(trial);
  EXPECT_EQ(trial.error().message, "no answer within 300ms");
  const pid_t child = std::stoi(FakeTools::read(tools.file("child")));
  EXPECT_TRUE(endsWithin(child, 5s));
}

// A stop ends it and its group at once, long before the limit; one that came
// before starts nothing.
TEST(TrialRun, AStopKillsTheProgramWithItsGroup) {
  FakeTools tools;
  tools.first();
  tools.add("hangs", "trap '' TERM\nsleep 30 &\necho $! > " + tools.file("child") + "\nsleep 30");
  proc::Stop stop;
  // The clock starts before the thread's sleep, or the bound below could be missed by the
  // moment between the two.
  const auto started = std::chrono::steady_clock::now();
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    stop.request();
  });
  auto trial = trialrun::run(tools.file("hangs"), 20s, &stop);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  later.join();
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 3s);
  ASSERT_FALSE(trial);
  EXPECT_EQ(trial.error().message, "stopped");
  EXPECT_TRUE(endsWithin(std::stoi(FakeTools::read(tools.file("child"))), 5s));

  // Requested before: the program is not started at all.
  tools.add("marks", "touch " + tools.file("started"));
  trial = trialrun::run(tools.file("marks"), 20s, &stop);
  ASSERT_FALSE(trial);
  EXPECT_EQ(trial.error().message, "stopped");
  EXPECT_FALSE(std::filesystem::exists(tools.file("started")));
}

// Ctrl-C reaches the program too when it comes before the program has a group
// of its own: killed by a stop signal that our stop then follows, the trial
// was stopped, not refused. With no stop following, the signal is the
// program's own failure, reported once the short wait for the stop is over.
TEST(TrialRun, AProgramKilledByAStopSignalIsStoppedWhenTheStopFollows) {
  FakeTools tools;
  tools.first();
  tools.add("interrupted", "touch " + tools.file("died") + "\nkill -INT $$\nsleep 30");
  proc::Stop stop;
  std::thread later([&] {
    while (!std::filesystem::exists(tools.file("died"))) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
    stop.request();
  });
  auto trial = trialrun::run(tools.file("interrupted"), 20s, &stop);
  later.join();
  ASSERT_FALSE(trial);
  EXPECT_EQ(trial.error().message, "stopped");

  proc::Stop none;
  const auto started = std::chrono::steady_clock::now();
  trial = trialrun::run(tools.file("interrupted"), 20s, &none);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(trial);
  EXPECT_EQ(trial.error().message, "signal: interrupt");
  EXPECT_GE(elapsed, 2s);
  EXPECT_LT(elapsed, 15s);
}

TEST(TrialRun, AFileThatDoesNotStartIsAnError) {
  FakeTools tools;
  auto trial = trialrun::run(tools.file("missing"));
  EXPECT_FALSE(trial);
}

}  // namespace
