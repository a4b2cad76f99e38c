// Enrolment: piped configuration, setup token or browser authorisation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "error.h"

// velmaron init: chooses the enrolment way and runs it. Returns the exit status.
int cmdInit(const std::vector<std::string>& args);

// The configuration fields the token enrolment's answer carries.
Result<Config> decodeInitResponse(std::string_view body);

// A browser enrolment session as its creation answer describes it.
struct cliSession {
  std::string ID;
  std::string Secret;
  std::string URL;  // the page the person opens to authorise the device
};

// Reads the session creation answer; what does not decode stays empty.
cliSession decodeCLISession(std::string_view body);

// The credentials a completed browser session hands over.
struct cliSessionResult {
  std::string DeviceID;
  std::string Token;
  std::string ServerPublicKey;
  std::string RegistryURL;
  std::string WGDeviceIP;
  std::string WGHubPublicKey;
  std::string WGHubEndpoint;
};

// Reads one answer of the session poll into `result`; returns its status ("completed" when done).
std::string decodeCLISessionPoll(std::string_view body, cliSessionResult& result);
