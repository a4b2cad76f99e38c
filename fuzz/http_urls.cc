// URLs and names from outside on their way into requests: the server URL of a
// configuration, the hosts credentials may travel to, and identifiers put into
// a path as one segment.
#include "check.h"
#include "url.h"

namespace {

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s = fuzz::asText(data, size);

  // A segment never leaves its place in the path and decodes to the text.
  const std::string segment = http::pathSegment(s);
  FUZZ_CHECK(segment != "." && segment != "..");
  std::string decoded;
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      FUZZ_CHECK(unreserved(segment[i]));
      decoded += segment[i];
      continue;
    }
    FUZZ_CHECK(i + 2 < segment.size());
    const int hi = hexValue(segment[i + 1]), lo = hexValue(segment[i + 2]);
    FUZZ_CHECK(hi >= 0 && lo >= 0);
    decoded += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  FUZZ_CHECK(decoded == s);

  const bool accepted = http::checkURL(s).has_value();
  const std::string host = http::urlHost(s);
  for (char c : host) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  // A URL with a control character is refused whatever its scheme.
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) FUZZ_CHECK(!accepted);
  }
  return 0;
}
