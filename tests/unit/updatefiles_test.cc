/*
 * Checks how leftover update files beside the program are recognised, removed and created. A
 * leftover is the program name plus ".update", optionally followed by "-" and exactly 16 lowercase
 * hex digits. createBeside produces names that this same test accepts. removeLeftovers is given
 * the program's path and works in that program's directory.
 */
#include "updatefiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Matching is exact: uppercase hex, 15 or 17 digits, other suffixes, other prefixes and a trailing
// slash all fail.
TEST(UpdateFiles, LeftoversAreKnownByTheirExactNames) {
  const struct {
    const char* name;
    bool leftover;
  } cases[] = {
      {"velmaron.update", true},
      {"velmaron.update-0123456789abcdef", true},
      {"velmaron.update-", false},
      {"velmaron.update-0123456789abcde", false},    // 15 digits
      {"velmaron.update-0123456789abcdef0", false},  // 17 digits
      {"velmaron.update-0123456789ABCDEF", false},
      {"velmaron.update-0123456789abcdeg", false},
      {"velmaron.updates", false},
      {"velmaron.update.bak", false},
      {"velmaron.previous", false},
      {"velmaron", false},
      {"other.update", false},
      {"xvelmaron.update", false},
      {"velmaron.update-0123456789abcdef/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(updatefiles::isLeftover(c.name, "velmaron"), c.leftover);
  }
  // An empty program name matches nothing, not even a bare ".update".
  EXPECT_FALSE(updatefiles::isLeftover(".update", ""));
}

// Only files and links themselves go; a link's target, a folder of that name
// and every other name stay.
TEST(UpdateFiles, RemovesOnlyFilesAndLinksOfThoseNames) {
  // mkdtemp replaces the Xs in place, so the array must be writable and its contents are the
  // created directory afterwards.
  char pattern[] = "/tmp/velmaron-updatefiles-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  const fs::path app = root / "app";
  fs::create_directory(app);
  auto write = [](const fs::path& p) { std::ofstream(p) << "x"; };
  write(app / "velmaron");
  write(root / "victim");
  write(app / "velmaron.update");
  write(app / "velmaron.update-0123456789abcdef");
  // One matching name is a link to a file outside the directory, and another is a dangling link.
  // Both links should go, while the outside file survives.
  fs::create_symlink(root / "victim", app / "velmaron.update-fedcba9876543210");
  fs::create_symlink(root / "missing", app / "velmaron.update-00000000000000aa");
  // A directory and a FIFO with matching names test that only regular files and links are removed.
  fs::create_directory(app / "velmaron.update-00000000000000bb");
  write(app / "velmaron.update-00000000000000bb" / "inside");
  write(app / "velmaron.update-0123456789ABCDEF");
  write(app / "velmaron.previous");
  write(app / "other.update");
  ASSERT_EQ(mkfifo((app / "velmaron.update-00000000000000cc").c_str(), 0600), 0);

  updatefiles::removeLeftovers((app / "velmaron").string());

  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(app)) left.insert(entry.path().filename());
  EXPECT_EQ(left,
            (std::set<std::string>{
                "velmaron", "velmaron.update-00000000000000bb", "velmaron.update-00000000000000cc",
                "velmaron.update-0123456789ABCDEF", "velmaron.previous", "other.update"}));
  EXPECT_TRUE(fs::exists(root / "victim"));
  EXPECT_TRUE(fs::exists(app / "velmaron.update-00000000000000bb" / "inside"));
  fs::remove_all(root);
}

TEST(UpdateFiles, CreatesAFreshFileUnderARandomName) {
  char pattern[] = "/tmp/velmaron-updatefiles-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string program = std::string(pattern) + "/velmaron";
  // Under umask 077 the creation mode alone would give 0700, so the 0755 check below shows the
  // mode is set on the file explicitly. The old mask is restored right after.
  const mode_t old = umask(077);
  auto first = updatefiles::createBeside(program);
  auto second = updatefiles::createBeside(program);
  umask(old);
  ASSERT_TRUE(first && second);
  // Two calls must produce distinct random names.
  EXPECT_NE(first->second, second->second);
  for (const auto& [fd, path] : {*first, *second}) {
    EXPECT_TRUE(updatefiles::isLeftover(fs::path(path).filename().string(), "velmaron")) << path;
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    close(fd);
  }
  fs::remove_all(pattern);
}

}  // namespace
