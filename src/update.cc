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
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "buildinfo.h"
#include "codesign.h"
#include "config.h"
#include "error.h"
#include "executable.h"
#include "http.h"
#include "json.h"
#include "launchd.h"
#include "platform.h"
#include "printable.h"
#include "progress.h"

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

// The latest release's version; the error is the whole line after "error: ".
Result<std::string> latestVersion(const std::string& base) {
  http::Request request;
  request.method = "GET";
  request.url = base + "/api/version";
  request.timeout = 60s;
  request.connectTimeout = 10s;
  // Releases may be served from elsewhere; the request carries nothing to protect.
  request.redirects = http::Redirects::anyOrigin;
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
  // Only shown and compared with ours, which holds no control characters.
  return printable(version);
}

// A new file beside `path` under a random name, created exclusively and
// without following a symbolic link, so that nobody can have planted the name
// in advance: the fixed name an earlier version used let whoever could write
// the directory point the download, and its chmod, at another file. It is
// opened for reading too: the finished file is examined before it is installed.
Result<std::pair<int, std::string>> createTemporaryBeside(const std::string& path) {
  std::string name;
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char random[8];
    if (RAND_bytes(random, sizeof random) != 1) break;
    name = path + ".update-";
    for (unsigned char b : random) name += fmt::format("{:02x}", b);
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd < 0 && errno == EEXIST) continue;
    // The mode asked for at creation is narrowed by the umask; a program
    // must stay runnable by everyone who ran the old one.
    if (fd < 0 || ::fchmod(fd, 0755) != 0) {
      if (fd >= 0) {
        ::close(fd);
        ::unlink(name.c_str());
      }
      break;
    }
    return std::pair{fd, name};
  }
  if (name.empty()) name = path + ".update-*";
  return std::unexpected(errorf("cannot write to {} (try with sudo)", name));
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

  // Finds the executable and creates the temporary file beside it.
  Result<void> open() {
    exe = platform::executablePath();
    if (exe.empty()) {
      return std::unexpected(errorf(
          "could not determine binary path: the system did not report the executable's path"));
    }
    auto created = createTemporaryBeside(exe);
    if (!created) return std::unexpected(created.error());
    std::tie(fd, tmp) = *created;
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

  // Refuses, before anything is written, a body announced as too large.
  bool announced(int code, uint64_t length) {
    if (code != 200 || length <= maxDownloadBytes) return true;
    failure = tooLarge();
    return false;
  }

  // The sink: false abandons the transfer, with the reason in `failure`.
  bool take(std::string_view piece) {
    if (piece.size() > maxDownloadBytes - received) {
      failure = tooLarge();
      return false;
    }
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

  // Flushes the file to disk and closes it.
  Result<void> finish() {
    if (::fsync(fd) != 0) {
      const Error e = sysError("sync " + tmp, errno);
      return std::unexpected(wrapf(e, "download interrupted: {}", e));
    }
    const int f = fd;
    fd = -1;
    if (::close(f) != 0) {
      const Error e = sysError("close " + tmp, errno);
      return std::unexpected(wrapf(e, "download interrupted: {}", e));
    }
    return {};
  }

  // Puts the finished file in place of the executable.
  Result<void> install() {
    if (::rename(tmp.c_str(), exe.c_str()) != 0) {
      return std::unexpected(errorf("could not replace binary (try: sudo velmaron update)"));
    }
    tmp.clear();
    return {};
  }

  // Removes the temporary file of a download that was not installed.
  void discard() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!tmp.empty()) ::unlink(tmp.c_str());
    tmp.clear();
  }

  static Error tooLarge() {
    return errorf("download failed: larger than {} MiB", maxDownloadBytes >> 20);
  }
};

// Refuses a download that is not a program for this machine or, where the
// running program is signed by a team, not signed by the same team. The file
// is flushed and closed afterwards.
Result<void> checkDownloadedProgram(Download& download) {
  if (!executable::runsOn(executable::readerOf(download.fd), executable::buildMachine())) {
    return std::unexpected(errorf("download failed: not an executable for this machine"));
  }
  if (auto finished = download.finish(); !finished) return finished;
  if (auto signedAlike = codesign::checkSameTeam(download.exe, download.tmp); !signedAlike) {
    return std::unexpected(wrapf(signedAlike.error(),
                                 "download failed: signature does not match this program's ({})",
                                 signedAlike.error()));
  }
  return {};
}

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
  fmt::print(stdout, "Downloading {}...\n", binaryName());
  std::fflush(stdout);

  Download download;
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
  if (auto checked = checkDownloadedProgram(download); !checked) return fail(checked.error());
  if (auto installed = download.install(); !installed) return fail(installed.error());

  fmt::print(stdout, "Updated to {}.\n", *latest);
  fmt::print(stdout, "Restart the daemon to use it: launchctl kickstart -k {}/{}\n",
             launchd::domainTarget(), launchd::label);
  return 0;
}
