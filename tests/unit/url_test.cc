/*
 * Table-driven tests for the http URL helpers: redirect checking, path-segment encoding, detecting
 * plain-text sending and host extraction. Each test walks a constant array of cases with non-fatal
 * expectations, so one bad case still lets the others run and report.
 */
#include "url.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace {

// The cases expect an origin to be scheme, case-insensitive host and port, with 443 or 80 filled
// in when absent. An https to http downgrade is refused even under anyOrigin and is reported
// before any origin mismatch. Under sameOrigin, http to https counts as another origin.
TEST(HttpRedirect, Rules) {
  using enum http::Redirects;
  struct Case {
    const char* from;
    const char* to;
    http::Redirects rule;
    const char* error;  // nullptr: followed
  };
  const Case cases[] = {
      {"https://cp.example/a", "https://cp.example/b?c=1", sameOrigin, nullptr},
      {"https://cp.example/a", "https://CP.example:443/b", sameOrigin, nullptr},
      {"http://cp.example/a", "http://cp.example:80/b", sameOrigin, nullptr},
      {"https://cp.example/a", "https://cp.example:8443/b", sameOrigin,
       "refused redirect to another origin: https://cp.example:8443/b"},
      {"https://cp.example/a", "https://api.cp.example/b", sameOrigin,
       "refused redirect to another origin: https://api.cp.example/b"},
      {"http://cp.example/a", "https://cp.example/a", sameOrigin,
       "refused redirect to another origin: https://cp.example/a"},
      {"http://127.0.0.1:8080/a", "http://localhost:8080/a", sameOrigin,
       "refused redirect to another origin: http://localhost:8080/a"},
      {"http://[::1]:8080/a", "http://[::1]:8080/b", sameOrigin, nullptr},
      // The target is shown the way text from outside is: escaped.
      {"https://cp.example/a", "https://evil.example/\x1b[2J", sameOrigin,
       "refused redirect to another origin: https://evil.example/\\x1b[2J"},
      {"https://cp.example/a", "http://cp.example/a", sameOrigin,
       "refused redirect from https to http"},
      {"https://cp.example/a", "HTTP://cp.example:443/a", sameOrigin,
       "refused redirect from https to http"},
      {"https://cp.example/a", "http://cp.example/a", anyOrigin,
       "refused redirect from https to http"},
      {"https://cp.example/a", "https://cdn.example/f", anyOrigin, nullptr},
      {"http://cp.example/a", "https://cdn.example/f", anyOrigin, nullptr},
      {"http://cp.example/a", "http://cdn.example/f", anyOrigin, nullptr},
  };
  for (const Case& c : cases) {
    // One loop covers every case, so the trace labels any failure with its from and to pair.
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    auto allowed = http::checkRedirect(c.from, c.to, c.rule);
    if (c.error == nullptr) {
      // The streamed message is built only when the expectation fails, so error() is read only
      // when allowed holds an error.
      EXPECT_TRUE(allowed) << allowed.error().message;
    } else {
      // ASSERT ends the test here, so a success value never reaches error() below.
      ASSERT_FALSE(allowed);
      EXPECT_EQ(allowed.error().message, c.error);
    }
  }
}

TEST(HttpURL, PathSegment) {
  // Unreserved characters pass through. Everything else is percent-encoded byte by byte in
  // uppercase hex, so é becomes two escapes. "." and ".." are fully encoded so they are not read
  // as path navigation, while "..." is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"svc-1.web_x~", "svc-1.web_x~"},
      {"a/b c", "a%2Fb%20c"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"?#%+", "%3F%23%25%2B"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(http::pathSegment(in), out) << in;
}

TEST(HttpURL, SendsInClear) {
  const std::pair<std::string, bool> cases[] = {
      {"http://cp.example.com", true},
      {"http://cp.example.com:8080/base", true},
      {"HTTP://10.0.0.5", true},
      {"http://[2001:db8::1]:80", true},
      {"http://128.0.0.1", true},
      {"http://localhost.example.com", true},
      {"https://cp.example.com", false},
      {"http://localhost:8080", false},
      {"http://LOCALHOST", false},
      {"http://127.0.0.1:3000", false},
      {"http://127.8.9.10", false},
      {"http://[::1]:8080", false},
      {"http://[::ffff:127.0.0.1]", false},
      {"", false},
  };
  for (const auto& [url, clear] : cases) EXPECT_EQ(http::sendsInClear(url), clear) << url;
}

TEST(HttpURL, UrlHost) {
  // The host keeps its case and loses userinfo, port and IPv6 brackets; input without a scheme
  // gives an empty host.
  const std::pair<std::string, std::string> cases[] = {
      {"https://Control.example.com:8443/api?x=1", "Control.example.com"},
      {"http://user:pw@127.0.0.1/", "127.0.0.1"},
      {"http://[::1]:8080/x", "::1"},
      {"/api/x", ""},
      {"control.example.com", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(http::urlHost(in), out) << in;
}

}  // namespace
