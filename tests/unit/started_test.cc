#include "started.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record_file.h"

namespace {

namespace fs = std::filesystem;
using ids = std::vector<std::string>;

// A digest that differs for every n.
commandDigestBytes digestOf(uint32_t n) {
  commandDigestBytes d{};
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<unsigned char>(n * 7 + i);
  return d;
}

ids idsOf(const std::vector<startedCommand>& commands) {
  ids out;
  for (const auto& c : commands) out.push_back(c.id);
  return out;
}

const std::string enrolment = startedEnrolment("https://cp.example", "dev-1");
const std::string header = headerLine(enrolment) + "\n";
constexpr std::chrono::sys_seconds now{std::chrono::seconds{1'800'000'000}};
constexpr int64_t day = 24 * 60 * 60;

std::string start(const std::string& id, uint32_t n, uint32_t starts = 0, int64_t since = 0) {
  return startLine({id, digestOf(n), starts, since}) + "\n";
}

class Started : public RecordFileTest {
 protected:
  Started() : RecordFileTest("started") {}
  size_t lineCount() const {
    const std::string text = read();
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
};

// IDs are outside text: whatever bytes they hold, a line stays one whole line.
const ids hostileIDs = {"c1",
                        "",
                        "two\nlines",
                        "+6331",
                        std::string("nul\0byte", 8),
                        "\xff\xfe\r",
                        std::string(startedIDMaxBytes, 'x')};

TEST_F(Started, OpenCommandsSurviveARestartAsHexLines) {
  {
    StartedRecord record(path_, enrolment);
    const auto report = record.load(now);  // no file yet: nothing open, nothing wrong
    EXPECT_TRUE(report.open.empty());
    EXPECT_FALSE(report.error);
    for (uint32_t n = 0; n < hostileIDs.size(); ++n) {
      ASSERT_TRUE(record.add(hostileIDs[n], digestOf(n))) << hostileIDs[n];
    }
    ASSERT_TRUE(record.add("c1", digestOf(99)));  // already open: not written again
    ASSERT_TRUE(record.close("two\nlines"));
    ASSERT_TRUE(record.close("never started"));
  }
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read().substr(0, header.size() + 71),
            header + "+6331 " + digestHex(digestOf(0)) + "\n");
  // Closed in place: the start line's sign, nothing appended.
  EXPECT_NE(read().find("\n=74776f0a6c696e6573 " + digestHex(digestOf(2)) + "\n"),
            std::string::npos)
      << read();
  EXPECT_EQ(lineCount(), 1 + hostileIDs.size());

  // Reloaded at a start, each open command is owed once, from now.
  std::vector<startedCommand> expected;
  for (uint32_t n = 0; n < hostileIDs.size(); ++n) {
    if (n != 2) expected.push_back({hostileIDs[n], digestOf(n), 1, now.time_since_epoch().count()});
  }
  StartedRecord again(path_, enrolment);
  const auto report = again.load(now);
  EXPECT_EQ(report.open, expected);
  EXPECT_EQ(report.damagedLines, 0u);
  EXPECT_FALSE(report.error);
  // Loading leaves only the open ones in the file.
  std::string text = header;
  for (const auto& c : expected) text += startLine(c) + "\n";
  EXPECT_EQ(read(), text);
  EXPECT_EQ(again.open(), expected);
}

TEST_F(Started, LinesAreASignLowercaseHexAndOnAStartTheDigest) {
  for (uint32_t n = 0; n < hostileIDs.size(); ++n) {
    for (const startedCommand& command : {startedCommand{hostileIDs[n], digestOf(n)},
                                          startedCommand{hostileIDs[n], digestOf(n), 20, 1 + n}}) {
      const auto started = parseStartedLine(startLine(command));
      ASSERT_TRUE(started) << command.id;
      EXPECT_EQ(started->sign, '+');
      EXPECT_EQ(started->command, command);
      const auto closed = parseStartedLine("=" + startLine(command).substr(1));
      ASSERT_TRUE(closed) << command.id;
      EXPECT_EQ(closed->sign, '=');
      EXPECT_EQ(closed->command, command);
    }
    const auto answer = parseStartedLine(answerLine(hostileIDs[n]));
    ASSERT_TRUE(answer) << hostileIDs[n];
    EXPECT_EQ(answer->sign, '-');
    EXPECT_EQ(answer->command.id, hostileIDs[n]);
  }
  const std::string digest = digestHex(digestOf(1));
  EXPECT_EQ(startLine({"\x01\xab", digestOf(1)}), "+01ab " + digest);
  EXPECT_EQ(startLine({"\x01\xab", digestOf(1), 3, 1700000000}),
            "+01ab " + digest + " 3 1700000000");
  EXPECT_EQ(answerLine("\x01\xab"), "-01ab");
  EXPECT_EQ(headerLine(enrolment), "@" + enrolment);
  EXPECT_EQ(enrolment.size(), 64u);
  // Each field counts: no two enrolments of these share a name.
  EXPECT_NE(startedEnrolment("https://cp.example", "dev-2"), enrolment);
  EXPECT_NE(startedEnrolment("https://cp.example/", "dev-1"), enrolment);
  EXPECT_NE(startedEnrolment("https://cp.exampled", "ev-1"), enrolment);
  const std::string tooLong = std::string(2 * startedIDMaxBytes + 2, 'a');
  for (const std::string& bad : std::vector<std::string>{
           std::string(), "6331 " + digest, "*6331 " + digest, "+633 " + digest, "+63G1 " + digest,
           "+6331", "+6331 ", "+6331  " + digest, "+6331 " + digest.substr(1),
           "+6331 " + digest + "\r", "+AB " + digest, "++6331 " + digest, "-6331 " + digest, "-633",
           "=6331", "~", "@" + enrolment, "+" + tooLong + " " + digest, "-" + tooLong,
           // The starts and their first: both, decimal, of at most 9 and 12 digits.
           "+6331 " + digest + " 3", "+6331 " + digest + " 3 ", "+6331 " + digest + " 3  5",
           "+6331 " + digest + " -3 5", "+6331 " + digest + " 3 -5", "+6331 " + digest + " 3 5 6",
           "+6331 " + digest + " 0x3 5", "+6331 " + digest + " 1234567890 5",
           "+6331 " + digest + " 3 1234567890123", "=6331 " + digest + " 3"}) {
    EXPECT_FALSE(parseStartedLine(bad)) << bad;
  }
}

TEST_F(Started, DamagedLinesAreSkippedAndTheFileRewritten) {
  const int64_t since = now.time_since_epoch().count() - 60;
  write(header +          //
        start("a1", 1) +  // started
        start("a2", 2) +  // started
        "-6131\n"         // a1 answered
        "+613 " +
        digestHex(digestOf(3)) +
        "\n"              // odd digits
        "+6134\n"         // no digest
        "\n"              // empty
        "-zz\n" +         // not hex
        header +          // a header past the first line
        start("a3", 3) +  // started
        start("a4", 4) +  // started
        "=" +
        start("a7", 7).substr(1)        // started and closed in place
        + "-6134\n" +                   // a4 answered
        start("a5", 5, 2, since) +      // started, owed at two starts
        "-6132\n"                       // a2 answered
        "-6139\n" +                     // never started
        start("a6", 6).substr(0, 30));  // cut short by a crash: no line end
  StartedRecord record(path_, enrolment);
  const auto report = record.load(now);
  EXPECT_FALSE(report.error);
  EXPECT_EQ(report.damagedLines, 6u);
  EXPECT_EQ(idsOf(report.open), (ids{"a3", "a5"}));
  EXPECT_EQ(report.open[0].digest, digestOf(3));
  EXPECT_EQ(read(),
            header + start("a3", 3, 1, now.time_since_epoch().count()) + start("a5", 5, 3, since));
  // Appends go on after the whole lines.
  ASSERT_TRUE(record.add("b", digestOf(7)));
  EXPECT_EQ(read(), header + start("a3", 3, 1, now.time_since_epoch().count()) +
                        start("a5", 5, 3, since) + start("b", 7));
}

TEST_F(Started, OnlyTheEnrolmentThatStartedTheCommandsGetsThem) {
  const std::string lines = start("a", 1) + start("b", 2) + answerLine("a") + "\n";
  const std::string owed = header + start("b", 2, 1, now.time_since_epoch().count());
  struct {
    std::string file;
    size_t otherEnrolment;
    ids open;
    std::string after;
  } cases[] = {
      {header + lines, 0, {"b"}, owed},
      // Written before files named their enrolment: this one's.
      {lines, 0, {"b"}, owed},
      {headerLine(startedEnrolment("https://other.example", "dev-1")) + "\n" + lines, 1, {}, ""},
      {headerLine(startedEnrolment("https://cp.example", "dev-2")) + "\n" + lines, 1, {}, ""},
      // A first line that names no enrolment this daemon can be sure of.
      {"@" + enrolment.substr(1) + "\n" + lines, 1, {}, ""},
      {"@zz\n" + lines, 1, {}, ""},
      {header.substr(0, 20), 0, {}, ""},
  };
  for (const auto& c : cases) {
    write(c.file);
    StartedRecord record(path_, enrolment);
    const auto report = record.load(now);
    EXPECT_EQ(report.otherEnrolment, c.otherEnrolment) << c.file;
    EXPECT_EQ(idsOf(report.open), c.open) << c.file;
    EXPECT_EQ(read(), c.after) << c.file;
    EXPECT_FALSE(report.error);
  }
  // Removed under the record (`init`), the file starts again with its header.
  write(header + start("a", 1));
  StartedRecord record(path_, enrolment);
  record.load(now);
  ASSERT_TRUE(removeStarted(path_));
  EXPECT_FALSE(fs::exists(path_));
  ASSERT_TRUE(removeStarted(path_));  // a missing file is no error
  ASSERT_TRUE(record.add("b", digestOf(2)));
  EXPECT_EQ(read(), header + start("b", 2));
}

TEST_F(Started, AReportOwedTooLongIsGivenUp) {
  const int64_t t = now.time_since_epoch().count();
  struct {
    uint32_t starts;
    int64_t since;
    bool givenUp;
  } cases[] = {
      {0, 0, false},                           // a crash before this start
      {1, t - 60, false},                      // owed once
      {crashReportStarts - 1, t - 60, false},  // the last start that owes it
      {crashReportStarts, t - 60, true},       // owed at every start allowed
      {crashReportStarts + 7, t, true},        // a file's number past the bound
      {2, t - day + 1, false},                 // a second short of the period
      {2, t - day, true},                      // the period is over
      {2, t + day, false},                     // a clock set back: the starts still bound it
  };
  std::string file = header;
  std::vector<startedCommand> open, givenUp;
  for (uint32_t n = 0; n < std::size(cases); ++n) {
    const startedCommand c{"c" + std::to_string(n), digestOf(n), cases[n].starts, cases[n].since};
    file += startLine(c) + "\n";
    if (cases[n].givenUp) {
      givenUp.push_back(c);
    } else {
      open.push_back({c.id, c.digest, c.starts + 1, c.starts == 0 ? t : c.since});
    }
  }
  write(file);
  StartedRecord record(path_, enrolment);
  const auto report = record.load(now);
  EXPECT_EQ(report.open, open);
  EXPECT_EQ(report.givenUp, givenUp);
  std::string after = header;
  for (const auto& c : open) after += startLine(c) + "\n";
  EXPECT_EQ(read(), after);
}

TEST_F(Started, AFileLargerThanTheRecordWritesIsEmptiedUnread) {
  write(header + start("a", 1));
  fs::resize_file(path_, startedFileLimit + 1);
  StartedRecord record(path_, enrolment);
  const auto report = record.load(now);
  ASSERT_TRUE(report.error);
  EXPECT_EQ(report.error->message, path_ + ": " + std::to_string(startedFileLimit + 1) +
                                       " bytes, more than this record ever holds; emptied");
  EXPECT_TRUE(report.open.empty());
  EXPECT_EQ(fs::file_size(path_), 0u);
}

TEST_F(Started, ClosingNeedsNoNewSpace) {
  StartedRecord record(path_, enrolment);
  record.load(now);
  ASSERT_TRUE(record.add("a", digestOf(1)));
  ASSERT_TRUE(record.add("b", digestOf(2)));
  ASSERT_TRUE(record.close("a"));
  EXPECT_EQ(read(), header + "=" + start("a", 1).substr(1) + start("b", 2));
  // Changed behind the record's back, the line is not marked: the answer is appended.
  ASSERT_TRUE(record.add("c", digestOf(3)));
  std::string text = read();
  text.replace(text.rfind("+63 "), 4, "+64 ");
  write(text);
  ASSERT_TRUE(record.close("c"));
  EXPECT_EQ(read(), text + "-63\n");
  // The last one open: the file is emptied.
  ASSERT_TRUE(record.close("b"));
  EXPECT_EQ(read(), "");
  ASSERT_TRUE(record.add("d", digestOf(4)));
  EXPECT_EQ(read(), header + start("d", 4));
  // Rewritten, the lines are marked where they now are.
  ASSERT_TRUE(record.add("e", digestOf(5)));
  StartedRecord again(path_, enrolment);
  const auto owed = again.load(now).open;
  ASSERT_EQ(owed.size(), 2u);
  ASSERT_TRUE(again.close("e"));
  EXPECT_EQ(read(), header + startLine(owed[0]) + "\n=" + startLine(owed[1]).substr(1) + "\n");
  StartedRecord third(path_, enrolment);
  EXPECT_EQ(idsOf(third.load(now).open), ids{"d"});
}

TEST_F(Started, OpenCommandsAndTheFileStayBounded) {
  StartedRecord record(path_, enrolment);
  record.load(now);
  // One held open for ever keeps the file from being emptied.
  ASSERT_TRUE(record.add("held", digestOf(0)));
  for (uint32_t n = 0; n < startedRewriteAt + 10; ++n) {
    const std::string id = "x" + std::to_string(n);
    ASSERT_TRUE(record.add(id, digestOf(n)));
    ASSERT_TRUE(record.close(id));
    ASSERT_LE(lineCount(), startedRewriteAt + 2) << n;
  }
  EXPECT_EQ(idsOf(record.open()), ids{"held"});

  // Completions that never got an answer: the oldest past startedKept is let go and named.
  for (uint32_t n = 0; n + 1 < startedKept; ++n) {
    const auto added = record.add("y" + std::to_string(n), digestOf(n));
    ASSERT_TRUE(added);
    ASSERT_FALSE(*added);
  }
  const auto added = record.add("last", digestOf(0));
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, "held");
  const auto open = record.open();
  ASSERT_EQ(open.size(), startedKept);
  EXPECT_EQ(open.front().id, "y0");
  EXPECT_EQ(open.back().id, "last");
  StartedRecord again(path_, enrolment);
  const auto report = again.load(now);
  EXPECT_EQ(idsOf(report.open), idsOf(open));
  EXPECT_EQ(report.pastKept, 0u);

  // A file with more open than kept: the oldest are let go of, and counted.
  std::string text = header;
  for (uint32_t n = 0; n < startedKept + 5; ++n) text += start("z" + std::to_string(n), n);
  write(text);
  StartedRecord fourth(path_, enrolment);
  const auto past = fourth.load(now);
  EXPECT_EQ(past.pastKept, 5u);
  ASSERT_EQ(past.open.size(), startedKept);
  EXPECT_EQ(past.open.front().id, "z5");
}

TEST_F(Started, ACommandWhoseLineCannotBeWrittenIsNotHeld) {
  fs::create_directory(path_);  // a directory where the file should be
  StartedRecord record(path_, enrolment);
  const auto report = record.load(now);
  ASSERT_TRUE(report.error);
  EXPECT_NE(report.error->message.find(path_), std::string::npos) << report.error->message;
  const auto added = record.add("c1", digestOf(1));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message, path_ + ": a directory, not a regular file");
  EXPECT_TRUE(record.open().empty());
  EXPECT_TRUE(record.close("c1"));
}

}  // namespace
