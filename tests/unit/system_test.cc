// The readers of the macOS tools' output, the container status mapping and
// the snapshot's encoding.
#include "system.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Each case pairs a vm_stat line with the text expected after its first colon. Whitespace around
// the figure goes first, then every trailing point, so a space left before the points survives, as
// in "12 ". A line with no colon reads as "0", and the value ends at a second colon.
TEST(VMStat, ValueText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Pages active:      123456.", "123456"},
      {"Pages wired down:  7..", "7"},
      {"Pages active", "0"},                  // no colon
      {"a: 5 :6", "5"},                       // up to a second colon
      {"Pages free:", ""},                    // nothing after the colon
      {"Pages speculative:\t 12 . ", "12 "},  // only the final points go
  };
  for (const auto& [line, value] : cases) EXPECT_EQ(extractVMStatValue(line), value) << line;
}

// Used memory counts only active, wired and speculative pages at the page size the first line
// gives. Free, inactive and purgeable pages are ignored.
TEST(Memory, CountsActiveWiredAndSpeculativePages) {
  const std::string vmStat =
      "Mach Virtual Memory Statistics: (page size of 4096 bytes)\n"
      "Pages free:                               9999.\n"
      "Pages active:                                3.\n"
      "Pages inactive:                            500.\n"
      "Pages speculative:                           1.\n"
      "Pages wired down:                            2.\n"
      "Pages purgeable:                            77.\n";
  SystemInfo info;
  // The total comes from the first argument, read past leading spaces and a line end. The vm_stat
  // text is passed by pointer so that it can be absent.
  readMemory(info, "  245760\n", &vmStat);
  EXPECT_EQ(info.MemoryTotal, 245760);
  // 3 active + 2 wired + 1 speculative = 6 pages, times 4096 gives 24576 of 245760 bytes, which is
  // 10%.
  EXPECT_EQ(info.MemoryUsed, 6 * 4096);
  EXPECT_DOUBLE_EQ(info.MemoryPercent, 6.0 * 4096 / 245760 * 100);

  // A missing line counts 0; a later matching line overwrites an earlier one.
  const std::string partial = "Pages active: 1.\nPages active: 4.\n";
  SystemInfo p;
  // With no page size line the size falls back to 4096. The last active line gives 4 pages, so
  // 16384 of 40960 bytes, which is 40%.
  readMemory(p, "40960", &partial);
  EXPECT_EQ(p.MemoryUsed, 4 * 4096);
  EXPECT_DOUBLE_EQ(p.MemoryPercent, 40.0);
}

// Apple silicon counts 16384-byte pages; the first line says which.
TEST(Memory, PageSizeFromTheFirstLine) {
  // The page size is read only from the first line. It must have the exact "page size of N bytes"
  // form, with N positive and within int64. Anything else, including the phrase on a later line,
  // gives 4096.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"Mach Virtual Memory Statistics: (page size of 16384 bytes)\n", 16384},
      {"Mach Virtual Memory Statistics: (page size of 4096 bytes)\n", 4096},
      {"Mach Virtual Memory Statistics: (page size of 16384 bytes)", 16384},  // no line end
      {"", 4096},
      {"Pages free: 5.\n", 4096},  // first line missing
      {"Mach Virtual Memory Statistics: (page size of  bytes)\n", 4096},
      {"Mach Virtual Memory Statistics: (page size of 0 bytes)\n", 4096},
      {"Mach Virtual Memory Statistics: (page size of -16384 bytes)\n", 4096},
      {"Mach Virtual Memory Statistics: (page size of 16384 kB)\n", 4096},
      {"Mach Virtual Memory Statistics: (page size of 99999999999999999999 bytes)\n", 4096},
      {"Mach Virtual Memory Statistics:\nsomething (page size of 16384 bytes)\n", 4096},
  };
  for (const auto& [vmStat, bytes] : cases) EXPECT_EQ(vmStatPageBytes(vmStat), bytes) << vmStat;

  // At 16384-byte pages the same six pages make 98304 of 983040 bytes, which is exactly 10%.
  const std::string appleSilicon =
      "Mach Virtual Memory Statistics: (page size of 16384 bytes)\n"
      "Pages free:                                3000.\n"
      "Pages active:                              3.\n"
      "Pages speculative:                         1.\n"
      "Pages wired down:                          2.\n";
  SystemInfo info;
  readMemory(info, "983040", &appleSilicon);
  EXPECT_EQ(info.MemoryUsed, 6 * 16384);
  EXPECT_DOUBLE_EQ(info.MemoryPercent, 10.0);
}

