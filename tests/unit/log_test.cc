#include "log.h"

#include <gtest/gtest.h>

#include <regex>

TEST(Log, LineHasZeroPaddedLocalDateAndTime) {
  const std::string line = logging::formatLine(0, "daemon stopped");
  EXPECT_TRUE(
      std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} daemon stopped)")))
      << line;
}

TEST(Log, OneMessageIsOneLineWithoutTerminalControls) {
  const std::string line =
      logging::formatLine(0, "command c1\n2025/03/07 09:05:01 forged\x1b]0;t\x07: received \u2014");
  EXPECT_EQ(line.substr(20),
            "command c1\\n2025/03/07 09:05:01 forged\\x1b]0;t\\a: received \u2014");
}
