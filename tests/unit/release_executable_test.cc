// The Mac releases scripts/release builds must pass the check self-update makes
// before it installs a download: each thin file for its own processor, never the
// other's, and the universal file (the one the installer package installs) for both.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "executable.h"

namespace {

using executable::Machine;

TEST(ReleaseFiles, EachRunsOnItsOwnMacProcessorsOnly) {
  const Machine macIntel{Machine::Format::machO, 0x01000007, 0, 2, true};
  const Machine macArm{Machine::Format::machO, 0x0100000c, 0, 2, true};
  struct Release {
    std::string path;
    std::vector<Machine> own;
    std::vector<Machine> other;
  };
  const std::string dist = VELMARON_DIST_DIR;
  const Release releases[] = {
      {dist + "/velmaron-darwin-amd64", {macIntel}, {macArm}},
      {dist + "/velmaron-darwin-arm64", {macArm}, {macIntel}},
      {dist + "/velmaron-darwin-universal", {macIntel, macArm}, {}},
  };
  for (const Release& r : releases) {
    if (access(r.path.c_str(), F_OK) != 0) {
      GTEST_SKIP() << "no " << r.path << " (scripts/release builds it)";
    }
  }
  for (const Release& r : releases) {
    SCOPED_TRACE(r.path);
    const int fd = open(r.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const Machine& m : r.own) EXPECT_TRUE(executable::runsOn(executable::readerOf(fd), m));
    for (const Machine& m : r.other) EXPECT_FALSE(executable::runsOn(executable::readerOf(fd), m));
    close(fd);
  }
}

}  // namespace
