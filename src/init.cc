#include "init.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "api.h"
#include "buildinfo.h"
#include "config.h"
#include "files.h"
#include "http.h"
#include "json.h"
#include "launchd.h"
#include "options.h"
#include "platform.h"
#include "printable.h"
#include "process.h"
#include "registry.h"
#include "started.h"
#include "system.h"
#include "text.h"
#include "url.h"
#include "wireguard.h"

using namespace std::chrono_literals;

namespace {

// The default client has no overall limit; enrolment bounds its requests so
// that a server that accepts and never answers cannot hang `init` forever.
constexpr std::chrono::milliseconds connectLimit = 10s;
constexpr std::chrono::milliseconds requestLimit = 60s;
constexpr std::chrono::milliseconds pollRequestLimit = 30s;

constexpr std::chrono::milliseconds pollInterval = 2s;
constexpr std::chrono::milliseconds authorizationLimit = 300s;

constexpr const char* spinner[] = {"|", "/", "-", "\\"};

bool isStdinPiped() {
  struct stat st;
  if (::fstat(0, &st) != 0) return false;
  return !S_ISCHR(st.st_mode);
}

// The device's signing key pair in its text forms.
struct signingKey {
  std::string pubB64;   // 32-byte public key, 44 characters
  std::string privB64;  // 32-byte seed followed by the public key, 88 characters
};

std::string base64(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

Error opensslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  char reason[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  return errorf("{}: {}", what, reason);
}

Result<signingKey> generateSigningKey() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (ctx == nullptr) return std::unexpected(opensslError("ed25519 context"));
  EVP_PKEY* pkey = nullptr;
  const bool generated = EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &pkey) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!generated) return std::unexpected(opensslError("ed25519 key generation"));

  unsigned char keys[64];
  size_t seedSize = 32;
  size_t publicSize = 32;
  const bool extracted = EVP_PKEY_get_raw_private_key(pkey, keys, &seedSize) == 1 &&
                         EVP_PKEY_get_raw_public_key(pkey, keys + 32, &publicSize) == 1 &&
                         seedSize == 32 && publicSize == 32;
  EVP_PKEY_free(pkey);
  if (!extracted) return std::unexpected(opensslError("ed25519 raw key"));
  signingKey key{base64(keys + 32, 32), base64(keys, 64)};
  OPENSSL_cleanse(keys, sizeof keys);
  return key;
}

std::string resolveServer(const std::string& flag) {
  if (flag.empty()) return std::string(buildinfo::defaultServerURL);
  const size_t end = flag.find_last_not_of('/');
  return end == std::string::npos ? std::string() : flag.substr(0, end + 1);
}

std::string deviceName(const std::string& flag) {
  if (!flag.empty()) return flag;
  std::string host = platform::hostName();
  return host.empty() ? "unnamed-device" : host;
}

// Said before anything is sent: plain http off this machine is readable on the way.
void warnIfCleartext(std::string_view serverURL) {
  if (const std::string warning = cleartextWarning(serverURL); !warning.empty()) {
    fmt::print(stderr, "{}\n", warning);
  }
}

// The configuration path, or "" when it cannot be determined.
std::string configPathOrEmpty() {
  auto path = configPath();
  return path ? *path : "";
}

// Whether an existing configuration blocks enrolment; prints the refusal.
bool refuseExisting(bool force, std::string_view hint) {
  auto path = configPath();
  if (!path || force || !files::exists(*path)) return false;
  fmt::print(stderr, "error: config already exists at {}\n{}\n", *path, hint);
  return true;
}

// The WireGuard keys sent at enrolment; empty wherever the platform has no WireGuard.
std::pair<std::string, std::string> wireGuardKeys() {
  if (!installWireGuard()) return {};
  auto keys = generateWireGuardKeypair();
  return keys ? *keys : std::pair<std::string, std::string>{};
}

// The keys a token or browser enrolment creates: the device's signing pair
// and, where the platform has WireGuard, its tunnel pair.
struct deviceKeys {
  signingKey signing;
  std::string wgPrivate;
  std::string wgPublic;
};

