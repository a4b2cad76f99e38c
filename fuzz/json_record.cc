// JSON reading: whole-text and first-value parsing, and record decoding into a
// record holding every kind of member the decoder supports. A record that
// decodes is written back with the writer and must decode to the same record.
#include "check.h"
#include "json.h"

namespace {

struct Item {
  std::string ID;
  int64_t Size = 0;
  bool Ready = false;
  bool operator==(const Item&) const = default;
};

struct Record {
  std::string Name;
  int64_t Count = 0;
  bool Enabled = false;
  json::StringMap Env;
  json::StringList Args;
  Item Main;
  std::vector<Item> Items;
  bool operator==(const Record&) const = default;
};

Result<void> decodeItem(const json::Value& v, Item& item) {
  return json::decodeObject(v, {{"id", &item.ID}, {"size", &item.Size}, {"ready", &item.Ready}});
}

Result<void> decodeRecord(const json::Value& v, Record& r) {
  const json::Decoder main = [&](const json::Value& m) { return decodeItem(m, r.Main); };
  const json::Decoder items = [&](const json::Value& list) {
    r.Items.clear();
    return json::decodeArray(list, [&](const json::Value& element) -> Result<void> {
      Item item;
      if (auto decoded = decodeItem(element, item); !decoded) return decoded;
      r.Items.push_back(std::move(item));
      return {};
    });
  };
  return json::decodeObject(v, {{"name", &r.Name},
                                {"count", &r.Count},
                                {"enabled", &r.Enabled},
                                {"env", &r.Env},
                                {"args", &r.Args},
                                {"main", &main},
                                {"items", &items}});
}

std::string encodeItem(const Item& item) {
  return json::ObjectWriter()
      .string("id", item.ID)
      .integer("size", item.Size)
      .boolean("ready", item.Ready)
      .finish();
}

std::string encodeRecord(const Record& r) {
  std::vector<std::string> args, items;
  for (const auto& a : r.Args) args.push_back(json::quoteString(a));
  for (const auto& item : r.Items) items.push_back(encodeItem(item));
  return json::ObjectWriter()
      .string("name", r.Name)
      .integer("count", r.Count)
      .boolean("enabled", r.Enabled)
      .stringMap("env", r.Env)
      .raw("args", json::array(args))
      .raw("main", encodeItem(r.Main))
      .raw("items", json::array(items))
      .finish();
}

void checkRoundTrip(const Record& r) {
  const std::string encoded = encodeRecord(r);
  auto reparsed = json::parse(encoded);
  FUZZ_CHECK(reparsed.has_value());
  Record again;
  FUZZ_CHECK(decodeRecord(*reparsed, again).has_value());
  FUZZ_CHECK(again == r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  auto whole = json::parse(text);
  auto first = json::parseFirst(text);
  // Text that parses whole also parses as a first value, to the same value.
  if (whole) {
    FUZZ_CHECK(first.has_value());
    FUZZ_CHECK(*first == *whole);
  }
  if (!first) return 0;
  const json::Value& v = *first;

  // The indented writer gives JSON that reads back and writes the same again.
  // A negative zero written as "-0" reads back as the integer 0, so the
  // writing is compared from the second round on.
  const std::string indented = json::writeIndented(v);
  auto reread = json::parse(indented);
  FUZZ_CHECK(reread.has_value());
  const std::string second = json::writeIndented(*reread);
  auto rereadSecond = json::parse(second);
  FUZZ_CHECK(rereadSecond.has_value());
  FUZZ_CHECK(json::writeIndented(*rereadSecond) == second);
  if (indented.find("-0") == std::string::npos) FUZZ_CHECK(second == indented);

  Record r;
  if (decodeRecord(v, r)) checkRoundTrip(r);

  std::vector<Record> list;
  auto decodedList = json::decodeArray(v, [&](const json::Value& element) -> Result<void> {
    Record element_record;
    if (auto decoded = decodeRecord(element, element_record); !decoded) return decoded;
    list.push_back(std::move(element_record));
    return {};
  });
  if (decodedList) {
    FUZZ_CHECK(v.is_null() || list.size() == v.size());
    for (const auto& element : list) checkRoundTrip(element);
  }
  return 0;
}
