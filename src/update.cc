#include "update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "buildinfo.h"
#include "config.h"
#include "error.h"
#include "http.h"
#include "json.h"
#include "launchd.h"
#include "platform.h"
#include "progress.h"

namespace {

using namespace std::chrono_literals;

// The release built for the machines this program is made for.
constexpr std::string_view binaryName = "velmaron-darwin-amd64";

// The sink cannot see the response status, so the start of the body is held
// in memory and the temporary file is only created once the body is larger
// than any error page, or once the status is known to be 200.
constexpr size_t heldBytesLimit = 1u << 20;

std::string baseURL() {
  // A missing or broken configuration is no reason not to update.
  if (auto cfg = loadConfig(); cfg && !cfg->ServerURL.empty()) return cfg->ServerURL;
  return std::string(buildinfo::defaultServerURL);
}

// The latest release's version; the error is the whole line after "error: ".
Result<std::string> latestVersion(const std::string& base) {
  http::Request request;
  request.method = "GET";
  request.url = base + "/api/version";
  request.timeout = 60s;
  request.connectTimeout = 10s;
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
  if (version.empty()) return std::unexpected(errorf("invalid response: no version in answer"));
  return version;
}

// The new executable on its way to disk: next to the old one, so that the
// final rename stays within one file system.
struct Download {
  std::string exe;
  std::string tmp;
  int fd = -1;
  std::string held;
  size_t received = 0;
  std::optional<Error> failure;  // why the transfer was abandoned on our side

  ~Download() { discard(); }

  // Finds the executable and creates (or empties) the temporary file.
  Result<void> open() {
    exe = platform::executablePath();
    if (exe.empty()) {
      return std::unexpected(errorf(
          "could not determine binary path: the system did not report the executable's path"));
    }
    tmp = exe + ".update";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    // A file left by an interrupted run keeps its old mode unless it is set here.
    if (fd < 0 || ::fchmod(fd, 0755) != 0) {
      return std::unexpected(errorf("cannot write to {} (try with sudo)", tmp));
    }
    return {};
  }

  Result<void> write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const Error e = sysError("write " + tmp, errno);
        return std::unexpected(wrapf(e, "download interrupted: {}", e));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Writes the held start of the body.
  Result<void> flushHeld() {
    if (fd < 0) {
      if (auto opened = open(); !opened) return opened;
    }
    auto written = write(held);
    held.clear();
    return written;
  }

  // The sink: false abandons the transfer, with the reason in `failure`.
  bool take(std::string_view piece) {
    received += piece.size();
    Result<void> taken;
    if (fd < 0) {
      held.append(piece);
      if (held.size() < heldBytesLimit) return true;
      taken = flushHeld();
    } else {
      taken = write(piece);
    }
    if (!taken) failure = taken.error();
    return taken.has_value();
  }

  // Flushes the file to disk and puts it in place of the executable.
  Result<void> install() {
    if (::fsync(fd) != 0) {
      const Error e = sysError("sync " + tmp, errno);
      return std::unexpected(wrapf(e, "download interrupted: {}", e));
    }
    const int f = fd;
    fd = -1;
    if (::close(f) != 0) {
      const Error e = sysError("close " + tmp, errno);
      ::unlink(tmp.c_str());
      return std::unexpected(wrapf(e, "download interrupted: {}", e));
    }
    if (::rename(tmp.c_str(), exe.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return std::unexpected(errorf("could not replace binary (try: sudo velmaron update)"));
    }
    tmp.clear();
    return {};
  }

  // Removes the temporary file of a download that did not finish.
  void discard() {
    if (fd < 0) return;
    ::close(fd);
    fd = -1;
    ::unlink(tmp.c_str());
  }
};

int fail(const Error& e) {
  fmt::print(stderr, "error: {}\n", e);
  return 1;
}

}  // namespace

int cmdUpdate() {
  const std::string base = baseURL();
  fmt::print(stdout, "Current version: {}\n", versionLine());
  fmt::print(stdout, "Checking for updates...\n");
  std::fflush(stdout);

  auto latest = latestVersion(base);
  if (!latest) return fail(latest.error());
  if (*latest == buildinfo::version) {
    fmt::print(stdout, "Already up to date ({}).\n", buildinfo::version);
    return 0;
  }
  if (buildinfo::version == "dev") {
    fmt::print(stdout, "Running dev build. Latest release: {}\n", *latest);
    fmt::print(stdout, "Download from: {}/software\n", base);
    return 0;
  }
  fmt::print(stdout, "Update available: {} \u2192 {}\n", buildinfo::version, *latest);
  fmt::print(stdout, "Downloading {}...\n", binaryName);
  std::fflush(stdout);

  Download download;
  http::Request request;
  request.method = "GET";
  request.url = fmt::format("{}/download/{}", base, binaryName);
  // No overall limit, since a large file on a slow line may take long; a
  // transfer that has all but stopped is given up.
  request.lowSpeedLimit = 1024;
  request.lowSpeedTime = 60s;
  request.maxBodyBytes = SIZE_MAX;
  request.sink = [&download](std::string_view piece) { return download.take(piece); };
  TransferProgress progress;
  request.progress = [&progress](uint64_t got, uint64_t total) { progress.update(got, total); };
  auto response = http::send(http::defaultClient, std::move(request));
  progress.clear();

  if (download.failure) return fail(*download.failure);
  if (!response) {
    const Error& e = response.error();
    if (download.received == 0) return fail(wrapf(e, "download failed: {}", e));
    return fail(wrapf(e, "download interrupted: {}", e));
  }
  if (response->code != 200) {
    download.discard();
    fmt::print(stderr, "error: download failed (HTTP {})\n", response->code);
    return 1;
  }
  // An empty file in place of the program would leave nothing that can start.
  if (download.received == 0) return fail(errorf("download failed: downloaded file is empty"));
  if (auto flushed = download.flushHeld(); !flushed) return fail(flushed.error());
  if (auto installed = download.install(); !installed) return fail(installed.error());

  fmt::print(stdout, "Updated to {}.\n", *latest);
  fmt::print(stdout, "Restart the daemon to use it: launchctl kickstart -k {}/{}\n",
             launchd::domainTarget(), launchd::label);
  return 0;
}
