#include "lockfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

class LockFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velmaron-lock-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "daemon.lock").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static mode_t mode(const fs::path& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  fs::path dir_;
  std::string path_;
};

const std::string ourPid = std::to_string(getpid()) + "\n";

TEST_F(LockFile, TheLockNotTheTextDecides) {
  // A crashed holder left its pid behind, longer than ours, in a file others could read.
  write(path_, "2147483600\n");
  fs::permissions(path_, fs::perms(0644));
  auto first = lockfile::take(path_);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->held());
  EXPECT_EQ(read(path_), ourPid);
  EXPECT_EQ(mode(path_), 0600u);

  // flock belongs to the open file, so a second take in this process stands for a second
  // daemon: it learns the holder from the file and leaves the file alone.
  auto second = lockfile::take(path_);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(second->held());
  EXPECT_EQ(second->holder(), getpid());
  write(path_, "not a pid\n");
  auto third = lockfile::take(path_);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->held());
  EXPECT_EQ(third->holder(), 0);

  // Once the holder is gone the lock is free again, whatever the text says.
  *first = lockfile::Lock();
  auto after = lockfile::take(path_);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_TRUE(after->held());
  EXPECT_EQ(read(path_), ourPid);
}

TEST_F(LockFile, ANewFileIsPrivate) {
  auto lock = lockfile::take(path_);
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_TRUE(lock->held());
  EXPECT_EQ(mode(path_), 0600u);
  EXPECT_EQ(read(path_), ourPid);
}

TEST_F(LockFile, WhatWasPlantedAtThePathIsRefused) {
  const fs::path target = dir_ / "elsewhere";
  write(target, "keep\n");
  fs::create_symlink(target, path_);
  auto link = lockfile::take(path_);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message, path_ + ": a symbolic link, not a regular file");
  EXPECT_EQ(read(target), "keep\n");
  fs::remove(path_);

  // A FIFO would hang a plain open for reading and writing on some systems.
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  auto fifo = lockfile::take(path_);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, path_ + ": a FIFO, not a regular file");
  fs::remove(path_);

  fs::create_directory(path_);
  EXPECT_FALSE(lockfile::take(path_));
}

TEST(LockFilePid, ParsePid) {
  const struct {
    std::string_view text;
    std::optional<pid_t> pid;
  } cases[] = {
      {"123\n", 123},
      {"123", 123},
      {"123\n45\n", 123},  // the holder writes over a longer old text before cutting it
      {"2147483647\n", 2147483647},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"0\n", std::nullopt},
      {"-5\n", std::nullopt},
      {"+5\n", std::nullopt},
      {" 5\n", std::nullopt},
      {"5 \n", std::nullopt},
      {"12ab\n", std::nullopt},
      {"2147483648\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lockfile::parsePid(c.text), c.pid) << c.text;
  }
}

}  // namespace
