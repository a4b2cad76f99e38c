#include "logrotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(int fd, const std::string& text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

class LogRotate : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "logrotate.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    path = (dir / "velmaron.err.log").string();
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    ::close(fd);
    fs::remove_all(dir);
  }
  fs::path dir;
  std::string path;
  int fd = -1;
};

TEST_F(LogRotate, WatchesOnlyTheRegularFileAtThePath) {
  EXPECT_TRUE(logrotate::watch(fd, path, 1 << 20));
  // Another file, a pipe, a path that names nothing: a daemon started by hand is left alone.
  EXPECT_FALSE(logrotate::watch(fd, (dir / "other.log").string(), 1 << 20));
  std::ofstream(dir / "other.log") << "x";
  EXPECT_FALSE(logrotate::watch(fd, (dir / "other.log").string(), 1 << 20));
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  EXPECT_FALSE(logrotate::watch(pipeEnds[1], path, 1 << 20));
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
}

TEST_F(LogRotate, RenamesAsideOnlyPastTheLimitAndReplacesTheOlderCopy) {
  put(fd, "0123456789");
  // At the limit the file stays; only past it is it renamed.
  EXPECT_EQ(logrotate::rotateIfFull(fd, path, 10), false);
  EXPECT_FALSE(fs::exists(path + ".1"));

  put(fd, "a\n");
  ASSERT_EQ(logrotate::rotateIfFull(fd, path, 10), true);
  EXPECT_EQ(slurp(path + ".1"), "0123456789a\n");
  EXPECT_EQ(slurp(path), "");
  put(fd, "after the first\n");
  EXPECT_EQ(slurp(path), "after the first\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0644 & ~[] {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return mask;
      }());

  ASSERT_EQ(logrotate::rotateIfFull(fd, path, 10), true);
  EXPECT_EQ(slurp(path + ".1"), "after the first\n");
  put(fd, "after the second\n");
  EXPECT_EQ(slurp(path), "after the second\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST_F(LogRotate, LeavesAFileThatWasMovedAwayAlone) {
  put(fd, "0123456789abc\n");
  const std::string moved = (dir / "moved.log").string();
  ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
  std::ofstream(path) << "someone else's\n";
  auto rotated = logrotate::rotateIfFull(fd, path, 10);
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.error().message, path + " is no longer this log");
  EXPECT_FALSE(fs::exists(path + ".1"));
  EXPECT_EQ(slurp(path), "someone else's\n");
}

}  // namespace
