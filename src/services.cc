#include "services.h"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "api.h"
#include "config.h"
#include "docker.h"
#include "http.h"
#include "json.h"
#include "printable.h"
#include "process.h"
#include "text.h"
#include "url.h"

namespace {

constexpr std::string_view svcPrefix = docker::managedPrefix;

// Docker's own output belongs on the person's terminal; it never reads input.
proc::Program onTerminal(docker::Args argv) {
  proc::Program program;
  program.argv = std::move(argv);
  program.in = proc::In::Null;
  program.out = proc::Out::Inherit;
  program.err = proc::Out::Inherit;
  return program;
}

// The reason a program did not finish well: its start failure or how it ended.
// Empty when it succeeded.
std::string failureOf(const Result<proc::Outcome>& outcome) {
  if (!outcome) return outcome.error().message;
  if (outcome->success()) return "";
  return proc::failureText(*outcome);
}

// The table shows ports the way Docker prints them, but long lists of
// published ports would push the row off a normal terminal.
std::string portsCell(const std::string& ports) {
  constexpr size_t maxBytes = 40;
  constexpr size_t keptBytes = 37;
  if (ports.size() <= maxBytes) return ports;
  return ports.substr(0, keptBytes) + "...";
}

// What differs between stop, start and restart.
struct Action {
  docker::Args (*argv)(const std::string& name);
  const char* gerund;                           // "error %s %s: %v"
  const char* pastTense;                        // "%s %s"
  const char* newStatus;                        // reported to the control plane
  bool (*alreadyDone)(std::string_view state);  // nullptr: always act
  const char* alreadyLine;                      // "%s is already ...\n"
};

bool isStopped(std::string_view state) {
  return state == "exited" || state == "dead";
}
bool isRunning(std::string_view state) {
  return state == "running";
}

int act(const std::string& nameOrID, const Action& action) {
  auto container = resolveContainer(nameOrID);
  if (!container) {
    fmt::print(stderr, "error: {}\n", container.error());
    return 1;
  }
  const std::string& name = container->Names;
  // The name is Docker's text; it goes to Docker as it is and is shown escaped.
  const std::string shown = printable(name);
  if (action.alreadyDone != nullptr && action.alreadyDone(container->State)) {
    fmt::print(stdout, "{} {}", shown, action.alreadyLine);
    return 0;
  }
  if (std::string failure = failureOf(proc::run(onTerminal(action.argv(name)))); !failure.empty()) {
    fmt::print(stderr, "error {} {}: {}\n", action.gerund, shown, failure);
    return 1;
  }
  fmt::print(stdout, "{} {}\n", action.pastTense, shown);
  // The report may take up to the client's time limit; the person sees the
  // result before that.
  std::fflush(stdout);
  notifyServiceStatus(name, action.newStatus);
  return 0;
}

constexpr const char* servicesHelp =
    "\n\nUsage:\n"
    "  velmaron services                list all managed services\n"
    "  velmaron services stop <name>    stop a service\n"
    "  velmaron services start <name>   start a stopped service\n"
    "  velmaron services restart <name> restart a service\n"
    "  velmaron services logs <name>    view service logs\n";

// The options of logs, read by hand: they follow the reference, a later one
// wins, and anything unknown is passed over in silence.
struct LogOptions {
  std::string tail = "100";
  bool follow = false;
  std::string since;
  std::string grepPattern;
};

LogOptions readLogOptions(const std::vector<std::string>& args) {
  LogOptions o;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    std::string* value = nullptr;
    if (word == "--tail" || word == "-n") {
      value = &o.tail;
    } else if (word == "--since") {
      value = &o.since;
    } else if (word == "--grep") {
      value = &o.grepPattern;
    } else if (word == "--follow" || word == "-f") {
      o.follow = true;
    }
    if (value != nullptr && i + 1 < args.size()) *value = args[++i];
  }
  return o;
}

}  // namespace

