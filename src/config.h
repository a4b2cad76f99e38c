// The device's identity and credentials in ~/.velmaron/config.json, sealed
// with HMAC-SHA256 keyed by the device's private key so that a file whose
// sealed fields were changed outside the program is refused.
#pragma once

#include <string>

#include "error.h"

// The device configuration record, in file order.
struct Config {
  std::string ServerURL;            // control-plane base URL, no trailing slash
  std::string DeviceID;             // identifier given at enrolment
  std::string Token;                // bearer token of the device
  std::string PrivateKey;           // Ed25519 seed+public key, Base64 (88 chars); keys the seal
  std::string ServerPublicKey;      // control plane's Ed25519 key, Base64 of 32 bytes
  std::string RegistryURL;          // the device's container registry
  std::string WireGuardIP;          // tunnel address ("wg_ip", omitted when empty)
  std::string WireGuardPrivateKey;  // "wg_private_key", omitted when empty
  std::string WireGuardPublicKey;   // "wg_public_key", omitted when empty
  std::string WGHubPublicKey;       // "wg_hub_public_key", omitted when empty
  std::string WGHubEndpoint;        // "wg_hub_endpoint", omitted when empty
  std::string Integrity;            // the seal: 64 lowercase hex characters, empty in legacy files

  // Seals the record (sets Integrity) and writes the file atomically, mode 0600 whatever the old
  // file's was, its directory closed to others (docs/security.md, "The configuration file is
  // private").
  Result<void> save();
  // The seal for the record's current values.
  std::string computeHMAC() const;
  // Succeeds when the seal is empty (legacy) or matches in constant time.
  Result<void> verifyIntegrity() const;
};

// ~/.velmaron, created (mode 0700) when missing.
Result<std::string> configDir();
// The configuration directory under `home`, without creating it.
std::string configDirIn(const std::string& home);

// ~/.velmaron/config.json (creates the directory through configDir).
Result<std::string> configPath();

// Reads, parses and verifies the configuration.
Result<Config> loadConfig();

// Reads a configuration record from JSON by the record rules (for piped enrolment).
Result<Config> decodeConfig(const std::string& text, bool firstValueOnly);

// The file's text: indented by two spaces, empty tunnel keys left out, no final newline.
std::string encodeConfig(const Config& cfg);
