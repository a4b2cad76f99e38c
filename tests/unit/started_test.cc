#include "started.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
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
    StartedRecord record(path_);
    const auto report = record.load();  // no file yet: nothing open, nothing wrong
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
  EXPECT_EQ(read().substr(0, 71), "+6331 " + digestHex(digestOf(0)) + "\n");
  EXPECT_NE(read().find("\n-74776f0a6c696e6573\n"), std::string::npos) << read();

  std::vector<startedCommand> expected;
  for (uint32_t n = 0; n < hostileIDs.size(); ++n) {
    if (n != 2) expected.push_back({hostileIDs[n], digestOf(n)});
  }
  StartedRecord again(path_);
  const auto report = again.load();
  EXPECT_EQ(report.open, expected);
  EXPECT_EQ(report.damagedLines, 0u);
  EXPECT_FALSE(report.error);
  // Loading leaves only the open ones in the file.
  EXPECT_EQ(lineCount(), expected.size());
  EXPECT_EQ(again.open(), expected);
}

TEST_F(Started, LinesAreASignLowercaseHexAndOnAStartTheDigest) {
  for (uint32_t n = 0; n < hostileIDs.size(); ++n) {
    const startedCommand command{hostileIDs[n], digestOf(n)};
    const auto start = parseStartedLine(startLine(command));
    ASSERT_TRUE(start) << command.id;
    EXPECT_EQ(start->sign, '+');
    EXPECT_EQ(start->command, command);
    const auto answer = parseStartedLine(answerLine(command.id));
    ASSERT_TRUE(answer) << command.id;
    EXPECT_EQ(answer->sign, '-');
    EXPECT_EQ(answer->command.id, command.id);
  }
  const std::string digest = digestHex(digestOf(1));
  EXPECT_EQ(startLine({"\x01\xab", digestOf(1)}), "+01ab " + digest);
  EXPECT_EQ(answerLine("\x01\xab"), "-01ab");
  const std::string tooLong = std::string(2 * startedIDMaxBytes + 2, 'a');
  for (const std::string& bad : std::vector<std::string>{
           std::string(), "6331 " + digest, "*6331 " + digest, "+633 " + digest, "+63G1 " + digest,
           "+6331", "+6331 ", "+6331  " + digest, "+6331 " + digest.substr(1),
           "+6331 " + digest + "\r", "+AB " + digest, "++6331 " + digest, "-6331 " + digest, "-633",
           "~", "+" + tooLong + " " + digest, "-" + tooLong}) {
    EXPECT_FALSE(parseStartedLine(bad)) << bad;
  }
}

TEST_F(Started, DamagedLinesAreSkippedAndTheFileRewritten) {
  auto start = [](const std::string& id, uint32_t n) {
    return startLine({id, digestOf(n)}) + "\n";
  };
  write(start("a1", 1) +  // started
        start("a2", 2) +  // started
        "-6131\n"         // a1 answered
        "+613 " +
        digestHex(digestOf(3)) +
        "\n"                            // odd digits
        "+6134\n"                       // no digest
        "\n"                            // empty
        "-zz\n" +                       // not hex
        start("a3", 3) +                // started
        start("a4", 4) +                // started
        "-6134\n" +                     // a4 answered
        start("a5", 5) +                // started
        "-6132\n"                       // a2 answered
        "-6139\n" +                     // never started
        start("a6", 6).substr(0, 30));  // cut short by a crash: no line end
  StartedRecord record(path_);
  const auto report = record.load();
  EXPECT_FALSE(report.error);
  EXPECT_EQ(report.damagedLines, 5u);
  EXPECT_EQ(idsOf(report.open), (ids{"a3", "a5"}));
  EXPECT_EQ(report.open[0].digest, digestOf(3));
  EXPECT_EQ(read(), start("a3", 3) + start("a5", 5));
  // Appends go on after the whole lines.
  ASSERT_TRUE(record.add("b", digestOf(7)));
  EXPECT_EQ(read(), start("a3", 3) + start("a5", 5) + start("b", 7));
}

TEST_F(Started, AFileLargerThanTheRecordWritesIsEmptiedUnread) {
  write(startLine({"a", digestOf(1)}) + "\n");
  fs::resize_file(path_, startedFileLimit + 1);
  StartedRecord record(path_);
  const auto report = record.load();
  ASSERT_TRUE(report.error);
  EXPECT_EQ(report.error->message, path_ + ": " + std::to_string(startedFileLimit + 1) +
                                       " bytes, more than this record ever holds; emptied");
  EXPECT_TRUE(report.open.empty());
  EXPECT_EQ(fs::file_size(path_), 0u);
}

TEST_F(Started, TheFileIsEmptiedWhenNothingIsOpen) {
  StartedRecord record(path_);
  record.load();
  ASSERT_TRUE(record.add("a", digestOf(1)));
  ASSERT_TRUE(record.add("b", digestOf(2)));
  ASSERT_TRUE(record.close("a"));
  EXPECT_EQ(read(),
            startLine({"a", digestOf(1)}) + "\n" + startLine({"b", digestOf(2)}) + "\n-61\n");
  ASSERT_TRUE(record.close("b"));
  EXPECT_EQ(read(), "");
  ASSERT_TRUE(record.add("c", digestOf(3)));
  EXPECT_EQ(read(), startLine({"c", digestOf(3)}) + "\n");
}

TEST_F(Started, OpenCommandsAndTheFileStayBounded) {
  StartedRecord record(path_);
  record.load();
  // One held open for ever keeps the file from being emptied.
  ASSERT_TRUE(record.add("held", digestOf(0)));
  for (uint32_t n = 0; n < startedRewriteAt / 2 + 10; ++n) {
    const std::string id = "x" + std::to_string(n);
    ASSERT_TRUE(record.add(id, digestOf(n)));
    ASSERT_TRUE(record.close(id));
    ASSERT_LE(lineCount(), startedRewriteAt + 1) << n;
  }
  EXPECT_EQ(idsOf(record.open()), ids{"held"});

  // Completions that never got an answer: the oldest past startedKept is let go.
  for (uint32_t n = 0; n < startedKept; ++n) {
    ASSERT_TRUE(record.add("y" + std::to_string(n), digestOf(n)));
  }
  const auto open = record.open();
  ASSERT_EQ(open.size(), startedKept);
  EXPECT_EQ(open.front().id, "y0");
  EXPECT_EQ(open.back().id, "y" + std::to_string(startedKept - 1));
  StartedRecord again(path_);
  EXPECT_EQ(again.load().open, open);
}

TEST_F(Started, ACommandWhoseLineCannotBeWrittenIsNotHeld) {
  fs::create_directory(path_);  // a directory where the file should be
  StartedRecord record(path_);
  const auto report = record.load();
  ASSERT_TRUE(report.error);
  EXPECT_NE(report.error->message.find(path_), std::string::npos) << report.error->message;
  const auto added = record.add("c1", digestOf(1));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message, path_ + ": a directory, not a regular file");
  EXPECT_TRUE(record.open().empty());
  EXPECT_TRUE(record.close("c1"));
}

}  // namespace
