// The per-user launch agent that keeps `velmaron daemon` running: its
// property list, log directory, loading into the user's launchd domain and
// the queries the status report makes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "error.h"

namespace launchd {
inline constexpr const char* label = "com.velmaron.daemon";
inline constexpr const char* fallbackBinaryPath = "/usr/local/bin/velmaron";

// "gui/<real uid>".
std::string domainTarget();

// <home>/Library/LaunchAgents/com.velmaron.daemon.plist for a given home.
std::string plistPath(const std::string& home);

// <home>/Library/Logs/velmaron for a given home.
std::string logDir(const std::string& home);

// The files the agent's standard output and standard error go to.
std::string outLogPath(const std::string& home);
std::string errLogPath(const std::string& home);

// Keeps the agent's two log files bounded (see logrotate.h) when this process's standard output or
// error is the regular file at outLogPath or errLogPath (same device and inode): launchd appends
// the streams there and never trims them, and a daemon whose control plane is unreachable writes
// about 1.5 MB a day. A daemon started by hand on a terminal, or with its output sent elsewhere,
// is left alone. The daemon's lines all go to standard error; standard output is watched as well,
// but nothing writes there today, so its file is only checked once something writes through
// logrotate::beforeWrite for it. The limit is logrotate::defaultLimitBytes, so at most about
// 20 MiB per stream stay on disk; VELMARON_LOG_LIMIT_BYTES (a positive byte count, read by the
// daemon only) lowers it, as a testing aid: the black-box test rotates at a few kilobytes.
void boundAgentLogs();

// The property list for the executable and log directory (both XML-escaped).
std::string renderPlist(const std::string& binaryPath, const std::string& logDir);

// Runs launchctl with the arguments, standard input from the null device and
// output discarded; the error is the start failure or "exit status N".
Result<void> launchctl(const std::vector<std::string>& args);

// The exit status of `launchctl bootstrap gui/<uid>` where launchd has no
// login session for the user, as over SSH before anyone has logged in.
inline constexpr int noLoginSessionStatus = 125;
}  // namespace launchd

// Why the agent could not be installed: the error for the "error: " line, and
// whether launchd refused the bootstrap for want of a login session, which
// the caller explains on a line of its own.
struct serviceFailure {
  Error error;
  bool noLoginSession = false;
};

// The platform's service installer used by enrolment (launchd on macOS).
std::expected<void, serviceFailure> installService();

// Writes the property list, creates the log directory and loads the agent; prints "Launchd plist
// installed at %s" and "Daemon started via launchd". Loaded means launchd holds it: `launchctl
// load` reports a failure on standard error and exits 0, and `bootstrap` right after `bootout`
// often fails with error 5 because the old job is still going away. So it waits up to 5 s after
// `bootout`, asking `launchctl list` every 100 ms, until the label is gone, and after `bootstrap`
// (or the `load` fallback) asks `launchctl list` once more and fails when the agent is not there
// ("launchctl bootstrap: <its error>", or "launchctl load: agent not loaded" when the bootstrap had
// succeeded). Over SSH without a login session `bootstrap gui/<uid>` fails with
// noLoginSessionStatus, which every enrolment flow explains in one line of its own. Cost: an
// enrolment that replaces a running agent takes as long as the old daemon needs to stop.
std::expected<void, serviceFailure> installLaunchd();

// ("running", "launchd") when launchd lists the label,
// else ("not loaded", "launchd (not installed)").
std::pair<std::string, std::string> getDaemonStatus();

// The property-list path when the home is known and the file exists, else "".
std::string serviceFileLocation();

// Whether launchd lists the label.
bool isDaemonRunning();
