#include "update.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "buildinfo.h"
#include "codesign.h"
#include "config.h"
#include "error.h"
#include "executable.h"
#include "http.h"
#include "interrupt.h"
#include "json.h"
#include "launchd.h"
#include "options.h"
#include "platform.h"
#include "printable.h"
#include "progress.h"
#include "semver.h"
#include "text.h"
#include "trialrun.h"
#include "updatefiles.h"
#include "url.h"

namespace {

using namespace std::chrono_literals;

// The release built for the machines this build runs on.
std::string binaryName() {
  return fmt::format("velmaron-{}-{}", buildinfo::os, buildinfo::arch);
}

// The sink cannot see the response status, so the start of the body is held
// in memory and the temporary file is only created once the body is larger
// than any error page, or once the status is known to be 200.
constexpr size_t heldBytesLimit = 1u << 20;

// No release comes near this; a server that sends more is not sending one,
// and must not be able to fill the disk.
constexpr uint64_t maxDownloadBytes = uint64_t{512} << 20;

std::string baseURL() {
  // A missing or broken configuration is no reason not to update.
  if (auto cfg = loadConfig(); cfg && !cfg->ServerURL.empty()) return cfg->ServerURL;
  return std::string(buildinfo::defaultServerURL);
}

// The text the control plane announces as its latest release, as sent; the
// error is the whole line after "error: ".
Result<std::string> latestVersion(const std::string& base, const proc::Stop& stop) {
  http::Request request;
  request.method = "GET";
  request.url = base + "/api/version";
  request.timeout = 60s;
  request.connectTimeout = 10s;
  // Releases may be served from elsewhere; the request carries nothing to protect.
  request.redirects = http::Redirects::anyOrigin;
  request.abandon = [&stop](bool) { return stop.requested(); };
  auto response = http::send(http::defaultClient, std::move(request));
  if (!response) {
    return std::unexpected(wrapf(response.error(), "could not reach server: {}", response.error()));
  }
  // An error page must not pass for a release: its missing version would
  // differ from ours and an update would be installed from it.
  if (response->code != 200) {
    return std::unexpected(errorf("invalid response: server returned {}", response->status));
  }
  auto value = json::parseFirst(response->body);
  if (!value) return std::unexpected(wrapf(value.error(), "invalid response: {}", value.error()));
  std::string version;
  if (auto decoded = json::decodeObject(*value, {{"version", &version}}); !decoded) {
    return std::unexpected(wrapf(decoded.error(), "invalid response: {}", decoded.error()));
  }
  return version;
}

// The running program's file, which an update replaces.
Result<std::string> executablePath() {
  std::string exe = platform::executablePath();
  if (exe.empty()) {
    return std::unexpected(
        errorf("could not determine binary path: the system did not report the executable's path"));
  }
  return exe;
}

// A program on its way into the executable's place: a temporary file beside
// it, so that the final rename stays within one file system. It is filled
// from a download or from the kept previous program, and removed unless it is
// installed.
struct Staged {
  std::string exe;
  std::string tmp;
  int fd = -1;
  std::string held;
  size_t received = 0;
  std::optional<Error> failure;  // why a download was abandoned on our side

  ~Staged() { discard(); }

  // Finds the running program's file and creates the temporary file beside it.
  Result<void> open() {
    auto found = executablePath();
    if (!found) return std::unexpected(found.error());
    return openBeside(*found);
  }

  // Creates the temporary file beside `executable`.
  Result<void> openBeside(const std::string& executable) {
    exe = executable;
    auto created = updatefiles::createBeside(exe);
    if (!created) return std::unexpected(created.error());
    std::tie(fd, tmp) = *created;
    return {};
  }

  Result<void> write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(sysError("write " + tmp, errno));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Writes the held start of a download's body.
  Result<void> flushHeld() {
    if (fd < 0) {
      if (auto opened = open(); !opened) return opened;
    }
    auto written = write(held);
    held.clear();
    if (!written) return std::unexpected(interrupted(written.error()));
    return {};
  }

  // Refuses, before anything is written, a body announced as too large.
  bool announced(int code, uint64_t length) {
    if (code != 200 || length <= maxDownloadBytes) return true;
    failure = tooLarge();
    return false;
  }

