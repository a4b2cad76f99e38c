#include "executed.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "record_file.h"

namespace {

namespace fs = std::filesystem;

// A digest that differs for every n.
commandDigestBytes digestOf(uint32_t n) {
  commandDigestBytes d{};
  for (size_t i = 0; i < d.size(); ++i) {
    d[i] = static_cast<unsigned char>((n >> (8 * (i % 4))) ^ (i * 37));
  }
  return d;
}

class Executed : public RecordFileTest {
 protected:
  Executed() : RecordFileTest("executed") {}
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(read());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

TEST_F(Executed, DigestsSurviveARestartAsHexLines) {
  {
    ExecutedRecord record(path_);
    const auto report = record.load();  // no file yet: an empty record, nothing wrong
    EXPECT_FALSE(report.error);
    EXPECT_EQ(report.damagedLines, 0u);
    EXPECT_EQ(record.size(), 0u);
    ASSERT_TRUE(record.add(digestOf(1)));
    ASSERT_TRUE(record.add(digestOf(2)));
    ASSERT_TRUE(record.add(digestOf(1)));  // already there: not written again
    EXPECT_TRUE(record.contains(digestOf(2)));
    EXPECT_FALSE(record.contains(digestOf(3)));
  }
  EXPECT_EQ(read(), digestHex(digestOf(1)) + "\n" + digestHex(digestOf(2)) + "\n");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ExecutedRecord again(path_);
  again.load();
  EXPECT_EQ(again.size(), 2u);
  EXPECT_TRUE(again.contains(digestOf(1)));
  EXPECT_TRUE(again.contains(digestOf(2)));
  EXPECT_FALSE(again.contains(digestOf(3)));
}

TEST_F(Executed, HexIsExactlySixtyFourLowercaseDigits) {
  commandDigestBytes d{};
  d[0] = 0xAB;
  d[31] = 0x0F;
  const std::string hex = digestHex(d);
  EXPECT_EQ(hex, "ab" + std::string(60, '0') + "0f");
  EXPECT_EQ(parseDigestHex(hex), d);
  for (const std::string& bad :
       {std::string(), hex.substr(1), hex + "0", "AB" + hex.substr(2), "g" + hex.substr(1),
        hex.substr(0, 63) + "\r", " " + hex.substr(1)}) {
    EXPECT_FALSE(parseDigestHex(bad)) << bad;
  }
}

TEST_F(Executed, DamagedLinesAreSkippedAndCounted) {
  const std::string good1 = digestHex(digestOf(1));
  const std::string good2 = digestHex(digestOf(2));
  std::string upper = good1;
  for (auto& c : upper) c = static_cast<char>(toupper(c));
  write(good1 + "\n" +                       // kept
        upper + "\n" +                       // upper case
        good2.substr(0, 40) + "\n" +         // torn
        "\n" +                               // empty
        good2 + "\r\n" +                     // a carriage return
        std::string(200000, 'a') + "\n" +    // far too long
        std::string("\0\xff\x01", 3) + "\n"  // binary
        + good2 + "\n");                     // kept
  ExecutedRecord record(path_);
  const auto report = record.load();
  EXPECT_FALSE(report.error);
  EXPECT_EQ(report.damagedLines, 6u);
  EXPECT_EQ(record.size(), 2u);
  EXPECT_TRUE(record.contains(digestOf(1)));
  EXPECT_TRUE(record.contains(digestOf(2)));
}

TEST_F(Executed, DamageIsRewrittenAwayOnce) {
  const std::string good = digestHex(digestOf(1));
  write(good + "\n" + good.substr(0, 30));  // cut short by a full disk
  {
    ExecutedRecord record(path_);
    const auto report = record.load();
    EXPECT_EQ(report.damagedLines, 1u);
    EXPECT_TRUE(report.rewritten);
    EXPECT_FALSE(report.rewriteError);
    EXPECT_EQ(read(), good + "\n");
    ASSERT_TRUE(record.add(digestOf(2)));
  }
  ExecutedRecord again(path_);
  const auto report = again.load();
  EXPECT_EQ(report.damagedLines, 0u);
  EXPECT_FALSE(report.rewritten);
  EXPECT_EQ(again.size(), 2u);
  EXPECT_TRUE(again.contains(digestOf(2)));
}

// A name too long for the temporary file beside it makes every rewrite fail.
class ExecutedNeverRewritten : public RecordFileTest {
 protected:
  ExecutedNeverRewritten() : RecordFileTest("executed") {}
  void SetUp() override {
    RecordFileTest::SetUp();
    path_ = (dir_ / std::string(250, 'e')).string();
  }
};

TEST_F(ExecutedNeverRewritten, AnUnfinishedLastLineIsNotGluedToTheNextOne) {
  const std::string good = digestHex(digestOf(1));
  write(good + "\n" + good.substr(0, 30));
  {
    ExecutedRecord record(path_);
    const auto report = record.load();
    EXPECT_EQ(report.damagedLines, 1u);
    ASSERT_TRUE(report.rewriteError);
    EXPECT_FALSE(report.error);
    ASSERT_TRUE(record.add(digestOf(2)));
  }
  EXPECT_EQ(read(), good + "\n" + good.substr(0, 30) + "\n" + digestHex(digestOf(2)) + "\n");
  ExecutedRecord again(path_);
  EXPECT_EQ(again.load().damagedLines, 1u);
  EXPECT_EQ(again.size(), 2u);
  EXPECT_TRUE(again.contains(digestOf(2)));
}

// Only the end of a file past executedFileLimit is read; it holds the newest
// digests, which the rewrite keeps.
TEST_F(Executed, ALongFileIsReadFromItsEndAndRewritten) {
  const size_t line = 65;
  const struct {
    std::string what;
    size_t sparse;       // bytes of zeros first (a sparse file)
    uint32_t lines;      // then digests 0, 1, ... one a line
    size_t tail;         // then a damaged line of this many bytes, its end included
    size_t damaged;      // counted at load
    uint32_t firstKept;  // the oldest digest kept
  } cases[] = {
      // A gigabyte without a line end, read in full at every start before.
      {"sparse, no line end", size_t{1} << 30, 0, 0, 1, 0},
      {"sparse, then digests", size_t{1} << 30, 100, 0, 1, 0},
      // The part read starts right after a line end: only the tail is damaged.
      {"one line past the limit", 0, executedFileLimit / line + 1, executedFileLimit % line, 1,
       executedFileLimit / line + 1 - executedKept},
      // More lines than the limit holds, the part read starting inside one: the newest
      // executedKept of them are kept.
      {"80,000 lines", 0, 80000, 0, 1, 80000 - executedKept},
  };
  for (const auto& c : cases) {
    std::string text;
    for (uint32_t n = 0; n < c.lines; ++n) text += digestHex(digestOf(n)) + "\n";
    if (c.tail > 0) text += std::string(c.tail - 1, 'x') + "\n";
    if (c.sparse > 0) {
      write("");
      ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(c.sparse)), 0);
      std::ofstream(path_, std::ios::binary | std::ios::app) << (c.lines > 0 ? "\n" : "") << text;
    } else {
      write(text);
    }
    const uint64_t size = fs::file_size(path_);
    ASSERT_GT(size, executedFileLimit) << c.what;

