// Payload decoding, the time-limit clamp, Docker's run command and the
// result's encoding. Running the executors is in executors_run_test.cc.
#include "executors.h"

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Payload, ExecDecodingRules) {
  const auto full = decodeExecPayload(R"({"Command":"echo hi","timeout_seconds":5,"other":[1]})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->Command, "echo hi");
  EXPECT_EQ(full->TimeoutSeconds, 5);

  const auto null = decodeExecPayload("null");
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(null->Command, "");

  for (const char* bad : {"", "  ", "{", R"({"command":5})", R"({"timeout_seconds":"5"})",
                          R"({"timeout_seconds":1.5})", R"(["echo"])", R"("echo")"}) {
    EXPECT_FALSE(decodeExecPayload(bad).has_value()) << bad;
  }
}

TEST(Payload, DockerDecodingRules) {
  EXPECT_TRUE(decodeDockerRunPayload("null").has_value());
  EXPECT_TRUE(decodeDockerStopPayload(R"({"CONTAINER":"web"})").has_value());
  EXPECT_EQ(decodeDockerStopPayload(R"({"CONTAINER":"web"})")->Container, "web");
  for (const char* bad :
       {"", R"({"image":"x","ports":{"8080":80}})", R"({"image":"x","env":{"A":1}})",
        R"({"image":"x","volumes":"data:/data"})", R"({"image":"x","docker_socket":"true"})",
        R"({"image":"x","command":"sh -c x"})", R"({"image":["x"]})"}) {
    EXPECT_FALSE(decodeDockerRunPayload(bad).has_value()) << bad;
  }
  EXPECT_FALSE(decodeDockerStopPayload(R"({"container":1})").has_value());
}

TEST(Payload, InvalidPayloadResults) {
  // Decoding failures never start anything: these run even without the tools.
  for (auto* execute : {&executeExec, &executeDockerRun, &executeDockerStop}) {
    for (const char* bad : {"", "{", R"({"command":1,"image":1,"container":1})"}) {
      const commandResult r = execute(bad, nullptr);
      EXPECT_TRUE(r.Stderr.starts_with("invalid payload: ")) << bad << ": " << r.Stderr;
      EXPECT_EQ(r.Stdout, "");
      EXPECT_EQ(r.ExitCode, 1);
      EXPECT_FALSE(r.Success);
    }
  }
  EXPECT_EQ(executeExec("null").Stderr, "empty command");
  EXPECT_EQ(executeDockerRun("null").Stderr, "image is required");
  EXPECT_EQ(executeDockerStop("null").Stderr, "container name is required");
  EXPECT_EQ(executeDockerStop("{}").ExitCode, 1);
  // Read as options by Docker, these would never reach it: nothing starts.
  for (const std::string image : {"--privileged", "-v", "-"}) {
    const commandResult r = executeDockerRun(R"({"name":"svc-x","image":")" + image + R"("})");
    EXPECT_EQ(r.Stderr, "invalid payload: image must not begin with \"-\"") << image;
    EXPECT_EQ(r.ExitCode, 1);
  }
  // The name reaches `docker rm -f` before the run.
  EXPECT_EQ(executeDockerRun(R"({"name":"-x","image":"nginx"})").Stderr,
            "invalid payload: name must not begin with \"-\"");
  EXPECT_EQ(executeDockerStop(R"({"container":"--time=0"})").Stderr,
            "invalid payload: container must not begin with \"-\"");
}

TEST(Exec, TimeLimitClamp) {
  using std::chrono::seconds;
  const std::vector<std::pair<int64_t, seconds>> cases = {
      {0, seconds(30)},         {-5, seconds(30)},          {1, seconds(1)},
      {1800, seconds(1800)},    {1801, seconds(1800)},      {100000, seconds(1800)},
      {INT64_MIN, seconds(30)}, {INT64_MAX, seconds(1800)},
  };
  for (const auto& [given, limit] : cases) EXPECT_EQ(execTimeLimit(given), limit) << given;
}

TEST(DockerRunArguments, WorkedExample) {
  const auto p = decodeDockerRunPayload(
      R"({"image":"nginx","name":"web","ports":{"8080":"80"},"env":{"A":"1"},)"
      R"("volumes":["data:/data"],"docker_socket":true,"command":["sh","-c","x"]})");
  ASSERT_TRUE(p.has_value());
  const std::vector<std::string> expected = {
      "docker", "run", "-d",         "--restart", "always",
      "--name", "web", "-p",         "8080:80",   "-e",
      "A",      "-v",  "data:/data", "-v",        "/var/run/docker.sock:/var/run/docker.sock",
      "nginx",  "sh",  "-c",         "x"};
  const auto command = docker::run(runOptions(*p));
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->args, expected);
  EXPECT_EQ(command->environment, (std::vector<std::string>{"A=1"}));
  EXPECT_EQ(command->envFile, "");
  EXPECT_EQ(docker::remove(p->Name), (std::vector<std::string>{"docker", "rm", "-f", "web"}));

  // Without a name: no --name; all -p pairs precede all -e pairs.
  const auto unnamed = decodeDockerRunPayload(
      R"({"image":"img","env":{"B":"2","A":"x=y"},"ports":{"9":"90","1":"10"}})");
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_EQ(docker::run(runOptions(*unnamed))->args,
            (std::vector<std::string>{"docker", "run", "-d", "--restart", "always", "-p", "1:10",
                                      "-p", "9:90", "-e", "A", "-e", "B", "img"}));
}

