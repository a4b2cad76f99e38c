#include "run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api.h"
#include "config.h"
#include "http.h"
#include "json.h"
#include "options.h"
#include "printable.h"
#include "text.h"
#include "url.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto pollInterval = std::chrono::seconds(2);
constexpr auto deployDeadline = std::chrono::minutes(2);
constexpr size_t maxDescriptionBytes = 60;

}  // namespace

Result<std::vector<appEntry>> decodeCatalogue(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return std::unexpected(value.error());
  return json::decodeRecords<appEntry>(*value, [](appEntry& app) {
    return std::vector<json::Field>{{"Slug", &app.Slug},
                                    {"Name", &app.Name},
                                    {"Description", &app.Description},
                                    {"Icon", &app.Icon},
                                    {"Official", &app.Official}};
  });
}

Result<deployResponse> decodeDeployResponse(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return std::unexpected(value.error());
  deployResponse r;
  const json::Decoder service = [&r](const json::Value& v) {
    return json::decodeObject(v, {{"ID", &r.Service.ID},
                                  {"Name", &r.Service.Name},
                                  {"Status", &r.Service.Status},
                                  {"Ports", &r.Service.Ports}});
  };
  const json::Decoder app = [&r](const json::Value& v) {
    return json::decodeObject(v, {{"Name", &r.AppName}});
  };
  auto decoded =
      json::decodeObject(*value, {{"service", &service}, {"app", &app}, {"error", &r.Error}});
  if (!decoded) return std::unexpected(decoded.error());
  return r;
}

Result<serviceStatusResponse> decodeServiceStatus(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return std::unexpected(value.error());
  serviceStatusResponse r;
  auto decoded = json::decodeObject(*value, {{"Status", &r.Status}, {"Ports", &r.Ports}});
  if (!decoded) return std::unexpected(decoded.error());
  return r;
}

namespace {

// A host port the access line may name: digits only, 1 to 65535. Anything
// else in the key is the control plane's text, not a port, and must not reach
// the terminal inside an address.
std::optional<int> hostPortNumber(std::string_view key) {
  if (key.empty() || key.size() > 5) return std::nullopt;
  int n = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return std::nullopt;
  return n;
}

}  // namespace

std::optional<std::string> accessPort(std::string_view portsJSON) {
  if (portsJSON.empty()) return std::nullopt;
  auto value = json::parse(portsJSON);
  if (!value || !value->is_object() || value->empty()) return std::nullopt;
  // The lowest port, so that the line does not depend on the order the control
  // plane happened to write them in.
  std::optional<std::string> chosen;
  int chosenNumber = 0;
  for (const auto& [hostPort, containerPort] : value->items()) {
    if (!containerPort.is_string() && !containerPort.is_null()) return std::nullopt;
    const auto number = hostPortNumber(hostPort);
    if (number && (!chosen || *number < chosenNumber)) {
      chosen = hostPort;
      chosenNumber = *number;
    }
  }
  return chosen;
}

