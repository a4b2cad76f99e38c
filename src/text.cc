#include "text.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace text {

char32_t decodeRune(std::string_view s, size_t i, size_t& size) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size = 1;
  if (b0 < 0x80) return b0;
  size_t n;
  char32_t r;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return invalidRune;
  }
  if (i + n > s.size()) return invalidRune;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return invalidRune;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return invalidRune;
  size = n;
  return r;
}

namespace {

// Whether a terminal shows the character as itself: letters, marks, numbers,
// punctuation, symbols and the ASCII space. Control, format, separator and
// private-use characters are escaped.
bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA1 || r == 0xAD) return false;
  if (r >= 0x600 && r <= 0x605) return false;
  if (r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r == 0x110BD || r == 0x110CD || (r >= 0x13430 && r <= 0x1343F)) return false;
  if ((r >= 0x1BCA0 && r <= 0x1BCA3) || (r >= 0x1D173 && r <= 0x1D17A)) return false;
  if (r == 0xE0001 || (r >= 0xE0020 && r <= 0xE007F)) return false;
  if (r >= 0xF0000) return false;
  return true;
}

void appendRune(std::string& out, char32_t r) {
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

bool isSpace(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Writes the fraction of v / 10^prec into the front of `out`, dropping
// trailing zeros (and the point when nothing is left); returns v / 10^prec.
uint64_t prependFraction(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void prependInt(std::string& out, uint64_t v) {
  out.insert(0, std::to_string(v));
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t size;
    const char32_t r = decodeRune(s, i, size);
    char buf[16];
    if (r == invalidRune) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrint(r)) {
      out.append(s.substr(i, size));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          }
          out += buf;
      }
    }
    i += size;
  }
  out += '"';
  return out;
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t size;
    decodeRune(s, i, size);
    i += size;
    ++n;
  }
  return n;
}

size_t visibleWidth(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\033' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7E)) ++j;
      i = j < s.size() ? j + 1 : j;
      continue;
    }
    size_t size;
    decodeRune(s, i, size);
    i += size;
    ++n;
  }
  return n;
}

std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  const size_t w = visibleWidth(s);
  if (w < width) out.append(width - w, ' ');
  return out;
}

std::string padLeft(std::string_view s, size_t width) {
  const size_t w = visibleWidth(s);
  std::string out(w < width ? width - w : 0, ' ');
  out.append(s);
  return out;
}

std::string alignColumns(const std::vector<std::string>& rows, size_t padding) {
  std::vector<std::vector<std::string_view>> cells;
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    cells.push_back(split(row, "\t"));
    const auto& c = cells.back();
    for (size_t col = 0; col + 1 < c.size(); ++col) {
      if (widths.size() <= col) widths.resize(col + 1, 0);
      widths[col] = std::max(widths[col], visibleWidth(c[col]));
    }
  }
  std::string out;
  for (const auto& c : cells) {
    for (size_t col = 0; col < c.size(); ++col) {
      out += col + 1 < c.size() ? padRight(c[col], widths[col] + padding) : std::string(c[col]);
    }
    out += '\n';
  }
  return out;
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

std::string bar(double percent, int cells) {
  const double share = percent / 100 * cells;
  const int filled = share >= cells ? cells : share > 0 ? static_cast<int>(share) : 0;
  return repeat("\u2588", filled) + repeat("\u2591", cells - filled);
}

std::string compactDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  const bool negative = ns < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1'000) {
      prec = 0, out = "ns";
    } else if (u < 1'000'000) {
      prec = 3, out = "\u00b5s";
    } else {
      prec = 6, out = "ms";
    }
    u = prependFraction(out, u, prec);
    prependInt(out, u);
  } else {
    out = "s";
    u = prependFraction(out, u, 9);
    prependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      prependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        prependInt(out, u);
      }
    }
  }
  if (negative) out.insert(0, "-");
  return out;
}

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t size;
    const char32_t r = decodeRune(s, begin, size);
    if (!isSpace(r)) break;
    begin += size;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    size_t size;
    const char32_t r = decodeRune(s, start, size);
    if (start + size != end || !isSpace(r)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  return splitN(s, sep, std::numeric_limits<size_t>::max());
}

std::vector<std::string_view> splitN(std::string_view s, std::string_view sep, size_t n) {
  std::vector<std::string_view> pieces;
  if (n == 0) return pieces;
  size_t start = 0;
  while (pieces.size() + 1 < n) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    pieces.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  pieces.push_back(s.substr(start));
  return pieces;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t size;
    while (i < s.size() && isSpace(decodeRune(s, i, size))) i += size;
    const size_t start = i;
    while (i < s.size() && !isSpace(decodeRune(s, i, size))) i += size;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string_view leadingNumber(std::string_view s, bool fraction) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  const size_t start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (fraction && i < s.size() && s[i] == '.') {
    size_t j = i + 1;
    size_t fracDigits = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j, ++fracDigits;
    if (digits + fracDigits > 0) {
      i = j;
      digits += fracDigits;
    }
  }
  if (digits == 0) return {};
  return s.substr(start, i - start);
}

bool readInt(std::string_view s, int64_t& dest) {
  std::string_view number = leadingNumber(s, false);
  if (number.empty()) return false;
  if (number[0] == '+') number.remove_prefix(1);
  int64_t value;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return false;
  dest = value;
  return true;
}

bool readFloat(std::string_view s, double& dest) {
  std::string_view number = leadingNumber(s, true);
  if (number.empty()) return false;
  if (number[0] == '+') number.remove_prefix(1);
  // Apple's libc++ has no floating-point from_chars before macOS 26, so the C
  // library reads the number. strtod needs a terminated copy, and reads the
  // point as the decimal point because the program never leaves the "C"
  // locale it starts in.
  const std::string copy(number);
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(copy.c_str(), &end);
  if (errno == ERANGE || end != copy.c_str() + copy.size()) return false;
  dest = value;
  return true;
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t size;
    const char32_t r = decodeRune(s, i, size);
    if (r == invalidRune) {
      appendRune(out, 0xFFFD);
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}

namespace {

char lowerLetter(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerLetter(c);
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerLetter(a[i]) != lowerLetter(b[i])) return false;
  }
  return true;
}

bool coloursEnabled() {
  // Every report asks, often per cell; the environment does not change under a run.
  static const bool enabled = [] {
    const char* value = std::getenv("NO_COLOR");
    return value == nullptr || *value == '\0';
  }();
  return enabled;
}

std::string paint(std::string_view sequence, std::string_view s) {
  if (!coloursEnabled()) return std::string(s);
  std::string out;
  out.reserve(sequence.size() + s.size() + reset.size());
  out += sequence;
  out += s;
  out += reset;
  return out;
}

}  // namespace text
