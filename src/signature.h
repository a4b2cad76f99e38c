// How the device proves that a command came from its control plane: an
// Ed25519 signature over a SHA-256 digest of the command's length-prefixed
// fields, and an issue time no more than 5 minutes old and 60 s ahead.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

// A command queued for the device by the control plane; every field is text.
struct serverCommand {
  std::string ID;
  std::string DeviceID;
  std::string Type;       // "exec", "docker.run", "docker.stop" or "info"
  std::string Payload;    // JSON text, decoded by the executor of Type
  std::string Signature;  // standard Base64 of the 64-byte Ed25519 signature
  std::string Nonce;
  std::string IssuedAt;  // RFC 3339 issue time
};

// The oldest and the most future issue time a command may carry, both included.
inline constexpr std::chrono::seconds maxCommandAge{300};
inline constexpr std::chrono::seconds maxCommandLead{60};

// Checks the signature and issue time against the control plane's Base64 key,
// judged by the system clock. The error text names the first check that failed.
Result<void> verifyServerSignature(std::string_view serverPubKeyB64, const serverCommand& cmd);

// As above with the current time given (for tests of the window's edges).
Result<void> verifyServerSignature(std::string_view serverPubKeyB64, const serverCommand& cmd,
                                   std::chrono::sys_time<std::chrono::nanoseconds> now);

// The bytes that are digested: ID, DeviceID, Type, Nonce, Payload, each
// preceded by its length as a 4-byte big-endian integer.
std::string signedFields(const serverCommand& cmd);

// The SHA-256 digest of signedFields, the message the control plane signs.
std::array<unsigned char, 32> commandDigest(const serverCommand& cmd);

// Decodes standard padded Base64 (RFC 4648); any other character, missing or
// misplaced padding fails.
Result<std::string> decodeBase64(std::string_view text);

// A moment as whole seconds since 1970-01-01 UTC plus nanoseconds (0..999999999).
struct timestamp {
  int64_t seconds = 0;
  int32_t nanos = 0;
};

// Parses an RFC 3339 date-time with "Z" or a ±hh:mm offset; fractional
// seconds are kept to the nanosecond and further digits ignored.
Result<timestamp> parseRFC3339(std::string_view text);
