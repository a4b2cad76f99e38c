// Pure functions over libcurl's URL API; the one state they share is
// libcurl's initialisation, done once on first use.
#include "url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <mutex>

#include "printable.h"
#include "text.h"

namespace http {

namespace {

bool hasControlCharacter(std::string_view s) {
  return std::ranges::any_of(s, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Scheme, host and port: what must stay the same for a redirect to stay at home.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> originOf(std::string_view url) {
  auto parsed = parseURL(url, locationFlags);
  if (!parsed) return std::nullopt;
  CURLU* u = parsed->get();
  auto scheme = urlPart(u, CURLUPART_SCHEME);
  auto host = urlPart(u, CURLUPART_HOST);
  auto port = urlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{text::lowerASCII(*scheme), text::lowerASCII(*host), *port};
}

}  // namespace

CURLcode globalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

std::string schemeOf(std::string_view url) {
  if (url.empty() || !text::isAlphaASCII(url[0])) return "";
  for (size_t i = 1; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') return text::lowerASCII(url.substr(0, i));
    if (!text::isAlnumASCII(c) && c != '+' && c != '-' && c != '.') break;
  }
  return "";
}

std::string_view urlErrorText(CURLUcode rc) {
  static constexpr std::string_view texts[] = {
      "No error",
      "An invalid CURLU pointer was passed as argument",
      "An invalid 'part' argument was passed as argument",
      "Malformed input to a URL function",
      "Port number was not a decimal number between 0 and 65535",
      "Unsupported URL scheme",
      "URL decode error, most likely because of rubbish in the input",
      "A memory function failed",
      "Credentials was passed in the URL when prohibited",
      "An unknown part ID was passed to a URL API function",
      "No scheme part in the URL",
      "No user part in the URL",
      "No password part in the URL",
      "No options part in the URL",
      "No host part in the URL",
      "No port part in the URL",
      "No query part in the URL",
      "No fragment part in the URL",
      "No zoneid part in the URL",
      "Bad file:// URL",
      "Bad fragment",
      "Bad hostname",
      "Bad IPv6 address",
      "Bad login part",
      "Bad password",
      "Bad path",
      "Bad query",
      "Bad scheme",
      "Unsupported number of slashes following scheme",
      "Bad user",
      "libcurl lacks IDN support",
  };
  const auto code = static_cast<size_t>(rc);
  return code < std::size(texts) ? texts[code] : "CURLUcode unknown";
}

std::optional<std::string> urlPart(CURLU* u, CURLUPart part, unsigned int flags) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

Result<UrlHandle> parseURL(std::string_view url, unsigned int flags) {
  UrlHandle u(curl_url());
  if (!u) return std::unexpected(errorf("parse {}: out of memory", text::quote(url)));
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), flags);
  if (rc != CURLUE_OK) {
    return std::unexpected(errorf("parse {}: {}", text::quote(url), urlErrorText(rc)));
  }
  return u;
}

bool isDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  // An IPv6 literal (or its zone) must not match by suffix.
  if (sub.find_first_of(":%") != std::string_view::npos) return false;
  return sub.size() > parent.size() && sub.ends_with(parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

Result<void> checkURL(std::string_view url) {
  if (hasControlCharacter(url)) {
    return std::unexpected(errorf("parse {}: invalid control character in URL", text::quote(url)));
  }
  // Anything but http and https fails when sent, with a clearer reason than
  // libcurl's parser would give here.
  std::string scheme = schemeOf(url);
  if (scheme != "http" && scheme != "https") return {};
  if (CURLcode rc = globalInit(); rc != CURLE_OK) {
    return std::unexpected(errorf("parse {}: {}", text::quote(url), curl_easy_strerror(rc)));
  }
  auto parsed = parseURL(url, requestURLFlags);
  if (!parsed) return std::unexpected(parsed.error());
  return {};
}

std::string pathSegment(std::string_view s) {
  if (s == "." || s == "..") return s == "." ? "%2E" : "%2E%2E";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (text::isAlnumASCII(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string urlHost(std::string_view url) {
  if (schemeOf(url).empty() || hasControlCharacter(url) || globalInit() != CURLE_OK) return "";
  auto parsed = parseURL(url, CURLU_NON_SUPPORT_SCHEME);
  if (!parsed) return "";
  std::string host = urlPart(parsed->get(), CURLUPART_HOST).value_or("");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

Result<void> checkRedirect(std::string_view from, std::string_view to, Redirects rule) {
  const std::string fromScheme = schemeOf(from);
  const std::string toScheme = schemeOf(to);
  if (fromScheme == "https" && toScheme == "http") {
    return std::unexpected(errorf("refused redirect from https to http"));
  }
  if (rule == Redirects::anyOrigin) return {};
  if (globalInit() != CURLE_OK) {
    return std::unexpected(errorf("refused redirect to another origin: {}", printable(to)));
  }
  auto a = originOf(from);
  auto b = originOf(to);
  if (!a || !b || *a != *b) {
    return std::unexpected(errorf("refused redirect to another origin: {}", printable(to)));
  }
  return {};
}

bool sendsInClear(std::string_view url) {
  if (schemeOf(url) != "http") return false;
  const std::string host = text::lowerASCII(urlHost(url));
  if (host == "localhost" || host == "localhost.") return false;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) != 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return false;
    // ::ffff:127.x.y.z reaches the IPv4 loopback.
    return !(IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return true;
}

}  // namespace http
