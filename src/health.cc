#include "health.h"

#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "docker.h"
#include "services.h"
#include "system.h"
#include "text.h"

namespace {

constexpr int healthBarCells = 20;

void printHealthBar(std::string_view label, double pct) {
  const char* color = pct > 90 ? "\033[31m" : pct > 70 ? "\033[33m" : "\033[32m";
  fmt::print(stdout, "  {} {}{}\033[0m {:5.1f}%\n", text::padRight(label, 8), color,
             text::bar(pct, healthBarCells), pct);
}

}  // namespace

int cmdHealth() {
  SystemInfo info;
  collectMemory(info);
  collectDisk(info);
  collectCPU(info);

  fmt::print(stdout, "System Health\n{}\n", text::repeat("─", 40));
  printHealthBar("CPU", info.CPUPercent);
  printHealthBar("Memory", info.MemoryPercent);
  printHealthBar("Disk", info.DiskPercent);
  std::fputs("\n", stdout);

  auto containers = listSvcContainers();
  if (!containers) {
    std::fflush(stdout);
    fmt::print(stderr, "Docker: unavailable ({})\n", containers.error());
    return 0;
  }
  if (containers->empty()) {
    std::fputs("Services: none deployed\n", stdout);
    return 0;
  }

  // The counts group states by what needs attention; the list below colours
  // each state by its own rule, so an exited container is a yellow "stopped"
  // here but a red word in the list.
  int running = 0, stopped = 0, failed = 0;
  for (const auto& c : *containers) {
    if (c.State == "running") {
      ++running;
    } else if (c.State == "exited") {
      ++stopped;
    } else {
      ++failed;
    }
  }
  fmt::print(stdout, "Services: {} total", containers->size());
  if (running > 0) fmt::print(stdout, "  \033[32m{} running\033[0m", running);
  if (stopped > 0) fmt::print(stdout, "  \033[33m{} stopped\033[0m", stopped);
  if (failed > 0) fmt::print(stdout, "  \033[31m{} failed\033[0m", failed);
  std::fputs("\n\n", stdout);

  for (const auto& c : *containers) {
    fmt::print(stdout, "  {}  {}  {}\n", stateIndicator(c.State), serviceName(c.Names), c.Status);
  }
  std::fputs("\n", stdout);

  if (info.CPUPercent > 90) std::fputs("\033[33m⚠ CPU usage above 90%\033[0m\n", stdout);
  if (info.MemoryPercent > 90) std::fputs("\033[33m⚠ Memory usage above 90%\033[0m\n", stdout);
  if (info.DiskPercent > 90) {
    std::fputs("\033[31m⚠ Disk usage above 90% — consider cleanup\033[0m\n", stdout);
  }
  if (failed > 0) std::fputs("\033[31m⚠ Some services are in a failed state\033[0m\n", stdout);
  return 0;
}
