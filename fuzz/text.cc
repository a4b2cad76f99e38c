// The text helpers every report uses, checked by properties: %q quoting reads
// back to the same bytes, compact durations read back to the same count,
// splitting and trimming keep the text, widths agree with padding.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>

#include "check.h"
#include "text.h"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Reads back a quoted text; nullopt when it is not one.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '"') return std::nullopt;
    if (q[i] != '\\') {
      out += q[i];
      continue;
    }
    if (++i >= q.size()) return std::nullopt;
    size_t digits = 0;
    switch (q[i]) {
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case '\\':
        out += '\\';
        continue;
      case '"':
        out += '"';
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        return std::nullopt;
    }
    if (i + digits >= q.size()) return std::nullopt;
    uint32_t value = 0;
    for (size_t k = 1; k <= digits; ++k) {
      const int h = hexValue(q[i + k]);
      if (h < 0) return std::nullopt;
      value = value * 16 + static_cast<uint32_t>(h);
    }
    i += digits;
    if (digits == 2) {
      out += static_cast<char>(value);
    } else {
      appendUTF8(out, value);
    }
  }
  return out;
}

// Reads back a compact duration as nanoseconds; nullopt when it is not one.
std::optional<__int128> readDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && s[0] == '-') negative = true, s.remove_prefix(1);
  if (s == "0s") return 0;
  __int128 total = 0;
  while (!s.empty()) {
    __int128 whole = 0;
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') whole = whole * 10 + (s[i++] - '0');
    if (i == 0) return std::nullopt;
    __int128 fraction = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        fraction = fraction * 10 + (s[i++] - '0');
        scale *= 10;
      }
    }
    s.remove_prefix(i);
    __int128 unit;
    if (s.starts_with("ns")) {
      unit = 1, s.remove_prefix(2);
    } else if (s.starts_with("\u00b5s")) {
      unit = 1000, s.remove_prefix(3);
    } else if (s.starts_with("ms")) {
      unit = 1000000, s.remove_prefix(2);
    } else if (s.starts_with("s")) {
      unit = 1000000000, s.remove_prefix(1);
    } else if (s.starts_with("m")) {
      unit = 60 * __int128{1000000000}, s.remove_prefix(1);
    } else if (s.starts_with("h")) {
      unit = 3600 * __int128{1000000000}, s.remove_prefix(1);
    } else {
      return std::nullopt;
    }
    if ((fraction * unit) % scale != 0) return std::nullopt;
    total += whole * unit + fraction * unit / scale;
  }
  return negative ? -total : total;
}

std::string join(const std::vector<std::string_view>& pieces, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += sep;
    out += pieces[i];
  }
  return out;
}

bool hasASCIISpace(std::string_view s) {
  return s.find_first_of(" \t\n\v\f\r") != std::string_view::npos;
}

void checkQuote(std::string_view s) {
  const std::string q = text::quote(s);
  FUZZ_CHECK(fuzz::validUTF8(q));
  for (char c : q) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  const auto back = unquote(q);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == s);
}

void checkUTF8(std::string_view s) {
  const std::string valid = text::toValidUTF8(s);
  FUZZ_CHECK(fuzz::validUTF8(valid));
  FUZZ_CHECK(text::toValidUTF8(valid) == valid);
  if (fuzz::validUTF8(s)) FUZZ_CHECK(valid == s);
  // Each invalid byte becomes one replacement character.
  FUZZ_CHECK(text::codePoints(valid) == text::codePoints(s));
  FUZZ_CHECK(text::visibleWidth(s) <= text::codePoints(s));
}

void checkPadding(std::string_view s, size_t width) {
  const size_t w = text::visibleWidth(s);
  const std::string right = text::padRight(s, width);
  const std::string left = text::padLeft(s, width);
  FUZZ_CHECK(right.starts_with(s) && left.ends_with(s));
  FUZZ_CHECK(right.size() == left.size());
  // An escape sequence left open at the end would take the padding into
  // itself, as a terminal would; widths are only exact without one.
  if (s.find('\033') == std::string_view::npos) {
    FUZZ_CHECK(text::visibleWidth(right) == std::max(w, width));
  }
}

