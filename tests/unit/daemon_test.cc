// The command slots: IDs not queued twice, the bound on waiting commands, the stop.
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Queued = CommandSlots::Queued;

// Worker threads keep a pointer to their slots for the life of the process,
// so the slots are never destroyed (and stay reachable for the leak checker).
CommandSlots& freshSlots() {
  static std::vector<CommandSlots*> all;
  all.push_back(new CommandSlots);
  return *all.back();
}

// Five tasks that hold every slot until released.
struct Blockers {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};

  void fill(CommandSlots& slots) {
    for (size_t i = 0; i < maxConcurrentCommands; ++i) {
      ASSERT_EQ(slots.submit("busy" + std::to_string(i),
                             [this] {
                               ++started;
                               released.wait();
                             }),
                Queued::queued);
    }
    while (started < static_cast<int>(maxConcurrentCommands)) std::this_thread::yield();
  }
};

TEST(CommandSlots, AnIdWaitingOrRunningIsNotQueuedAgainAndWaitingIsBounded) {
  CommandSlots& slots = freshSlots();
  Blockers blockers;
  blockers.fill(slots);
  std::atomic<int> ran{0};
  auto count = [&ran] { ++ran; };
  EXPECT_EQ(slots.submit("busy0", count), Queued::alreadyQueued);  // running
  for (size_t i = 0; i < maxWaitingCommands; ++i) {
    ASSERT_EQ(slots.submit("w" + std::to_string(i), count), Queued::queued) << i;
  }
  EXPECT_EQ(slots.submit("w0", count), Queued::alreadyQueued);  // waiting
  EXPECT_EQ(slots.submit("one-more", count), Queued::full);
  blockers.release.set_value();
  const auto until = Clock::now() + 30s;
  while (ran < static_cast<int>(maxWaitingCommands) && Clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(ran, static_cast<int>(maxWaitingCommands));
  // Once it has run, the same ID may come again (the executed record decides then).
  std::promise<void> done;
  EXPECT_EQ(slots.submit("w0", [&done] { done.set_value(); }), Queued::queued);
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(CommandSlots, StopDropsWaitingTasksAndWaitsForRunningOnes) {
  CommandSlots& slots = freshSlots();
  Blockers blockers;
  blockers.fill(slots);
  std::atomic<bool> waitingRan{false};
  ASSERT_EQ(slots.submit("waiting", [&] { waitingRan = true; }), Queued::queued);

  // Still running at the deadline.
  auto start = Clock::now();
  EXPECT_FALSE(slots.stop(start + 200ms));
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_EQ(slots.submit("late", [] {}), Queued::full);  // nothing starts after a stop

  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    blockers.release.set_value();
  });
  EXPECT_TRUE(slots.stop(Clock::now() + 10s));
  releaser.join();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(waitingRan);
}

}  // namespace
