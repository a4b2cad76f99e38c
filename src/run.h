// App deployment from the control plane's catalogue.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

// velmaron run [-p port] [app]
int cmdRun(const std::vector<std::string>& args);

// One app of the control plane's catalogue.
struct appEntry {
  std::string Slug;
  std::string Name;
  std::string Description;
  std::string Icon;
  bool Official = false;
};

// The service a deployment created.
struct deployedService {
  std::string ID;
  std::string Name;
  std::string Status;
  std::string Ports;
};

// The control plane's answer to a deployment request.
struct deployResponse {
  deployedService Service;
  std::string AppName;
  std::string Error;
};

// One poll of a service being deployed.
struct serviceStatusResponse {
  std::string Status;
  std::string Ports;
};

// The catalogue answer: a JSON array of apps (null gives none).
Result<std::vector<appEntry>> decodeCatalogue(std::string_view body);

// The answer to a deployment request.
Result<deployResponse> decodeDeployResponse(std::string_view body);

// One answer of the deployed service's status poll.
Result<serviceStatusResponse> decodeServiceStatus(std::string_view body);

// The host port the access line names: the lowest of the keys that are port
// numbers (1 to 65535) in a JSON object of host to container ports, or nothing
// when there is none or the text is no such object.
std::optional<std::string> accessPort(std::string_view portsJSON);
