#include "metrics.h"

#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "docker.h"
#include "json.h"
#include "process.h"
#include "services.h"
#include "system.h"
#include "text.h"

namespace {

constexpr int metricBarCells = 40;

const char* metricColor(double percent) {
  if (percent > 90) return "\033[31m";
  if (percent > 70) return "\033[33m";
  return "\033[32m";
}

void printBar(const char* color, double percent) {
  fmt::print(stdout, "          {}{}\033[0m\n", color, text::bar(percent, metricBarCells));
}

std::vector<containerInfo> decodeContainers(std::string_view summary) {
  auto value = json::parse(summary);
  if (!value) return {};
  auto list = json::decodeRecords<containerInfo>(*value, [](containerInfo& c) {
    return std::vector<json::Field>{{"name", &c.Name},
                                    {"image", &c.Image},
                                    {"status", &c.Status},
                                    {"uptime", &c.Uptime},
                                    {"restarts", &c.Restarts}};
  });
  return list ? std::move(*list) : std::vector<containerInfo>{};
}

void printContainers(std::string_view summary) {
  std::fputs("\n\033[1mContainers\033[0m\n\n", stdout);
  for (const auto& c : decodeContainers(summary)) {
    const char* color = c.Status == "exited"       ? "\033[31m"
                        : c.Status == "restarting" ? "\033[33m"
                                                   : "\033[32m";
    const std::string uptime = c.Uptime.empty() ? "" : " — " + c.Uptime;
    const std::string restarts =
        c.Restarts > 0 ? fmt::format(" \033[33m({}x restart)\033[0m", c.Restarts) : "";
    fmt::print(stdout, "  {}●\033[0m {} {}{}{}\n", color, text::padRight(serviceName(c.Name), 20),
               c.Status, uptime, restarts);
  }
}

// Standard output of a docker call that exits 0, or nothing.
std::optional<std::string> dockerOutput(const docker::Args& args) {
  proc::Program program;
  program.argv = args;
  program.err = proc::Out::Discard;
  auto outcome = proc::run(program);
  if (!outcome || !outcome->success()) return std::nullopt;
  return std::move(outcome->out);
}

// The managed containers' live figures, one tab-separated line each. Docker
// engines reject --filter for `stats`, so when the filtered call fails the
// figures of every container are asked for and the managed ones picked out
// here, by the same "name contains svc-" rule the filter applies.
std::string managedStats() {
  if (auto out = dockerOutput(docker::statsManaged())) return std::string(text::trimSpace(*out));
  auto all = dockerOutput(docker::statsAll());
  if (!all) return "";
  std::string kept;
  for (std::string_view line : text::split(text::trimSpace(*all), "\n")) {
    const std::string_view name = text::splitN(line, "\t", 2)[0];
    if (name.find(docker::managedPrefix) == std::string_view::npos) continue;
    if (!kept.empty()) kept += '\n';
    kept += line;
  }
  return std::string(text::trimSpace(kept));
}

void printStatsRow(std::string_view name, std::string_view cpu, std::string_view mem,
                   std::string_view memPercent) {
  fmt::print(stdout, "  {} {} {} {}\n", text::padRight(name, 22), text::padLeft(cpu, 8),
             text::padLeft(mem, 20), text::padLeft(memPercent, 8));
}

void printDockerStats() {
  const std::string stats = managedStats();
  if (stats.empty()) return;
  std::fputs("\n\033[1mContainer Resources\033[0m\n\n", stdout);
  printStatsRow("NAME", "CPU %", "MEM USAGE", "MEM %");
  printStatsRow("────", "─────", "─────────", "─────");
  for (std::string_view line : text::split(stats, "\n")) {
    if (line.empty()) continue;
    const auto pieces = text::splitN(line, "\t", 4);
    if (pieces.size() < 4) continue;
    printStatsRow(serviceName(pieces[0]), pieces[1], pieces[2], pieces[3]);
  }
}

}  // namespace

std::string humanBytes(int64_t bytes) {
  static constexpr const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  if (bytes == 0) return "0 B";
  auto v = static_cast<double>(bytes);
  size_t unit = 0;
  while (v >= 1024 && unit + 1 < std::size(units)) {
    v /= 1024;
    ++unit;
  }
  // Fixed-precision formatting rounds exact ties to even; the unit is already
  // fixed here, so 1023.9 KB prints as "1024 KB" rather than moving up to MB.
  if (unit <= 1) return fmt::format("{:.0f} {}", v, units[unit]);
  return fmt::format("{:.1f} {}", v, units[unit]);
}

std::string humanUptime(int64_t seconds) {
  const int64_t days = seconds / 86400;
  const int64_t hours = seconds % 86400 / 3600;
  const int64_t minutes = seconds % 3600 / 60;
  if (days > 0) return fmt::format("{}d {}h {}m", days, hours, minutes);
  if (hours > 0) return fmt::format("{}h {}m", hours, minutes);
  return fmt::format("{}m", minutes);
}

int cmdMetrics() {
  const SystemInfo info = collectSystemInfo();
  std::fputs("\033[1mSystem Metrics\033[0m\n\n", stdout);

  const char* color = metricColor(info.CPUPercent);
  fmt::print(stdout, "  CPU     {}{:5.1f}%\033[0m\n", color, info.CPUPercent);
  printBar(color, info.CPUPercent);

  color = metricColor(info.MemoryPercent);
  fmt::print(stdout, "  Memory  {}{:5.1f}%\033[0m  {} / {}\n", color, info.MemoryPercent,
             humanBytes(info.MemoryUsed), humanBytes(info.MemoryTotal));
  printBar(color, info.MemoryPercent);

  color = metricColor(info.DiskPercent);
  fmt::print(stdout, "  Disk    {}{:5.1f}%\033[0m  {} / {}\n", color, info.DiskPercent,
             humanBytes(info.DiskUsed), humanBytes(info.DiskTotal));
  printBar(color, info.DiskPercent);

  if (info.Uptime > 0) fmt::print(stdout, "  Uptime  {}\n", humanUptime(info.Uptime));

  if (info.DockerAvailable) {
    if (!info.Containers.empty()) {
      printContainers(info.Containers);
    } else {
      std::fputs("\n  \033[90mNo managed containers running\033[0m\n", stdout);
    }
    printDockerStats();
  }
  std::fputs("\n", stdout);
  return 0;
}
