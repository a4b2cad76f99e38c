#include "http.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>

#include "printable.h"
#include "text.h"

namespace http {

using namespace std::chrono_literals;

constinit const Client daemonClient{
    .timeout = 30s,
    .connectTimeout = 10s,
    .useProxyFromEnvironment = false,
    .http11Only = true,
    .keepAlive = true,
    .sharedPool = true,
};

// Enrolment and self-update may run for long without an overall limit, so the
// keep-alive probes are what notices a peer that silently went away.
constinit const Client defaultClient{
    .timeout = 0ms,
    .connectTimeout = 0ms,
    .useProxyFromEnvironment = true,
    .http11Only = false,
    .keepAlive = true,
    .sharedPool = false,
};

namespace {

constexpr int maxRedirects = 10;

struct EasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct SlistCleanup {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistCleanup>;

// One pool of connections, DNS answers and TLS sessions for every thread of the
// daemon. It is destroyed at exit; a transfer still running on another thread
// then makes curl_share_cleanup refuse, which is harmless at exit.
struct SharedPool {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  SharedPool() {
    handle = curl_share_init();
    if (handle == nullptr) return;
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &SharedPool::lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &SharedPool::unlock);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~SharedPool() {
    if (handle != nullptr) curl_share_cleanup(handle);
  }
  SharedPool(const SharedPool&) = delete;
  SharedPool& operator=(const SharedPool&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedPool*>(self)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedPool*>(self)->locks[static_cast<size_t>(data)].unlock();
  }
};

// Must be first called after globalInit: the pool then registers its
// destructor after OpenSSL's exit handler, so it runs before OpenSSL is torn down.
CURLSH* sharedPool() {
  static SharedPool pool;
  return pool.handle;
}

// Child processes started by the agent must not inherit its connections.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* addr) {
#ifdef SOCK_CLOEXEC
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
#else
  int fd = socket(addr->family, addr->socktype, addr->protocol);
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

// ASCII only: methods do not change with the locale.
char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// "GET" -> "Get", as transport errors name the method.
std::string methodOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op = text::lowerASCII(method);
  op[0] = upper(op[0]);
  return op;
}

bool isCredentialHeader(std::string_view name) {
  return text::equalFoldASCII(name, "Authorization") ||
         text::equalFoldASCII(name, "WWW-Authenticate") || text::equalFoldASCII(name, "Cookie") ||
         text::equalFoldASCII(name, "Cookie2");
}

bool isTokenChar(char c) {
  return text::isAlnumASCII(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header that would split the request or smuggle another one is refused.
Result<void> checkHeader(const Header& h) {
  if (h.name.empty() || !std::ranges::all_of(h.name, isTokenChar)) {
    return std::unexpected(errorf("invalid header field name {}", text::quote(h.name)));
  }
  if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return std::unexpected(errorf("invalid header field value for {}", text::quote(h.name)));
  }
  return {};
}

bool isRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// The phrase shown when a server sends none.
std::string_view standardPhrase(long code) {
  struct Phrase {
    long code;
    std::string_view text;
  };
  static constexpr Phrase phrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  const auto* found = std::ranges::find(phrases, code, &Phrase::code);
  return found != std::end(phrases) ? found->text : "";
}

// What one exchange (one hop of a redirect chain) collects from libcurl's callbacks.
struct Exchange {
  size_t maxBodyBytes = 0;
  const std::function<bool(std::string_view)>* sink = nullptr;
  const std::function<void(uint64_t, uint64_t)>* progress = nullptr;
  const std::function<bool(bool)>* abandon = nullptr;
  size_t requestBodyBytes = 0;  // of this hop's request

  int statusCode = 0;
  std::string reason;                     // of the latest status line
  std::string location;                   // of the latest response
  std::optional<uint64_t> contentLength;  // of the latest response, when announced
  const std::function<bool(int, uint64_t)>* onBodyLength = nullptr;
  bool bodyStarted = false;
  bool atRedirect = false;  // ended on our side once a redirect's Location was known
  size_t received = 0;
  std::string body;
  std::string failure;  // why a callback ended the transfer
};

std::string_view trimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// The white space around a header's value is spaces and tabs only; anything
// else there (text::trimSpace would also take Unicode spaces) is the value's.
std::string_view trimSpacesAndTabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<uint64_t> readLength(std::string_view s) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

// Interim 1xx responses and redirects each start with their own status line;
// whatever the latest one says describes the response that follows.
void readStatusLine(Exchange& ex, std::string_view line) {
  ex.location.clear();
  ex.contentLength.reset();
  ex.statusCode = 0;
  ex.reason.clear();
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return;
  std::string_view rest = line.substr(sp + 1);
  if (rest.size() < 3 ||
      !std::all_of(rest.begin(), rest.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) {
    return;
  }
  ex.statusCode = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
  if (rest.size() > 4 && rest[3] == ' ') ex.reason = rest.substr(4);
}

// Whether the response whose headers have been read is a redirect that will
// be followed (or refused): its body is of no use then.
bool followsRedirect(const Exchange& ex) {
  return isRedirect(ex.statusCode) && !ex.location.empty();
}

size_t onHeader(char* data, size_t size, size_t count, void* user) noexcept {
  auto& ex = *static_cast<Exchange*>(user);
  size_t n = size * count;
  try {
    // Trailers after the body must not replace what the headers said.
    if (ex.bodyStarted) return n;
    std::string_view line = trimLineEnd(std::string_view(data, n));
    // A redirect's body is never read: a server could send gigabytes, or
    // never end, before the Location is followed (a download has no overall
    // time limit). The transfer ends with the headers and send() follows.
    if (line.empty() && followsRedirect(ex)) {
      ex.atRedirect = true;
      return 0;
    }
    if (line.starts_with("HTTP/")) {
      readStatusLine(ex, line);
    } else if (size_t colon = line.find(':');
               colon != std::string_view::npos &&
               text::equalFoldASCII(line.substr(0, colon), "Location")) {
      ex.location = trimSpacesAndTabs(line.substr(colon + 1));
    } else if (colon != std::string_view::npos &&
               text::equalFoldASCII(line.substr(0, colon), "Content-Length")) {
      ex.contentLength = readLength(trimSpacesAndTabs(line.substr(colon + 1)));
    }
    return n;
  } catch (...) {
    ex.failure = "out of memory reading the response headers";
    return 0;
  }
}

// Room for `extra` more bytes, doubling as strings do but never past `limit`:
// plain doubling takes a body just short of the limit to twice the limit.
// std::string::reserve doubles as well, so the new buffer starts out empty.
void makeRoom(std::string& s, size_t extra, size_t limit) {
  if (s.capacity() - s.size() >= extra) return;
  std::string grown;
  grown.reserve(std::min(std::max(2 * s.capacity(), s.size() + extra), limit));
  grown.append(s);
  s.swap(grown);
}

// What a write callback returns to abort the transfer: any count other than
// the one it was given does, and libcurl from 7.87 names this value
// CURL_WRITEFUNC_ERROR (macOS 11's 7.64.1 has no name for it).
constexpr size_t abortTransfer = 0xFFFFFFFF;

size_t onBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto& ex = *static_cast<Exchange*>(user);
  size_t n = size * count;
  if (!ex.bodyStarted) {
    ex.bodyStarted = true;
    // Ended at the headers already; should a redirect's body come anyway,
    // not one byte of it reaches the caller.
    if (followsRedirect(ex)) {
      ex.atRedirect = true;
      return abortTransfer;
    }
    if (ex.contentLength && ex.onBodyLength != nullptr && *ex.onBodyLength) {
      try {
        if (!(*ex.onBodyLength)(ex.statusCode, *ex.contentLength)) {
          ex.failure = "the receiver of the response body abandoned the transfer";
          return abortTransfer;
        }
      } catch (...) {
        ex.failure = "the receiver of the response body failed";
        return abortTransfer;
      }
    }
  }
  if (n > ex.maxBodyBytes - std::min(ex.received, ex.maxBodyBytes)) {
    ex.failure = fmt::format("response body exceeded the limit of {} bytes", ex.maxBodyBytes);
    return abortTransfer;
  }
  ex.received += n;
  try {
    if (ex.sink != nullptr && *ex.sink) {
      if (!(*ex.sink)(std::string_view(data, n))) {
        ex.failure = "the receiver of the response body abandoned the transfer";
        return abortTransfer;
      }
    } else {
      makeRoom(ex.body, n, ex.maxBodyBytes);
      ex.body.append(data, n);
    }
  } catch (...) {
    ex.failure = "the receiver of the response body failed";
    return abortTransfer;
  }
  return n;
}

constexpr std::string_view abandoned = "request abandoned";

// libcurl calls this at least once a second also while nothing arrives, which
// makes it the place where a caller's wish to abandon the request is heard.
int onProgress(void* user, curl_off_t total, curl_off_t received, curl_off_t,
               curl_off_t uploaded) noexcept {
  auto& ex = *static_cast<Exchange*>(user);
  if (ex.progress != nullptr && *ex.progress) {
    try {
      (*ex.progress)(static_cast<uint64_t>(std::max<curl_off_t>(received, 0)),
                     static_cast<uint64_t>(std::max<curl_off_t>(total, 0)));
    } catch (...) {
      // Showing progress is never a reason to end a transfer.
    }
  }
  if (ex.abandon != nullptr && *ex.abandon) {
    // libcurl counts the body alone, so a request without one is known to be
    // out only once its answer begins.
    const bool sent = (ex.requestBodyBytes > 0 && uploaded >= 0 &&
                       static_cast<uint64_t>(uploaded) >= ex.requestBodyBytes) ||
                      ex.statusCode != 0;
    try {
      if ((*ex.abandon)(sent)) {
        ex.failure = abandoned;
        return 1;
      }
    } catch (...) {
      // A question that cannot be answered leaves the transfer to its limits.
    }
  }
  return 0;
}

// "Name: value", or "Name;" for an empty value (libcurl reads "Name:" as "remove").
std::string headerLine(const Header& h) {
  if (h.value.empty()) return h.name + ";";
  return h.name + ": " + h.value;
}

bool listsHeader(const std::vector<Header>& headers, std::string_view name) {
  return std::ranges::any_of(headers,
                             [&](const Header& h) { return text::equalFoldASCII(h.name, name); });
}

// The header list of one hop: the caller's headers, less those this hop must
// not carry, and blanks that keep libcurl from adding headers of its own.
Result<HeaderList> buildHeaders(const std::vector<Header>& headers, bool sendCredentials,
                                bool dropContentHeaders) {
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) return false;
    list = grown;
    return true;
  };
  HeaderList owner;
  bool ok = true;
  std::vector<Header> sent;
  for (const Header& h : headers) {
    if (!sendCredentials && isCredentialHeader(h.name)) continue;
    if (dropContentHeaders && (text::equalFoldASCII(h.name, "Content-Type") ||
                               text::equalFoldASCII(h.name, "Content-Length"))) {
      continue;
    }
    ok = ok && add(headerLine(h));
    sent.push_back(h);
  }
  for (std::string_view name :
       {"Accept", "Expect", "Content-Type", "User-Agent", "Proxy-Connection"}) {
    if (!listsHeader(sent, name)) ok = ok && add(std::string(name) + ":");
  }
  owner.reset(list);
  if (!ok) return std::unexpected(errorf("out of memory building the request headers"));
  return owner;
}

struct Hop {
  CURLU* url;
  std::string_view method;
  const std::string& body;
  curl_slist* headers;
  long timeoutMs;
  long connectTimeoutMs;
};

void configure(CURL* h, const Client& client, const Request& request, const Hop& hop, Exchange& ex,
               char* errorBuffer) {
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_CURLU, hop.url);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  // CURLOPT_PROTOCOLS_STR came in 7.85; the bit mask works from 7.19.4 on,
  // and newer headers only mark it deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#pragma GCC diagnostic pop
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.trustedCAFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, request.trustedCAFile.c_str());
  }
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!client.useProxyFromEnvironment) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
  if (client.http11Only) {
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  }
  if (client.keepAlive) {
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  }
  if (client.sharedPool) {
    if (CURLSH* pool = sharedPool()) curl_easy_setopt(h, CURLOPT_SHARE, pool);
    // From 7.65 on. An older libcurl refuses the option and reuses a pooled
    // connection whatever its age; one the server has closed meanwhile is
    // retried by libcurl on a fresh connection.
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 90L);
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 10L);
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, hop.timeoutMs);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, hop.connectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, request.lowSpeedLimit);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.lowSpeedTime.count()));

  if (hop.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (hop.method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(hop.method).c_str());
    }
    if (hop.method == "POST" || !hop.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body.data());
    }
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hop.headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  if (request.progress || request.abandon) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  }
}

