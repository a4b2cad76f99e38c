/*
 * Checks the text helpers used for display and parsing. Quoting is tested against %q-style
 * escaping. Width is counted in code points, skipping colour escape sequences, and padding and
 * column alignment are built on that width. Also tested are a compact duration format, number
 * readers that leave the target alone on failure, the split variants, and a fixed-width
 * proportional bar.
 */
#include "text.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace std::chrono_literals;

TEST(Quote, EscapesLikePercentQ) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"Help", "\"Help\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {"\x01\x7f", "\"\\x01\\x7f\""},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x9a\x80",
       "\"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x9a\x80\""},
      {"\xff", "\"\\xff\""},
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::quote(c.in), c.out) << c.in;
}

// Each multi-byte sequence counts as one column, so one four-byte character padded to 3 gets two
// spaces. Text wider than the width is returned whole, never cut.
TEST(Width, CountsCodePointsAndSkipsColours) {
  EXPECT_EQ(text::codePoints("\xe2\x94\x80\xe2\x94\x80"), 2u);
  EXPECT_EQ(text::visibleWidth("\033[32mrunning\033[0m"), 7u);
  EXPECT_EQ(text::padRight("\xf0\x9f\x9a\x80", 3), "\xf0\x9f\x9a\x80  ");
  EXPECT_EQ(text::padLeft("\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80", 8),
            "    \xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80");
  EXPECT_EQ(text::padRight("toolong", 3), "toolong");
}

// Each column is padded to its widest visible cell plus two: NAME (4) gives 6, and running (7,
// colours ignored) gives 9. The last cell is left unpadded and every row ends with a newline.
TEST(AlignColumns, PadsToWidestPlusTwoAndLeavesLastCell) {
  const std::string got =
      text::alignColumns({"NAME\tSTATE\tPORTS", "web\t\033[32mrunning\033[0m\t80"});
  EXPECT_EQ(got,
            "NAME  STATE    PORTS\n"
            "web   \033[32mrunning\033[0m  80\n");
}

// Whole minutes and hours keep a zero seconds part ("1m0s"). Fractions drop trailing zeros but
// keep nanosecond precision. A negative duration gets a single leading minus.
TEST(CompactDuration, MatchesTheCompactForm) {
  const struct {
    std::chrono::nanoseconds d;
    std::string out;
  } cases[] = {
      {0ns, "0s"},
      {1500us, "1.5ms"},
      {999ns, "999ns"},
      {1500ns, "1.5\xc2\xb5s"},
      {5s, "5s"},
      {30s, "30s"},
      {60s, "1m0s"},
      {5min + 500ms, "5m0.5s"},
      {-90s, "-1m30s"},
      {26h + 3min + 4567ms, "26h3m4.567s"},
      {300s + 1ns, "5m0.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::compactDuration(c.d), c.out);
}

// readInt skips leading whitespace and reads an optional sign and digits, stopping at the first
// other character. It returns false, with the old value kept, when there are no digits or the
// number overflows int64.
TEST(ReadNumber, SkipsSpaceReadsSignAndDigitsKeepsOldValueOtherwise) {
  const struct {
    std::string in;
    bool ok;
    int64_t value;
  } cases[] = {
      {"  123456.", true, 123456}, {"-42abc", true, -42}, {"+7", true, 7},
      {"abc", false, 99},          {"", false, 99},       {"99999999999999999999", false, 99},
      {"\t\n 5 6", true, 5},
  };
  for (const auto& c : cases) {
    int64_t v = 99;
    EXPECT_EQ(text::readInt(c.in, v), c.ok) << c.in;
    EXPECT_EQ(v, c.value) << c.in;
  }
  double f = 1;
  EXPECT_TRUE(text::readFloat(" 5.5% user", f));
  EXPECT_DOUBLE_EQ(f, 5.5);
  EXPECT_FALSE(text::readFloat("% user", f));
  EXPECT_DOUBLE_EQ(f, 5.5);

  // A scanner continues right after the number it read.
  const std::string_view line = "  -2.25% sys";
  const std::string_view number = text::leadingNumber(line, true);
  EXPECT_EQ(number, "-2.25");
  // The returned view points into the input, so its end minus the input's start is the offset
  // where scanning resumes.
  EXPECT_EQ(line.substr(static_cast<size_t>(number.data() + number.size() - line.data())), "% sys");
  // With false, no fraction is read, so the number stops at the point.
  EXPECT_EQ(text::leadingNumber("  -2.25% sys", false), "-2");
  EXPECT_TRUE(text::leadingNumber("% sys", true).empty());
}

// split keeps empty pieces, and empty input yields one empty piece. splitN leaves any further
// separators in its last piece. fields splits on runs of whitespace and drops empty ends.
TEST(Split, PiecesAndFields) {
  EXPECT_EQ(text::split("a:b::c", ":").size(), 4u);
  EXPECT_EQ(text::split("", "\n").size(), 1u);
  const auto four = text::splitN("a\tb\tc\td\te", "\t", 4);
  ASSERT_EQ(four.size(), 4u);
  EXPECT_EQ(four[3], "d\te");
  const auto f = text::fields("  /dev/disk1s1   100  25 75  ");
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[1], "100");
  EXPECT_EQ(text::trimSpace(" \t x y \n"), "x y");
}

TEST(Bar, FullBlocksForTheTruncatedShareAndShadeForTheRest) {
  const auto filled = [](const std::string& bar) {
    size_t n = 0;
    for (size_t at = bar.find("\u2588"); at != std::string::npos; at = bar.find("\u2588", at + 1)) {
      ++n;
    }
    return n;
  };
  const struct {
    double percent;
    int cells;
    size_t full;
  } cases[] = {{2.4, 40, 0}, {2.5, 40, 1},  {100, 40, 40}, {4.99, 20, 0},
               {5, 20, 1},   {130, 20, 20}, {-3, 20, 0},   {std::nan(""), 20, 0}};
  for (const auto& c : cases) {
    const std::string bar = text::bar(c.percent, c.cells);
    EXPECT_EQ(filled(bar), c.full) << c.percent;
    EXPECT_EQ(text::codePoints(bar), static_cast<size_t>(c.cells)) << c.percent;
  }
}
