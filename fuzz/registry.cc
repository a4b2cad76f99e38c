// The merge of the device's registry into Docker's daemon.json. The first
// input line is the registry; the rest, when there is a rest, is the file.
// The merged file keeps every other setting, lists the registry once, and a
// second merge finds it already there.
#include "registry.h"
#include "check.h"
#include "json.h"

namespace {

constexpr const char* key = "insecure-registries";

size_t occurrences(const json::Value& doc, const std::string& registry) {
  size_t n = 0;
  if (auto it = doc.find(key); it != doc.end() && it->is_array()) {
    for (const auto& e : *it) n += e.is_string() && e.get<std::string>() == registry;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  const size_t newline = text.find('\n');
  const std::string registry(text.substr(0, newline));
  const std::string existing(newline == std::string_view::npos ? "" : text.substr(newline + 1));
  const std::string* file = newline == std::string_view::npos ? nullptr : &existing;
  // The registry always comes out of a decoded JSON answer or configuration,
  // so it is valid UTF-8.
  if (!fuzz::validUTF8(registry)) return 0;

  auto merged = addInsecureRegistry(file, registry);
  if (!merged) {
    FUZZ_CHECK(file != nullptr);
    return 0;
  }
  const json::Value before = file ? *json::parse(existing) : json::Value::object();
  if (!*merged) {
    FUZZ_CHECK(occurrences(before, registry) > 0);
    return 0;
  }

  auto after = json::parse(**merged);
  FUZZ_CHECK(after.has_value() && after->is_object());
  FUZZ_CHECK(occurrences(*after, registry) == 1);
  // The registry comes last, after the listed ones that were text.
  const auto& list = (*after)[key];
  FUZZ_CHECK(list.back() == registry);
  for (const auto& [k, value] : before.items()) {
    if (k == key) continue;
    FUZZ_CHECK(after->contains(k));
    // Compared as the writer gives them after one round, as a negative
    // zero ("-0") reads back as the integer 0.
    const auto kept = json::parse(json::writeIndented(value));
    FUZZ_CHECK(kept.has_value() && json::writeIndented((*after)[k]) == json::writeIndented(*kept));
  }
  FUZZ_CHECK(after->size() == before.size() + (before.contains(key) ? 0 : 1));

  // Merging again changes nothing.
  auto again = addInsecureRegistry(&**merged, registry);
  FUZZ_CHECK(again.has_value() && !again->has_value());
  return 0;
}
