// Whole snapshots against fake macOS and Docker tools.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "buildinfo.h"
#include "fake_tools.h"
#include "json.h"
#include "system.h"

namespace {

const char* failing = "exit 1";

void addFailingProbes(FakeTools& tools) {
  for (const char* tool : {"sysctl", "vm_stat", "df", "top"}) tools.add(tool, failing);
}

// Probes that answer as a small Mac would.
void addWorkingProbes(FakeTools& tools) {
  tools.add("sysctl", R"(case "$1 $2" in
  "-n hw.memsize") printf '409600\n' ;;
  "-n kern.boottime") printf '{ sec = 1000, usec = 5 } Thu Jan  1 00:16:40 1970\n' ;;
  *) exit 2 ;;
esac)");
  tools.add("vm_stat", R"(printf 'Pages free: 10.\nPages active: 3.\nPages wired down: 2.\n';)"
                       R"( printf 'Pages speculative: 5.\n')");
  tools.add("df", R"([ "$*" = "-k /" ] || exit 2
printf 'Filesystem 1024-blocks Used Available Capacity Mounted on\n'
printf '/dev/disk1s1 100 25 75 25%% /\n')");
  // Two samples a second apart; only the second measures that second.
  tools.add("top", R"([ "$*" = "-l 2 -n 0 -s 1" ] || exit 2
printf 'Processes: 3 total\nCPU usage: 40.0%% user, 50.0%% sys, 10.0%% idle\n\n'
printf 'Processes: 3 total\nCPU usage: 5.5%% user, 2.25%% sys, 92.25%% idle\n')");
}

TEST(SnapshotTools, EveryProbeFailingStillGivesACompleteRecord) {
  FakeTools tools;
  addFailingProbes(tools);
  tools.add("docker", failing);
  tools.only();
  const SystemInfo info = collectSystemInfo();
  EXPECT_EQ(info.OS, "darwin");
  EXPECT_EQ(info.Arch, buildinfo::arch);
  EXPECT_EQ(info.DaemonVersion, versionLine());
  EXPECT_FALSE(info.DockerAvailable);
  EXPECT_EQ(info.MemoryTotal, 0);
  EXPECT_EQ(info.DiskTotal, 0);
  EXPECT_EQ(info.CPUPercent, 0);
  EXPECT_EQ(info.Uptime, 0);
  EXPECT_EQ(info.Containers, "");

  const auto decoded = json::parse(encodeSystemInfo(info));
  ASSERT_TRUE(decoded.has_value());
  std::string keys;
  for (const auto& [key, value] : decoded->items()) keys += key + " ";
  EXPECT_EQ(keys,
            "os arch hostname ip docker_available daemon_version cpu_percent memory_percent "
            "memory_total memory_used disk_percent disk_total disk_used uptime containers ");
}

TEST(SnapshotTools, ProbesFillTheirFields) {
  FakeTools tools;
  addWorkingProbes(tools);
  tools.only();  // no docker at all
  const SystemInfo info = collectSystemInfo();
  EXPECT_EQ(info.MemoryTotal, 409600);
  EXPECT_EQ(info.MemoryUsed, 10 * 4096);
  EXPECT_DOUBLE_EQ(info.MemoryPercent, 10.0);
  EXPECT_EQ(info.DiskTotal, 100 * 1024);
  EXPECT_EQ(info.DiskUsed, 25 * 1024);
  EXPECT_DOUBLE_EQ(info.DiskPercent, 25.0);
  EXPECT_DOUBLE_EQ(info.CPUPercent, 7.75);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  EXPECT_NEAR(
      static_cast<double>(info.Uptime),
      static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(now).count() - 1000), 2);
  EXPECT_FALSE(info.DockerAvailable);
  EXPECT_EQ(info.Containers, "");
}

