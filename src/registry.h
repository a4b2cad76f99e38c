// The device's container registry in Docker's daemon configuration, so that
// Docker pulls from it without TLS.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"

// Whether `address` names one registry: a host (a DNS name, an IPv4 address or
// an IPv6 address in brackets) with an optional port from 1 to 65535, and
// nothing else. Docker reads any other text in "insecure-registries" as it can,
// a range among them: "0.0.0.0/0" would turn off TLS for every registry.
bool isRegistryAddress(std::string_view address);

// ~/.docker/daemon.json, or /etc/docker/daemon.json when the home is unknown.
std::string dockerDaemonJSONPath();

// The daemon.json text with `registryURL` appended to "insecure-registries"
// (every other key kept), or nullopt when it is already listed. `existing` is
// the current text, null when there is no readable file. The error is the
// parser's, for a text that is not one JSON object.
Result<std::optional<std::string>> addInsecureRegistry(const std::string* existing,
                                                       const std::string& registryURL);

// Adds the registry to Docker's daemon configuration and prints the two
// lines that ask for a Docker restart; no write and no output when listed.
// A text that is no registry address is an error and leaves the file alone.
Result<void> configureDockerRegistry(const std::string& registryURL);
