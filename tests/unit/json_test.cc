#include "json.h"

#include <gtest/gtest.h>

TEST(JsonWrite, StringsEscapeHtmlControlAndInvalidBytes) {
  EXPECT_EQ(json::quoteString("<a>&\"\\\n\x01"), R"("\u003ca\u003e\u0026\"\\\n\u0001")");
  EXPECT_EQ(json::quoteString("ok\xff"), "\"ok\xef\xbf\xbd\"");
  EXPECT_EQ(json::quoteString("\xe2\x80\xa8"), R"("\u2028")");
  EXPECT_EQ(json::quoteString("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

TEST(JsonWrite, FloatsInShortestRoundTripForm) {
  const struct {
    double v;
    std::string out;
  } cases[] = {{0, "0"},
               {1.0, "1"},
               {7.75, "7.75"},
               {1e21, "1e+21"},
               {1e20, "100000000000000000000"},
               {1e-7, "1e-7"},
               {0.000001, "0.000001"},
               {-2.5, "-2.5"},
               {33.333333333333336, "33.333333333333336"}};
  for (const auto& c : cases) EXPECT_EQ(json::formatFloat(c.v), c.out);
}

TEST(JsonWrite, ObjectInFieldOrderAndMapsSorted) {
  json::ObjectWriter w;
  w.string("stdout", "hi").string("stderr", "").integer("exit_code", -1).boolean("success", false);
  w.stringMap("ports", {{"9090", "8080"}, {"80", "80"}});
  EXPECT_EQ(w.finish(), R"({"stdout":"hi","stderr":"","exit_code":-1,"success":false,)"
                        R"("ports":{"80":"80","9090":"8080"}})");
}

TEST(JsonWrite, IndentedSortsKeysAndCarriesNumbersAsDoubles) {
  auto v = json::parse(R"({"b":[1.0,"x",{}],"a":{"z":true,"y":null},"c":[]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::writeIndented(*v),
            "{\n  \"a\": {\n    \"y\": null,\n    \"z\": true\n  },\n  \"b\": [\n    1,\n"
            "    \"x\",\n    {}\n  ],\n  \"c\": []\n}");
}

namespace {
struct Rec {
  std::string Command;
  int64_t Timeout = 0;
  bool Flag = false;
  json::StringMap Ports;
  json::StringList Volumes;
};

Result<Rec> decodeRec(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  Rec r;
  auto ok = json::decodeObject(*v, {{"command", &r.Command},
                                    {"timeout_seconds", &r.Timeout},
                                    {"flag", &r.Flag},
                                    {"ports", &r.Ports},
                                    {"volumes", &r.Volumes}});
  if (!ok) return std::unexpected(ok.error());
  return r;
}
}  // namespace

TEST(JsonRead, RecordRules) {
  auto r = decodeRec(R"({"COMMAND":"ls","Command":"pwd","unknown":[1],"timeout_seconds":null,)"
                     R"("ports":{"8080":"80"},"volumes":["a:/a"]})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Command, "pwd");  // the later key wins
  EXPECT_EQ(r->Timeout, 0);
  EXPECT_EQ(r->Ports.at("8080"), "80");
  EXPECT_EQ(r->Volumes.at(0), "a:/a");

  auto exact = decodeRec(R"({"command":"exact","COMMAND":"folded"})");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->Command, "folded");

  EXPECT_TRUE(decodeRec("null"));
  for (const char* bad :
       {R"({"command":5})", R"({"timeout_seconds":"5"})", R"({"timeout_seconds":1.5})",
        R"({"ports":{"8080":80}})", R"({"flag":"true"})", "[]", R"("text")"}) {
    EXPECT_FALSE(decodeRec(bad)) << bad;
  }
}

TEST(JsonRead, WholeDocumentOrFirstValue) {
  EXPECT_FALSE(json::parse(""));
  auto first = json::parseFirst(R"({"a":1} trailing text)");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["a"], 1);
  EXPECT_FALSE(json::parseFirst("   "));
}

TEST(JsonRead, TextAfterTheWholeDocumentsValueIsRefusedUnread) {
  const std::string after = "json: text after the value: ";
  const std::string huge(15u << 20, '7');
  const struct {
    std::string name, text, error;  // error "" for a text that is read
  } cases[] = {
      {"white space after", "{} \t\r\n ", ""},
      {"a word", "{} trailing", after + "trailing"},
      {"a second value", "[1] [2]", after + "[2]"},
      {"after a string", R"("a""b")", after + R"("b")"},
      {"after a number", "12 3", after + "3"},
      {"after a literal", "null,", after + ","},
      {"a closing bracket too many", R"({"a":1}})", after + "}"},
      {"controls escaped", "[]\x1b[2J", after + "\\x1b[2J"},
      // The parser would stop at the NUL byte and read 2.
      {"a NUL byte", std::string("2\0junk", 6), after + "\\x00junk"},
      // Named by its first bytes and its length, as a log line names a text.
      {"a long number", "[]" + huge, after + std::string(256, '7') + "\u2026(15728640 bytes)"},
      {"a long string", "[] \"" + huge,
       after + "\"" + std::string(255, '7') + "\u2026(15728641 bytes)"},
      // The first value's own fault is the parser's to name.
      {"a broken first value", R"({"a" 1} x)",
       "parse error at line 1, column 6: syntax error while parsing object separator - "
       "unexpected number literal; expected ':'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = json::parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.has_value()) << parsed.error().message;
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message, c.error);
    }
  }
}

TEST(JsonRead, NestingDeeperThan64IsRefusedBeforeParsing) {
  const auto nested = [](size_t depth, std::string_view open, std::string_view close) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open;
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  const auto objects = [](size_t depth) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += "{\"a\":";
    return s + "1" + std::string(depth, '}');
  };
  const std::string refusal = "json: nested deeper than 64 levels";
  const struct {
    std::string name, text;
    bool accepted;
  } cases[] = {
      {"64 arrays", nested(64, "[", "]"), true},
      {"65 arrays", nested(65, "[", "]"), false},
      {"64 objects", objects(64), true},
      {"65 objects", objects(65), false},
      {"brackets in strings do not count",
       std::string(64, '[') + "\"[[[{{\\\"[[\"" + std::string(64, ']'), true},
      {"an escaped quote does not end a string", "[\"\\\"" + std::string(100, '[') + "\"]", true},
      {"after a byte order mark", "\xEF\xBB\xBF" + nested(65, "[", "]"), false},
      {"never closed", std::string(65, '['), false},
      {"deep after a closed sibling", "[[]," + nested(64, "[", "]") + "]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::checkBounds(c.text).has_value(), c.accepted);
    for (auto parsed : {json::parse(c.text), json::parseFirst(c.text)}) {
      if (c.accepted) {
        EXPECT_TRUE(parsed.has_value());
      } else {
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().message, refusal);
      }
    }
  }
  // Only the first value counts where only the first value is read.
  auto first = json::parseFirst("[1] " + nested(100, "[", "]"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->dump(), "[1]");
  for (const std::string scalar : {"\"x\" ", "7 ", "null "}) {
    EXPECT_TRUE(json::parseFirst(scalar + nested(100, "[", "]")).has_value()) << scalar;
  }
}

TEST(JsonRead, WidthAndLengthAreBoundedBeforeParsing) {
  // `count` copies of `element` in a list.
  const auto list = [](size_t count, std::string_view element) {
    std::string s = "[";
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) s += ',';
      s += element;
    }
    return s + "]";
  };
  const auto object = [](size_t keys) {
    std::string s = "{";
    for (size_t i = 0; i < keys; ++i) s += (i > 0 ? ",\"" : "\"") + std::to_string(i) + "\":0";
    return s + "}";
  };
  const std::string values = "json: more than 200000 values";
  const std::string keys = "json: object with more than 1000 keys";
  const std::string number = "json: number longer than 128 bytes";
  const std::string string = "json: string longer than 1048576 bytes";
  const struct {
    std::string name, text, refusal;  // refusal "" for a text that is read
  } cases[] = {
      // The list counts as one value, each key as one more.
      {"values at the limit", list(json::maxValues - 1, "{}"), ""},
      {"one value more", list(json::maxValues, "{}"), values},
      {"keys count", list(json::maxValues / 2, R"({"a":0})"), values},
      {"literals and strings count", list(json::maxValues, "null"), values},
      {"commas inside strings do not", list(1000, R"(",,,,")"), ""},
      {"keys at the limit", object(json::maxObjectKeys), ""},
      {"one key more", object(json::maxObjectKeys + 1), keys},
      {"keys of each object count apart", list(3, object(json::maxObjectKeys)), ""},
      {"number at the limit", "[" + std::string(json::maxNumberBytes, '1') + "]", ""},
      {"one digit more", "[" + std::string(json::maxNumberBytes + 1, '1') + "]", number},
      {"a number alone", std::string(json::maxNumberBytes + 1, '1'), number},
      {"string at the limit", "[\"" + std::string(json::maxStringBytes, 'x') + "\"]", ""},
      {"one byte more", "[\"" + std::string(json::maxStringBytes + 1, 'x') + "\"]", string},
      {"a key too", "{\"" + std::string(json::maxStringBytes + 1, 'x') + "\":0}", string},
      {"text too long", std::string(json::maxTextBytes + 1, ' '),
       "json: text longer than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto parsed : {json::parse(c.text), json::parseFirst(c.text)}) {
      if (c.refusal.empty()) {
        EXPECT_TRUE(parsed.has_value()) << parsed.error().message;
      } else {
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().message, c.refusal);
      }
    }
  }
  // What follows the first value is not counted where only that value is read.
  const std::string wide = list(json::maxValues, "0");
  EXPECT_TRUE(json::parseFirst("[1] " + wide).has_value());
  EXPECT_TRUE(json::parseFirst("7 " + wide).has_value());
}

TEST(JsonRead, ParseErrorsAreCutWhereTheyQuoteALongText) {
  auto parsed = json::parse("[\"" + std::string(json::maxStringBytes - 1, 'x') + "\x01\"]");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_LE(parsed.error().message.size(), 256u + 20u) << parsed.error().message;
  EXPECT_TRUE(parsed.error().message.ends_with("\u2026(1048745 bytes)")) << parsed.error().message;
}

TEST(JsonRead, ParseErrorsShowOutsideTextEscaped) {
  auto parsed = json::parse("\"\xc2\x9b\xe2\x80\xae\x7f");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message.find('\x7f'), std::string::npos) << parsed.error().message;
  EXPECT_EQ(parsed.error().message.find("\xe2\x80\xae"), std::string::npos);
}
