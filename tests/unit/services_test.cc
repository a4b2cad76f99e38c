#include "services.h"

#include <gtest/gtest.h>

namespace {

std::vector<dockerContainer> named(std::initializer_list<const char*> names) {
  std::vector<dockerContainer> list;
  for (const char* n : names) {
    dockerContainer c;
    c.ID = "0123456789ab";
    c.Names = n;
    list.push_back(c);
  }
  return list;
}

}  // namespace

TEST(ParseSvcContainers, ReadsDockersOwnLinesAndDropsTheRest) {
  // A line as a real engine prints it: more keys than we read, among them
  // "Labels" and "Mounts" as strings.
  const std::string real =
      R"({"Command":"\"/docker-entrypoint.…\"","CreatedAt":"2025-03-06 10:05:01 +0000 UTC",)"
      R"("ID":"4f1c2a9b8d7e","Image":"nginx:1.27","Labels":"maintainer=NGINX","LocalVolumes":"0",)"
      R"("Mounts":"","Names":"svc-web","Networks":"bridge","Ports":"0.0.0.0:8080->80/tcp",)"
      R"("RunningFor":"2 hours ago","Size":"0B","State":"running","Status":"Up 2 hours"})";
  const std::string output = "\n  " + real + "\n" +
                             "not json at all\n"
                             "null\n"
                             "[1,2]\n"
                             R"({"Names":5})"
                             "\n"
                             "\n"
                             R"({"Names":"svc-db","State":"exited"} trailing)"
                             "\n"
                             R"({"Names":"svc-api","State":"exited"})"
                             "\r\n\n";
  const auto list = parseSvcContainers(output);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "4f1c2a9b8d7e");
  EXPECT_EQ(list[0].Names, "svc-web");
  EXPECT_EQ(list[0].Image, "nginx:1.27");
  EXPECT_EQ(list[0].Status, "Up 2 hours");
  EXPECT_EQ(list[0].State, "running");
  EXPECT_EQ(list[0].Ports, "0.0.0.0:8080->80/tcp");
  EXPECT_EQ(list[0].Command, "\"/docker-entrypoint.…\"");
  EXPECT_EQ(list[1].Names, "svc-api");
  EXPECT_EQ(list[1].Image, "");  // absent key

  EXPECT_TRUE(parseSvcContainers("").empty());
  EXPECT_TRUE(parseSvcContainers(" \n\n ").empty());
}

TEST(ResolveIn, FollowsTheStepsInOrder) {
  const auto webs = named({"svc-web", "svc-web2"});
  const auto single = named({"svc-api"});
  const auto withOld = named({"svc-web", "old-svc-x"});
  // Step 3 (exact) must win over step 4 even when step 4's match comes first.
  const auto nested = named({"svc-svc-web", "svc-web"});
  // A name that begins with the typed text both with and without "svc-" is
  // collected once.
  const auto twice = named({"svc-svc-x", "old-svc-z"});

  const struct {
    const std::vector<dockerContainer>* list;
    std::string typed;
    std::string name;   // resolved name, or empty
    std::string error;  // expected message when name is empty
  } cases[] = {
      {&webs, "web", "svc-web", ""},
      {&webs, "svc-web", "svc-web", ""},
      {&webs, "web2", "svc-web2", ""},
      {&webs, "svc-web2", "svc-web2", ""},
      {&webs, "we", "", "ambiguous match \"we\" \u2014 matches: svc-web, svc-web2"},
      {&webs, "", "", "ambiguous match \"\" \u2014 matches: svc-web, svc-web2"},
      {&webs, "WEB", "", "no container matching \"WEB\""},
      {&webs, "0123456789ab", "", "no container matching \"0123456789ab\""},
      {&webs, "a\"b\\\n", "", "no container matching \"a\\\"b\\\\\\n\""},
      {&single, "", "svc-api", ""},
      {&single, "a", "svc-api", ""},
      {&single, "api", "svc-api", ""},
      {&single, "s", "svc-api", ""},
      {&single, "svc-a", "svc-api", ""},
      {&single, "apix", "", "no container matching \"apix\""},
      {&withOld, "old", "old-svc-x", ""},
      {&withOld, "old-svc-x", "old-svc-x", ""},
      {&withOld, "x", "", "no container matching \"x\""},
      {&nested, "svc-web", "svc-web", ""},
      {&nested, "web", "svc-web", ""},
      {&nested, "svc-w", "", "ambiguous match \"svc-w\" \u2014 matches: svc-svc-web, svc-web"},
      {&twice, "svc", "svc-svc-x", ""},
      {&twice, "svc-", "svc-svc-x", ""},
  };
  for (const auto& c : cases) {
    auto got = resolveIn(*c.list, c.typed);
    if (c.name.empty()) {
      ASSERT_FALSE(got) << c.typed << " resolved to " << got->Names;
      EXPECT_EQ(got.error().message, c.error);
    } else {
      ASSERT_TRUE(got) << c.typed << ": " << got.error().message;
      EXPECT_EQ(got->Names, c.name) << c.typed;
    }
  }

  for (const std::string typed : {"", "svc-web"}) {
    auto none = resolveIn({}, typed);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "no managed services found");
  }
}

TEST(StateIndicator, ColoursTheActedUponStates) {
  const struct {
    std::string state, shown;
  } cases[] = {
      {"running", "\033[32mrunning\033[0m"},
      {"created", "\033[33mcreated\033[0m"},
      {"restarting", "\033[33mrestarting\033[0m"},
      {"exited", "\033[31mexited\033[0m"},
      {"dead", "\033[31mdead\033[0m"},
      {"paused", "paused"},
      {"Running", "Running"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stateIndicator(c.state), c.shown) << c.state;
}
