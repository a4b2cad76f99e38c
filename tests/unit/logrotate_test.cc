#include "logrotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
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
  using logrotate::Checked;
  put(fd, "0123456789");
  // At the limit the file stays; only past it is it renamed.
  EXPECT_EQ(logrotate::check(fd, path, 10), Checked::kept);
  EXPECT_FALSE(fs::exists(path + ".1"));

  put(fd, "a\n");
  ASSERT_EQ(logrotate::check(fd, path, 10), Checked::rotated);
  EXPECT_EQ(slurp(path + ".1"), "0123456789a\n");
  EXPECT_EQ(slurp(path), "");
  put(fd, "after the first\n");
  EXPECT_EQ(slurp(path), "after the first\n");
  EXPECT_EQ(modeOf(path), 0644 & ~currentUmask());

  ASSERT_EQ(logrotate::check(fd, path, 10), Checked::rotated);
  EXPECT_EQ(slurp(path + ".1"), "after the first\n");
  put(fd, "after the second\n");
  EXPECT_EQ(slurp(path), "after the second\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST_F(LogRotate, AFileNoLongerAtThePathGivesWayToTheFileThere) {
  using logrotate::Checked;
  const std::string elsewhere = (dir / "elsewhere.log").string();
  const struct {
    std::string name;
    std::function<void()> change;
    std::string before;     // written before the change
    Checked checked;        // with a limit of 10 bytes
    std::string atPath;     // at the path once "next\n" is written, "-" for no file
    std::string elsewhere;  // in the file moved away, "-" for none
  } cases[] = {
      // Noticed at once, within the limit: its last name is gone.
      {"removed", [&] { fs::remove(path); }, "old\n", Checked::reopened, "next\n", "-"},
      {"replaced by a rename",
       [&] {
         std::ofstream(elsewhere) << "theirs\n";
         fs::rename(elsewhere, path);
       },
       "old\n", Checked::reopened, "theirs\nnext\n", "-"},
      // Still named elsewhere: written on until the limit, then left to its new owner.
      {"moved away within the limit", [&] { fs::rename(path, elsewhere); }, "old\n", Checked::kept,
       "-", "old\nnext\n"},
      {"moved away past the limit", [&] { fs::rename(path, elsewhere); }, "0123456789old\n",
       Checked::reopened, "next\n", "0123456789old\n"},
      {"moved away and replaced past the limit",
       [&] {
         fs::rename(path, elsewhere);
         std::ofstream(path) << "theirs\n";
       },
       "0123456789old\n", Checked::reopened, "theirs\nnext\n", "0123456789old\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    fs::remove(elsewhere);
    const int fresh = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fresh, 0);
    ASSERT_GE(::dup2(fresh, fd), 0);
    ::close(fresh);
    put(fd, c.before);
    c.change();
    EXPECT_EQ(logrotate::check(fd, path, 10), c.checked);
    put(fd, "next\n");
    EXPECT_EQ(fs::exists(path) ? slurp(path) : "-", c.atPath);
    EXPECT_EQ(fs::exists(elsewhere) ? slurp(elsewhere) : "-", c.elsewhere);
    if (c.atPath == "next\n") {
      // Created by the check: the rotation's mode, not the old file's 0600.
      EXPECT_EQ(modeOf(path), 0644 & ~currentUmask());
    }
    EXPECT_FALSE(fs::exists(path + ".1"));
  }
}

TEST_F(LogRotate, ARemovedFileWithNowhereToGoIsEmptiedPastTheLimit) {
  using logrotate::Checked;
  put(fd, "old\n");
  fs::remove(path);
  // Something that is no log file at the path is not taken, nor waited for.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(logrotate::check(fd, path, 10), Checked::nameless);
  put(fd, "0123456789");
  EXPECT_EQ(logrotate::check(fd, path, 10), Checked::nameless);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  // Nor is a symbolic link followed: the lines never go to the file it names.
  fs::remove(path);
  const std::string outside = path + ".outside";
  std::ofstream(outside) << "keep\n";
  fs::create_symlink(outside, path);
  EXPECT_EQ(logrotate::check(fd, path, 10), Checked::nameless);
  EXPECT_EQ(slurp(outside), "keep\n");
  // Once the path can hold a log again, the lines go there.
  fs::remove(path);
  EXPECT_EQ(logrotate::check(fd, path, 10), Checked::reopened);
  put(fd, "next\n");
  EXPECT_EQ(slurp(path), "next\n");
}

}  // namespace