// An unreadable total stops the memory reading before any field is written, so a value set earlier
// is kept.
TEST(Memory, PartialResultsLeaveFieldsAlone) {
  const std::string vmStat = "Pages active: 3.\n";
  SystemInfo unreadable;
  unreadable.MemoryUsed = 11;
  readMemory(unreadable, "n/a", &vmStat);  // total stays 0: nothing else is written
  EXPECT_EQ(unreadable.MemoryTotal, 0);
  EXPECT_EQ(unreadable.MemoryUsed, 11);
  EXPECT_EQ(unreadable.MemoryPercent, 0);

  // A null vm_stat still records the total but leaves used memory at its default of 0.
  SystemInfo noVMStat;
  readMemory(noVMStat, "8589934592", nullptr);
  EXPECT_EQ(noVMStat.MemoryTotal, 8589934592);
  EXPECT_EQ(noVMStat.MemoryUsed, 0);
}

// Two int64-maximum page counts are each multiplied by the page size and then summed. Only the
// total is checked, and the test passes when none of that arithmetic overflows.
TEST(Memory, HostileFiguresDoNotOverflow) {
  // Caught by the sanitizer build if the arithmetic overflowed.
  const std::string vmStat =
      "Pages active: 9223372036854775807.\nPages wired down: 9223372036854775807.\n";
  SystemInfo info;
  readMemory(info, "1", &vmStat);
  EXPECT_EQ(info.MemoryTotal, 1);
}

// The disk figures come from the first line after the heading that has at least four fields and a
// positive total. A wrapped device name (one field) and a zero-total line are passed over, leading
// spaces are fine, and later lines are ignored. Figures are in 1024-byte blocks.
TEST(Disk, FirstLineWithFourFieldsAndAPositiveTotal) {
  SystemInfo info;
  readDisk(info,
           "Filesystem 1024-blocks Used Available Capacity iused ifree %iused Mounted on\n"
           "/dev/disk1s1-with-a-very-long-name\n"  // wrapped onto its own line
           "devfs 0 0 0 100% /dev\n"               // total 0: not used
           "  /dev/disk1s1  100 25 75 25% 1 2 0% /\n"
           "/dev/disk2 200 50 150 25% 1 2 0% /other\n");
  EXPECT_EQ(info.DiskTotal, 100 * 1024);
  EXPECT_EQ(info.DiskUsed, 25 * 1024);
  // Used is total less available (100 − 75 = 25), and the percent is used over total.
  EXPECT_DOUBLE_EQ(info.DiskPercent, 25.0);

  // The sealed system volume of an APFS Mac: Used is the system's 15 GB, the
  // container holds total less available. Reserved blocks count as used
  // elsewhere.
  const std::vector<std::pair<std::string, int64_t>> usedCases = {
      {"/dev/disk1s5s1   488245288  15057096 228509680     7%  502388 2285096800    0%   /",
       (488245288 - 228509680) * int64_t{1024}},
      {"/dev/sda1 1000 800 100 89% /", 900 * 1024},
  };
  for (const auto& [line, used] : usedCases) {
    SystemInfo d;
    readDisk(d, "Filesystem 1024-blocks Used Available Capacity\n" + line + "\n");
    EXPECT_EQ(d.DiskUsed, used) << line;
  }

  // Empty input, a heading alone, non-numeric fields and too few fields each leave every disk
  // field as it was.
  for (const char* bad : {"", "Filesystem 1024-blocks Used Available",
                          "heading\n/dev/disk1 x y z\n", "heading\n/dev 1 2\n"}) {
    SystemInfo untouched;
    untouched.DiskPercent = 3;
    readDisk(untouched, bad);
    EXPECT_EQ(untouched.DiskTotal, 0) << bad;
    EXPECT_EQ(untouched.DiskPercent, 3) << bad;
  }
}

