#include "status.h"

#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "buildinfo.h"
#include "config.h"
#include "launchd.h"
#include "services.h"
#include "text.h"

namespace {

// The server key abbreviated to its first 8 and last 4 bytes; a key too short
// to abbreviate is shown as it is.
std::string abbreviatedKey(std::string_view key) {
  if (key.size() < 8) return std::string(key);
  return fmt::format("{}...{}", key.substr(0, 8), key.substr(key.size() - 4));
}

// One plain character per state, so the list reads the same without colours.
char stateMark(std::string_view state) {
  if (state == "running") return '*';
  if (state == "created" || state == "restarting") return '~';
  if (state == "exited" || state == "dead") return '-';
  return '?';
}

}  // namespace

int cmdStatus() {
  const auto path = configPath();
  const auto cfg = loadConfig();
  if (!cfg) {
    fmt::print(stderr, "error: {}\n", cfg.error());
    if (path) fmt::print(stderr, "  config path: {}\n", *path);
    return 1;
  }

  fmt::print(stdout, "velmaron {}\n\n", versionLine());

  fmt::print(stdout, "Config:\n  File:        {}\n", path.value_or(""));
  if (!cfg->Integrity.empty()) {
    std::fputs("  Integrity:   verified\n", stdout);
  } else {
    std::fputs("  Integrity:   (no HMAC — legacy config)\n", stdout);
  }

  fmt::print(stdout, "\nDevice:\n  ID:          {}\n  Server:      {}\n", cfg->DeviceID,
             cfg->ServerURL);
  if (!cfg->RegistryURL.empty()) fmt::print(stdout, "  Registry:    {}\n", cfg->RegistryURL);
  if (!cfg->ServerPublicKey.empty()) {
    fmt::print(stdout, "  Server key:  {}\n", abbreviatedKey(cfg->ServerPublicKey));
  } else {
    std::fputs("  Server key:  (not set — commands will fail verification)\n", stdout);
  }

  const auto [daemonStatus, serviceType] = getDaemonStatus();
  fmt::print(stdout, "\nDaemon:\n  Status:      {}{}\033[0m\n  Service:     {}\n",
             daemonStatus == "running" ? "\033[32m" : "\033[31m", daemonStatus, serviceType);
  if (const std::string file = serviceFileLocation(); !file.empty()) {
    fmt::print(stdout, "  Service file: {}\n", file);
  }

  const auto containers = listSvcContainers();
  if (!containers || containers->empty()) return 0;
  std::fputs("\nServices:\n", stdout);
  for (const auto& c : *containers) {
    fmt::print(stdout, "  {} {} {}\n", stateMark(c.State), text::padRight(c.Names, 20), c.Image);
  }
  return 0;
}
