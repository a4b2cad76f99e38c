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
#include "printable.h"
#include "process.h"
#include "services.h"
#include "system.h"
#include "text.h"

namespace {

constexpr int metricBarCells = 40;

std::string_view metricColor(double percent) {
  if (percent > 90) return text::red;
  if (percent > 70) return text::yellow;
  return text::green;
}

void printBar(std::string_view colour, double percent) {
  fmt::print(stdout, "          {}\n", text::paint(colour, text::bar(percent, metricBarCells)));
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

void printContainers(const std::vector<containerInfo>& containers) {
  fmt::print(stdout, "\n{}\n\n", text::paint(text::bold, "Containers"));
  for (const auto& c : containers) {
    const std::string_view colour = c.Status == "exited"       ? text::red
                                    : c.Status == "restarting" ? text::yellow
                                                               : text::green;
    const std::string uptime = c.Uptime.empty() ? "" : " — " + printable(c.Uptime);
    const std::string restarts =
        c.Restarts > 0 ? " " + text::paint(text::yellow, fmt::format("({}x restart)", c.Restarts))
                       : "";
    fmt::print(stdout, "  {} {} {}{}{}\n", text::paint(colour, "●"),
               text::padRight(printable(serviceName(c.Name)), 20), printable(c.Status), uptime,
               restarts);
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

// One row of `docker stats`, as Docker wrote its figures.
struct StatsRow {
  std::string name;  // the service name, without "svc-"
  std::string cpu;   // "0.50%"
  std::string memoryUsage;
  std::string memoryPercent;
};

std::vector<StatsRow> decodeStats(std::string_view stats) {
  std::vector<StatsRow> rows;
  for (std::string_view line : text::split(stats, "\n")) {
    if (line.empty()) continue;
    const auto pieces = text::splitN(line, "\t", 4);
    if (pieces.size() < 4) continue;
    rows.push_back({std::string(serviceName(pieces[0])), std::string(pieces[1]),
                    std::string(pieces[2]), std::string(pieces[3])});
  }
  return rows;
}

void printStatsRow(std::string_view name, std::string_view cpu, std::string_view mem,
                   std::string_view memPercent) {
  fmt::print(stdout, "  {} {} {} {}\n", text::padRight(name, 22), text::padLeft(cpu, 8),
             text::padLeft(mem, 20), text::padLeft(memPercent, 8));
}

void printDockerStats(const std::vector<StatsRow>& rows) {
  fmt::print(stdout, "\n{}\n\n", text::paint(text::bold, "Container Resources"));
  printStatsRow("NAME", "CPU %", "MEM USAGE", "MEM %");
  printStatsRow("────", "─────", "─────────", "─────");
  for (const auto& row : rows) {
    printStatsRow(printable(row.name), printable(row.cpu), printable(row.memoryUsage),
                  printable(row.memoryPercent));
  }
}

// Everything the report shows, gathered once and rendered as a table or as JSON.
struct MetricsReport {
  SystemInfo info;
  std::vector<containerInfo> containers;
  bool statsListed = false;  // Docker answered `docker stats` with at least one line
  std::vector<StatsRow> stats;
};

MetricsReport gather() {
  MetricsReport r;
  r.info = collectSystemInfo();
  if (!r.info.DockerAvailable) return r;
  if (!r.info.Containers.empty()) r.containers = decodeContainers(r.info.Containers);
  const std::string stats = managedStats();
  r.statsListed = !stats.empty();
  r.stats = decodeStats(stats);
  return r;
}

void printTable(const MetricsReport& r) {
  const SystemInfo& info = r.info;
  fmt::print(stdout, "{}\n\n", text::paint(text::bold, "System Metrics"));

  std::string_view colour = metricColor(info.CPUPercent);
  fmt::print(stdout, "  CPU     {}\n",
             text::paint(colour, fmt::format("{:5.1f}%", info.CPUPercent)));
  printBar(colour, info.CPUPercent);

  colour = metricColor(info.MemoryPercent);
  fmt::print(stdout, "  Memory  {}  {} / {}\n",
             text::paint(colour, fmt::format("{:5.1f}%", info.MemoryPercent)),
             humanBytes(info.MemoryUsed), humanBytes(info.MemoryTotal));
  printBar(colour, info.MemoryPercent);

  colour = metricColor(info.DiskPercent);
  fmt::print(stdout, "  Disk    {}  {} / {}\n",
             text::paint(colour, fmt::format("{:5.1f}%", info.DiskPercent)),
             humanBytes(info.DiskUsed), humanBytes(info.DiskTotal));
  printBar(colour, info.DiskPercent);

  if (info.Uptime > 0) fmt::print(stdout, "  Uptime  {}\n", humanUptime(info.Uptime));

  if (info.DockerAvailable) {
    if (!info.Containers.empty()) {
      printContainers(r.containers);
    } else {
      fmt::print(stdout, "\n  {}\n", text::paint(text::grey, "No managed containers running"));
    }
    if (r.statsListed) printDockerStats(r.stats);
  }
  std::fputs("\n", stdout);
}

// A percentage as Docker writes it ("0.50%") as a number, or null when it
// does not read as one ("--" for a container that is starting).
std::string percentJSON(std::string_view figure) {
  double value = 0;
  if (!text::readFloat(figure, value)) return "null";
  return json::formatFloat(value);
}

void printJSON(const MetricsReport& r) {
  const SystemInfo& info = r.info;
  std::vector<std::string> containers;
  for (const auto& c : r.containers) containers.push_back(encodeContainer(c));
  std::vector<std::string> resources;
  for (const auto& row : r.stats) {
    resources.push_back(json::ObjectWriter()
                            .string("name", row.name)
                            .raw("cpu_percent", percentJSON(row.cpu))
                            .string("memory_usage", row.memoryUsage)
                            .raw("memory_percent", percentJSON(row.memoryPercent))
                            .finish());
  }
  // The snapshot's figures keep the heartbeat's keys and units.
  json::ObjectWriter w;
  fmt::print(stdout, "{}\n",
             writeSnapshotFigures(w, info)
                 .raw("containers", json::array(containers))
                 .raw("resources", json::array(resources))
                 .finish());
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

int cmdMetrics(bool asJSON) {
  const MetricsReport r = gather();
  if (asJSON) {
    printJSON(r);
  } else {
    printTable(r);
  }
  return 0;
}
