// The conventions of the device's requests to the control plane: the base URL
// from the configuration, the bearer token, JSON bodies, status 200 as the
// only success.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "error.h"
#include "http.h"

namespace proc {
class Stop;
}

// What may end a device request early: once `stop` is requested the request
// is abandoned (within about a second), and a non-zero `timeout` replaces the
// client's 30 s limit.
struct requestLimits {
  const proc::Stop* stop = nullptr;
  std::chrono::milliseconds timeout{0};
  // For devicePost, with `stop`: a request already sent when the stop comes
  // waits for its answer until this long after the stop was requested (heard
  // up to about a second late) before it is abandoned; 0: abandoned at once.
  std::chrono::milliseconds awaitSent{0};
};

// A request to ServerURL + path with the device's Authorization header (and
// Content-Type for POST), under `limits`. The error is the request-building error.
Result<http::Request> deviceRequest(const Config& cfg, std::string_view method,
                                    std::string_view path, std::string body = {},
                                    const requestLimits& limits = {});

// POSTs and only logs failures ("daemon: POST %s error: %v", "... returned %s").
void daemonPost(const Config& cfg, std::string_view path, std::string body,
                const requestLimits& limits = {});

// How one POST of the device ended.
struct postOutcome {
  bool built = false;          // false: the request could not be built, nothing was sent
  std::optional<Error> error;  // the transport failure, when nothing was answered
  int code = 0;                // the status code, when answered
  std::string status;          // the status as received, "503 Service Unavailable"
  bool awaited = false;        // with awaitSent: sent when the stop came, its answer awaited
};

// Sends a POST as daemonPost does but logs nothing, for callers that decide
// on the outcome before logging it.
postOutcome devicePost(const Config& cfg, std::string_view path, std::string body,
                       const requestLimits& limits = {});

// daemonPost's log line for an outcome: none for status 200 or a request that
// could not be built.
void logPostOutcome(std::string_view path, const postOutcome& outcome);

// GETs the path; the body on status 200, else "request failed: %w",
// "server: %s" or "server returned %s".
Result<std::string> daemonGet(const Config& cfg, std::string_view path);

// POSTs the body; the answer's body on status 200, else as daemonGet.
Result<std::string> daemonPostWithResponse(const Config& cfg, std::string_view path,
                                           std::string body);

// The "error" member of a JSON object body, or "" (for non-200 answers); the
// server's text, shown with its controls escaped.
std::string errorMember(std::string_view body);

// "warning: <url> is not encrypted: ..." for a control plane reached over
// plain http on the network, where the setup token and the device's
// credentials can be read by anyone on the way; "" for https or a loopback
// address. Enrolment prints it, the daemon logs it.
std::string cleartextWarning(std::string_view serverURL);