    ExecutedRecord record(path_);
    const auto report = record.load();
    EXPECT_FALSE(report.error) << c.what;
    EXPECT_EQ(report.unreadBytes, size - executedFileLimit) << c.what;
    EXPECT_EQ(report.damagedLines, c.damaged) << c.what;
    EXPECT_TRUE(report.rewritten) << c.what;
    const uint32_t kept = c.lines - c.firstKept;
    EXPECT_EQ(record.size(), kept) << c.what;
    if (kept > 0) {
      EXPECT_TRUE(record.contains(digestOf(c.firstKept))) << c.what;
      EXPECT_TRUE(record.contains(digestOf(c.lines - 1))) << c.what;
      EXPECT_FALSE(c.firstKept > 0 && record.contains(digestOf(c.firstKept - 1))) << c.what;
    }
    // Rewritten with exactly the digests held, oldest first.
    const auto written = lines();
    ASSERT_EQ(written.size(), kept) << c.what;
    if (kept > 0) {
      EXPECT_EQ(written.front(), digestHex(digestOf(c.firstKept))) << c.what;
    }
    // The next start reads a small file without damage.
    ExecutedRecord again(path_);
    const auto next = again.load();
    EXPECT_EQ(next.unreadBytes, 0u) << c.what;
    EXPECT_EQ(next.damagedLines, 0u) << c.what;
    EXPECT_FALSE(next.rewritten) << c.what;
  }
}