// Announces the enrolment and creates the keys; prints the failure.
std::optional<deviceKeys> createDeviceKeys() {
  fmt::print(stdout, "Initializing device...\n");
  std::fflush(stdout);
  auto key = generateSigningKey();
  if (!key) {
    fmt::print(stderr, "error: failed to generate keypair: {}\n", key.error());
    return std::nullopt;
  }
  auto [wgPrivate, wgPublic] = wireGuardKeys();
  return deviceKeys{std::move(*key), std::move(wgPrivate), std::move(wgPublic)};
}

http::Request jsonPost(std::string url, std::string body) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  request.timeout = requestLimit;
  request.connectTimeout = connectLimit;
  return request;
}

// Sends a heartbeat with the new credentials and tells the user how it went;
// nothing here stops enrolment.
void verifyConnection(const Config& cfg) {
  const std::string body = encodeSystemInfo(collectSystemInfo());
  auto request = deviceRequest(cfg, "POST", "/api/daemon/heartbeat", body);
  if (!request) {
    fmt::print(stderr, "warning: could not create verification request: {}\n", request.error());
    return;
  }
  request->timeout = requestLimit;
  request->connectTimeout = connectLimit;
  auto response = http::send(http::defaultClient, std::move(*request));
  if (!response) {
    fmt::print(stderr, "warning: verification heartbeat failed: {}\n", response.error());
    std::fputs("  Check: firewall rules, DNS resolution, network connectivity\n", stderr);
    return;
  }
  if (response->code != 200) {
    fmt::print(stderr, "warning: verification heartbeat returned {}\n", response->status);
    std::fputs("  The daemon will retry automatically\n", stderr);
    return;
  }
  std::string_view host = cfg.ServerURL;
  if (host.starts_with("https://")) host.remove_prefix(8);
  if (host.starts_with("http://")) host.remove_prefix(7);
  fmt::print(stdout, "Connected to {}\n", printable(host));
}

// The steps every flow takes once the configuration is saved: the started
// journal of the enrolment replaced, registry, launch agent, WireGuard.
// Returns false when the agent could not be installed.
bool finishLocally(const Config& cfg) {
  // What the last daemon could not report belongs to the enrolment just
  // replaced; the next daemon must not send it to this one (started.h).
  if (auto dir = configDir()) {
    if (auto removed = removeStarted(platform::joinPath(*dir, startedFileName)); !removed) {
      fmt::print(stderr, "warning: {}\n", removed.error());
    }
  }
  if (!cfg.RegistryURL.empty()) {
    if (auto configured = configureDockerRegistry(cfg.RegistryURL); !configured) {
      fmt::print(stderr, "warning: could not configure Docker registry: {}\n", configured.error());
    }
  }
  if (auto installed = installService(); !installed) {
    fmt::print(stderr, "error: {}\n", installed.error().error);
    if (installed.error().noLoginSession) {
      std::fputs(
          "  launchd has no login session for this user (for example over SSH): log in at the "
          "Mac, or turn on automatic login; the agent starts at the next login, its property "
          "list stays installed\n",
          stderr);
    }
    return false;
  }
  if (auto applied = configureWireGuard(cfg); !applied) {
    fmt::print(stderr, "warning: WireGuard setup failed: {}\n", applied.error());
  }
  return true;
}

// The finishing steps of the token and browser flows from saving on; returns
// the exit status when the flow must end early.
std::optional<int> saveAndStart(Config& cfg, std::string_view daemonWarning) {
  if (auto saved = cfg.save(); !saved) {
    fmt::print(stderr, "error: could not save config: {}\n", saved.error());
    return 1;
  }
  if (!finishLocally(cfg)) return 1;
  std::this_thread::sleep_for(1s);
  if (!isDaemonRunning()) fmt::print(stderr, "{}\n", daemonWarning);
  verifyConnection(cfg);
  return std::nullopt;
}

