// The floor for the daemon's exec throughput: five threads, each starting
// `sh -c true` with posix_spawnp and waiting for it, as fast as they can,
// the same shape as the daemon's five command slots without the HTTP. Prints
// commands per second for the count given (default 2000).
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < 5; ++w) {
    workers.emplace_back([&] {
      char sh[] = "sh";
      char dashC[] = "-c";
      char truth[] = "true";
      char* args[] = {sh, dashC, truth, nullptr};
      while (next.fetch_add(1) < total) {
        pid_t pid;
        int status = 0;
        if (posix_spawnp(&pid, "sh", nullptr, nullptr, args, environ) != 0 ||
            waitpid(pid, &status, 0) != pid || status != 0) {
          failed.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed.load() != 0) {
    std::fprintf(stderr, "%d runs failed\n", failed.load());
    return 1;
  }
  std::printf("%.1f\n", total / seconds);
  return 0;
}