TEST_F(Executed, ADigestWhoseLineCannotBeWrittenIsNotHeld) {
  fs::create_directory(path_);  // a directory where the file should be
  ExecutedRecord record(path_);
  const auto report = record.load();
  ASSERT_TRUE(report.error);
  EXPECT_NE(report.error->message.find(path_), std::string::npos) << report.error->message;
  EXPECT_EQ(record.size(), 0u);
  // Held without its line, a command listed again would be acknowledged and never run.
  for (uint32_t n = 0; n < 3; ++n) {
    const auto added = record.add(digestOf(1));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message, path_ + ": a directory, not a regular file");
    EXPECT_FALSE(record.contains(digestOf(1)));
    EXPECT_EQ(record.size(), 0u);
  }
  // Once the file can be written the same digest is recorded.
  fs::remove(path_);
  ASSERT_TRUE(record.add(digestOf(1)));
  EXPECT_TRUE(record.contains(digestOf(1)));
  EXPECT_EQ(read(), digestHex(digestOf(1)) + "\n");
}

TEST_F(Executed, KeepsTheNewestTwentyThousand) {
  // Each add flushes its line to the disk, so the file is filled by hand up to
  // the rewrite and the record adds the line that passes it.
  std::string text;
  for (uint32_t n = 0; n < executedRewriteAt; ++n) text += digestHex(digestOf(n)) + "\n";
  write(text);
  const uint32_t total = executedRewriteAt + 1;
  {
    ExecutedRecord record(path_);
    EXPECT_FALSE(record.load().error);
    EXPECT_EQ(record.size(), executedRewriteAt);
    ASSERT_TRUE(record.add(digestOf(total - 1)));
    // Past 25,000 lines the file is rewritten to the newest 20,000.
    EXPECT_EQ(record.size(), executedKept);
    EXPECT_FALSE(record.contains(digestOf(0)));
    EXPECT_FALSE(record.contains(digestOf(total - executedKept - 1)));
    EXPECT_TRUE(record.contains(digestOf(total - executedKept)));
    EXPECT_TRUE(record.contains(digestOf(total - 1)));
    // Appends go on into the new file.
    ASSERT_TRUE(record.add(digestOf(total)));
  }
  auto written = lines();
  ASSERT_EQ(written.size(), executedKept + 1);
  EXPECT_EQ(written.front(), digestHex(digestOf(total - executedKept)));
  EXPECT_EQ(written.back(), digestHex(digestOf(total)));

  // A longer file (written by hand, or by an older version) is cut at start.
  text.clear();
  for (uint32_t n = 0; n < 30000; ++n) text += digestHex(digestOf(n)) + "\n";
  write(text);
  ExecutedRecord loaded(path_);
  EXPECT_FALSE(loaded.load().error);
  EXPECT_EQ(loaded.size(), executedKept);
  EXPECT_FALSE(loaded.contains(digestOf(30000 - executedKept - 1)));
  EXPECT_TRUE(loaded.contains(digestOf(30000 - executedKept)));
  EXPECT_EQ(lines().size(), executedKept);
}

TEST_F(Executed, ConcurrentAddsWriteWholeLines) {
  ExecutedRecord record(path_);
  record.load();
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 5; ++t) {
    threads.emplace_back([&record, t] {
      for (uint32_t n = 0; n < 400; ++n) {
        EXPECT_TRUE(record.add(digestOf(t * 1000 + n)));
        EXPECT_TRUE(record.contains(digestOf(t * 1000 + n)));
      }
    });
  }
  for (auto& t : threads) t.join();
  ExecutedRecord again(path_);
  EXPECT_EQ(again.load().damagedLines, 0u);
  EXPECT_EQ(again.size(), 2000u);
}

}  // namespace
