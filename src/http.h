// HTTP on libcurl. Two clients: `daemonClient`, the shared 30 s client of the
// daemon and the device's requests (no proxy, HTTP/1.1, shared connection
// pool), and the default client of enrolment, verification and self-update
// (proxy settings honoured, no overall limit unless a request sets one).
// libcurl and OpenSSL are initialised on first use only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "url.h"

namespace http {

// The settings of one client.
struct Client {
  std::chrono::milliseconds timeout{0};         // overall limit of a request, 0: none
  std::chrono::milliseconds connectTimeout{0};  // 0: libcurl's default
  bool useProxyFromEnvironment = false;
  bool http11Only = true;
  bool keepAlive = false;   // TCP keep-alive probes every 30 s
  bool sharedPool = false;  // one connection pool shared by all threads
};

// The daemon's client (process-wide, created before dispatch).
extern const Client daemonClient;

// The platform's default client: proxies from the environment, no overall limit.
extern const Client defaultClient;

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<Header> headers;
  std::string body;                      // sent for POST, also when empty
  std::chrono::milliseconds timeout{0};  // overrides the client's overall limit when non-zero
  std::chrono::milliseconds connectTimeout{
      0};  // overrides the client's connect limit when non-zero
  // Abandon the transfer when it moves slower than this many bytes per second
  // for `lowSpeedTime` (0: never).
  long lowSpeedLimit = 0;
  std::chrono::seconds lowSpeedTime{0};
  size_t maxBodyBytes = 64u << 20;  // a longer body ends the transfer with an error
  // When set, the body is handed over in pieces instead of being kept; a false
  // return abandons the transfer.
  std::function<bool(std::string_view)> sink;
  // When set, told the status code and the announced length (Content-Length)
  // of the final response before its first body byte; a false return
  // abandons the transfer. Not called when no length is announced.
  std::function<bool(int code, uint64_t length)> onBodyLength;
  Redirects redirects = Redirects::sameOrigin;
  // For tests only: a CA bundle trusted instead of the system's store.
  std::string trustedCAFile;
  // When set, told now and then while the transfer runs: the body bytes
  // received so far and the length the server announced (0 when it sent none).
  std::function<void(uint64_t received, uint64_t total)> progress;
  // When set, asked before each hop and then while the transfer runs, at
  // least about once a second even while the server is silent; true abandons
  // the request with the error "request abandoned". Told whether the request
  // has been sent: its whole body handed to the network (for a request
  // without a body: its answer begun). A request asked before a hop is not.
  std::function<bool(bool sent)> abandon;
};

struct Response {
  int code = 0;
  // The code, a space and the reason phrase as received with its controls
  // escaped: "204 No Content".
  std::string status;
  std::string body;  // empty when a sink took it
};

// Sends the request, following at most 10 redirects as `request.redirects`
// allows. The error is a transport failure or a refused redirect, worded like
// `Post "https://host/path": <reason>`.
Result<Response> send(const Client& client, Request request);

}  // namespace http
