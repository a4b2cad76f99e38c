#include "health.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "docker.h"
#include "json.h"
#include "printable.h"
#include "services.h"
#include "system.h"
#include "text.h"

namespace {

constexpr int healthBarCells = 20;

// One line of the verdict under the table: a figure or the services.
struct HealthCheck {
  std::string name;     // cpu, memory, disk, services
  std::string state;    // ok, warning, or unknown when Docker does not answer
  std::string message;  // why it is not ok; "" when it is
  std::string_view colour;
};

// Everything the report shows, gathered once and rendered as a table or as JSON.
struct HealthReport {
  SystemInfo figures;  // CPU, memory and disk only
  bool dockerAnswered = false;
  std::string dockerError;
  std::vector<dockerContainer> services;
  // States grouped by what needs attention; the list colours each state by
  // its own rule, so an exited container is a yellow "stopped" here but a red
  // word in the list.
  int running = 0;
  int stopped = 0;
  int failed = 0;
  std::vector<HealthCheck> checks;
};

HealthCheck figureCheck(const char* name, double percent, std::string_view message,
                        std::string_view colour) {
  if (percent > 90) return {name, "warning", std::string(message), colour};
  return {name, "ok", "", colour};
}

HealthReport gather() {
  HealthReport r;
  collectMemory(r.figures);
  collectDisk(r.figures);
  collectCPU(r.figures);
  auto containers = listSvcContainers();
  if (containers) {
    r.dockerAnswered = true;
    r.services = std::move(*containers);
  } else {
    r.dockerError = containers.error().message;
  }
  for (const auto& c : r.services) {
    if (c.State == "running") {
      ++r.running;
    } else if (c.State == "exited") {
      ++r.stopped;
    } else {
      ++r.failed;
    }
  }
  r.checks = {
      figureCheck("cpu", r.figures.CPUPercent, "CPU usage above 90%", text::yellow),
      figureCheck("memory", r.figures.MemoryPercent, "Memory usage above 90%", text::yellow),
      figureCheck("disk", r.figures.DiskPercent, "Disk usage above 90% — consider cleanup",
                  text::red),
  };
  if (!r.dockerAnswered) {
    r.checks.push_back({"services", "unknown", r.dockerError, text::red});
  } else if (r.failed > 0) {
    r.checks.push_back({"services", "warning", "Some services are in a failed state", text::red});
  } else {
    r.checks.push_back({"services", "ok", "", text::red});
  }
  return r;
}

void printHealthBar(std::string_view label, double pct) {
  const std::string_view colour = pct > 90 ? text::red : pct > 70 ? text::yellow : text::green;
  fmt::print(stdout, "  {} {} {:5.1f}%\n", text::padRight(label, 8),
             text::paint(colour, text::bar(pct, healthBarCells)), pct);
}

void printTable(const HealthReport& r) {
  fmt::print(stdout, "System Health\n{}\n", text::repeat("─", 40));
  printHealthBar("CPU", r.figures.CPUPercent);
  printHealthBar("Memory", r.figures.MemoryPercent);
  printHealthBar("Disk", r.figures.DiskPercent);
  std::fputs("\n", stdout);

  if (!r.dockerAnswered) {
    std::fflush(stdout);
    fmt::print(stderr, "Docker: unavailable ({})\n", printable(r.dockerError));
    return;
  }
  if (r.services.empty()) {
    std::fputs("Services: none deployed\n", stdout);
    return;
  }

  fmt::print(stdout, "Services: {} total", r.services.size());
  if (r.running > 0) {
    fmt::print(stdout, "  {}", text::paint(text::green, fmt::format("{} running", r.running)));
  }
  if (r.stopped > 0) {
    fmt::print(stdout, "  {}", text::paint(text::yellow, fmt::format("{} stopped", r.stopped)));
  }
  if (r.failed > 0) {
    fmt::print(stdout, "  {}", text::paint(text::red, fmt::format("{} failed", r.failed)));
  }
  std::fputs("\n\n", stdout);

  for (const auto& c : r.services) {
    fmt::print(stdout, "  {}  {}  {}\n", stateIndicator(c.State), printable(serviceName(c.Names)),
               printable(c.Status));
  }
  std::fputs("\n", stdout);

  for (const auto& check : r.checks) {
    if (check.state != "warning") continue;
    fmt::print(stdout, "{}\n", text::paint(check.colour, "⚠ " + check.message));
  }
}

void printJSON(const HealthReport& r) {
  std::vector<std::string> checks;
  for (const auto& check : r.checks) {
    checks.push_back(json::ObjectWriter()
                         .string("name", check.name)
                         .string("state", check.state)
                         .string("message", check.message)
                         .finish());
  }
  json::ObjectWriter out;
  out.number("cpu_percent", r.figures.CPUPercent)
      .number("memory_percent", r.figures.MemoryPercent)
      .number("disk_percent", r.figures.DiskPercent)
      .raw("checks", json::array(checks))
      .raw("services", encodeServices(r.services))
      .integer("services_running", r.running)
      .integer("services_stopped", r.stopped)
      .integer("services_failed", r.failed);
  if (!r.dockerAnswered) out.string("docker_error", r.dockerError);
  fmt::print(stdout, "{}\n", out.finish());
}

}  // namespace

int cmdHealth(bool asJSON) {
  const HealthReport r = gather();
  if (asJSON) {
    printJSON(r);
  } else {
    printTable(r);
  }
  return 0;
}
