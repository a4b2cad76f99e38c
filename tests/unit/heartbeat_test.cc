// The heartbeat against a one-request HTTP server on 127.0.0.1, with fake
// tools so that the snapshot is quick and known.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config.h"
#include "fake_tools.h"
#include "heartbeat.h"
#include "json.h"

namespace {

// Accepts one connection, reads one request whole and answers with `status`.
class OneShotServer {
 public:
  explicit OneShotServer(std::string status) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_, 1);
    socklen_t len = sizeof addr;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, status] { serve(status); });
  }
  ~OneShotServer() {
    thread_.join();
    close(listen_);
  }
  OneShotServer(const OneShotServer&) = delete;
  OneShotServer& operator=(const OneShotServer&) = delete;

  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  const std::string& request() const { return request_; }  // after the call returned

 private:
  void serve(const std::string& status) {
    // A heartbeat that never connects must fail the test, not hang it.
    pollfd ready{listen_, POLLIN, 0};
    if (poll(&ready, 1, 15000) != 1) return;
    const int fd = accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    char chunk[65536];
    size_t headerEnd;
    while ((headerEnd = request_.find("\r\n\r\n")) == std::string::npos ||
           request_.size() < headerEnd + 4 + contentLength()) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      request_.append(chunk, static_cast<size_t>(n));
    }
    const std::string reply =
        fmt::format("HTTP/1.1 {}\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", status);
    (void)!write(fd, reply.data(), reply.size());
    close(fd);
  }
  size_t contentLength() const {
    const size_t at = request_.find("Content-Length: ");
    return at == std::string::npos ? 0 : std::stoul(request_.substr(at + 16));
  }

  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

class Heartbeat : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"sysctl", "vm_stat", "df", "top", "docker"})
      tools_.add(tool, "exit 1");
    tools_.only();
    cfg_.Token = "tok";
  }
  FakeTools tools_;
  Config cfg_;
};

TEST_F(Heartbeat, PostsAFreshSnapshotAndLogsNothingOn200) {
  OneShotServer server("200 OK");
  cfg_.ServerURL = server.url();
  testing::internal::CaptureStderr();
  const bool ok = sendHeartbeatWithStatus(cfg_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(ok);

  const std::string& req = server.request();
  EXPECT_TRUE(req.starts_with("POST /api/daemon/heartbeat HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("\r\nAuthorization: Bearer tok\r\n"), std::string::npos);
  EXPECT_NE(req.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  const auto body = json::parse(req.substr(req.find("\r\n\r\n") + 4));
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["os"], "darwin");
  EXPECT_EQ((*body)["docker_available"], false);
  EXPECT_EQ((*body)["containers"], "");
}

TEST_F(Heartbeat, EveryOtherStatusIsAFailureLoggedAsReceived) {
  for (const char* status : {"201 Created", "204 No Content", "503 Service Unavailable"}) {
    OneShotServer server(status);
    cfg_.ServerURL = server.url();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(sendHeartbeatWithStatus(cfg_));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.ends_with(fmt::format(" heartbeat: server returned {}\n", status))) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  }
}

TEST_F(Heartbeat, RequestAndSendErrorsAreLogged) {
  struct Case {
    std::string url;
    std::string prefix;
  };
  // A port just released by a socket: nothing listens there.
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  close(sock);

  for (const Case& c : {Case{"http://exa mple.com", " heartbeat: request error: "},
                        Case{fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port)),
                             " heartbeat: send error: "}}) {
    cfg_.ServerURL = c.url;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(sendHeartbeatWithStatus(cfg_));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.prefix), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  }
}

}  // namespace