void printSummary(const std::string& deviceID, const std::string& name, const std::string& type,
                  const std::string& registryURL) {
  fmt::print(stdout, "\nDevice initialized successfully.\n");
  fmt::print(stdout, "  Device ID: {}\n", printable(deviceID));
  fmt::print(stdout, "  Name:      {}\n", printable(name));
  fmt::print(stdout, "  Type:      {}\n", printable(type));
  fmt::print(stdout, "  Config:    {}\n", configPathOrEmpty());
  if (!registryURL.empty()) fmt::print(stdout, "  Registry:  {}\n", printable(registryURL));
}

}  // namespace

// --- token enrolment ------------------------------------------------------------

Result<Config> decodeInitResponse(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(parsed.error());
  Config cfg;
  const json::Decoder device = [&](const json::Value& v) {
    return json::decodeObject(v, {{"ID", &cfg.DeviceID}});
  };
  auto decoded = json::decodeObject(*parsed, {{"device", &device},
                                              {"token", &cfg.Token},
                                              {"server_public_key", &cfg.ServerPublicKey},
                                              {"registry_url", &cfg.RegistryURL},
                                              {"wg_device_ip", &cfg.WireGuardIP},
                                              {"wg_hub_public_key", &cfg.WGHubPublicKey},
                                              {"wg_hub_endpoint", &cfg.WGHubEndpoint}});
  if (!decoded) return std::unexpected(decoded.error());
  return cfg;
}

namespace {

int cmdInitToken(const std::vector<std::string>& args) {
  const std::string defaultServer(buildinfo::defaultServerURL);
  std::string token, name, type, server;
  bool agree = false, force = false;
  options::OptionSet set{"init", {}};
  set.addString(&token, "token", "", "Setup token from the dashboard");
  set.addString(&name, "name", "", "Device name (default: hostname)");
  set.addString(&type, "type", "server",
                "Device type: server, laptop, phone, iot, sensor, container");
  set.addString(&server, "server", "", "Server URL (default: " + defaultServer + ")");
  set.addBool(&agree, "agree-to-terms", "Accept terms of service (" + defaultServer + "/terms)");
  set.addBool(&force, "force", "Overwrite existing config if present");
  options::parseOrExit(set, args);
  const std::string target = resolveServer(server);

  if (token.empty()) {
    fmt::print(stderr,
               "error: --token is required\n  Get a setup token from your dashboard at {}"
               "/dashboard\n",
               target);
    return 1;
  }
  if (!agree) {
    fmt::print(stderr, "error: --agree-to-terms is required\n  Review the terms at {}/terms\n",
               defaultServer);
    return 1;
  }
  if (refuseExisting(force, "  Use --force to overwrite (the old device will be orphaned)")) {
    return 1;
  }
  name = deviceName(name);
  warnIfCleartext(target);

  const auto keys = createDeviceKeys();
  if (!keys) return 1;

  const std::string body = json::ObjectWriter()
                               .string("name", name)
                               .string("public_key", keys->signing.pubB64)
                               .string("token", token)
                               .string("type", type)
                               .string("wg_public_key", keys->wgPublic)
                               .finish();
  auto response = http::send(http::defaultClient, jsonPost(target + "/api/devices/init", body));
  if (!response) {
    fmt::print(stderr, "error: could not reach server: {}\n", response.error());
    return 1;
  }
  if (response->code != 200) {
    std::string message = errorMember(response->body);
    if (message.empty()) message = response->status;
    fmt::print(stderr, "error: initialization failed: {}\n", message);
    return 1;
  }

  auto cfg = decodeInitResponse(response->body);
  if (!cfg) {
    fmt::print(stderr, "error: could not parse server response: {}\n", cfg.error());
    return 1;
  }
  cfg->ServerURL = target;
  cfg->PrivateKey = keys->signing.privB64;
  cfg->WireGuardPrivateKey = keys->wgPrivate;
  cfg->WireGuardPublicKey = keys->wgPublic;

  if (auto stop = saveAndStart(
          *cfg, "warning: daemon service may not have started. Check with 'velmaron status'")) {
    return *stop;
  }
  printSummary(cfg->DeviceID, name, type, cfg->RegistryURL);
  return 0;
}

// --- browser enrolment ----------------------------------------------------------

}  // namespace

