#include "registry.h"

#include <gtest/gtest.h>

namespace {

struct MergeCase {
  const char* name;
  const char* existing;  // null: no readable file
  const char* expected;  // null: already listed, nothing to write
};

TEST(Registry, MergesIntoDaemonJSON) {
  const MergeCase cases[] = {
      {"new file", nullptr, "{\n  \"insecure-registries\": [\n    \"reg:5000\"\n  ]\n}"},
      {"empty object", "{}", "{\n  \"insecure-registries\": [\n    \"reg:5000\"\n  ]\n}"},
      {"other settings kept and sorted",
       R"({"zeta":{"b":true,"a":[1.0,2.5]},"debug":false,"max-concurrent-downloads":3})",
       "{\n  \"debug\": false,\n  \"insecure-registries\": [\n    \"reg:5000\"\n  ],\n"
       "  \"max-concurrent-downloads\": 3,\n  \"zeta\": {\n    \"a\": [\n      1,\n      2.5\n"
       "    ],\n    \"b\": true\n  }\n}"},
      {"non-strings dropped, duplicates kept", R"({"insecure-registries":["a",7,"a",null]})",
       "{\n  \"insecure-registries\": [\n    \"a\",\n    \"a\",\n    \"reg:5000\"\n  ]\n}"},
      {"single string replaced", R"({"insecure-registries":"old:5000"})",
       "{\n  \"insecure-registries\": [\n    \"reg:5000\"\n  ]\n}"},
      {"already listed", R"({"insecure-registries":[1,"reg:5000"]})", nullptr},
      {"case matters", R"({"insecure-registries":["REG:5000"]})",
       "{\n  \"insecure-registries\": [\n    \"REG:5000\",\n    \"reg:5000\"\n  ]\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.existing ? c.existing : "";
    auto merged = addInsecureRegistry(c.existing ? &text : nullptr, "reg:5000");
    ASSERT_TRUE(merged.has_value()) << merged.error().message;
    if (c.expected == nullptr) {
      EXPECT_FALSE(merged->has_value());
    } else {
      ASSERT_TRUE(merged->has_value());
      EXPECT_EQ(**merged, c.expected);
    }
  }
}

TEST(Registry, RefusesWhatIsNotOneObject) {
  for (const std::string text : {"", "null", "[]", "\"x\"", "{} {}", "{\"a\":", " null "}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(addInsecureRegistry(&text, "reg:5000").has_value());
  }
}

}  // namespace
