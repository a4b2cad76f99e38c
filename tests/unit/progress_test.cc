#include "progress.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

TEST(Progress, TextShowsBytesTotalPercentageAndRate) {
  struct Case {
    uint64_t received;
    uint64_t total;
    std::chrono::nanoseconds elapsed;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, 0s, "0 B"},
      {512, 0, 50ms, "512 B"},            // too early for a rate
      {1536, 0, 1s, "1.5 KB  1.5 KB/s"},  // no length sent: no total, no percentage
      {3 << 20, 40 << 20, 2s, "3.0 MB of 40.0 MB  7%  1.5 MB/s"},
      {40 << 20, 40 << 20, 4s, "40.0 MB of 40.0 MB  100%  10.0 MB/s"},
      {50, 40, 1s, "50 B of 40 B  100%  50 B/s"},  // a server that under-announced
      {uint64_t{5} << 30, uint64_t{10} << 30, 10s, "5.0 GB of 10.0 GB  50%  512.0 MB/s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progressText(c.received, c.total, c.elapsed), c.text) << c.received;
  }
}

}  // namespace