// A value is never an argument: ordinary names go in the docker command's environment (with
// any byte but NUL), names it reads itself in the env file on its standard input, so that a
// container's DOCKER_HOST cannot redirect the command. What the file cannot carry is refused.
TEST(DockerRunArguments, ValuesGoToTheEnvironmentOrTheEnvFileNeverToArguments) {
  const std::string quotes = "p@ss w=rd \"it's\" $HOME `x`";
  docker::RunOptions o;
  o.image = "img";
  o.env = {{"DB_PASSWORD", quotes},
           {"PEM", "-----BEGIN-----\nAAAA\r\n-----END-----\r"},
           {"DOCKER_HOST", "tcp://elsewhere:2375"},
           {"https_proxy", quotes},
           {"Path", "/opt/bin"}};
  const auto command = docker::run(o);
  ASSERT_TRUE(command.has_value()) << command.error().message;
  EXPECT_EQ(command->args, (std::vector<std::string>{"docker", "run", "-d", "--restart", "always",
                                                     "-e", "DB_PASSWORD", "-e", "PEM", "--env-file",
                                                     "/dev/stdin", "img"}));
  EXPECT_EQ(command->environment,
            (std::vector<std::string>{"DB_PASSWORD=" + quotes,
                                      "PEM=-----BEGIN-----\nAAAA\r\n-----END-----\r"}));
  EXPECT_EQ(command->envFile,
            "DOCKER_HOST=tcp://elsewhere:2375\nhttps_proxy=" + quotes + "\nPath=/opt/bin\n");

  const std::string prefix = "DOCKER_X=";
  const std::string fits(docker::maxEnvFileLine - prefix.size(), 'v');
  o.env = {{"DOCKER_X", fits}};
  ASSERT_TRUE(docker::run(o).has_value());
  EXPECT_EQ(docker::run(o)->envFile, prefix + fits + "\n");

  const std::string inFile =
      "Docker reads this name itself, so it can only go in an env file, and ";
  const std::vector<std::tuple<std::string, std::string, std::string>> refused = {
      {"", "x",
       R"(env name "" cannot be passed to Docker: it is empty or holds "=" or a NUL byte)"},
      {"A=B", "x",
       R"(env name "A=B" cannot be passed to Docker: it is empty or holds "=" or a NUL byte)"},
      {std::string("A\0B", 3), "x",
       R"(env name "A\x00B" cannot be passed to Docker: it is empty or holds "=" or a NUL byte)"},
      {"TOKEN", std::string("a\0b", 3),
       R"(env "TOKEN": a value with a NUL byte cannot be passed to Docker)"},
      {"DOCKER_CERT", "a\nb", R"(env "DOCKER_CERT": )" + inFile + "its value holds a line break"},
      {"HOME", "/home/x\r", R"(env "HOME": )" + inFile + "its value ends with a carriage return"},
      {"LC_ ALL", "C", R"(env "LC_ ALL": )" + inFile + "its name holds white space"},
      {"PATH", "\xff", R"(env "PATH": )" + inFile + "its value is not UTF-8"},
      {"DOCKER_X", fits + "v", R"(env "DOCKER_X": )" + inFile + "its value is too long for a line"},
  };
  for (const auto& [name, value, message] : refused) {
    o.env = {{"FIRST", "1"}, {name, value}};
    const auto r = docker::run(o);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().message, message);
  }
}

TEST(DockerRunArguments, NamesTheDockerCommandReadsItself) {
  for (const char* name :
       {"DOCKER_HOST", "docker_context", "DOCKER_CONFIG", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
        "PATH", "HOME", "LD_PRELOAD", "DYLD_INSERT_LIBRARIES", "MallocStackLogging", "GODEBUG",
        "SSH_AUTH_SOCK", "BASH_ENV", "SSL_CERT_FILE", "OTEL_EXPORTER"}) {
    EXPECT_TRUE(docker::readByDocker(name)) << name;
  }
  for (const char* name : {"DB_PASSWORD", "MY_DOCKER_HOST", "PATHS", "HOMEPAGE", "GOOGLE_KEY",
                           "NODE_ENV", "ENVIRONMENT", "A"}) {
    EXPECT_FALSE(docker::readByDocker(name)) << name;
  }
}

TEST(Result, CompactJSONInFieldOrder) {
  EXPECT_EQ(encodeCommandResult({"heartbeat sent", "", 0, true}),
            R"({"stdout":"heartbeat sent","stderr":"","exit_code":0,"success":true})");
  EXPECT_EQ(encodeCommandResult({"a\xff\n", "<e>", -1, false}),
            "{\"stdout\":\"a\xef\xbf\xbd\\n\",\"stderr\":\"\\u003ce\\u003e\",\"exit_code\":-1,"
            "\"success\":false}");
}

}  // namespace
