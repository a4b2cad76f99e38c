// URLs on libcurl's URL parser: the URLs a request may be sent to, the pieces
// read from them, and the origin rules that decide where a redirect may lead
// and which hosts a credential may travel to. http.cc's transfer builds on
// them; nothing here sends anything.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace http {

// Where the redirects of a request may lead. Neither rule follows a redirect
// from https to http, which would send the request again in clear. http::send
// checks the rule before anything is sent to the new address, so every caller
// gets it without thinking of it (docs/security.md, "Redirects keep
// credentials and bodies at home").
enum class Redirects {
  // Only within the origin (scheme, host and port) of the request: a request
  // that carries a credential, in a header or in its body, must never hand it
  // (or a command's output) to another server.
  sameOrigin,
  // To any http(s) origin: public requests that carry nothing to protect, which
  // are only self-update's two (the version and the download).
  anyOrigin,
};

// Checks that a request for `url` can be built: no control characters, and an
// http(s) URL that libcurl's parser accepts. The error reads `parse "<url>": <reason>`.
Result<void> checkURL(std::string_view url);

// `s` percent-encoded as one path segment: everything but A-Z a-z 0-9 - . _ ~
// is encoded, and a segment "." or ".." is encoded whole.
std::string pathSegment(std::string_view s);

// The host part of an absolute URL ("" when there is none).
std::string urlHost(std::string_view url);

// Whether a redirect from the absolute URL `from` to the absolute URL `to` may
// be followed under `rule`. The error is "refused redirect from https to http"
// or "refused redirect to another origin: <to>".
Result<void> checkRedirect(std::string_view from, std::string_view to, Redirects rule);

// Whether requests to `url` cross the network unencrypted: an http URL whose
// host is not a loopback address (localhost, 127.0.0.0/8, ::1).
bool sendsInClear(std::string_view url);

// --- libcurl's URL handles, shared with the transfer ---------------------------

// Commands that never talk to a server must not pay for (or be disturbed by)
// OpenSSL's initialisation, so it happens on the first use of libcurl.
CURLcode globalInit();

// Owns a parsed URL.
struct UrlCleanup {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;

// Dot segments are sent as written: callers encode what they mean literally.
inline constexpr unsigned int requestURLFlags = CURLU_PATH_AS_IS;
// As libcurl itself treats a Location: servers do send spaces and raw bytes.
// libcurl before 7.78 takes spaces without being asked and has no flag for it.
#ifdef CURLU_ALLOW_SPACE
inline constexpr unsigned int allowSpace = CURLU_ALLOW_SPACE;
#else
inline constexpr unsigned int allowSpace = 0;
#endif
inline constexpr unsigned int locationFlags =
    CURLU_URLENCODE | allowSpace | CURLU_NON_SUPPORT_SCHEME;

// The scheme of a URL in lower case, "" for a relative reference.
std::string schemeOf(std::string_view url);

// libcurl's own texts for its URL errors. curl_url_strerror came only in 7.80,
// and macOS 11 ships 7.64.1: a call to it would keep the program from starting
// there at all (the symbol is looked up at load time).
std::string_view urlErrorText(CURLUcode rc);

// A part of a parsed URL; nullopt when it has none.
std::optional<std::string> urlPart(CURLU* u, CURLUPart part, unsigned int flags = 0);

// `url` parsed with libcurl's `flags`; the error reads `parse "<url>": <reason>`.
Result<UrlHandle> parseURL(std::string_view url, unsigned int flags);

// The host a credential may travel to: `host` itself or one of its subdomains.
bool isDomainOrSubdomain(std::string_view sub, std::string_view parent);

}  // namespace http
