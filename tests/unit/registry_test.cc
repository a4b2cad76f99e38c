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

TEST(Registry, AcceptsOnlyOneHostWithAnOptionalPort) {
  const struct {
    const char* address;
    bool accepted;
  } cases[] = {
      {"reg", true},
      {"registry.example.com", true},
      {"reg-1.Example.COM:5000", true},
      {"10.0.0.5:65535", true},
      {"192.168.1.1", true},
      {"[::1]", true},
      {"[fd00::1]:5000", true},
      {"[::ffff:10.0.0.1]:443", true},
      // Ranges and anything Docker could read as more than one registry.
      {"0.0.0.0/0", false},
      {"10.0.0.0/8", false},
      {"[::]/0", false},
      {"reg/path", false},
      {"http://reg:5000", false},
      {"user@reg", false},
      // Hosts that are no host.
      {"", false},
      {":5000", false},
      {"-reg", false},
      {"reg-.com", false},
      {"reg..com", false},
      {"reg.com.", false},
      {"re_g", false},
      {"reg com", false},
      {"reg\n", false},
      {"256.1.1.1", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"::1", false},
      {"[::1", false},
      {"[fe80::1%en0]", false},
      {"[reg]", false},
      // Ports outside 1 to 65535 or not plain digits.
      {"reg:", false},
      {"reg:0", false},
      {"reg:65536", false},
      {"reg:100000", false},
      {"reg:+80", false},
      {"reg:80:81", false},
      {"[::1]:", false},
      {"[::1]x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isRegistryAddress(c.address), c.accepted) << c.address;
  }
  EXPECT_FALSE(isRegistryAddress(std::string(64, 'a') + ".com"));
  EXPECT_TRUE(isRegistryAddress(std::string(63, 'a') + ".com"));
}