  // The download's sink: false abandons the transfer, with the reason in `failure`.
  bool take(std::string_view piece) {
    if (piece.size() > maxDownloadBytes - received) {
      failure = tooLarge();
      return false;
    }
    received += piece.size();
    if (fd < 0) {
      held.append(piece);
      if (held.size() < heldBytesLimit) return true;
      if (auto flushed = flushHeld(); !flushed) failure = flushed.error();
    } else if (auto written = write(piece); !written) {
      failure = interrupted(written.error());
    }
    return !failure;
  }

  // Flushes the file to disk and closes it: it is run next, and a program
  // must not be run while a descriptor open for writing is left.
  Result<void> finish() {
    if (auto synced = platform::syncFile(fd, tmp); !synced) return synced;
    const int f = fd;
    fd = -1;
    if (::close(f) != 0) return std::unexpected(sysError("close " + tmp, errno));
    return {};
  }

  // Puts the finished file in place of `target`.
  Result<void> installAs(const std::string& target) {
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
      return std::unexpected(sysError("rename " + tmp, errno));
    }
    tmp.clear();
    return {};
  }

  // Removes the temporary file unless it was installed.
  void discard() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!tmp.empty()) ::unlink(tmp.c_str());
    tmp.clear();
  }

  static Error interrupted(const Error& e) { return wrapf(e, "download interrupted: {}", e); }

  static Error tooLarge() {
    return errorf("download failed: larger than {} MiB", maxDownloadBytes >> 20);
  }
};

// Copies the open file `from` (named `name`) into the staged file.
Result<void> copyInto(int from, const std::string& name, Staged& to) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sysError("read " + name, errno));
    if (n == 0) return {};
    if (auto written = to.write({buffer, static_cast<size_t>(n)}); !written) return written;
  }
}

// Where the program that the last update or rollback replaced is kept.
std::string previousPath(const std::string& exe) {
  return exe + ".previous";
}

// Keeps a copy of the running program's file as `<exe>.previous` (mode 0755),
// replacing the one kept before, so that `update --rollback` has a program
// that is known to run on this machine to go back to. The copy is made under
// a temporary name and renamed, so a failure leaves the older one whole.
Result<void> keepPrevious(const std::string& exe) {
  auto fail = [](const Error& e) {
    return std::unexpected(wrapf(e, "could not keep the previous version: {}", e));
  };
  const int from = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return fail(sysError("open " + exe, errno));
  Staged copy;
  if (auto opened = copy.openBeside(exe); !opened) {
    ::close(from);
    return fail(opened.error());
  }
  auto copied = copyInto(from, exe, copy);
  ::close(from);
  if (!copied) return fail(copied.error());
  if (auto finished = copy.finish(); !finished) return fail(finished.error());
  if (auto kept = copy.installAs(previousPath(exe)); !kept) return fail(kept.error());
  return {};
}

// Refuses a staged file that is not a program for this machine or, where the
// running program is signed by a team, not signed by the same team. The file
// is flushed and closed afterwards. `refused` begins each reason: what was
// refused.
Result<void> checkProgram(Staged& staged, std::string_view refused) {
  if (!executable::runsOn(executable::readerOf(staged.fd), executable::buildMachine())) {
    return std::unexpected(errorf("{}: not an executable for this machine", refused));
  }
  if (auto finished = staged.finish(); !finished) {
    return std::unexpected(wrapf(finished.error(), "{}: {}", refused, finished.error()));
  }
  if (auto signedAlike = codesign::checkSameTeam(staged.exe, staged.tmp); !signedAlike) {
    return std::unexpected(wrapf(signedAlike.error(),
                                 "{}: signature does not match this program's ({})", refused,
                                 signedAlike.error()));
  }
  return {};
}

// The staged program's answer to `version` (trialrun::run), cut short by a
// stop signal.
Result<trialrun::Trial> tryRunning(const Staged& staged, const proc::Stop& stop) {
  return trialrun::run(staged.tmp, trialrun::versionTimeout, &stop);
}

// Tells how a running daemon picks up the new program; it keeps the old one
// until launchd starts it again, and is not restarted from here.
void printRestartHint() {
  if (!isDaemonRunning()) return;
  fmt::print(stdout, "Restart the daemon to use it: launchctl kickstart -k {}/{}\n",
             launchd::domainTarget(), launchd::label);
}

// Ends the command after a stop signal; the files and the trial it started
// are gone by the time it returns.
int interrupted(const interrupt::Caught& caught) {
  fmt::print(stderr, "error: update interrupted\n");
  return interrupt::exitStatus(caught.signal.load());
}

