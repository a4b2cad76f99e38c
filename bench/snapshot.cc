// The program's own time in one snapshot beyond the time of the tools it
// starts. An instant fake tool (velmaron_bench_fake_tool, linked under the
// names sysctl, vm_stat, df, top and docker) stands in for the real ones. Each
// round takes one snapshot and then makes the same tool calls directly with
// posix_spawnp and waitpid, output to /dev/null, which is as little as
// starting them can cost. The median of the per-round differences is the
// snapshot's own overhead in wall time: host name, route lookup, pipes,
// time-limit watching, parsing and JSON. On a busy machine wall time is noisy,
// so the program's own processor time (getrusage of this process alone, the
// children not counted) is printed too, for the snapshot and for the direct
// calls.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "docker.h"
#include "system.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int rounds = 300;
constexpr int managedContainers = 2;  // as many as the fake docker lists

// The calls one snapshot makes, in its order.
std::vector<std::vector<std::string>> snapshotCalls() {
  std::vector<std::vector<std::string>> calls = {docker::info(),
                                                 {"sysctl", "-n", "hw.memsize"},
                                                 {"vm_stat"},
                                                 {"df", "-k", "/"},
                                                 {"top", "-l", "2", "-n", "0", "-s", "1"},
                                                 {"sysctl", "-n", "kern.boottime"},
                                                 docker::listManagedSummary()};
  for (int i = 0; i < managedContainers; ++i) calls.push_back(docker::restartCount("svc-a"));
  return calls;
}

void runDirectly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    int status;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Processor time of this process so far (user and system), children excluded.
double ownCPUMillis() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const fs::path fake = argc > 1 ? fs::path(argv[1])
                                 : fs::absolute(argv[0]).parent_path() / "velmaron_bench_fake_tool";
  if (!fs::exists(fake)) {
    std::fprintf(stderr, "no fake tool at %s\n", fake.c_str());
    return 1;
  }
  char pattern[] = "/tmp/velmaron-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = pattern;
  for (const char* tool : {"sysctl", "vm_stat", "df", "top", "docker"}) {
    fs::create_symlink(fs::absolute(fake), dir / tool);
  }
  setenv("PATH", dir.c_str(), 1);

  const auto calls = snapshotCalls();
  std::vector<double> snapshots, direct, overhead;
  double snapshotCPU = 0, directCPU = 0;
  bool complete = true;
  for (int i = 0; i < rounds; ++i) {
    double cpu = ownCPUMillis();
    auto start = Clock::now();
    const SystemInfo info = collectSystemInfo();
    const double s = millis(Clock::now() - start);
    snapshotCPU += ownCPUMillis() - cpu;
    // Every tool must have answered, or the snapshot skipped work.
    complete = complete && info.DockerAvailable && !info.Containers.empty() &&
               info.CPUPercent > 0 && info.DiskTotal > 0 && info.MemoryUsed > 0 && info.Uptime > 0;

    cpu = ownCPUMillis();
    start = Clock::now();
    for (const auto& call : calls) runDirectly(call);
    const double d = millis(Clock::now() - start);
    directCPU += ownCPUMillis() - cpu;
    snapshots.push_back(s);
    direct.push_back(d);
    overhead.push_back(s - d);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  if (!complete) {
    std::fputs("a fake tool did not answer; the figures would mislead\n", stderr);
    return 1;
  }

  std::printf("rounds: %d, tool calls per snapshot: %zu\n", rounds, calls.size());
  std::printf("snapshot, wall time (median):              %7.3f ms\n", median(snapshots));
  std::printf("same tools started directly (median):      %7.3f ms\n", median(direct));
  std::printf("wall-time overhead, median of differences: %7.3f ms\n", median(overhead));
  std::printf("own processor time per snapshot:           %7.3f ms\n", snapshotCPU / rounds);
  std::printf("own processor time of the direct calls:    %7.3f ms\n", directCPU / rounds);
  std::printf("own overhead (processor time beyond them): %7.3f ms (target < 2 ms)\n",
              (snapshotCPU - directCPU) / rounds);
  return 0;
}
