// The JSON writer: any bytes quoted as a string literal read back (through
// nlohmann/json) as the same text with invalid UTF-8 replaced; the characters
// kept out of our output never appear raw; floats read back exactly.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "check.h"
#include "json.h"
#include "text.h"

namespace {

void checkQuoted(std::string_view s) {
  const std::string quoted = json::quoteString(s);
  for (size_t i = 0; i < quoted.size(); ++i) {
    const auto c = static_cast<unsigned char>(quoted[i]);
    FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&');
    // U+2028 and U+2029 end lines in JavaScript.
    FUZZ_CHECK(!(c == 0xE2 && i + 2 < quoted.size() && quoted[i + 1] == '\x80' &&
                 (quoted[i + 2] == '\xA8' || quoted[i + 2] == '\xA9')));
  }
  const auto parsed = nlohmann::json::parse(quoted, nullptr, false);
  FUZZ_CHECK(parsed.is_string());
  FUZZ_CHECK(parsed.get<std::string>() == text::toValidUTF8(s));
}

void checkFloat(double v) {
  const std::string s = json::formatFloat(v);
  if (!std::isfinite(v)) {
    FUZZ_CHECK(s == "0");
    return;
  }
  char* end = nullptr;
  const double back = std::strtod(s.c_str(), &end);
  FUZZ_CHECK(end == s.c_str() + s.size());
  FUZZ_CHECK(back == v && std::signbit(back) == std::signbit(v));
  // Plain decimals between 1e-6 and 1e21, exponents without leading zeros outside.
  const double a = std::fabs(v);
  const bool scientific = a != 0 && (a < 1e-6 || a >= 1e21);
  FUZZ_CHECK((s.find('e') != std::string::npos) == scientific);
  FUZZ_CHECK(s.find("e-0") == std::string::npos && s.find("e+0") == std::string::npos);
  const auto parsed = nlohmann::json::parse(s, nullptr, false);
  FUZZ_CHECK(parsed.is_number() && parsed.get<double>() == v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  checkQuoted(text);

  if (size >= sizeof(double)) {
    double v;
    std::memcpy(&v, data, sizeof v);
    checkFloat(v);
    int64_t i;
    std::memcpy(&i, data, sizeof i);
    checkFloat(static_cast<double>(i));
  }

  // An object built from the input reads back member by member.
  auto [key, value] = fuzz::firstLine(text);
  double number = 0;
  text::readFloat(value, number);
  const std::string object = json::ObjectWriter()
                                 .string(key, value)
                                 .integer("n", static_cast<int64_t>(size))
                                 .number("f", number)
                                 .stringMap("m", {{std::string(key), std::string(value)}})
                                 .finish();
  const auto parsed = nlohmann::ordered_json::parse(object, nullptr, false);
  FUZZ_CHECK(parsed.is_object());
  const std::string validKey = text::toValidUTF8(key);
  FUZZ_CHECK(parsed.contains(validKey));
  if (validKey != "n" && validKey != "f" && validKey != "m") {
    FUZZ_CHECK(parsed[validKey] == text::toValidUTF8(value));
  }
  FUZZ_CHECK(parsed["m"][validKey] == text::toValidUTF8(value));
  return 0;
}
