// The device's WireGuard identity: the platform check, key generation with
// the `wg` tool and applying the tunnel settings. macOS has no WireGuard
// support in this program, so enrolment never runs `wg` here.
#pragma once

#include <string>
#include <utility>

#include "config.h"
#include "error.h"

// The platform's WireGuard check; fails with "WireGuard is only supported on Linux".
Result<void> installWireGuard();

// A new key pair from `wg genkey` and `wg pubkey`: (private key, public key).
Result<std::pair<std::string, std::string>> generateWireGuardKeypair();

// Applies complete WireGuard settings; succeeds doing nothing when any is missing.
Result<void> configureWireGuard(const Config& cfg);
