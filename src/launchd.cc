#include "launchd.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "files.h"
#include "logrotate.h"
#include "platform.h"
#include "printable.h"
#include "process.h"
#include "text.h"

namespace launchd {
namespace {

// launchd reads the property list as XML: a path holding "&" or "<" must be
// escaped or the whole file becomes unreadable to it.
std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string domainTarget() {
  return fmt::format("gui/{}", ::getuid());
}

std::string plistPath(const std::string& home) {
  return platform::joinPath(platform::joinPath(home, "Library/LaunchAgents"),
                            std::string(label) + ".plist");
}

std::string logDir(const std::string& home) {
  return platform::joinPath(home, "Library/Logs/velmaron");
}

std::string outLogPath(const std::string& home) {
  return platform::joinPath(logDir(home), "velmaron.log");
}

std::string errLogPath(const std::string& home) {
  return platform::joinPath(logDir(home), "velmaron.err.log");
}

void boundAgentLogs() {
  auto home = platform::homeDir();
  if (!home) return;
  int64_t limit = logrotate::defaultLimitBytes;
  if (const char* lowered = std::getenv("VELMARON_LOG_LIMIT_BYTES")) {
    if (int64_t n = 0; text::readInt(lowered, n) && n > 0) limit = n;
  }
  logrotate::watch(STDOUT_FILENO, outLogPath(*home), limit);
  logrotate::watch(STDERR_FILENO, errLogPath(*home), limit);
}

std::string renderPlist(const std::string& binaryPath, const std::string& logDirectory) {
  const std::string bin = xmlEscape(binaryPath);
  const std::string logs = xmlEscape(logDirectory);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "    <key>Label</key>\n"
         "    <string>com.velmaron.daemon</string>\n"
         "    <key>ProgramArguments</key>\n"
         "    <array>\n"
         "        <string>" +
         bin +
         "</string>\n"
         "        <string>daemon</string>\n"
         "    </array>\n"
         "    <key>RunAtLoad</key>\n"
         "    <true/>\n"
         "    <key>KeepAlive</key>\n"
         "    <true/>\n"
         "    <key>StandardOutPath</key>\n"
         "    <string>" +
         logs +
         "/velmaron.log</string>\n"
         "    <key>StandardErrorPath</key>\n"
         "    <string>" +
         logs +
         "/velmaron.err.log</string>\n"
         "</dict>\n"
         "</plist>";
}

namespace {
// launchctl as launchctl() runs it, its outcome kept for the exit status.
Result<proc::Outcome> runLaunchctl(const std::vector<std::string>& args) {
  proc::Program program;
  program.argv.push_back("launchctl");
  program.argv.insert(program.argv.end(), args.begin(), args.end());
  program.in = proc::In::Null;
  program.out = proc::Out::Discard;
  program.err = proc::Out::Discard;
  return proc::run(program);
}
}  // namespace

Result<void> launchctl(const std::vector<std::string>& args) {
  auto outcome = runLaunchctl(args);
  if (!outcome) return std::unexpected(outcome.error());
  if (!outcome->success()) return std::unexpected(errorf("{}", proc::failureText(*outcome)));
  return {};
}

}  // namespace launchd

namespace {

// launchd starts whatever file lies at the path, at every login and every
// restart, as this user: a program in /tmp, or below any directory every
// user may write to, can be swapped by another user for one of their own.
// Enrolment still goes on; the person is told how to make it safe.
void warnIfReplaceable(const std::string& binaryPath) {
  if (!files::writableByOthers(binaryPath)) return;
  std::fflush(stdout);
  fmt::print(stderr,
             "warning: {} can be replaced by other users; launchd would run whatever is put "
             "there. Move velmaron to a directory only you can change (e.g. /usr/local/bin) and "
             "run init again.\n",
             printable(binaryPath));
}

// How long `bootout` may take to let the old job go before bootstrap is tried
// anyway, and how often launchd is asked meanwhile.
constexpr std::chrono::milliseconds bootoutLimit{5000};
constexpr std::chrono::milliseconds bootoutPoll{100};

std::unexpected<serviceFailure> installFailure(Error error) {
  return std::unexpected(serviceFailure{std::move(error), false});
}

// launchctl bootout returns before the job has gone; bootstrap meanwhile
// fails with "Input/output error" because the label is still taken.
void waitUntilUnloaded() {
  const auto deadline = std::chrono::steady_clock::now() + bootoutLimit;
  while (isDaemonRunning() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(bootoutPoll);
  }
}

}  // namespace

std::expected<void, serviceFailure> installService() {
  return installLaunchd();
}

std::expected<void, serviceFailure> installLaunchd() {
  auto home = platform::homeDir();
  if (!home) {
    return installFailure(
        wrapf(home.error(), "could not determine home directory: {}", home.error()));
  }
  std::string binaryPath = platform::executablePath();
  if (binaryPath.empty()) binaryPath = launchd::fallbackBinaryPath;

  const std::string logs = launchd::logDir(*home);
  if (auto made = files::makeDirs(logs, 0755); !made) {
    return installFailure(wrapf(made.error(), "could not create log directory: {}", made.error()));
  }
  const std::string plist = launchd::renderPlist(binaryPath, logs);

  const std::string path = launchd::plistPath(*home);
  const std::string agents = platform::joinPath(*home, "Library/LaunchAgents");
  if (auto made = files::makeDirs(agents, 0755); !made) {
    return installFailure(
        wrapf(made.error(), "could not create LaunchAgents directory: {}", made.error()));
  }
  if (auto written = files::replace(path, plist, 0644); !written) {
    return installFailure(wrapf(written.error(), "could not write plist: {}", written.error()));
  }
  fmt::print(stdout, "Launchd plist installed at {}\n", path);
  warnIfReplaceable(binaryPath);

  // An agent loaded by an earlier enrolment must go first, or bootstrap refuses the label.
  (void)launchd::launchctl({"bootout", launchd::domainTarget(), path});
  waitUntilUnloaded();
  const auto booted = launchd::runLaunchctl({"bootstrap", launchd::domainTarget(), path});
  std::optional<Error> bootstrapError;
  if (!booted) {
    bootstrapError = booted.error();
  } else if (!booted->success()) {
    bootstrapError = errorf("{}", proc::failureText(*booted));
  }
  // Older systems know only `load`. It exits 0 even when it fails, so
  // whichever loaded the agent, launchd itself is asked whether it did.
  const bool loaded = (!bootstrapError || launchd::launchctl({"load", path})) && isDaemonRunning();
  if (!loaded) {
    if (!bootstrapError) return installFailure(errorf("launchctl load: agent not loaded"));
    const bool noSession =
        booted && booted->termSignal == 0 && booted->exitStatus == launchd::noLoginSessionStatus;
    return std::unexpected(serviceFailure{
        wrapf(*bootstrapError, "launchctl bootstrap: {}", *bootstrapError), noSession});
  }
  fmt::print(stdout, "Daemon started via launchd\n");
  return {};
}

std::pair<std::string, std::string> getDaemonStatus() {
  if (isDaemonRunning()) return {"running", "launchd"};
  return {"not loaded", "launchd (not installed)"};
}

std::string serviceFileLocation() {
  auto home = platform::homeDir();
  if (!home) return "";
  const std::string path = launchd::plistPath(*home);
  return files::exists(path) ? path : "";
}

bool isDaemonRunning() {
  return launchd::launchctl({"list", launchd::label}).has_value();
}
