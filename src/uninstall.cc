#include "uninstall.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "config.h"
#include "launchd.h"
#include "options.h"
#include "platform.h"
#include "started.h"
#include "updatefiles.h"

int cmdUninstall(const std::vector<std::string>& args) {
  bool removeConfig = false;
  options::OptionSet set{"uninstall", {}};
  set.addBool(&removeConfig, "remove-config", "Also remove ~/.velmaron/ config directory");
  options::parseOrExit(set, args);

  // Each failure is said as it happens and the rest still runs; the exit
  // status then says the machine is not clean. A property list left behind is
  // loaded again by launchd at the next login, and a configuration left behind
  // keeps the device's private key and token: neither may pass for success.
  bool failed = false;
  std::puts("Stopping velmaron daemon...");
  if (auto home = platform::homeDir(); home && !home->empty()) {
    const std::string plist = launchd::plistPath(*home);
    // A failure usually means nothing was loaded, so it is not reported.
    (void)launchd::launchctl({"bootout", launchd::domainTarget(), plist});
    if (::unlink(plist.c_str()) == 0 || errno == ENOENT) {
      std::puts("  Launchd service removed");
    } else {
      fmt::print(stderr, "error: could not remove the launch agent's property list {}: {}\n", plist,
                 std::strerror(errno));
      failed = true;
    }
    // What the stopped daemon could not report may reach no later enrolment
    // (started.h). Found from the home alone: uninstall creates no folder.
    if (!removeConfig) {
      const std::string started = platform::joinPath(configDirIn(*home), startedFileName);
      if (auto removed = removeStarted(started); !removed) {
        fmt::print(stderr, "warning: {}\n", removed.error());
      }
    }
  }
  // The copy an update keeps for a rollback and the temporary files a killed
  // update left are the program's, not the user's: they go with the service.
  // The program itself stays.
  if (const std::string exe = platform::executablePath(); !exe.empty()) {
    ::unlink((exe + ".previous").c_str());
    updatefiles::removeLeftovers(exe);
  }

  if (removeConfig) {
    if (auto dir = configDir()) {
      std::error_code failure;
      std::filesystem::remove_all(*dir, failure);
      if (failure) {
        fmt::print(stderr, "error: could not remove the configuration {}: {}\n", *dir,
                   failure.message());
        failed = true;
      } else {
        fmt::print(stdout, "Config removed: {}\n", *dir);
      }
    }
  } else {
    std::puts("Config preserved. Use --remove-config to delete ~/.velmaron/");
  }
  if (failed) return 1;
  std::puts("Uninstall complete.");
  return 0;
}
