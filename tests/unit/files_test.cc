#include "files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// A fresh directory tree per test, removed at the end.
class FilesTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("velmaron-files-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::chmod(root_.c_str(), 0755);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Creates `relative` (a directory when it ends in "/", else a file) with `mode`.
  std::string make(const std::string& relative, mode_t mode) {
    fs::path p = root_ / relative;
    if (relative.ends_with("/")) {
      fs::create_directories(p);
    } else {
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "x";
    }
    ::chmod(p.c_str(), mode);
    std::string made = p.lexically_normal().string();
    if (made.ends_with("/")) made.pop_back();
    return made;
  }

  fs::path root_;
};

// What lies above the test's own tree (the system's temporary directory, often
// writable by everyone) is not what these cases are about: a case names the
// first offender inside the tree, or none there.
TEST_F(FilesTree, WritableByOthersFindsTheNearestOffender) {
  const std::string safeBin = make("safe/bin/velmaron", 0755);
  const std::string openDir = make("open/", 0777);
  const std::string inOpen = make("open/velmaron", 0755);
  const std::string stickyDir = make("sticky/", 01777);
  const std::string inSticky = make("sticky/deep/velmaron", 0755);
  const std::string loose = make("loose/velmaron", 0757);
  const std::string groupOnly = make("group/velmaron", 0775);
  ::chmod((root_ / "group").c_str(), 0775);
  const std::string link = (root_ / "safe" / "bin" / "linked").string();
  fs::create_symlink(inOpen, link);

  const auto inTree = [&](const std::optional<std::string>& found) -> std::optional<std::string> {
    if (found && found->starts_with(root_.string())) return found;
    return std::nullopt;
  };
  const struct {
    std::string path;
    std::optional<std::string> offender;
  } cases[] = {
      {safeBin, std::nullopt},
      {inOpen, openDir},
      {inSticky, stickyDir},
      {loose, loose},
      {groupOnly, std::nullopt},
      // A link in a safe place leads launchd to a file in an open one.
      {link, openDir},
      {(root_ / "missing" / "velmaron").string(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inTree(files::writableByOthers(c.path)), c.offender) << c.path;
  }
  // The root of the tree itself, once opened, is found above a safe file.
  ::chmod(root_.c_str(), 0777);
  EXPECT_EQ(inTree(files::writableByOthers(safeBin)), root_.string());
}

TEST_F(FilesTree, ReplaceKeepsOrIgnoresTheOldMode) {
  const std::string path = make("f", 0640);
  ASSERT_TRUE(files::replace(path, "one", 0600));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_TRUE(files::replace(path, "two", 0600, files::OldMode::ignore));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(*files::read(path), "two");
}

// Whatever was put at a record's path, only a regular file of its own is opened, at once:
// nothing is followed out of the folder, and nothing holds the open.
TEST_F(FilesTree, OpenOwnTakesOnlyARegularFile) {
  const std::string outside = make("outside", 0644);
  std::vector<files::Fd> sockets;
  const auto plant = [&](const std::string& kind, const std::string& path) {
    if (kind == "link") fs::create_symlink(outside, path);
    if (kind == "dangling link") fs::create_symlink(root_ / "nowhere", path);
    if (kind == "FIFO") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    if (kind == "directory") fs::create_directory(path);
    if (kind == "socket") {
      const int sock = sockets.emplace_back(::socket(AF_UNIX, SOCK_STREAM, 0)).fd;
      ASSERT_GE(sock, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      ASSERT_LT(path.size(), sizeof addr.sun_path);
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
  };
  const struct {
    std::string kind;
    std::string named;  // in the refusal; empty when the open succeeds
  } cases[] = {
      {"link", "a symbolic link"}, {"dangling link", "a symbolic link"},
      {"FIFO", "a FIFO"},          {"directory", "a directory"},
      {"socket", "a socket"},
  };
  for (const int flags : {O_RDONLY, O_WRONLY | O_APPEND | O_CREAT, O_RDWR | O_CREAT}) {
    for (const auto& c : cases) {
      const std::string path = (root_ / ("planted-" + std::to_string(flags))).string();
      plant(c.kind, path);
      bool notRegular = false;
      const auto opened = files::openOwn(path, flags, 0600, &notRegular);
      ASSERT_FALSE(opened) << c.kind << " " << flags;
      EXPECT_EQ(opened.error().message, path + ": " + c.named + ", not a regular file");
      EXPECT_TRUE(notRegular) << c.kind;
      EXPECT_FALSE(fs::exists(root_ / "nowhere")) << c.kind;
      fs::remove(path);
    }
  }
  // The file a link led to is as it was, mode included.
  EXPECT_EQ(*files::read(outside), "x");
  struct stat st;
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(FilesTree, OpenOwnCreatesPrivatelyAndNarrowsAWiderMode) {
  const auto modeOf = [](const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  const std::string missing = (root_ / "missing").string();
  auto none = files::openOwn(missing, O_RDONLY, 0600);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->open());  // no error: the caller knows what a missing file means
  EXPECT_FALSE(fs::exists(missing));

  const struct {
    std::optional<mode_t> before;  // nullopt: missing, created by the open
    mode_t mode;
    mode_t after;
  } cases[] = {
      {std::nullopt, 0600, 0600}, {0644, 0600, 0600}, {0666, 0644, 0644},
      {0755, 0600, 0600},         {0400, 0600, 0400}, {0640, 0644, 0640},
  };
  const mode_t umask = ::umask(022);
  for (const auto& c : cases) {
    const std::string path = (root_ / "record").string();
    fs::remove(path);
    if (c.before) make("record", *c.before);
    auto opened = files::openOwn(path, O_RDONLY | O_CREAT, c.mode);
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE(opened->open());
    EXPECT_EQ(modeOf(path), c.after) << std::oct << c.before.value_or(0) << " " << c.mode;
    // Blocking again once open, and not inherited by the programs the daemon starts.
    EXPECT_EQ(::fcntl(opened->fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(opened->fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  ::umask(umask);
  EXPECT_EQ(*files::readOwn((root_ / "record").string(), 0600), "x");
  EXPECT_EQ(*files::readOwn(missing, 0600), std::nullopt);
}

TEST_F(FilesTree, ReplaceOwnReplacesALinkAndNeverFollowsIt) {
  const std::string outside = make("outside", 0644);
  const std::string path = (root_ / "record").string();
  fs::create_symlink(outside, path);
  ASSERT_TRUE(files::replaceOwn(path, "new", 0600));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(*files::readOwn(path, 0600), "new");
  EXPECT_EQ(*files::read(outside), "x");
  // The new file is 0600 whatever the old one allowed.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_TRUE(files::replaceOwn(path, "newer", 0600));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A file-size limit makes a write stop where a full disk would: part of the
// data written, the rest refused.
TEST_F(FilesTree, AnAppendCutShortIsTakenBackWhole) {
  const std::string path = (root_ / "record").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(files::appendWhole(fd, "first\n", path, true));
  ASSERT_TRUE(files::appendWhole(fd, "second\n", path, false));

  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = saved;
  tight.rlim_cur = 20;  // 13 bytes written so far: room for 7 of the next line's 11
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  bool cutShort = true;
  const auto cut = files::appendWhole(fd, "0123456789\n", path, true, &cutShort);
  tight.rlim_cur = 13;  // no room at all
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  const auto refused = files::appendWhole(fd, "0123456789\n", path, true);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "write " + path + ": No space left on device");
  EXPECT_FALSE(cutShort);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "write " + path + ": File too large");
  EXPECT_EQ(*files::read(path), "first\nsecond\n");
  // The next line starts where the last whole one ended.
  ASSERT_TRUE(files::appendWhole(fd, "third\n", path, true));
  EXPECT_EQ(*files::read(path), "first\nsecond\nthird\n");
  ::close(fd);
}

}  // namespace