std::vector<dockerContainer> parseSvcContainers(std::string_view output) {
  std::vector<dockerContainer> list;
  for (std::string_view line : text::split(text::trimSpace(output), "\n")) {
    if (line.empty()) continue;
    auto value = json::parse(line);
    // A line that is JSON but no object (null, say) describes no container.
    if (!value || !value->is_object()) continue;
    dockerContainer c;
    auto decoded = json::decodeObject(*value, {{"ID", &c.ID},
                                               {"Names", &c.Names},
                                               {"Image", &c.Image},
                                               {"Status", &c.Status},
                                               {"State", &c.State},
                                               {"Ports", &c.Ports},
                                               {"Command", &c.Command}});
    if (!decoded) continue;
    list.push_back(std::move(c));
  }
  return list;
}

Result<std::vector<dockerContainer>> listSvcContainers() {
  proc::Program program;
  program.argv = docker::listManagedJSON();
  auto outcome = proc::runChecked(program);
  if (!outcome) {
    return std::unexpected(wrapf(outcome.error(), "docker ps failed: {}", outcome.error()));
  }
  return parseSvcContainers(outcome->out);
}

Result<dockerContainer> resolveIn(const std::vector<dockerContainer>& list,
                                  const std::string& nameOrID) {
  if (list.empty()) return std::unexpected(errorf("no managed services found"));
  const std::string withPrefix = std::string(svcPrefix) + nameOrID;
  for (const auto& c : list) {
    if (c.Names == nameOrID) return c;
  }
  for (const auto& c : list) {
    if (c.Names == withPrefix) return c;
  }
  std::vector<const dockerContainer*> matches;
  for (const auto& c : list) {
    if (text::startsWith(c.Names, nameOrID) || text::startsWith(c.Names, withPrefix)) {
      matches.push_back(&c);
    }
  }
  if (matches.size() == 1) return *matches.front();
  if (matches.empty()) {
    return std::unexpected(errorf("no container matching {}", text::quote(nameOrID)));
  }
  std::string names;
  for (const auto* c : matches) {
    if (!names.empty()) names += ", ";
    names += printable(c->Names);
  }
  return std::unexpected(
      errorf("ambiguous match {} \u2014 matches: {}", text::quote(nameOrID), names));
}

Result<dockerContainer> resolveContainer(const std::string& nameOrID) {
  auto list = listSvcContainers();
  if (!list) return std::unexpected(list.error());
  return resolveIn(*list, nameOrID);
}

std::string_view serviceName(std::string_view containerName) {
  if (text::startsWith(containerName, svcPrefix)) containerName.remove_prefix(svcPrefix.size());
  return containerName;
}

std::string stateIndicator(std::string_view state) {
  const std::string shown = printable(state);
  std::string_view colour;
  if (state == "running") {
    colour = text::green;
  } else if (state == "created" || state == "restarting") {
    colour = text::yellow;
  } else if (state == "exited" || state == "dead") {
    colour = text::red;
  }
  if (colour.empty()) return shown;
  return text::paint(colour, shown);
}

std::string encodeService(const dockerContainer& c) {
  return json::ObjectWriter()
      .string("name", serviceName(c.Names))
      .string("id", c.ID)
      .string("state", c.State)
      .string("status", c.Status)
      .string("image", c.Image)
      .string("ports", c.Ports)
      .finish();
}

std::string encodeServices(const std::vector<dockerContainer>& list) {
  std::vector<std::string> elements;
  elements.reserve(list.size());
  for (const auto& c : list) elements.push_back(encodeService(c));
  return json::array(elements);
}

void notifyServiceStatus(const std::string& containerName, const std::string& status) {
  auto cfg = loadConfig();
  if (!cfg) return;
  if (!text::startsWith(containerName, svcPrefix)) return;
  // The identifier goes into the path as one segment, so that a name holding
  // '/', '?' or '%' cannot address another endpoint.
  const std::string path =
      "/api/daemon/services/" + http::pathSegment(serviceName(containerName)) + "/status";
  daemonPost(*cfg, path, json::ObjectWriter().string("status", status).finish());
}

int servicesList(bool asJSON) {
  auto list = listSvcContainers();
  if (!list) {
    fmt::print(stderr, "error: {}\n", printable(list.error().message));
    return 1;
  }
  if (asJSON) {
    fmt::print(stdout, "{}\n", encodeServices(*list));
    return 0;
  }
  if (list->empty()) {
    std::fputs("No managed services running.\n\nDeploy one: velmaron run <app>\n", stdout);
    return 0;
  }
  std::vector<std::string> rows = {"NAME\tSTATE\tIMAGE\tPORTS"};
  for (const auto& c : *list) {
    rows.push_back(fmt::format("{}\t{}\t{}\t{}", printable(serviceName(c.Names)),
                               stateIndicator(c.State), printable(c.Image),
                               printable(portsCell(c.Ports))));
  }
  std::fputs(text::alignColumns(rows, 2).c_str(), stdout);
  return 0;
}

