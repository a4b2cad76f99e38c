#include "toolpath.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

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
  for (const auto& c : cases) EXPECT_EQ(toolpath::extend(c.path, c.dirs, isDir), c.want) << c.path;
}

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

}  // namespace
