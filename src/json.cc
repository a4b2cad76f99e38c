#include "json.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "printable.h"
#include "text.h"

namespace json {
namespace {

const char hexDigits[] = "0123456789abcdef";

// The most of the parser's message an error keeps.
constexpr size_t maxMessageBytes = 256;

void appendQuoted(std::string& out, std::string_view s) {
  const std::string valid = text::toValidUTF8(s);
  out += '"';
  for (size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out += hexDigits[c >> 4];
        out += hexDigits[c & 0xF];
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hexDigits[c >> 4];
          out += hexDigits[c & 0xF];
        } else if (c == 0xE2 && i + 2 < valid.size() &&
                   static_cast<unsigned char>(valid[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(valid[i + 2]) & 0xFE) == 0xA8) {
          // U+2028 and U+2029 end lines in JavaScript, so they are escaped.
          out += static_cast<unsigned char>(valid[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string kindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return "string";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    default:
      return "null";
  }
}

Error typeError(const Value& v, std::string_view key, std::string_view type) {
  return errorf("json: cannot unmarshal {} into field {} of type {}", kindName(v), text::quote(key),
                type);
}

Result<void> store(const Value& v, std::string_view key, const Target& target) {
  return std::visit(
      [&](auto&& dest) -> Result<void> {
        using T = std::decay_t<decltype(dest)>;
        if constexpr (std::is_same_v<T, const Decoder*>) {
          return (*dest)(v);
        } else {
          if (v.is_null()) return {};
          if constexpr (std::is_same_v<T, std::string*>) {
            if (!v.is_string()) return std::unexpected(typeError(v, key, "string"));
            *dest = v.template get<std::string>();
          } else if constexpr (std::is_same_v<T, int64_t*>) {
            if (v.is_number_unsigned() &&
                v.template get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
              *dest = static_cast<int64_t>(v.template get<uint64_t>());
            } else if (v.is_number_integer() && !v.is_number_unsigned()) {
              *dest = v.template get<int64_t>();
            } else {
              return std::unexpected(typeError(v, key, "int64"));
            }
          } else if constexpr (std::is_same_v<T, bool*>) {
            if (!v.is_boolean()) return std::unexpected(typeError(v, key, "bool"));
            *dest = v.template get<bool>();
          } else if constexpr (std::is_same_v<T, StringMap*>) {
            if (!v.is_object()) return std::unexpected(typeError(v, key, "map of strings"));
            for (const auto& [k, element] : v.items()) {
              if (!element.is_string() && !element.is_null()) {
                return std::unexpected(typeError(element, key, "string"));
              }
              (*dest)[k] = element.is_string() ? element.template get<std::string>() : "";
            }
          } else if constexpr (std::is_same_v<T, StringList*>) {
            if (!v.is_array()) return std::unexpected(typeError(v, key, "list of strings"));
            dest->clear();
            for (const auto& element : v) {
              if (!element.is_string() && !element.is_null()) {
                return std::unexpected(typeError(element, key, "string"));
              }
              dest->push_back(element.is_string() ? element.template get<std::string>() : "");
            }
          }
          return {};
        }
      },
      target);
}

std::string parseMessage(const std::exception& e) {
  // Drop the library's "[json.exception.parse_error.101] " tag.
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    const size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  // The message quotes the text it stopped at, which comes from outside and
  // may be a string of megabytes.
  return printableCut(what, maxMessageBytes);
}

void appendIndented(std::string& out, const Value& v, int depth) {
  const std::string indent(static_cast<size_t>(depth + 1) * 2, ' ');
  const std::string closing(static_cast<size_t>(depth) * 2, ' ');
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    std::vector<std::string> keys;
    for (const auto& [k, element] : v.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    out += "{\n";
    for (size_t i = 0; i < keys.size(); ++i) {
      out += indent;
      appendQuoted(out, keys[i]);
      out += ": ";
      appendIndented(out, v.at(keys[i]), depth + 1);
      out += i + 1 < keys.size() ? ",\n" : "\n";
    }
    out += closing + "}";
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (size_t i = 0; i < v.size(); ++i) {
      out += indent;
      appendIndented(out, v[i], depth + 1);
      out += i + 1 < v.size() ? ",\n" : "\n";
    }
    out += closing + "]";
  } else if (v.is_string()) {
    appendQuoted(out, v.get<std::string>());
  } else if (v.is_number()) {
    // Numbers are carried as double-precision values, as generic decoding does.
    out += formatFloat(v.get<double>());
  } else if (v.is_boolean()) {
    out += v.get<bool>() ? "true" : "false";
  } else {
    out += "null";
  }
}

}  // namespace

std::string quoteString(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

std::string formatFloat(double v) {
  if (!std::isfinite(v)) return "0";
  // fmt finds the shortest digits that read back as v (Apple's libc++ lacks
  // floating-point to_chars before macOS 13.3) but picks its own notation, so
  // only the digits and the exponent are taken from it: its text is
  // d[.ddd][e±XX], read as digits × 10^scale.
  const std::string shortest = fmt::format("{}", std::fabs(v));
  const size_t e = shortest.find('e');
  const std::string_view mantissa = std::string_view(shortest).substr(0, e);
  int scale = 0;
  if (e != std::string::npos) {
    int64_t exponent = 0;
    text::readInt(std::string_view(shortest).substr(e + 1), exponent);
    scale = static_cast<int>(exponent);
  }
  std::string digits;
  const size_t point = mantissa.find('.');
  digits.append(mantissa.substr(0, point));
  if (point != std::string_view::npos) {
    const std::string_view fraction = mantissa.substr(point + 1);
    digits.append(fraction);
    scale -= static_cast<int>(fraction.size());
  }
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++scale;
  }

  std::string out = std::signbit(v) ? "-" : "";
  if (digits.empty()) return out + "0";
  const int count = static_cast<int>(digits.size());
  const int exponent = scale + count - 1;  // of the first digit
  // JSON's rule: plain decimals from 1e-6 up to 1e21, exponent form outside,
  // with no leading zero in the exponent (1e-7, 1e+21).
  if (exponent < -6 || exponent >= 21) {
    out += digits[0];
    if (count > 1) out += "." + digits.substr(1);
    out += exponent < 0 ? "e-" : "e+";
    return out + std::to_string(std::abs(exponent));
  }
  if (scale >= 0) return out + digits + std::string(static_cast<size_t>(scale), '0');
  const int whole = count + scale;  // digits before the point
  if (whole > 0) {
    return out + digits.substr(0, static_cast<size_t>(whole)) + "." +
           digits.substr(static_cast<size_t>(whole));
  }
  return out + "0." + std::string(static_cast<size_t>(-whole), '0') + digits;
}

void ObjectWriter::key(std::string_view k) {
  if (out_.size() > 1) out_ += ',';
  appendQuoted(out_, k);
  out_ += ':';
}

ObjectWriter& ObjectWriter::string(std::string_view k, std::string_view value) {
  key(k);
  appendQuoted(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::integer(std::string_view k, int64_t value) {
  key(k);
  out_ += std::to_string(value);
  return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view k, bool value) {
  key(k);
  out_ += value ? "true" : "false";
  return *this;
}

ObjectWriter& ObjectWriter::number(std::string_view k, double value) {
  key(k);
  out_ += formatFloat(value);
  return *this;
}

ObjectWriter& ObjectWriter::stringMap(std::string_view k, const StringMap& value) {
  ObjectWriter inner;
  for (const auto& [name, element] : value) inner.string(name, element);
  return raw(k, inner.finish());
}

ObjectWriter& ObjectWriter::raw(std::string_view k, std::string_view encoded) {
  key(k);
  out_ += encoded;
  return *this;
}

std::string ObjectWriter::finish() {
  return out_ + "}";
}

std::string array(const std::vector<std::string>& encodedElements) {
  std::string out = "[";
  for (size_t i = 0; i < encodedElements.size(); ++i) {
    if (i > 0) out += ',';
    out += encodedElements[i];
  }
  return out + "]";
}

std::string writeIndented(const Value& v) {
  std::string out;
  appendIndented(out, v, 0);
  return out;
}

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Where the number or literal at `start` ends, looking no further than one
// byte past maxNumberBytes.
size_t plainTokenEnd(std::string_view text, size_t start) {
  // The parser reads a NUL byte as the end of the text: were it part of the
  // token here, "2\0junk" would pass for 2 with nothing after it.
  constexpr std::string_view delimiters("[]{},:\" \t\n\r\0", 12);
  size_t i = start;
  while (i < text.size() && i - start <= maxNumberBytes &&
         delimiters.find(text[i]) == std::string_view::npos) {
    ++i;
  }
  return i;
}

// checkBounds' scan. On success, where the text's first value ends (the end
// of the text when it does not end before).
Result<size_t> scan(std::string_view text) {
  if (text.size() > maxTextBytes) {
    return std::unexpected(errorf("json: text longer than {} bytes", maxTextBytes));
  }
  // The parser skips a byte order mark; so must the scan, or the mark would
  // pass for a plain value and wave everything after it through.
  const size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  size_t depth = 0;
  size_t values = 0;
  std::array<size_t, maxDepth + 1> keys{};  // of the object open at each depth
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (isSpace(c) || c == ',') continue;
    // Every string (keys too), array, object, number and literal is a value.
    if (c != ']' && c != '}' && c != ':' && ++values > maxValues) {
      return std::unexpected(errorf("json: more than {} values", maxValues));
    }
    if (c == '"') {
      const size_t opened = i;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      if (i - opened - 1 > maxStringBytes) {
        return std::unexpected(errorf("json: string longer than {} bytes", maxStringBytes));
      }
      if (depth == 0) return std::min(i + 1, text.size());
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) {
        return std::unexpected(errorf("json: nested deeper than {} levels", maxDepth));
      }
      keys[depth] = 0;
    } else if (c == ']' || c == '}') {
      // The first value ends here (or the text is broken, which the parser says).
      if (depth <= 1) return i + 1;
      --depth;
    } else if (c == ':') {
      if (++keys[depth] > maxObjectKeys) {
        return std::unexpected(errorf("json: object with more than {} keys", maxObjectKeys));
      }
    } else {
      const size_t end = plainTokenEnd(text, i);
      if (end - i > maxNumberBytes) {
        return std::unexpected(errorf("json: number longer than {} bytes", maxNumberBytes));
      }
      if (depth == 0) return end;  // a number or a literal: nothing nests
      i = end - 1;
    }
  }
  return text.size();
}

}  // namespace

Result<void> checkBounds(std::string_view text) {
  auto end = scan(text);
  if (!end) return std::unexpected(end.error());
  return {};
}

namespace {

// The first value of `text`, which ends at `end`, parsed where it lies: a
// stream over a copy held the answer twice more.
Result<Value> parseUpTo(std::string_view text, size_t end) {
  try {
    return Value::parse(text.substr(0, end));
  } catch (const std::exception& e) {
    return std::unexpected(errorf("{}", parseMessage(e)));
  }
}

}  // namespace

Result<Value> parse(std::string_view text) {
  auto end = scan(text);
  if (!end) return std::unexpected(end.error());
  auto value = parseUpTo(text, *end);
  if (!value) return value;
  // The parser is never handed what follows: to name the token it did not
  // expect it read that token whole, and a 15 MiB string after "[]" took `run`
  // to 102 MiB where the same string as the first value is refused at 28 MiB.
  const size_t rest = std::min(text.find_first_not_of(" \t\n\r", *end), text.size());
  if (rest < text.size()) {
    return std::unexpected(
        errorf("json: text after the value: {}", printableCut(text.substr(rest), maxMessageBytes)));
  }
  return value;
}

Result<Value> parseFirst(std::string_view text) {
  auto end = scan(text);
  if (!end) return std::unexpected(end.error());
  return parseUpTo(text, *end);
}

Result<void> decodeObject(const Value& v, const std::vector<Field>& fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return std::unexpected(errorf("json: cannot unmarshal {} into an object", kindName(v)));
  }
  for (const auto& [k, element] : v.items()) {
    const Field* match = nullptr;
    for (const auto& f : fields) {
      if (f.key == k) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto& f : fields) {
        if (text::equalFoldASCII(f.key, k)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    if (auto stored = store(element, match->key, match->target); !stored) return stored;
  }
  return {};
}

Result<void> decodeArray(const Value& v, const Decoder& element) {
  if (v.is_null()) return {};
  if (!v.is_array()) {
    return std::unexpected(errorf("json: cannot unmarshal {} into an array", kindName(v)));
  }
  for (const auto& item : v) {
    if (auto decoded = element(item); !decoded) return decoded;
  }
  return {};
}

}  // namespace json
