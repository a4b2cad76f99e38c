// The long-running agent: heartbeats, command polling and execution.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "signature.h"

struct Config;

// How often the daemon asks for pending commands.
inline constexpr std::chrono::seconds commandPollInterval{5};
// The heartbeat interval while the control plane accepts heartbeats.
inline constexpr std::chrono::seconds heartbeatInterval{30};
// The back-off after failed heartbeats: 5 s, doubling, at most 60 s.
inline constexpr std::chrono::seconds heartbeatBackoffMin{5};
inline constexpr std::chrono::seconds heartbeatBackoffMax{60};
// The longest poll answer read; a longer one fails the poll.
inline constexpr size_t pollBodyLimit = 16u << 20;
// Commands executing at once.
inline constexpr size_t maxConcurrentCommands = 5;

// The bound on executing commands: at most maxConcurrentCommands run at once
// and waiting commands are served in the order they arrived. It is a FIFO
// queue served by at most that many worker threads, started as work arrives,
// so thousands of queued commands cost queue entries, not threads.
class CommandSlots {
 public:
  // Queues a task; it runs once a slot is free.
  void submit(std::function<void()> task);

 private:
  void work();
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  size_t workers_ = 0;
};

// The process-wide command slots (created before dispatch; no thread until a command arrives).
extern CommandSlots cmdSemaphore;

// velmaron daemon: runs until SIGINT or SIGTERM. Returns the exit status.
int cmdDaemon();

// Posts a fresh snapshot as a heartbeat; true only on status 200. Failures are
// logged, one line each, never returned.
bool sendHeartbeatWithStatus(const Config& cfg);

// One poll: fetches the pending commands and queues one task per command.
void pollAndExecute(const Config& cfg);

// Verifies, reports and runs one command through to its completion report.
void executeCommand(const Config& cfg, const serverCommand& cmd);

// Decodes the poll answer's first JSON value as a list of commands.
Result<std::vector<serverCommand>> decodeCommands(std::string_view body);
