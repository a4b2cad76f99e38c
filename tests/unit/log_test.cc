#include "log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>
#include <vector>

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

TEST(Log, EveryQuotedTextAndErrorIsCutButNotTheLineAroundThem) {
  const std::string longID(300, 'i');
  const std::string cut = std::string(256, 'i') + "\u2026(300 bytes)";
  // What logf does to its arguments: texts and errors are cut, numbers are not.
  EXPECT_EQ(logging::bounded(longID), cut);
  EXPECT_EQ(logging::bounded(std::string_view(longID)), cut);
  EXPECT_EQ(logging::bounded(Error{longID, nullptr}), cut);
  EXPECT_EQ(logging::bounded(int64_t{15'000'000}), 15'000'000);
  EXPECT_EQ(logging::bounded(std::string("c1\n")), "c1\\n");
  // Several long pieces in one line are each cut on their own.
  const std::string line =
      fmt::format("command {}: SIGNATURE VERIFICATION FAILED: {}", logging::bounded(longID),
                  logging::bounded(Error{"bad " + longID, nullptr}));
  EXPECT_EQ(line, "command " + cut + ": SIGNATURE VERIFICATION FAILED: bad " +
                      std::string(252, 'i') + "\u2026(304 bytes)");
}

TEST(Log, ATallyNamesTheFirstOnesFromAnyThreadAndCountsTheRest) {
  for (const size_t named : {size_t{0}, size_t{10}, size_t{5000}}) {
    SCOPED_TRACE(named);
    logging::Tally tally(named);
    std::atomic<size_t> lines{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) {
          if (tally.named()) ++lines;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(lines.load(), std::min<size_t>(named, 4000));
    EXPECT_EQ(tally.rest(), 4000 - std::min<size_t>(named, 4000));
  }
}
