/*
 * Checks how the tool search path is built and used. extend appends candidate directories after an
 * existing PATH, skipping duplicates, missing, relative and empty entries. candidates derives the
 * platform's list from a home directory. lookPath searches the live PATH for an executable,
 * passing over directories, non-executable files and relative entries. The lookPath tests change
 * the environment and the working directory, and restore both before any assertion can return
 * early.
 */
#include "toolpath.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A set stands in for the filesystem, so only the listed paths count as existing directories.
TEST(ToolPath, AppendsExistingDirectoriesAfterThePath) {
  const std::set<std::string> existing = {"/usr/local/bin", "/Users/ann/.docker/bin",
                                          "/opt/homebrew/bin", "docker/bin"};
  const auto isDir = [&](const std::string& d) { return existing.contains(d); };
  const std::vector<std::string> dirs = {"/usr/local/bin", "/opt/missing/bin",
                                         "/Users/ann/.docker/bin", "/opt/homebrew/bin"};
  const struct {
    std::string path;
    std::vector<std::string> dirs;
    std::string want;
  } cases[] = {
      // launchd's PATH: the system's tools stay first, the rest follow in order.
      {"/usr/bin:/bin:/usr/sbin:/sbin", dirs,
       "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin:/Users/ann/.docker/bin:/opt/homebrew/bin"},
      // Already on PATH: its place there wins and it is not added twice.
      {"/opt/homebrew/bin:/usr/bin:/usr/local/bin", dirs,
       "/opt/homebrew/bin:/usr/bin:/usr/local/bin:/Users/ann/.docker/bin"},
      {"/usr/bin", {"/usr/local/bin", "/usr/local/bin"}, "/usr/bin:/usr/local/bin"},
      // An empty PATH gets no leading empty entry (the working directory).
      {"", {"/usr/local/bin"}, "/usr/local/bin"},
      // Relative and empty candidates are never added, even when they exist.
      {"/usr/bin", {"docker/bin", ""}, "/usr/bin"},
      {"/usr/bin", {}, "/usr/bin"},
  };
  // An existing entry keeps its place in PATH, and a candidate listed twice is added once.
  for (const auto& c : cases) EXPECT_EQ(toolpath::extend(c.path, c.dirs, isDir), c.want) << c.path;
}

// A trailing slash on the home directory yields no doubled slash. An empty home leaves out the
// home-based directory entirely instead of producing a root-level path. Outside macOS that
// directory is the only candidate.
TEST(ToolPath, CandidatesIncludeTheUsersDockerDirectory) {
  const auto dirs = toolpath::candidates("/home/ann/");
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), "/home/ann/.docker/bin"), dirs.end());
  for (const auto& d : toolpath::candidates("")) EXPECT_NE(d, "/.docker/bin");
#ifdef __APPLE__
  EXPECT_EQ(dirs, (std::vector<std::string>{"/usr/local/bin", "/opt/homebrew/bin",
                                            "/home/ann/.docker/bin",
                                            "/Applications/Docker.app/Contents/Resources/bin"}));
#else
  EXPECT_EQ(dirs.size(), 1u);
#endif
}

// Earlier path entries holding a directory or a non-executable file of that
// name are passed over.
TEST(ToolPathLookPath, SkipsWhatCannotBeRun) {
  namespace fs = std::filesystem;
  // The pid in the name keeps concurrent runs apart. Here a/tool is a directory, b/tool is a
  // non-executable file (0644) and c/tool is executable (0755).
  auto dir = fs::temp_directory_path() / ("velmaron-lookpath-" + std::to_string(getpid()));
  fs::create_directories(dir / "a" / "tool");
  fs::create_directories(dir / "b");
  fs::create_directories(dir / "c");
  for (auto [sub, perms] : {std::pair{"b", fs::perms(0644)}, {"c", fs::perms(0755)}}) {
    std::FILE* f = std::fopen((dir / sub / "tool").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    fs::permissions(dir / sub / "tool", perms);
  }
  // PATH is restored, and the tree removed, before the assertions, because a failing ASSERT
  // returns at once and would leave the next tests with this PATH.
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH",
         ((dir / "a").string() + ":" + (dir / "b").string() + ":" + (dir / "c").string()).c_str(),
         1);
  auto found = toolpath::lookPath("tool");
  setenv("PATH", saved.c_str(), 1);
  fs::remove_all(dir);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, (dir / "c" / "tool").string());
  // A name containing a slash is returned as given without searching, even when nothing exists
  // there.
  EXPECT_EQ(toolpath::lookPath("./x/tool").value(), "./x/tool");
}

// Empty and relative entries would find a program planted in whatever
// directory the program happens to run in.
TEST(ToolPathLookPath, PassesOverEmptyAndRelativeEntries) {
  namespace fs = std::filesystem;
  // The file in the directory itself would be found through the empty and "." entries, and
  // rel/tool through "rel" and "./rel". Only abs/tool is reachable through an absolute entry.
  auto dir = fs::temp_directory_path() / ("velmaron-lookpath-rel-" + std::to_string(getpid()));
  for (auto sub : {"rel", "abs"}) fs::create_directories(dir / sub);
  for (auto file : {dir / "tool", dir / "rel" / "tool", dir / "abs" / "tool"}) {
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    fs::permissions(file, fs::perms(0755));
  }
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  const auto savedDir = fs::current_path();
  // Moving into the directory makes every relative entry resolve to a real executable, so skipping
  // them is what the result proves.
  fs::current_path(dir);
  setenv("PATH", ("::rel:./rel:.:" + (dir / "abs").string()).c_str(), 1);
  auto found = toolpath::lookPath("tool");
  // With nothing but empty and relative entries, the search must fail with the not-found message
  // checked below.
  setenv("PATH", ":rel:.", 1);
  auto onlyRelative = toolpath::lookPath("tool");
  setenv("PATH", saved.c_str(), 1);
  fs::current_path(savedDir);
  fs::remove_all(dir);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, (dir / "abs" / "tool").string());
  ASSERT_FALSE(onlyRelative);
  EXPECT_EQ(onlyRelative.error().message, "exec: \"tool\": executable file not found in $PATH");
}

}  // namespace