// Only the last line that begins with "CPU usage:" counts, and its user and sys figures are added:
// 5.5 + 2.25 = 7.75. If that last line does not read, the result is 0 and the earlier figure is
// lost. A missing sys part adds nothing.
TEST(CPU, UserPlusSystemFromTheLastUsageLine) {
  const std::vector<std::pair<std::string, double>> cases = {
      {"Processes: 1\nCPU usage: 50% user, 50% sys\nCPU usage: 5.5% user, 2.25% sys, 92.25% idle",
       7.75},
      // A second sample whose line does not read gives 0, not the first sample's figure.
      {"CPU usage: 5.5% user, 2.25% sys\nProcesses: 1\nCPU usage: n/a\n", 0},
      {"CPU usage:   5.5%   user,   2.25% sys", 7.75},  // runs of spaces
      {"CPU usage: 12.5% user", 12.5},                  // no system part
      {"CPU usage: 12.5% user, idle", 12.5},
      {"CPU usage: 12.5%user, 3% sys", 12.5},  // the pattern's space needs a space
      {"CPU usage: n/a", 0},
      {"Load Avg: 1.0\n  CPU usage: 5% user, 1% sys", 0},  // must begin the line
  };
  for (const auto& [top, percent] : cases) {
    SystemInfo info;
    info.CPUPercent = 99;
    readCPU(info, top);
    EXPECT_DOUBLE_EQ(info.CPUPercent, percent) << top;
  }
  // With no usage line at all, the earlier value is kept.
  SystemInfo none;
  none.CPUPercent = 99;
  readCPU(none, "Processes: 1\nLoad Avg: 1.0\n");
  EXPECT_EQ(none.CPUPercent, 99);
}

// Uptime is the given current time less the whole seconds after "sec =", ignoring usec: 1700003600
// − 1700000000 = 3600.
TEST(Uptime, WholeSecondsSinceBoot) {
  SystemInfo info;
  readUptime(info, "{ sec = 1700000000, usec = 123456 } Tue Nov 14 22:13:20 2023\n", 1700003600);
  EXPECT_EQ(info.Uptime, 3600);

  // Without the "sec =" marker, the uptime is left as it was.
  SystemInfo noMarker;
  noMarker.Uptime = 5;
  readUptime(noMarker, "{ seconds 1700000000 }", 1700003600);
  EXPECT_EQ(noMarker.Uptime, 5);

  // With the marker present but no number after it, the uptime is written as the current time
  // minus 0.
  SystemInfo unreadable;  // the boot time stays 0
  readUptime(unreadable, "sec = ?", 1700003600);
  EXPECT_EQ(unreadable.Uptime, 1700003600);
}

// A phrase starting "Up " maps to running, and its uptime is the rest after that single prefix, so
// "Up Up 1 second" keeps one "Up". A bare "Up" has no following space and keeps its whole text.
// Exited and Restarting map to their own states, and everything else is unknown. Every state other
// than running clears the uptime, which the stale value set before each call shows.
TEST(Containers, StatusMapping) {
  struct Case {
    const char* phrase;
    const char* status;
    const char* uptime;
  };
  const std::vector<Case> cases = {
      {"Up 3 hours", "running", "3 hours"},
      {"Up About a minute", "running", "About a minute"},
      {"Up 2 hours (Paused)", "running", "2 hours (Paused)"},
      {"Up", "running", "Up"},
      {"Up Up 1 second", "running", "Up 1 second"},
      {"Exited (0) 5 minutes ago", "exited", ""},
      {"Restarting (1) 2 seconds ago", "restarting", ""},
      {"Created", "unknown", ""},
      {"Dead", "unknown", ""},
      {"Removal In Progress", "unknown", ""},
      {"", "unknown", ""},
  };
  for (const auto& c : cases) {
    containerInfo info;
    info.Uptime = "stale";
    mapContainerStatus(info, c.phrase);
    EXPECT_EQ(info.Status, c.status) << c.phrase;
    EXPECT_EQ(info.Uptime, c.uptime) << c.phrase;
  }
}

// The JSON has a fixed key order with every key present even at defaults. Doubles are written in
// their shortest exact form, so 100/3 gives 33.333333333333336.
TEST(Snapshot, EncodingHasEveryKeyInOrder) {
  SystemInfo zero;
  EXPECT_EQ(encodeSystemInfo(zero),
            R"({"os":"","arch":"","hostname":"","ip":"","docker_available":false,)"
            R"("daemon_version":"","cpu_percent":0,"memory_percent":0,"memory_total":0,)"
            R"("memory_used":0,"disk_percent":0,"disk_total":0,"disk_used":0,"uptime":0,)"
            R"("containers":""})");
  SystemInfo info;
  info.OS = "darwin";
  info.CPUPercent = 7.75;
  info.MemoryPercent = 100.0 / 3;
  info.Containers = R"([{"name":"svc-<a>"}])";
  const std::string json = encodeSystemInfo(info);
  EXPECT_NE(json.find(R"("cpu_percent":7.75,"memory_percent":33.333333333333336,)"),
            std::string::npos);
  // The summary travels as one string, inner quotes escaped.
  EXPECT_NE(json.find(R"("containers":"[{\"name\":\"svc-\u003ca\u003e\"}]"})"), std::string::npos);
}

}  // namespace
