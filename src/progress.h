// A transfer's progress for a person watching: one line on standard error,
// rewritten in place, shown only when standard error is a terminal so that
// logs and pipes never see it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// The line's text: bytes so far, then with a known total "of <total> <n>%",
// then the average rate since the start ("3.2 MB of 40.0 MB  8%  1.1 MB/s").
// The rate is left out until some time has passed.
std::string progressText(uint64_t received, uint64_t total, std::chrono::nanoseconds elapsed);

// The line on the terminal; inert when standard error is not a terminal.
struct TransferProgress {
  using Clock = std::chrono::steady_clock;

  bool shown = false;  // standard error is a terminal
  Clock::time_point started = Clock::now();
  Clock::time_point drawn{};  // when the line was last written
  size_t width = 0;           // of the line on the terminal, to blank it later

  TransferProgress();

  // Redraws the line, at most ten times a second.
  void update(uint64_t received, uint64_t total);

  // Blanks the line and returns the cursor to its start.
  void clear();
};
