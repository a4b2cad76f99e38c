#include "metrics.h"

#include <gtest/gtest.h>

TEST(HumanBytes, PicksTheUnitBeforeRoundingAndRoundsTiesToEven) {
  const int64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024, TiB = GiB * 1024;
  const struct {
    int64_t in;
    const char* out;
  } cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1536, "2 KB"},        // 1.5: tie, to even
      {2560, "2 KB"},        // 2.5: tie, to even
      {MiB - 1, "1024 KB"},  // still KB, rounds up within the unit
      {MiB, "1.0 MB"},
      {MiB + MiB / 4, "1.2 MB"},  // 1.25: tie, to even
      {16 * GiB, "16.0 GB"},
      {TiB, "1.0 TB"},
      {5 * TiB * 1024, "5120.0 TB"},  // TB is the largest unit
      {-5, "-5 B"},
      {-5 * MiB, "-5242880 B"},  // negatives never change unit
  };
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.in), c.out) << c.in;
}

TEST(HumanUptime, DropsSecondsAndLeadingZeroUnits) {
  const struct {
    int64_t in;
    const char* out;
  } cases[] = {
      {0, "0m"},
      {59, "0m"},
      {3599, "59m"},
      {3600, "1h 0m"},
      {86399, "23h 59m"},
      {86400, "1d 0h 0m"},
      {86400 + 3600 + 61, "1d 1h 1m"},
      {400 * 86400 + 7200, "400d 2h 0m"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanUptime(c.in), c.out) << c.in;
}
