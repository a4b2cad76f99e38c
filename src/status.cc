#include "status.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "buildinfo.h"
#include "config.h"
#include "json.h"
#include "launchd.h"
#include "printable.h"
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

// Everything the report shows, gathered once and rendered as a table or as JSON.
struct StatusReport {
  std::string version;
  std::string configFile;
  bool integrityVerified = false;
  std::string deviceID;
  std::string serverURL;
  std::string registryURL;
  std::string serverPublicKey;
  std::string daemonStatus;
  std::string serviceType;
  std::string serviceFile;
  std::vector<dockerContainer> services;  // empty when Docker does not answer
};

void printTable(const StatusReport& r) {
  fmt::print(stdout, "velmaron {}\n\n", r.version);

  fmt::print(stdout, "Config:\n  File:        {}\n", printable(r.configFile));
  if (r.integrityVerified) {
    std::fputs("  Integrity:   verified\n", stdout);
  } else {
    std::fputs("  Integrity:   (no HMAC — legacy config)\n", stdout);
  }

  fmt::print(stdout, "\nDevice:\n  ID:          {}\n  Server:      {}\n", printable(r.deviceID),
             printable(r.serverURL));
  if (!r.registryURL.empty()) fmt::print(stdout, "  Registry:    {}\n", printable(r.registryURL));
  if (!r.serverPublicKey.empty()) {
    fmt::print(stdout, "  Server key:  {}\n", printable(abbreviatedKey(r.serverPublicKey)));
  } else {
    std::fputs("  Server key:  (not set — commands will fail verification)\n", stdout);
  }

  fmt::print(
      stdout, "\nDaemon:\n  Status:      {}\n  Service:     {}\n",
      text::paint(r.daemonStatus == "running" ? text::green : text::red, printable(r.daemonStatus)),
      printable(r.serviceType));
  if (!r.serviceFile.empty()) fmt::print(stdout, "  Service file: {}\n", printable(r.serviceFile));

  if (r.services.empty()) return;
  std::fputs("\nServices:\n", stdout);
  for (const auto& c : r.services) {
    fmt::print(stdout, "  {} {} {}\n", stateMark(c.State), text::padRight(printable(c.Names), 20),
               printable(c.Image));
  }
}

void printJSON(const StatusReport& r) {
  fmt::print(stdout, "{}\n",
             json::ObjectWriter()
                 .string("version", r.version)
                 .string("config_file", r.configFile)
                 .string("integrity", r.integrityVerified ? "verified" : "legacy")
                 .string("device_id", r.deviceID)
                 .string("server_url", r.serverURL)
                 .string("registry_url", r.registryURL)
                 .string("server_public_key", r.serverPublicKey)
                 .string("daemon_status", r.daemonStatus)
                 .string("service_type", r.serviceType)
                 .string("service_file", r.serviceFile)
                 .raw("services", encodeServices(r.services))
                 .finish());
}

}  // namespace

int cmdStatus(bool asJSON) {
  const auto path = configPath();
  const auto cfg = loadConfig();
  if (!cfg) {
    fmt::print(stderr, "error: {}\n", cfg.error());
    if (path) fmt::print(stderr, "  config path: {}\n", *path);
    return 1;
  }

  StatusReport r;
  r.version = versionLine();
  r.configFile = path.value_or("");
  r.integrityVerified = !cfg->Integrity.empty();
  r.deviceID = cfg->DeviceID;
  r.serverURL = cfg->ServerURL;
  r.registryURL = cfg->RegistryURL;
  r.serverPublicKey = cfg->ServerPublicKey;
  std::tie(r.daemonStatus, r.serviceType) = getDaemonStatus();
  r.serviceFile = serviceFileLocation();
  if (auto containers = listSvcContainers()) r.services = std::move(*containers);

  if (asJSON) {
    printJSON(r);
  } else {
    printTable(r);
  }
  return 0;
}