// How the command ends on an error. After a stop signal, an abandoned request
// or a stopped trial is no failure of its own.
auto failure(const interrupt::Caught& caught) {
  return [&caught](const Error& e) {
    if (caught.stop.requested()) return interrupted(caught);
    fmt::print(stderr, "error: {}\n", e);
    return 1;
  };
}

// Puts the kept previous program back in place, checked like a download, and
// keeps the program it replaces as the new previous one: nothing that ran
// here is thrown away, and a second rollback undoes the first.
int rollBack(const interrupt::Caught& caught) {
  const auto fail = failure(caught);
  auto exe = executablePath();
  if (!exe) return fail(exe.error());
  const std::string previous = previousPath(*exe);
  const int from = ::open(previous.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0 && errno == ENOENT) return fail(errorf("no previous version to roll back to"));
  if (from < 0) {
    const Error e = sysError("open " + previous, errno);
    return fail(wrapf(e, "cannot roll back: {}", e));
  }
  Staged staged;
  if (auto opened = staged.openBeside(*exe); !opened) {
    ::close(from);
    return fail(opened.error());
  }
  auto copied = copyInto(from, previous, staged);
  ::close(from);
  if (!copied) return fail(wrapf(copied.error(), "cannot roll back: {}", copied.error()));
  if (auto checked = checkProgram(staged, "cannot roll back"); !checked) {
    return fail(checked.error());
  }
  auto trial = tryRunning(staged, caught.stop);
  if (trial && trial->leftProcesses) {
    return fail(errorf("cannot roll back: the previous program left processes running"));
  }
  if (trial && !trialrun::reportedVersion(trial->line)) {
    trial = std::unexpected(errorf("{}", text::quote(trial->line)));
  }
  if (!trial) {
    return fail(wrapf(trial.error(), "cannot roll back: the previous program does not run: {}",
                      trial.error()));
  }
  // The last moment a stop signal can still leave everything as it was.
  if (caught.stop.requested()) return interrupted(caught);
  if (auto kept = keepPrevious(staged.exe); !kept) return fail(kept.error());
  if (auto installed = staged.installAs(staged.exe); !installed) {
    // The previous program was just overwritten with the running one; the
    // staged copy is all that is left of it.
    (void)staged.installAs(previous);
    return fail(errorf("could not replace binary (try: sudo velmaron update --rollback)"));
  }
  // "velmaron <version> (<commit>) built <date>": the version line is the
  // version and the commit.
  std::string_view shown =
      std::string_view(trial->line).substr(std::string_view("velmaron ").size());
  if (const size_t end = shown.find(')'); end != std::string_view::npos) {
    shown = shown.substr(0, end + 1);
  }
  fmt::print(stdout, "Rolled back to {}.\n", printable(shown));
  printRestartHint();
  return 0;
}

// Why the announced text cannot be ordered against ours.
Error unusableVersion(std::string_view announced) {
  if (announced.empty()) return errorf("invalid response: no usable version in the answer");
  return errorf("invalid response: no usable version in the answer: {}", text::quote(announced));
}

}  // namespace

