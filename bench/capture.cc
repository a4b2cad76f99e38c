// How much capturing costs: 256 MiB written by a child and read through
// proc::run with a 1 MiB limit, against the same bytes going through `cat`
// into the null device. Both are the best of three runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include "process.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCapture = "head -c 268435456 /dev/zero";
constexpr const char* kBaseline = "head -c 268435456 /dev/zero | cat > /dev/null";
constexpr size_t kLimit = 1 << 20;

// Seconds for one run, or a negative value after printing what went wrong.
double timeOnce(const proc::Program& program, bool capture) {
  auto start = Clock::now();
  auto o = proc::run(program);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (!o) {
    std::fprintf(stderr, "capture benchmark: %s\n", o.error().message.c_str());
    return -1;
  }
  if (!o->success()) {
    std::fprintf(stderr, "capture benchmark: %s\n", proc::failureText(*o).c_str());
    return -1;
  }
  bool zeros = std::all_of(o->out.begin(), o->out.end(), [](char c) { return c == '\0'; });
  if (capture && (o->out.size() != kLimit || !zeros)) {
    std::fprintf(stderr, "capture benchmark: kept %zu bytes, want %zu zero bytes\n", o->out.size(),
                 kLimit);
    return -1;
  }
  return secs;
}

double bestOfThree(const proc::Program& program, bool capture) {
  double best = std::numeric_limits<double>::max();
  for (int i = 0; i < 3; ++i) {
    double t = timeOnce(program, capture);
    if (t < 0) return t;
    best = std::min(best, t);
  }
  return best;
}

}  // namespace

int main() {
  proc::Program capture;
  capture.argv = {"sh", "-c", kCapture};
  capture.err = proc::Out::Inherit;
  capture.captureLimit = kLimit;
  proc::Program baseline;
  baseline.argv = {"sh", "-c", kBaseline};
  baseline.out = proc::Out::Inherit;
  baseline.err = proc::Out::Inherit;
  double c = bestOfThree(capture, true);
  if (c < 0) return 1;
  double b = bestOfThree(baseline, false);
  if (b < 0) return 1;
  std::printf("capture  (proc::run, 256 MiB, 1 MiB kept): %.3f s\n", c);
  std::printf("baseline (head | cat > /dev/null):         %.3f s\n", b);
  std::printf("ratio: %.2fx (target: at most 1.50x)\n", c / b);
  return 0;
}