TEST(SnapshotTools, ContainersFromTheListingAndOneQueryEach) {
  FakeTools tools;
  addFailingProbes(tools);
  const std::string calls = tools.file("calls");
  // The listing's format argument must arrive as one word with real tabs and quotes.
  tools.add("docker", "echo \"$*\" >> '" + calls + R"('
format=$(printf '{{.Names}}\t{{.Image}}\t{{.Status}}\t{{.Label "restartCount"}}')
case "$1" in
  info) exit 0 ;;
  ps)
    [ "$#" = 6 ] && [ "$2" = -a ] && [ "$3" = --format ] && [ "$4" = "$format" ] &&
      [ "$5" = --filter ] && [ "$6" = name=svc- ] || exit 9
    printf '\nsvc-web\tnginx\tUp 3 hours\t\n'
    printf 'svc-old\tredis:7\tExited (0) 5 minutes ago\t4\textra\n'
    printf 'broken line\twithout status\n'
    printf 'my-svc-x\talpine\tCreated\n\n' ;;
  inspect)
    [ "$2 $3" = "--format {{.RestartCount}}" ] || exit 9
    case "$4" in
      svc-web) printf ' 2\n' ;;
      svc-old) exit 1 ;;
      *) printf '\n' ;;
    esac ;;
  *) exit 9 ;;
esac)");
  tools.only();
  const SystemInfo info = collectSystemInfo();
  EXPECT_TRUE(info.DockerAvailable);
  EXPECT_EQ(
      info.Containers,
      R"([{"name":"svc-web","image":"nginx","status":"running","uptime":"3 hours","restarts":2},)"
      R"({"name":"svc-old","image":"redis:7","status":"exited","uptime":"","restarts":0},)"
      R"({"name":"my-svc-x","image":"alpine","status":"unknown","uptime":"","restarts":0}])");
  EXPECT_EQ(FakeTools::read(calls),
            "info\n"
            "ps -a --format {{.Names}}\t{{.Image}}\t{{.Status}}\t{{.Label \"restartCount\"}} "
            "--filter name=svc-\n"
            "inspect --format {{.RestartCount}} svc-web\n"
            "inspect --format {{.RestartCount}} svc-old\n"
            "inspect --format {{.RestartCount}} my-svc-x\n");
  // Inside the heartbeat body the summary is one JSON string.
  const auto body = json::parse(encodeSystemInfo(info));
  ASSERT_TRUE(body.has_value());
  EXPECT_TRUE((*body)["containers"].is_string());
  EXPECT_EQ((*body)["containers"].get<std::string>(), info.Containers);
}

TEST(SnapshotTools, DockerWithoutManagedContainersGivesEmptyText) {
  FakeTools tools;
  addFailingProbes(tools);
  tools.add("docker", R"(case "$1" in info) exit 0 ;; ps) printf '\n' ;; *) exit 9 ;; esac)");
  tools.only();
  const SystemInfo info = collectSystemInfo();
  EXPECT_TRUE(info.DockerAvailable);
  EXPECT_EQ(info.Containers, "");
}

TEST(SnapshotTools, DockerThatAnswersInfoButFailsToListGivesEmptyText) {
  FakeTools tools;
  addFailingProbes(tools);
  tools.add("docker", R"(case "$1" in info) exit 0 ;; *) printf 'svc-a\tx\tUp\n'; exit 1 ;; esac)");
  tools.only();
  EXPECT_EQ(collectSystemInfo().Containers, "");
}

// The decided limit: a hung tool is killed after snapshotToolTimeout and counts as failed.
TEST(SnapshotTools, HungToolIsCutOffAtItsLimit) {
  FakeTools tools;
  addWorkingProbes(tools);
  tools.add("docker", "exec /bin/sleep 60");
  tools.only();
  const auto start = std::chrono::steady_clock::now();
  const SystemInfo info = collectSystemInfo();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(info.DockerAvailable);
  EXPECT_DOUBLE_EQ(info.CPUPercent, 7.75);  // the probes after it still ran
  EXPECT_GE(took, snapshotToolTimeout);
  EXPECT_LT(took, snapshotToolTimeout + std::chrono::seconds(3));
}

}  // namespace