int servicesStop(const std::string& nameOrID) {
  return act(nameOrID,
             {docker::stop, "stopping", "Stopped", "stopped", isStopped, "is already stopped.\n"});
}

int servicesStart(const std::string& nameOrID) {
  return act(nameOrID,
             {docker::start, "starting", "Started", "running", isRunning, "is already running.\n"});
}

int servicesRestart(const std::string& nameOrID) {
  return act(nameOrID, {docker::restart, "restarting", "Restarted", "running", nullptr, ""});
}

int servicesLogs(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fputs("usage: velmaron logs <name> [--tail N] [--follow]\n", stderr);
    return 1;
  }
  auto container = resolveContainer(args[0]);
  if (!container) {
    fmt::print(stderr, "error: {}\n", container.error());
    return 1;
  }
  const LogOptions o = readLogOptions(args);
  proc::Program logs = onTerminal(docker::logs(container->Names, o.tail, o.follow, o.since));

  if (o.grepPattern.empty()) {
    if (std::string failure = failureOf(proc::run(logs)); !failure.empty()) {
      fmt::print(stderr, "error: {}\n", failure);
      return 1;
    }
    return 0;
  }

  // Only Docker's standard output passes through the filter; its error
  // stream (where the container's own stderr arrives too) stays unfiltered.
  // "-e" keeps a pattern that begins with a dash from being read as options.
  proc::Program grep;
  grep.argv = {"grep", "--line-buffered", "-i", "-e", o.grepPattern};
  grep.out = proc::Out::Inherit;
  grep.err = proc::Out::Inherit;
  auto ended = proc::runPipeline(logs, grep);
  if (!ended) {
    fmt::print(stderr, "error: {}\n", ended.error());
    return 1;
  }
  const auto& [logsEnd, grepEnd] = *ended;
  // grep ends with 1 when nothing matched, which is an answer, not a failure.
  // Beyond that (a bad pattern) it has failed, and Docker probably ended
  // only because the pipe closed, so grep's failure is the one to name.
  if (grepEnd.termSignal != 0 || grepEnd.exitStatus > 1) {
    fmt::print(stderr, "error: grep: {}\n", proc::failureText(grepEnd));
    return 1;
  }
  if (!logsEnd.success()) {
    fmt::print(stderr, "error: {}\n", proc::failureText(logsEnd));
    return 1;
  }
  return 0;
}

int cmdServices(const std::vector<std::string>& args) {
  // The listing alone has a JSON form, chosen by --json anywhere among its
  // words; the other subcommands see their words as they were given.
  std::vector<std::string> words;
  for (const auto& word : args) {
    if (word != "--json") words.push_back(word);
  }
  if (words.size() != args.size() && (words.empty() || words[0] == "list" || words[0] == "ls")) {
    return servicesList(true);
  }
  const std::string sub = args.empty() ? "list" : args[0];
  const bool hasRef = args.size() >= 2;
  auto withRef = [&](const char* usage, int (*operation)(const std::string&)) {
    if (!hasRef) {
      fmt::print(stderr, "{}\n", usage);
      return 1;
    }
    return operation(args[1]);
  };
  if (sub == "list" || sub == "ls") return servicesList();
  if (sub == "stop") return withRef("usage: velmaron services stop <name|id|prefix>", servicesStop);
  if (sub == "start") {
    return withRef("usage: velmaron services start <name|id|prefix>", servicesStart);
  }
  if (sub == "restart") {
    return withRef("usage: velmaron services restart <name|id|prefix>", servicesRestart);
  }
  if (sub == "logs") {
    if (!hasRef) {
      std::fputs("usage: velmaron services logs <name|id|prefix> [--tail N] [--follow]\n", stderr);
      return 1;
    }
    return servicesLogs(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  fmt::print(stderr, "unknown services subcommand: {}{}", sub, servicesHelp);
  return 1;
}