void checkSplitting(std::string_view s, std::string_view sep, size_t n) {
  const auto trimmed = text::trimSpace(s);
  FUZZ_CHECK(trimmed.data() >= s.data() && trimmed.data() + trimmed.size() <= s.data() + s.size());
  FUZZ_CHECK(text::trimSpace(trimmed) == trimmed);
  if (!trimmed.empty()) {
    FUZZ_CHECK(!hasASCIISpace(trimmed.substr(0, 1)));
    FUZZ_CHECK(!hasASCIISpace(trimmed.substr(trimmed.size() - 1)));
  }

  const auto words = text::fields(s);
  for (auto w : words) {
    FUZZ_CHECK(!w.empty() && !hasASCIISpace(w));
    FUZZ_CHECK(text::trimSpace(w) == w);
  }
  const std::string rejoined = join(words, " ");
  const auto again = text::fields(rejoined);
  FUZZ_CHECK(again.size() == words.size());
  for (size_t i = 0; i < words.size(); ++i) FUZZ_CHECK(again[i] == words[i]);

  if (sep.empty()) return;
  const auto pieces = text::split(s, sep);
  FUZZ_CHECK(join(pieces, sep) == s);
  for (auto p : pieces) FUZZ_CHECK(p.find(sep) == std::string_view::npos);
  const auto limited = text::splitN(s, sep, n);
  FUZZ_CHECK(limited.size() <= n);
  if (n > 0) FUZZ_CHECK(join(limited, sep) == s);
  FUZZ_CHECK(limited.size() == std::min(n, pieces.size()));
}

void checkNumbers(std::string_view s) {
  int64_t i = 42;
  const bool gotInt = text::readInt(s, i);
  const std::string copy(s);
  errno = 0;
  char* end = nullptr;
  const long long reference = std::strtoll(copy.c_str(), &end, 10);
  const bool referenceRead = end != copy.c_str() && errno != ERANGE;
  FUZZ_CHECK(gotInt == referenceRead);
  FUZZ_CHECK(gotInt ? i == reference : i == 42);

  double f = 0.5;
  const bool gotFloat = text::readFloat(s, f);
  if (!gotFloat) FUZZ_CHECK(f == 0.5);
  if (gotFloat) FUZZ_CHECK(std::isfinite(f));
  if (gotInt && i > -(1LL << 53) && i < (1LL << 53)) {
    FUZZ_CHECK(gotFloat);
    // The fraction, if any, changes the value by at most one (it may round up).
    FUZZ_CHECK(std::fabs(f - static_cast<double>(i)) <= 1.0);
  }
}

void checkAlign(std::string_view s, size_t padding) {
  std::vector<std::string> rows;
  for (auto& line : fuzz::lines(s)) rows.push_back(line);
  const std::string out = text::alignColumns(rows, padding);
  const auto lines = fuzz::lines(out);
  FUZZ_CHECK(lines.size() == rows.size() + 1 && lines.back().empty());
  for (size_t r = 0; r < rows.size(); ++r) {
    const auto cells = text::split(rows[r], "\t");
    FUZZ_CHECK(lines[r].starts_with(cells.front()) && lines[r].ends_with(cells.back()));
    size_t minimum = 0;
    for (auto c : cells) minimum += text::visibleWidth(c);
    minimum += padding * (cells.size() - 1);
    // Cells are measured one by one, so an escape sequence or a broken UTF-8
    // sequence that runs into the next cell changes what the joined line measures.
    if (rows[r].find('\033') == std::string::npos && fuzz::validUTF8(rows[r])) {
      FUZZ_CHECK(text::visibleWidth(lines[r]) >= minimum);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s = fuzz::asText(data, size);
  checkQuote(s);
  checkUTF8(s);
  checkPadding(s, size > 0 ? data[0] : 0);
  const std::string_view sep = size > 1 ? s.substr(0, 1 + data[1] % 2) : std::string_view{};
  checkSplitting(s, sep, size > 2 ? data[2] % 8 : 0);
  checkNumbers(s);
  checkAlign(s, size % 5);

  if (size >= sizeof(int64_t)) {
    int64_t ns;
    std::memcpy(&ns, data, sizeof ns);
    const std::string d = text::compactDuration(std::chrono::nanoseconds(ns));
    const auto back = readDuration(d);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == ns);
  }
  return 0;
}
