// What keeping a command's records costs on a given disk: per command, the
// started line and the executed record's line (each appended and flushed to
// the disk before the command may run) and the started line closed in place
// once its completion is answered (not flushed). Each is timed on its own over
// `count` commands, in a fresh directory under the one given, and compared
// with the same line appended without a flush, which is what the executed
// record cost before. Prints the median and the 99th percentile in
// microseconds. Then the three together, as each command pays them, from five
// threads at once as the daemon's workers run: the records' locks make them
// wait for each other's flush, so the figure is the wall time divided by the
// commands.
//
// Usage: velmaron_bench_record_flush <directory> [count]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "executed.h"
#include "files.h"
#include "started.h"

namespace {

using Clock = std::chrono::steady_clock;

commandDigestBytes digestOf(uint32_t n) {
  commandDigestBytes d{};
  for (size_t i = 0; i < d.size(); ++i) {
    d[i] = static_cast<unsigned char>((n >> (8 * (i % 4))) ^ (i * 37));
  }
  return d;
}

// Times `step(i)` for i < count; prints the median and the 99th percentile.
void timeSteps(const char* what, uint32_t count, const std::function<bool(uint32_t)>& step) {
  std::vector<double> micros;
  micros.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (!step(i)) {
      std::fprintf(stderr, "%s: failed at %u\n", what, i);
      std::exit(1);
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  std::printf("%-48s median %8.1f us   p99 %8.1f us\n", what, micros[count / 2],
              micros[std::min<size_t>(count - 1, count * 99 / 100)]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <directory> [count]\n", argv[0]);
    return 2;
  }
  const uint32_t count = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 2000;
  std::string dir = std::string(argv[1]) + "/velmaron-record-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::printf("%s, %u commands\n", argv[1], count);

  const std::string plainPath = dir + "/plain";
  const int plain = ::open(plainPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  timeSteps("record line, no flush (before)", count, [&](uint32_t i) {
    return bool(files::appendWhole(plain, digestHex(digestOf(i)) + "\n", plainPath, false));
  });
  ::close(plain);

  ExecutedRecord executed(dir + "/executed");
  executed.load();
  timeSteps("record line, flushed (ExecutedRecord::add)", count,
            [&](uint32_t i) { return bool(executed.add(digestOf(i))); });

  const std::string enrolment = startedEnrolment("https://cp.example", "bench");
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  StartedRecord started(dir + "/started", enrolment);
  started.load(now);
  // One command held open, as when five run at once, so that answers append.
  (void)started.add("held", digestOf(count));
  timeSteps("started line, flushed (StartedRecord::add)", count, [&](uint32_t i) {
    return bool(started.add("command-" + std::to_string(i), digestOf(i)));
  });
  timeSteps("closed in place, not flushed (StartedRecord::close)", count,
            [&](uint32_t i) { return bool(started.close("command-" + std::to_string(i))); });

  ExecutedRecord executed5(dir + "/executed5");
  executed5.load();
  StartedRecord started5(dir + "/started5", enrolment);
  started5.load(now);
  (void)started5.add("held", digestOf(count));
  constexpr uint32_t workers = 5;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (uint32_t w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      for (uint32_t i = w; i < count; i += workers) {
        const std::string id = "command-" + std::to_string(i);
        if (!started5.add(id, digestOf(i)) || !executed5.add(digestOf(i)) || !started5.close(id)) {
          std::fprintf(stderr, "five at once: failed at %u\n", i);
          std::exit(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const double wall = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  std::printf("%-48s %8.1f us a command, %.0f commands/s at most\n",
              "all three, five threads at once", wall / count, count / wall * 1e6);

  std::filesystem::remove_all(dir);
  return 0;
}
