#include "log.h"

#include <gtest/gtest.h>

#include <regex>

TEST(Log, LineHasZeroPaddedLocalDateAndTime) {
  const std::string line = logging::formatLine(0, "daemon stopped");
  EXPECT_TRUE(
      std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} daemon stopped)")))
      << line;
}
