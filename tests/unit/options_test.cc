#include "options.h"

#include <gtest/gtest.h>

namespace {
struct InitFlags {
  std::string token, server;
  bool agree = false, force = false;
  options::OptionSet set{"init", {}};
  InitFlags() {
    set.addString(&token, "token", "", "Setup token from the dashboard");
    set.addString(&server, "type", "server", "Device type");
    set.addBool(&agree, "agree-to-terms", "Accept terms of service");
    set.addBool(&force, "f", "Overwrite");
  }
};
}  // namespace

TEST(Options, UsageIsAlphabeticalWithDefaultsAndShortBooleanOnOneLine) {
  InitFlags f;
  EXPECT_EQ(options::usage(f.set),
            "Usage of init:\n"
            "  -agree-to-terms\n    \tAccept terms of service\n"
            "  -f\tOverwrite\n"
            "  -token string\n    \tSetup token from the dashboard\n"
            "  -type string\n    \tDevice type (default \"server\")\n");
}

TEST(Options, ParsesValuesAndStopsAtFirstWord) {
  InitFlags f;
  auto rest = options::parse(
      f.set, {"--token", "abc", "-agree-to-terms", "--type=laptop", "web", "--force"});
  ASSERT_TRUE(rest);
  EXPECT_EQ(f.token, "abc");
  EXPECT_TRUE(f.agree);
  EXPECT_EQ(f.server, "laptop");
  EXPECT_EQ(*rest, (std::vector<std::string>{"web", "--force"}));

  InitFlags g;
  rest = options::parse(g.set, {"-f=false", "--", "-token"});
  ASSERT_TRUE(rest);
  EXPECT_FALSE(g.force);
  EXPECT_EQ(*rest, std::vector<std::string>{"-token"});
}

TEST(Options, ErrorsPrintMessageThenUsageWithStatus2) {
  const struct {
    std::vector<std::string> args;
    std::string firstLine;
    int status;
  } cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope", 2},
      {{"--token"}, "flag needs an argument: -token", 2},
      {{"-f=maybe"}, "invalid boolean value \"maybe\" for -f: parse error", 2},
      {{"---x"}, "bad flag syntax: ---x", 2},
      {{"-=x"}, "bad flag syntax: -=x", 2},
      {{"-h"}, "Usage of init:", 0},
      {{"--help"}, "Usage of init:", 0},
  };
  for (const auto& c : cases) {
    InitFlags f;
    auto r = options::parse(f.set, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().exitStatus, c.status);
    EXPECT_EQ(r.error().output.substr(0, r.error().output.find('\n')), c.firstLine);
    EXPECT_TRUE(r.error().output.ends_with(options::usage(f.set)));
  }
}