long toMillis(std::chrono::milliseconds d) {
  return static_cast<long>(d.count());
}

}  // namespace

Result<Response> send(const Client& client, Request request) {
  if (auto ok = checkURL(request.url); !ok) return std::unexpected(ok.error());
  const std::string op = methodOp(request.method);
  std::string currentURL = request.url;
  auto fail = [&](std::string_view reason) {
    return std::unexpected(errorf("{} {}: {}", op, text::quote(currentURL), reason));
  };

  if (std::string scheme = schemeOf(request.url); scheme != "http" && scheme != "https") {
    return fail(fmt::format("unsupported protocol scheme {}", text::quote(scheme)));
  }
  for (const Header& h : request.headers) {
    if (auto ok = checkHeader(h); !ok) return fail(ok.error().message);
  }
  if (CURLcode rc = globalInit(); rc != CURLE_OK) return fail(curl_easy_strerror(rc));

  auto parsed = parseURL(request.url, requestURLFlags);
  if (!parsed) return std::unexpected(parsed.error());
  UrlHandle url = std::move(*parsed);
  const std::string firstHost = text::lowerASCII(urlPart(url.get(), CURLUPART_HOST).value_or(""));

  EasyHandle easy(curl_easy_init());
  if (!easy) return fail("cannot create a transfer handle");

  const auto overall = request.timeout.count() != 0 ? request.timeout : client.timeout;
  const auto connect =
      request.connectTimeout.count() != 0 ? request.connectTimeout : client.connectTimeout;
  // The overall limit covers the whole redirect chain, not each hop.
  const auto deadline = std::chrono::steady_clock::now() + overall;

  std::string method = request.method.empty() ? "GET" : request.method;
  std::string body = std::move(request.body);
  bool dropContentHeaders = false;
  for (int redirects = 0;;) {
    const std::string host = text::lowerASCII(urlPart(url.get(), CURLUPART_HOST).value_or(""));
    auto headers =
        buildHeaders(request.headers, isDomainOrSubdomain(host, firstHost), dropContentHeaders);
    if (!headers) return fail(headers.error().message);

    long timeoutMs = 0;
    if (overall.count() != 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Zero would mean "no limit"; one millisecond lets libcurl report the timeout.
      timeoutMs = std::max(toMillis(left), 1L);
    }
    if (request.abandon && request.abandon(false)) return fail(abandoned);
    Exchange ex;
    ex.maxBodyBytes = request.maxBodyBytes;
    ex.sink = &request.sink;
    ex.onBodyLength = &request.onBodyLength;
    ex.progress = &request.progress;
    ex.abandon = &request.abandon;
    ex.requestBodyBytes = body.size();
    std::array<char, CURL_ERROR_SIZE> errorBuffer{};
    configure(easy.get(), client, request,
              Hop{url.get(), method, body, headers->get(), timeoutMs, toMillis(connect)}, ex,
              errorBuffer.data());

    CURLcode rc = curl_easy_perform(easy.get());
    long code = ex.statusCode;
    if (rc != CURLE_OK && !ex.atRedirect) {
      if (!ex.failure.empty()) return fail(ex.failure);
      if (errorBuffer[0] != '\0') return fail(trimLineEnd(errorBuffer.data()));
      return fail(curl_easy_strerror(rc));
    }
    if (!ex.atRedirect) curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);

    if (isRedirect(code) && !ex.location.empty()) {
      if (redirects == maxRedirects) {
        return fail(fmt::format("stopped after {} redirects", maxRedirects));
      }
      ++redirects;
      UrlHandle next(curl_url_dup(url.get()));
      if (!next) return fail("out of memory following a redirect");
      if (CURLUcode uc =
              curl_url_set(next.get(), CURLUPART_URL, ex.location.c_str(), locationFlags);
          uc != CURLUE_OK) {
        return fail(fmt::format("failed to parse Location header {}: {}", text::quote(ex.location),
                                urlErrorText(uc)));
      }
      std::string nextScheme = text::lowerASCII(urlPart(next.get(), CURLUPART_SCHEME).value_or(""));
      const std::string nextURL = urlPart(next.get(), CURLUPART_URL).value_or(ex.location);
      if (nextScheme == "http" || nextScheme == "https") {
        // Refused before anything is sent there; the error names the URL
        // that answered with the redirect.
        if (auto allowed = checkRedirect(currentURL, nextURL, request.redirects); !allowed) {
          return fail(allowed.error().message);
        }
      }
      url = std::move(next);
      currentURL = nextURL;
      if (nextScheme != "http" && nextScheme != "https") {
        return fail(fmt::format("unsupported protocol scheme {}", text::quote(nextScheme)));
      }
      // As browsers do: a redirected form post is fetched, not posted again,
      // while 307 and 308 promise that the same request may be repeated.
      if ((code == 301 || code == 302 || code == 303) && method != "GET" && method != "HEAD") {
        method = "GET";
        body.clear();
        dropContentHeaders = true;
      }
      continue;
    }

    Response response;
    response.code = static_cast<int>(code);
    std::string_view phrase = ex.statusCode == code && !ex.reason.empty()
                                  ? std::string_view(ex.reason)
                                  : standardPhrase(code);
    // The phrase is the server's own text and is only ever shown.
    response.status =
        phrase.empty() ? std::to_string(code) : fmt::format("{} {}", code, printable(phrase));
    response.body = std::move(ex.body);
    return response;
  }
}

}  // namespace http