int cmdUpdate(const std::vector<std::string>& args) {
  bool allowDowngrade = false;
  bool rollback = false;
  options::OptionSet set{"update", {}};
  set.addBool(&allowDowngrade, "allow-downgrade",
              "Install the announced version even when it is older than this one");
  set.addBool(&rollback, "rollback", "Put back the program that the last update replaced");
  options::parseOrExit(set, args);
  const auto taken = interrupt::catchSignals({SIGINT, SIGTERM, SIGHUP});
  const interrupt::Caught& caught = *taken;
  const auto fail = failure(caught);
  // What an earlier update could not remove (killed, or the power cut) goes
  // before this one writes its own.
  if (auto exe = executablePath()) updatefiles::removeLeftovers(*exe);
  if (rollback) return rollBack(caught);

  const std::string base = baseURL();
  fmt::print(stdout, "Current version: {}\n", versionLine());
  fmt::print(stdout, "Checking for updates...\n");
  std::fflush(stdout);

  auto latest = latestVersion(base, caught.stop);
  if (!latest) return fail(latest.error());
  if (caught.stop.requested()) return interrupted(caught);
  // No version names no release, whatever this build is: once the exact text was compared
  // first, `{}` reached the development build's lines and printed "Latest release: " with 0.
  if (latest->empty()) return fail(unusableVersion(*latest));
  // The same text is the same release, whatever its form: a development build
  // told "dev" is up to date too, with nothing to order.
  if (*latest == buildinfo::version) {
    fmt::print(stdout, "Already up to date ({}).\n", buildinfo::version);
    return 0;
  }
  if (buildinfo::version == "dev") {
    // Only shown, never compared: a development build does not replace itself.
    fmt::print(stdout, "Running dev build. Latest release: {}\n", printable(*latest));
    fmt::print(stdout, "Download from: {}/software\n", base);
    return 0;
  }
  // A version holds nothing but digits, letters, dots, dashes and plus signs:
  // once it parses it is safe to print as it is.
  const auto announced = semver::parse(*latest);
  if (!announced) return fail(unusableVersion(*latest));
  const auto own = semver::parse(buildinfo::version);
  if (!own) {
    return fail(errorf("cannot compare versions: this build's version {} is not a version",
                       text::quote(buildinfo::version)));
  }
  const auto order = semver::compare(*announced, *own);
  if (order == 0) {
    fmt::print(stdout, "Already up to date ({}).\n", buildinfo::version);
    return 0;
  }
  if (order < 0 && !allowDowngrade) {
    fmt::print(stdout, "Not updating: the control plane offers {}, older than {}.\n", *latest,
               buildinfo::version);
    return 0;
  }
  fmt::print(stdout, "Update available: {} \u2192 {}\n", buildinfo::version, *latest);
  fmt::print(stdout, "Downloading {}...\n", binaryName());
  std::fflush(stdout);

  Staged download;
  http::Request request;
  request.method = "GET";
  request.url = fmt::format("{}/download/{}", base, binaryName());
  // No overall limit, since a large file on a slow line may take long; a
  // transfer that has all but stopped is given up.
  request.lowSpeedLimit = 1024;
  request.lowSpeedTime = 60s;
  request.maxBodyBytes = SIZE_MAX;
  request.sink = [&download](std::string_view piece) { return download.take(piece); };
  request.onBodyLength = [&download](int code, uint64_t length) {
    return download.announced(code, length);
  };
  request.redirects = http::Redirects::anyOrigin;
  request.abandon = [&caught](bool) { return caught.stop.requested(); };
  TransferProgress progress;
  request.progress = [&progress](uint64_t got, uint64_t total) { progress.update(got, total); };
  auto response = http::send(http::defaultClient, std::move(request));
  progress.clear();

  // The partial file goes with `download`.
  if (caught.stop.requested()) return interrupted(caught);
  if (download.failure) return fail(*download.failure);
  if (!response) {
    const Error& e = response.error();
    if (download.received == 0) return fail(wrapf(e, "download failed: {}", e));
    return fail(Staged::interrupted(e));
  }
  if (response->code != 200) {
    download.discard();
    fmt::print(stderr, "error: download failed (HTTP {})\n", response->code);
    return 1;
  }
  // An empty file in place of the program would leave nothing that can start.
  if (download.received == 0) return fail(errorf("download failed: downloaded file is empty"));
  if (auto flushed = download.flushHeld(); !flushed) return fail(flushed.error());
  if (auto checked = checkProgram(download, "download failed"); !checked) {
    return fail(checked.error());
  }
  // It must start here and be the release announced, or the device would be
  // left with an agent that cannot run.
  auto trial = tryRunning(download, caught.stop);
  // What it left running has been killed; a program that leaves processes
  // behind when asked for its version is not one of our releases.
  if (trial && trial->leftProcesses) {
    return fail(errorf("download failed: the downloaded program left processes running"));
  }
  if (trial && trialrun::reportedVersion(trial->line) != *latest) {
    trial = std::unexpected(errorf("{}", text::quote(trial->line)));
  }
  if (!trial) {
    return fail(wrapf(trial.error(),
                      "download failed: the downloaded program does not run as "
                      "version {}: {}",
                      *latest, trial.error()));
  }
  // The last moment a stop signal can still leave everything as it was.
  if (caught.stop.requested()) return interrupted(caught);
  if (auto kept = keepPrevious(download.exe); !kept) return fail(kept.error());
  if (auto installed = download.installAs(download.exe); !installed) {
    return fail(errorf("could not replace binary (try: sudo velmaron update)"));
  }

  fmt::print(stdout, "Updated to {}.\n", *latest);
  printRestartHint();
  return 0;
}
