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

namespace {

namespace fs = std::filesystem;
using ids = std::vector<std::string>;

class Started : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velmaron-started-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "started").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string read() const {
    std::ifstream f(path_, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  void write(const std::string& text) const { std::ofstream(path_, std::ios::binary) << text; }
  size_t lineCount() const {
    const std::string text = read();
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  fs::path dir_;
  std::string path_;
};

// IDs are outside text: whatever bytes they hold, a line stays one whole line.
const ids hostileIDs = {"c1",
                        "",
                        "two\nlines",
                        "+6331",
                        std::string("nul\0byte", 8),
                        "\xff\xfe\r",
                        std::string(startedIDMaxBytes, 'x')};

TEST_F(Started, OpenIDsSurviveARestartAsHexLines) {
  {
    StartedRecord record(path_);
    const auto report = record.load();  // no file yet: nothing open, nothing wrong
    EXPECT_TRUE(report.open.empty());
    EXPECT_FALSE(report.error);
    for (const auto& id : hostileIDs) ASSERT_TRUE(record.add(id)) << id;
    ASSERT_TRUE(record.add("c1"));  // already open: not written again
    ASSERT_TRUE(record.close("two\nlines"));
    ASSERT_TRUE(record.close("never started"));
  }
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read().substr(0, 7), "+6331\n+");
  EXPECT_NE(read().find("\n-74776f0a6c696e6573\n"), std::string::npos) << read();

  ids expected = hostileIDs;
  expected.erase(expected.begin() + 2);
  StartedRecord again(path_);
  const auto report = again.load();
  EXPECT_EQ(report.open, expected);
  EXPECT_EQ(report.damagedLines, 0u);
  EXPECT_FALSE(report.error);
  // Loading leaves only the open ones in the file.
  EXPECT_EQ(lineCount(), expected.size());
  EXPECT_EQ(again.open(), expected);
}

TEST_F(Started, LinesAreASignAndLowercaseHex) {
  for (const auto& id : hostileIDs) {
    for (char sign : {'+', '-'}) {
      const auto parsed = parseStartedLine(startedLine(sign, id));
      ASSERT_TRUE(parsed) << id;
      EXPECT_EQ(parsed->sign, sign);
      EXPECT_EQ(parsed->id, id);
    }
  }
  EXPECT_EQ(startedLine('+', "\x01\xab"), "+01ab");
  const std::string tooLong = "+" + std::string(2 * startedIDMaxBytes + 2, 'a');
  for (const std::string bad : {"", "6331", "*6331", "+633", "+63G1", "+63 31", "+6331\r", "+AB",
                                "++6331", "~", tooLong.c_str()}) {
    EXPECT_FALSE(parseStartedLine(bad)) << bad;
  }
}

TEST_F(Started, DamagedLinesAreSkippedAndTheFileRewritten) {
  write(
      "+6131\n"      // a1 started
      "+6132\n"      // a2 started
      "-6131\n"      // a1 answered
      "+613\n"       // odd digits
      "+AB\n"        // upper case
      "\n"           // empty
      "-zz\n"        // not hex
      "+6133\n"      // a3 started
      "+6134\n"      // a4 started
      "-6134\n"      // a4 answered
      "+6135\n"      // a5 started
      "-6132\n"      // a2 answered
      "-6139\n"      // never started
      "+61366263");  // cut short by a crash: no line end
  StartedRecord record(path_);
  const auto report = record.load();
  EXPECT_FALSE(report.error);
  EXPECT_EQ(report.damagedLines, 5u);
  EXPECT_EQ(report.open, (ids{"a3", "a5"}));
  EXPECT_EQ(read(), "+6133\n+6135\n");
  // Appends go on after the whole lines.
  ASSERT_TRUE(record.add("b"));
  EXPECT_EQ(read(), "+6133\n+6135\n+62\n");
}

TEST_F(Started, TheFileIsEmptiedWhenNothingIsOpen) {
  StartedRecord record(path_);
  record.load();
  ASSERT_TRUE(record.add("a"));
  ASSERT_TRUE(record.add("b"));
  ASSERT_TRUE(record.close("a"));
  EXPECT_EQ(read(), "+61\n+62\n-61\n");
  ASSERT_TRUE(record.close("b"));
  EXPECT_EQ(read(), "");
  ASSERT_TRUE(record.add("c"));
  EXPECT_EQ(read(), "+63\n");
}

TEST_F(Started, OpenIDsAndTheFileStayBounded) {
  StartedRecord record(path_);
  record.load();
  // One held open for ever keeps the file from being emptied.
  ASSERT_TRUE(record.add("held"));
  for (size_t n = 0; n < startedRewriteAt / 2 + 10; ++n) {
    const std::string id = "x" + std::to_string(n);
    ASSERT_TRUE(record.add(id));
    ASSERT_TRUE(record.close(id));
    ASSERT_LE(lineCount(), startedRewriteAt + 1) << n;
  }
  EXPECT_EQ(record.open(), ids{"held"});

  // Completions that never got an answer: the oldest past startedKept is let go.
  for (size_t n = 0; n < startedKept; ++n) ASSERT_TRUE(record.add("y" + std::to_string(n)));
  const auto open = record.open();
  ASSERT_EQ(open.size(), startedKept);
  EXPECT_EQ(open.front(), "y0");
  EXPECT_EQ(open.back(), "y" + std::to_string(startedKept - 1));
  StartedRecord again(path_);
  EXPECT_EQ(again.load().open, open);
}

TEST_F(Started, AnIDWhoseLineCannotBeWrittenIsNotHeld) {
  fs::create_directory(path_);  // a directory where the file should be
  StartedRecord record(path_);
  const auto report = record.load();
  ASSERT_TRUE(report.error);
  EXPECT_NE(report.error->message.find(path_), std::string::npos) << report.error->message;
  const auto added = record.add("c1");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message.substr(0, 5 + path_.size()), "open " + path_);
  EXPECT_TRUE(record.open().empty());
  EXPECT_TRUE(record.close("c1"));
}

}  // namespace