cliSession decodeCLISession(std::string_view body) {
  cliSession session;
  if (auto parsed = json::parse(body)) {
    (void)json::decodeObject(
        *parsed, {{"id", &session.ID}, {"secret", &session.Secret}, {"url", &session.URL}});
  }
  return session;
}

std::string decodeCLISessionPoll(std::string_view body, cliSessionResult& result) {
  std::string status;
  if (auto parsed = json::parse(body)) {
    (void)json::decodeObject(*parsed, {{"status", &status},
                                       {"device_id", &result.DeviceID},
                                       {"token", &result.Token},
                                       {"server_public_key", &result.ServerPublicKey},
                                       {"registry_url", &result.RegistryURL},
                                       {"wg_device_ip", &result.WGDeviceIP},
                                       {"wg_hub_public_key", &result.WGHubPublicKey},
                                       {"wg_hub_endpoint", &result.WGHubEndpoint}});
  }
  return status;
}

namespace {

// Only a web address goes to `open`: a control plane must not be able to make
// it open a local file or application, or slip in an option.
void openBrowser(const std::string& url) {
  const size_t colon = url.find("://");
  std::string scheme = url.substr(0, colon == std::string::npos ? 0 : colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return;
  proc::Program program;
  program.argv = {"open", url};
  (void)proc::startDetached(program);
}

[[noreturn]] void failWait(std::string_view message) {
  std::fflush(stdout);
  std::fputs(std::string(message).c_str(), stderr);
  std::exit(1);
}

// Waits for the session to be completed in the browser; ends the process when
// it expires or nothing happens within the limit.
cliSessionResult pollCLISession(const std::string& serverURL, const std::string& sessionID,
                                const std::string& secret) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const auto deadline = start + authorizationLimit;
  // Ticks fall on start + k*interval; one missed while a poll runs is taken at
  // once afterwards, the rest are dropped.
  auto nextTick = start + pollInterval;
  const std::string url = serverURL + "/api/cli/sessions/" + http::pathSegment(sessionID);
  size_t i = 0;
  for (;;) {
    auto now = clock::now();
    if (now >= deadline) {
      failWait(
          "\ntimeout: no authorization received within 5 minutes\n  Run 'velmaron init' to try "
          "again\n");
    }
    if (now < nextTick) {
      std::this_thread::sleep_until(std::min(nextTick, deadline));
      continue;
    }
    nextTick = start + pollInterval * ((now - start) / pollInterval + 1);

    http::Request request;
    request.method = "GET";
    request.url = url;
    request.headers.push_back({"Authorization", "Bearer " + secret});
    // A hung server must not carry the wait far past its limit.
    request.timeout =
        std::max(std::chrono::milliseconds(1),
                 std::min(pollRequestLimit,
                          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
    request.connectTimeout = connectLimit;
    auto response = http::send(http::defaultClient, std::move(request));
    if (!response) {
      ++i;
      continue;
    }
    cliSessionResult result;
    const std::string status = decodeCLISessionPoll(response->body, result);
    if (response->code == 410) failWait("\nsession expired. Run 'velmaron init' to try again.\n");
    if (status == "completed") return result;
    fmt::print(stdout, "\r  Waiting for authorization... {}", spinner[i % 4]);
    std::fflush(stdout);
    ++i;
  }
}

int cmdInitBrowser(const std::vector<std::string>& args) {
  const std::string defaultServer(buildinfo::defaultServerURL);
  std::string name, type, server;
  bool force = false;
  options::OptionSet set{"init", {}};
  set.addString(&name, "name", "", "Device name (default: hostname)");
  set.addString(&type, "type", "", "Device type: server, laptop, iot, sensor, container");
  set.addString(&server, "server", "", "Server URL (default: " + defaultServer + ")");
  set.addBool(&force, "force", "Overwrite existing config if present");
  options::parseOrExit(set, args);
  const std::string target = resolveServer(server);

  if (refuseExisting(force, "  Use --force to overwrite")) return 1;
  name = deviceName(name);
  if (type.empty()) type = "laptop";
  warnIfCleartext(target);

  const auto keys = createDeviceKeys();
  if (!keys) return 1;

  const std::string body = json::ObjectWriter()
                               .string("arch", buildinfo::arch)
                               .string("name", name)
                               .string("os", buildinfo::os)
                               .string("public_key", keys->signing.pubB64)
                               .string("type", type)
                               .string("wg_public_key", keys->wgPublic)
                               .finish();
  auto response = http::send(http::defaultClient, jsonPost(target + "/api/cli/sessions", body));
  if (!response) {
    fmt::print(stderr, "error: could not reach server: {}\n", response.error());
    return 1;
  }
  if (response->code != 200) {
    fmt::print(stderr, "error: {}\n", errorMember(response->body));
    return 1;
  }
  const auto [sessionID, secret, sessionURL] = decodeCLISession(response->body);

  fmt::print(stdout, "\n  To authorize this device, open:\n  {}\n\n", printable(sessionURL));
  std::fflush(stdout);
  openBrowser(sessionURL);
  fmt::print(stdout, "  Waiting for authorization... ");
  std::fflush(stdout);
  const cliSessionResult result = pollCLISession(target, sessionID, secret);
  fmt::print(stdout, "authorized\n\n");
  std::fflush(stdout);

  Config cfg;
  cfg.ServerURL = target;
  cfg.DeviceID = result.DeviceID;
  cfg.Token = result.Token;
  cfg.PrivateKey = keys->signing.privB64;
  cfg.ServerPublicKey = result.ServerPublicKey;
  cfg.RegistryURL = result.RegistryURL;
  cfg.WireGuardIP = result.WGDeviceIP;
  cfg.WireGuardPrivateKey = keys->wgPrivate;
  cfg.WireGuardPublicKey = keys->wgPublic;
  cfg.WGHubPublicKey = result.WGHubPublicKey;
  cfg.WGHubEndpoint = result.WGHubEndpoint;

  if (auto stop =
          saveAndStart(cfg, "warning: daemon may not have started. Check with 'velmaron status'")) {
    return *stop;
  }
  printSummary(result.DeviceID, name, type, result.RegistryURL);
  fmt::print(stdout, "\nRun 'velmaron run' to see available apps.\n");
  return 0;
}

// --- piped configuration --------------------------------------------------------

Result<std::string> readStdin() {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sysError("read /dev/stdin", errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

int cmdInitStdin() {
  auto input = readStdin();
  auto decoded = input ? decodeConfig(*input, true) : std::unexpected(input.error());
  if (!decoded) {
    fmt::print(stderr, "error: invalid JSON on stdin: {}\n", decoded.error());
    return 1;
  }
  Config cfg = std::move(*decoded);
  if (cfg.ServerURL.empty() || cfg.DeviceID.empty() || cfg.Token.empty()) {
    std::fputs("error: server_url, device_id, and token are required\n", stderr);
    return 1;
  }
  if (cfg.ServerPublicKey.empty()) {
    std::fputs("warning: server_public_key not provided \u2014 daemon cannot verify commands\n",
               stderr);
  }
  warnIfCleartext(cfg.ServerURL);
  if (auto saved = cfg.save(); !saved) {
    fmt::print(stderr, "error: {}\n", saved.error());
    return 1;
  }
  fmt::print(stdout, "Config written to {}\n", configPathOrEmpty());
  std::fflush(stdout);
  if (!finishLocally(cfg)) return 1;
  fmt::print(stdout, "Daemon started (device: {})\n", printable(cfg.DeviceID));
  return 0;
}

}  // namespace

int cmdInit(const std::vector<std::string>& args) {
  if (isStdinPiped()) return cmdInitStdin();
  for (const auto& arg : args) {
    if (arg == "--token" || arg.starts_with("--token=")) return cmdInitToken(args);
  }
  return cmdInitBrowser(args);
}
