// JSON as the control plane and our files expect it. Writing: compact, keys in
// the order given, map keys ascending, <, > and & as \u003c \u003e \u0026,
// invalid UTF-8 as U+FFFD, floats in their shortest round-trip form. Reading:
// nlohmann/json plus the record rules (keys matched without regard to case, an
// exact match preferred; unknown keys ignored; absent or null leaves the zero
// value; a value of the wrong type makes the whole document invalid).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"

namespace json {

// Document order is kept when reading, so that a later key wins as it would in
// a streaming decoder.
using Value = nlohmann::ordered_json;

using StringMap = std::map<std::string, std::string>;  // iterates in ascending key order
using StringList = std::vector<std::string>;

// --- writing -----------------------------------------------------------------

// `s` as a JSON string literal, quotes included.
std::string quoteString(std::string_view s);

// The shortest text that reads back as `v` (0, 1, 7.75, 1e+21, 1e-7).
std::string formatFloat(double v);

// A compact JSON object built field by field, in the order the fields are added.
class ObjectWriter {
 public:
  ObjectWriter& string(std::string_view key, std::string_view value);
  ObjectWriter& integer(std::string_view key, int64_t value);
  ObjectWriter& boolean(std::string_view key, bool value);
  ObjectWriter& number(std::string_view key, double value);
  ObjectWriter& stringMap(std::string_view key, const StringMap& value);
  // `json` must already be valid compact JSON.
  ObjectWriter& raw(std::string_view key, std::string_view json);
  std::string finish();

 private:
  void key(std::string_view k);
  std::string out_ = "{";
};

// A compact JSON array of already-encoded elements.
std::string array(const std::vector<std::string>& encodedElements);

// A generic value written indented by two spaces per level, object keys in
// ascending byte order, numbers as double-precision values, no final newline.
std::string writeIndented(const Value& v);

// --- reading -----------------------------------------------------------------

// JSON from outside is bounded in width and length, not only depth: the tree costs far more than
// the text. The limits below were picked with bench/decode.sh so that the costliest text that
// passes stays under 64 MiB and 1 s to decode, while a real command list holds 15 values a
// command. What a control plane then cannot send is in docs/security.md, "Deep or wide JSON is
// refused before it is built".

// How deeply arrays and objects from outside may nest. Building a tree is the
// costly part of reading: a small answer of nested brackets took the daemon to
// more than a gigabyte before the parser gave up.
constexpr size_t maxDepth = 64;

// How many values (every key, string, number, literal, array and object) a
// text from outside may hold. Depth does not see width: 5.5 million empty
// objects in a 16 MiB poll answer (16 KB with gzip) took the daemon to two
// gigabytes and fifty seconds. A list of 10,000 commands holds 150,000.
constexpr size_t maxValues = 200000;

// How many keys one object from outside may hold. The parser keeps an object's
// keys in document order and looks for each new key among those before it:
// 250,000 distinct keys in one object took two and a half minutes.
constexpr size_t maxObjectKeys = 1000;

// The longest number (or literal) from outside. A number of sixteen million
// digits cost the parser over a second and a hundred megabytes, and its error
// message quoted it whole; no number we read needs more than a few dozen.
constexpr size_t maxNumberBytes = 128;

// The longest string (or key) from outside, as written. The parser grows a
// string by doubling and copies it into the tree, and its error message for a
// broken one quotes it whole, copied several times over: one broken string of
// 16 MiB cost over a hundred megabytes. A command's payload needs far less.
constexpr size_t maxStringBytes = 1u << 20;

// The longest text from outside that is read. Each of its bytes may cost
// several in the tree (a string's buffer grows by doubling, then is copied
// into its record), so the body limit of a request does not bound decoding.
constexpr size_t maxTextBytes = 16u << 20;

// Refuses a text longer than maxTextBytes, or whose first value nests arrays
// and objects deeper than maxDepth, holds more than maxValues values, an
// object with more than maxObjectKeys keys, a string longer than
// maxStringBytes or a number longer than maxNumberBytes, found by a scan that
// builds nothing (brackets inside strings do not count). Text that is not JSON
// passes here and is left to the parser. Both parse functions call it first.
Result<void> checkBounds(std::string_view text);

// Parses the whole text as one JSON value. Only the first value, where the
// scan found its end, reaches the parser; anything but white space after it
// is the error "json: text after the value: <what follows>", cut to 256 bytes
// of its escaped form. Here and in parseFirst a text that checkBounds refuses
// is an error, the text is parsed where it lies (not through a stream over two
// copies), and the parser's own messages are cut to 256 bytes.
Result<Value> parse(std::string_view text);

// Parses the first JSON value of the text; whatever follows it is ignored.
Result<Value> parseFirst(std::string_view text);

// Decodes a nested record or list member.
using Decoder = std::function<Result<void>(const Value&)>;

// Where a decoded member goes. A nested record is decoded by its own Decoder,
// which the caller keeps alive while decoding.
using Target = std::variant<std::string*, int64_t*, bool*, StringMap*, StringList*, const Decoder*>;

struct Field {
  std::string_view key;  // the JSON key as the record spells it
  Target target;
};

// Decodes an object into the given fields by the record rules. A null value
// leaves every field as it is; any other non-object is an error.
Result<void> decodeObject(const Value& v, const std::vector<Field>& fields);

// Decodes an array (or null, which gives no elements) by decoding each element
// with `element`.
Result<void> decodeArray(const Value& v, const Decoder& element);

// Decodes an array of records (or null, which gives none); `fields(record)`
// says where each member of one record goes.
template <typename Record, typename Fields>
Result<std::vector<Record>> decodeRecords(const Value& v, Fields fields) {
  std::vector<Record> records;
  // Grown by doubling, the list held up to three records' room for each two.
  if (v.is_array()) records.reserve(v.size());
  auto decoded = decodeArray(v, [&](const Value& element) -> Result<void> {
    Record r;
    if (auto one = decodeObject(element, fields(r)); !one) return one;
    records.push_back(std::move(r));
    return {};
  });
  if (!decoded) return std::unexpected(decoded.error());
  return records;
}

}  // namespace json