namespace {

void printAccessURL(std::string_view portsJSON) {
  if (auto port = accessPort(portsJSON)) {
    fmt::print(stdout, "  access:  http://localhost:{}\n", *port);
  }
}

// Follows the new service until it runs (0), fails (1) or the deadline passes (1).
int pollServiceStatus(const Config& cfg, const std::string& serviceID, std::string portsJSON) {
  static constexpr std::string_view spinner[] = {"|", "/", "-", "\\"};
  const std::string path = "/api/daemon/services/" + http::pathSegment(serviceID);
  const auto start = Clock::now();
  const auto deadline = start + deployDeadline;
  // A ticker: ticks fall on a fixed 2 s grid; a tick that comes while a slow
  // poll is still running waits for it, and any further ones are dropped.
  auto nextTick = start + pollInterval;
  std::optional<Clock::time_point> waitingTick;
  size_t polls = 0;
  for (;;) {
    const auto tick = waitingTick.value_or(nextTick);
    if (std::max(tick, Clock::now()) >= deadline) {
      std::this_thread::sleep_until(deadline);
      std::fflush(stdout);
      std::fputs(
          "\ntimeout: deployment did not complete within 2 minutes\n"
          "  check status: velmaron services\n",
          stderr);
      return 1;
    }
    std::this_thread::sleep_until(tick);
    if (waitingTick) {
      waitingTick.reset();
    } else {
      nextTick += pollInterval;
    }

    Result<serviceStatusResponse> status = std::unexpected(Error{});
    if (auto body = daemonGet(cfg, path)) status = decodeServiceStatus(*body);
    if (status) {
      if (!status->Ports.empty()) portsJSON = status->Ports;
      if (status->Status == "failed") {
        fmt::print(stdout, "\r  status:  {}    \n", text::paint(text::red, "failed"));
        std::fflush(stdout);
        std::fputs("  check logs: velmaron logs <name>\n", stderr);
        return 1;
      }
      if (status->Status == "running") {
        fmt::print(stdout, "\r  status:  {}   \n", text::paint(text::green, "running"));
        printAccessURL(portsJSON);
        return 0;
      }
      fmt::print(stdout, "\r  status:  {} {}", text::paint(text::yellow, printable(status->Status)),
                 spinner[polls % 4]);
      std::fflush(stdout);
    }
    ++polls;

    const auto now = Clock::now();
    if (!waitingTick && nextTick <= now) {
      waitingTick = nextTick;
      while (nextTick <= now) nextTick += pollInterval;
    }
  }
}

int listApps(const Config& cfg) {
  auto body = daemonGet(cfg, "/api/daemon/apps");
  if (!body) {
    fmt::print(stderr, "error: {}\n", body.error());
    return 1;
  }
  auto apps = decodeCatalogue(*body);
  if (!apps) {
    std::fputs("error: invalid response\n", stderr);
    return 1;
  }
  if (apps->empty()) {
    std::fputs("No apps available.\n", stdout);
    return 0;
  }
  std::vector<std::string> rows;
  for (const auto& app : *apps) {
    std::string description = app.Description;
    if (description.size() > maxDescriptionBytes) {
      description = description.substr(0, maxDescriptionBytes - 3) + "...";
    }
    // Cut before escaping, so that the cut falls where it would for the text
    // as the control plane sent it.
    rows.push_back(fmt::format("  {}  {}\t{}", app.Icon.empty() ? " " : printable(app.Icon),
                               printable(app.Slug), printable(description)));
  }
  fmt::print(stdout, "Available apps:\n\n{}\nRun: velmaron run <name>\n",
             text::alignColumns(rows, 2));
  return 0;
}

int deployApp(const Config& cfg, const std::string& slug, const std::string& portOverride) {
  json::ObjectWriter body;
  body.string("app_slug", slug);
  // The apps of the catalogue listen on 8080 inside their container.
  if (!portOverride.empty()) body.stringMap("ports", {{portOverride, "8080"}});
  fmt::print(stdout, "Deploying {}...\n", slug);
  std::fflush(stdout);

  auto answer = daemonPostWithResponse(cfg, "/api/daemon/deploy", body.finish());
  if (!answer) {
    fmt::print(stderr, "error: {}\n", answer.error());
    return 1;
  }
  auto deployed = decodeDeployResponse(*answer);
  if (!deployed) {
    std::fputs("error: invalid response\n", stderr);
    return 1;
  }
  if (!deployed->Error.empty()) {
    fmt::print(stderr, "error: {}\n", printable(deployed->Error));
    return 1;
  }
  fmt::print(stdout, "  app:     {}\n  service: {}\n", printable(deployed->AppName),
             printable(deployed->Service.Name));
  std::fflush(stdout);
  return pollServiceStatus(cfg, deployed->Service.ID, deployed->Service.Ports);
}

}  // namespace

int cmdRun(const std::vector<std::string>& args) {
  std::string portOverride;
  options::OptionSet set{"run", {}};
  set.addString(&portOverride, "p", "", "Override host port (e.g. -p 9090)");
  const std::vector<std::string> words = options::parseOrExit(set, args);

  auto cfg = loadConfig();
  if (!cfg) {
    fmt::print(stderr, "error: {}\nRun 'velmaron init' to register this device first.\n",
               cfg.error());
    return 1;
  }
  if (!words.empty()) return deployApp(*cfg, words[0], portOverride);
  return listApps(*cfg);
}
