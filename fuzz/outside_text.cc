// Text from outside before it is read or shown: the bounds scan in front of
// the JSON parser, and the escaper for printing. A document the library reads
// and that nests at most maxDepth deep must read exactly as without the scan,
// a deeper one must be refused, and so must one past the scan's other bounds;
// escaped text must hold nothing a terminal acts on, must not change when
// escaped again, and must read back to the input.
#include <algorithm>

#include "check.h"
#include "json.h"
#include "printable.h"
#include "text.h"

namespace {

size_t depthOf(const json::Value& v) {
  size_t deepest = 0;
  if (v.is_array() || v.is_object()) {
    for (const auto& element : v) deepest = std::max(deepest, depthOf(element));
    return deepest + 1;
  }
  return 0;
}

void checkBoundsScan(std::string_view text) {
  const auto bounded = json::checkBounds(text);
  if (!bounded && !bounded.error().message.starts_with("json: nested deeper")) {
    // A number past maxNumberBytes fits in a fuzzer's input; the parse
    // functions must refuse it as the scan does.
    FUZZ_CHECK(!json::parse(text).has_value() && !json::parseFirst(text).has_value());
    return;
  }
  const bool shallow = bounded.has_value();
  // The library reads a NUL byte as the end of the text, so it takes "2\0junk"
  // for 2; no JSON value holds a NUL, and we refuse anything but white space
  // after the value.
  if (text.find('\0') != std::string_view::npos) {
    FUZZ_CHECK(!json::parse(text).has_value());
    return;
  }
  // The library alone, without our scan: what the text holds.
  const json::Value plain = json::Value::parse(text, nullptr, false);
  if (plain.is_discarded()) {
    // A text the library refuses is refused whatever the scan says.
    FUZZ_CHECK(!json::parse(text).has_value());
    return;
  }
  const bool withinDepth = depthOf(plain) <= json::maxDepth;
  FUZZ_CHECK(shallow == withinDepth);
  auto parsed = json::parse(text);
  FUZZ_CHECK(parsed.has_value() == withinDepth);
  if (parsed) FUZZ_CHECK(*parsed == plain);
}

bool shownAsItself(char32_t r) {
  return !(r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F) || (r >= 0x202A && r <= 0x202E) ||
           (r >= 0x2066 && r <= 0x2069));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void appendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// The escapes read back: \a \b \f \n \r \t \v, \xHH as one byte, \uHHHH as
// the character.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    const char kind = s[++i];
    const std::string_view simple = "abfnrtv";
    if (const size_t at = simple.find(kind); at != std::string_view::npos) {
      out += "\a\b\f\n\r\t\v"[at];
      continue;
    }
    const size_t digits = kind == 'x' ? 2 : 4;
    FUZZ_CHECK((kind == 'x' || kind == 'u') && i + digits < s.size());
    char32_t r = 0;
    for (size_t k = 1; k <= digits; ++k) {
      const int h = hexValue(s[i + k]);
      FUZZ_CHECK(h >= 0);
      r = r * 16 + static_cast<char32_t>(h);
    }
    i += digits;
    if (kind == 'x') {
      out += static_cast<char>(r);
    } else {
      appendUTF8(out, r);
    }
  }
  return out;
}

void checkPrintable(std::string_view text) {
  const std::string shown = printable(text);
  for (size_t i = 0; i < shown.size();) {
    size_t size;
    const char32_t r = text::decodeRune(shown, i, size);
    if (r == text::invalidRune) {
      // A stray byte that a terminal reading 8-bit controls would act on.
      const auto b = static_cast<unsigned char>(shown[i]);
      FUZZ_CHECK(b < 0x80 || b > 0x9F);
    } else {
      FUZZ_CHECK(shownAsItself(r));
    }
    i += size;
  }
  FUZZ_CHECK(printable(shown) == shown);
  // Backslashes are left as they are, so only text without one reads back
  // unambiguously; text with nothing to escape is never changed.
  if (text.find('\\') == std::string_view::npos) FUZZ_CHECK(unescape(shown) == text);
  if (shown.find('\\') == std::string::npos) FUZZ_CHECK(shown == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  checkBoundsScan(text);
  checkPrintable(text);
  return 0;
}
