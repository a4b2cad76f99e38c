#include "config.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <vector>

#include "files.h"
#include "json.h"
#include "platform.h"

namespace {

struct Member {
  const char* key;
  std::string Config::*field;
  bool omitEmpty;
};

// File order of the members; the tunnel keys are left out when empty.
const Member members[] = {
    {"server_url", &Config::ServerURL, false},
    {"device_id", &Config::DeviceID, false},
    {"token", &Config::Token, false},
    {"private_key", &Config::PrivateKey, false},
    {"server_public_key", &Config::ServerPublicKey, false},
    {"registry_url", &Config::RegistryURL, false},
    {"wg_ip", &Config::WireGuardIP, true},
    {"wg_private_key", &Config::WireGuardPrivateKey, true},
    {"wg_public_key", &Config::WireGuardPublicKey, true},
    {"wg_hub_public_key", &Config::WGHubPublicKey, true},
    {"wg_hub_endpoint", &Config::WGHubEndpoint, true},
    {"integrity", &Config::Integrity, false},
};

Result<Config> decodeValue(const json::Value& v) {
  Config cfg;
  std::vector<json::Field> fields;
  for (const auto& m : members) fields.push_back({m.key, &(cfg.*m.field)});
  if (auto decoded = json::decodeObject(v, fields); !decoded) {
    return std::unexpected(decoded.error());
  }
  return cfg;
}

}  // namespace

std::string Config::computeHMAC() const {
  std::string message = ServerURL + "|" + DeviceID + "|" + Token + "|" + ServerPublicKey;
  if (!WireGuardIP.empty() || !WireGuardPrivateKey.empty() || !WGHubPublicKey.empty()) {
    message += "|" + WireGuardIP + "|" + WireGuardPrivateKey + "|" + WGHubPublicKey;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The key is the Base64 text as stored, not the decoded key; an empty key is valid.
  static const unsigned char emptyKey[1] = {0};
  const void* key = PrivateKey.empty() ? static_cast<const void*>(emptyKey) : PrivateKey.data();
  HMAC(EVP_sha256(), key, static_cast<int>(PrivateKey.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

Result<void> Config::verifyIntegrity() const {
  if (Integrity.empty()) return {};  // written before files were sealed
  const std::string expected = computeHMAC();
  if (expected.size() != Integrity.size() ||
      CRYPTO_memcmp(expected.data(), Integrity.data(), expected.size()) != 0) {
    return std::unexpected(
        errorf("config integrity check failed \u2014 file may have been tampered with"));
  }
  return {};
}

Result<void> Config::save() {
  auto dir = configDir();
  if (!dir) return std::unexpected(dir.error());
  // The file holds the device's private key and token. Whatever mode an older
  // file or directory had (a 0644 file stayed readable by every user when its
  // mode was kept), a save leaves both to their owner alone.
  if (auto closed = files::closeToOthers(*dir, 0700); !closed) {
    return std::unexpected(wrapf(closed.error(), "could not write config: {}", closed.error()));
  }
  const std::string path = platform::joinPath(*dir, "config.json");
  Integrity = computeHMAC();
  if (auto written = files::replaceOwn(path, encodeConfig(*this), 0600); !written) {
    return std::unexpected(wrapf(written.error(), "could not write config: {}", written.error()));
  }
  return {};
}

std::string encodeConfig(const Config& cfg) {
  std::string out = "{";
  bool first = true;
  for (const auto& m : members) {
    const std::string& value = cfg.*m.field;
    if (m.omitEmpty && value.empty()) continue;
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += json::quoteString(m.key) + ": " + json::quoteString(value);
  }
  return out + "\n}";
}

Result<std::string> configDir() {
  auto home = platform::homeDir();
  if (!home) {
    return std::unexpected(
        wrapf(home.error(), "could not determine home directory: {}", home.error()));
  }
  const std::string dir = configDirIn(*home);
  if (auto made = files::makeDirs(dir, 0700); !made) {
    return std::unexpected(
        wrapf(made.error(), "could not create config directory: {}", made.error()));
  }
  return dir;
}

std::string configDirIn(const std::string& home) {
  return platform::joinPath(home, ".velmaron");
}

Result<std::string> configPath() {
  auto dir = configDir();
  if (!dir) return std::unexpected(dir.error());
  return platform::joinPath(*dir, "config.json");
}

Result<Config> decodeConfig(const std::string& text, bool firstValueOnly) {
  auto value = firstValueOnly ? json::parseFirst(text) : json::parse(text);
  if (!value) return std::unexpected(value.error());
  return decodeValue(*value);
}

Result<Config> loadConfig() {
  auto path = configPath();
  if (!path) return std::unexpected(path.error());
  // Not followed out of the folder, and never waited on: a link or a FIFO
  // planted at the path is named for what it is.
  bool notRegular = false;
  auto content = files::readOwn(*path, 0600, &notRegular);
  if (!content && notRegular) {
    return std::unexpected(wrapf(content.error(), "could not read config: {}", content.error()));
  }
  if (!content || !*content) {
    return std::unexpected(
        errorf("config not found at {} \u2014 run 'velmaron init --token <token>' first", *path));
  }
  auto cfg = decodeConfig(**content, false);
  if (!cfg) {
    return std::unexpected(wrapf(cfg.error(), "invalid config at {}: {}", *path, cfg.error()));
  }
  if (auto verified = cfg->verifyIntegrity(); !verified) {
    return std::unexpected(wrapf(verified.error(),
                                 "SECURITY: {} \u2014 refusing to start. Re-run 'velmaron init' "
                                 "to regenerate.",
                                 verified.error()));
  }
  return cfg;
}
