/*
 * Exercises the http client's send, redirect, proxy and URL checks against servers started inside
 * the test process on 127.0.0.1. TestServer answers plain HTTP from its own thread, records each
 * request as a Seen, and lets a handler return raw response bytes or hold the connection open.
 * TlsServer does the same over TLS with a certificate from TestCA, and a request can be told to
 * trust TestCA's certificate file. Tests build requests with request() and answers with reply(),
 * then compare what the client returned with what the server recorded. ProxyEnvironment swaps the
 * proxy variables around the tests that depend on them.
 */
#include "http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace {

using namespace std::chrono_literals;

// One request as the test server read it off the wire.
struct Seen {
  std::string method;
  // Request target exactly as it appeared on the request line: a path for direct requests, and the
  // whole URL when the client talks to a proxy.
  std::string target;
  std::vector<std::string> headers;  // "Name: value" lines as sent
  std::string body;
};

// The raw bytes to answer a request with; nothing keeps the connection open unanswered.
using Handler = std::function<std::optional<std::string>(const Seen&)>;

// Throws with the check's name and the current errno when ok is false; for checks on OpenSSL calls
// the errno shown is whatever it happens to hold.
void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(fmt::format("{}: errno {}", what, errno));
}

// The test's own sockets are kept out of children too, so that the check for
// inheritable descriptors only finds the client's.
void setCloexec(int fd) {
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// A listening socket on 127.0.0.1 at a port the system picks; sets `port`.
int listenOnLoopback(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  require(fd >= 0, "socket");
  setCloexec(fd);
  // The zeroed address means port 0, so bind lets the kernel pick a free port, and getsockname
  // then reads back which one it chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  require(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  // A backlog of 16 lets several clients connect while the single serving thread is busy with one
  // of them.
  require(listen(fd, 16) == 0, "listen");
  socklen_t len = sizeof addr;
  require(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0, "getsockname");
  // sin_port is in network byte order, hence ntohs.
  port = ntohs(addr.sin_port);
  return fd;
}

// An HTTP/1.1 server on 127.0.0.1 that serves one connection at a time from
// its own thread, recording every request.
class TestServer {
 public:
  // The thread is started last because run() reads listen_ and wake_ from the moment it begins.
  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    listen_ = listenOnLoopback(port_);
    // The pipe is how the destructor wakes the poll in run(), which has no timeout and would
    // otherwise block forever.
    require(pipe(wake_) == 0, "pipe");
    setCloexec(wake_[0]);
    setCloexec(wake_[1]);
    thread_ = std::thread([this] { run(); });
  }

  ~TestServer() {
    // One byte is enough: run() returns as soon as the read end is readable and never reads it.
    char c = 0;
    (void)!write(wake_[1], &c, 1);
    // Joining before the closes keeps run() from polling or accepting on descriptors being closed,
    // and makes held_, written only by the server thread, safe to read here.
    thread_.join();
    // Held connections end only now, so a client still waiting on one sees its connection close
    // when the server goes out of scope.
    for (int fd : held_) close(fd);
    close(listen_);
    close(wake_[0]);
    close(wake_[1]);
  }

  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // path is appended as is, so it should start with '/' or be empty; the proxy test passes "" to
  // get the bare origin.
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  // Returns a copy under the lock because the server thread may append meanwhile; a request is
  // recorded before its handler runs, so an unanswered one still shows up.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Serves connections one at a time; a held connection doesn't block the loop, because serve()
  // returns once the descriptor is parked in held_.
  void run() {
    for (;;) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // A wait interrupted by a signal is retried; any other poll error ends the thread.
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake pipe is checked before accepting, so shutdown wins even when a connection is also
      // waiting.
      if (fds[1].revents != 0) return;
      int fd = accept(listen_, nullptr, nullptr);
      // A failed accept is skipped rather than ending the server.
      if (fd < 0) continue;
      setCloexec(fd);
      serve(fd);
    }
  }

  // An unreadable or incomplete request is closed unanswered and left unrecorded.
  void serve(int fd) {
    std::optional<Seen> request = readRequest(fd);
    if (!request) {
      close(fd);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(*request);
    }
    // The handler runs on the server thread, so whatever it captures is read from there, as with
    // the atomic port in the credentials test.
    std::optional<std::string> answer = handler_(*request);
    if (!answer) {
      held_.push_back(fd);
      return;
    }
    std::string_view rest = *answer;
    // write may take only part of the answer; the loop sends the rest and gives up silently on an
    // error or a closed peer.
    while (!rest.empty()) {
      ssize_t n = write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // Closing after the answer is what ends the body of responses that say Connection: close, or
    // whose announced length runs past the bytes sent.
    close(fd);
  }

  // Reads until `want` is satisfied; false on error, end of stream or a stall.
  static bool readMore(int fd, std::string& buffer) {
    // Waits up to 3 s for data and appends one read of at most 4096 bytes; returns false on a
    // timeout, a poll or read error, or end of stream.
    pollfd p{fd, POLLIN, 0};
    // The 3 s bound keeps a client that sends less than it announces from stalling the server
    // thread for good.
    if (poll(&p, 1, 3000) <= 0) return false;
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  // Reads until the blank line ending the head, parses the request line and headers, then reads
  // until the body holds at least Content-Length bytes; chunked request bodies are not decoded.
  static std::optional<Seen> readRequest(int fd) {
    std::string buffer;
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(fd, buffer)) return std::nullopt;
    }
    Seen seen;
    std::string_view head(buffer.data(), end);
    size_t lineEnd = head.find("\r\n");
    std::string_view requestLine = head.substr(0, lineEnd);
    // For "GET /api/x HTTP/1.1", sp1 is 3 and sp2 is 10, so the target is the 6 bytes starting at
    // 4: "/api/x".
    size_t sp1 = requestLine.find(' ');
    size_t sp2 = requestLine.rfind(' ');
    seen.method = requestLine.substr(0, sp1);
    seen.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t contentLength = 0;
    // Each pass drops the previous line and its CRLF; the last header has no CRLF inside head, so
    // find gives npos, substr takes the rest, and the loop ends.
    while (lineEnd != std::string_view::npos) {
      head.remove_prefix(lineEnd + 2);
      lineEnd = head.find("\r\n");
      std::string line(head.substr(0, lineEnd));
      std::string lower = line;
      std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
      // The name is matched in lower case so any casing counts; 15 is the length of
      // "content-length:", and stoul skips the space after it.
      if (lower.starts_with("content-length:")) contentLength = std::stoul(line.substr(15));
      seen.headers.push_back(std::move(line));
    }
    // Bytes read past the head already belong to the body.
    seen.body = buffer.substr(end + 4);
    // Without Content-Length nothing more is read, so the body is only what arrived along with the
    // head.
    while (seen.body.size() < contentLength) {
      if (!readMore(fd, seen.body)) return std::nullopt;
    }
    return seen;
  }

  Handler handler_;
  int listen_ = -1;
  // The read end is watched by run(); the write end is used only by the destructor.
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  // Guards seen_ only; held_ is used by the server thread and then by the destructor after the
  // join.
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::vector<int> held_;  // connections left unanswered, closed at the end
};

// A complete response that closes its connection.
std::string reply(std::string_view status, std::string_view body = "",
                  std::string_view headers = "") {
  // Every line in headers must end in CRLF, since it is pasted directly before Content-Length;
  // reply("200 OK", "fine") gives a head with Content-Length: 4 and Connection: close, then
  // "fine".
  return fmt::format("HTTP/1.1 {}\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                     headers, body.size(), body);
}

// Sets only method, url, headers and body; tests set the other Request fields on the result.
http::Request request(std::string method, std::string url, std::vector<http::Header> headers = {},
                      std::string body = {}) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// Compares the name before the colon while ignoring ASCII case, so "authorization: x" matches
// "Authorization"; the line must have ':' right after the name, so "X-Emptyish: 1" doesn't match
// "X-Empty".
bool hasHeader(const Seen& seen, std::string_view name) {
  return std::ranges::any_of(seen.headers, [&](const std::string& line) {
    return line.size() > name.size() && line[name.size()] == ':' &&
           std::ranges::equal(line.substr(0, name.size()), name, [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) ==
                    std::tolower(static_cast<unsigned char>(b));
           });
  });
}

// A port on 127.0.0.1 where nothing listens.
int closedPort() {
  // Binds port 0 to get a free port and closes the socket without listening, so connecting there
  // is refused unless something else takes the port meanwhile.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Sets proxy variables for one test and restores the previous environment.
class ProxyEnvironment {
 public:
  // Every name in kNames is saved and cleared first, so variables the test doesn't set, such as
  // no_proxy, can't change which connections use the proxy.
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name : kNames) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      unsetenv(name);
    }
    // Only the lowercase names are set; the uppercase ones stay cleared for the whole test.
    setenv("http_proxy", proxy.c_str(), 1);
    setenv("https_proxy", proxy.c_str(), 1);
    setenv("all_proxy", proxy.c_str(), 1);
  }
  // Puts back each saved name: its old value where it had one, unset otherwise.
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"http_proxy",  "https_proxy", "all_proxy", "ALL_PROXY",
                                           "HTTPS_PROXY", "no_proxy",    "NO_PROXY"};
  // nullopt marks a variable that was unset, as distinct from one set to an empty string.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(HttpSend, SendsOnlyTheCallersHeadersAndWhatHttpNeeds) {
  TestServer server([](const Seen&) { return reply("200 OK", "fine"); });
  const std::string host = fmt::format("Host: 127.0.0.1:{}", server.port());
  struct Case {
    const char* name;
    const http::Client* client;
    std::string method;
    std::string body;
    std::vector<http::Header> headers;
    std::vector<std::string> expected;
  };
  // Headers are compared as sorted lists, so order doesn't matter but any extra header fails a
  // case; an empty value goes out as "X-Empty:", an empty POST still sends Content-Length: 0, a
  // GET sends none, and 7 is the byte length of {"a":1}.
  const Case cases[] = {
      {"daemon GET",
       &http::daemonClient,
       "GET",
       "",
       {{"Authorization", "Bearer t0ken"}, {"X-Empty", ""}},
       {host, "Authorization: Bearer t0ken", "X-Empty:", "Accept-Encoding: gzip"}},
      {"default GET", &http::defaultClient, "GET", "", {}, {host, "Accept-Encoding: gzip"}},
      {"daemon empty POST",
       &http::daemonClient,
       "POST",
       "",
       {{"Authorization", "Bearer t0ken"}, {"Content-Type", "application/json"}},
       {host, "Authorization: Bearer t0ken", "Content-Type: application/json", "Content-Length: 0",
        "Accept-Encoding: gzip"}},
      {"default POST without a type",
       &http::defaultClient,
       "POST",
       R"({"a":1})",
       {},
       {host, "Content-Length: 7", "Accept-Encoding: gzip"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response =
        http::send(*c.client, request(c.method, server.url("/api/x"), c.headers, c.body));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->code, 200);
    EXPECT_EQ(response->status, "200 OK");
    EXPECT_EQ(response->body, "fine");
    // Connections are served one at a time and recorded before the answer, so the last record is
    // this case's request.
    Seen seen = server.seen().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, "/api/x");
    EXPECT_EQ(seen.body, c.body);
    auto got = seen.headers;
    auto want = c.expected;
    std::ranges::sort(got);
    std::ranges::sort(want);
    EXPECT_EQ(got, want);
  }
}

TEST(HttpSend, ReportsTheFinalStatusLineAsReceived) {
  // /bare has no reason phrase and /interim sends 100 Continue before its final answer; the
  // expected statuses below show 410 reported with its standard phrase and the interim response
  // skipped.
  const std::map<std::string, std::string> answers = {
      {"/no-content", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
      {"/odd", reply("299 Odd Thing")},
      {"/bare", "HTTP/1.1 410\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"/interim", "HTTP/1.1 100 Continue\r\n\r\n" + reply("201 Made Here")},
  };
  TestServer server([&](const Seen& seen) { return answers.at(seen.target); });
  const std::pair<std::string, std::string> cases[] = {
      {"/no-content", "204 No Content"},
      {"/odd", "299 Odd Thing"},
      {"/bare", "410 Gone"},
      {"/interim", "201 Made Here"},
  };
  for (const auto& [path, status] : cases) {
    SCOPED_TRACE(path);
    auto response = http::send(http::daemonClient, request("GET", server.url(path)));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, status);
    // stoi reads only the leading digits, so "204 No Content" gives 204.
    EXPECT_EQ(response->code, std::stoi(status));
  }
}

TEST(HttpSend, DecodesAGzipBody) {
  // The compressed body the server sends with Content-Encoding: gzip.
  static constexpr unsigned char kGzip[] = {
      0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0x2b, 0x4b, 0xcd, 0xc9, 0x4d,
      0x2c, 0xca, 0xcf, 0x53, 0x48, 0xaf, 0xca, 0x2c, 0x50, 0x48, 0xca, 0x4f, 0xa9, 0xd4, 0x51,
      0x28, 0x1b, 0x15, 0x1b, 0x30, 0x31, 0x00, 0xe7, 0x77, 0xbb, 0x66, 0x90, 0x01, 0x00, 0x00};
  const std::string compressed(reinterpret_cast<const char*>(kGzip), sizeof kGzip);
  TestServer server(
      [&](const Seen&) { return reply("200 OK", compressed, "Content-Encoding: gzip\r\n"); });
  // Both clients must hand back the decoded text, this phrase repeated 20 times, and not the
  // compressed bytes.
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += "velmaron gzip body, ";
  for (const http::Client* client : {&http::daemonClient, &http::defaultClient}) {
    auto response = http::send(*client, request("GET", server.url("/gz")));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, expected);
  }
}

// The announced length is told once, for the final response only, before its body.
TEST(HttpSend, AnnouncedLengthComesBeforeTheBody) {
  TestServer server([](const Seen& seen) {
    if (seen.target == "/moved") return reply("302 Found", "redirect body", "Location: /file\r\n");
    if (seen.target == "/chunked") {
      return std::string(
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
          "3\r\nabc\r\n0\r\n\r\n");
    }
    return reply("404 Not Found", "missing file");
  });
  // Each (code, length) pair passed to onBodyLength, in call order.
  std::vector<std::pair<int, uint64_t>> told;
  std::string received;
  auto r = request("GET", server.url("/moved"));
  r.sink = [&](std::string_view piece) {
    // Every piece must arrive after exactly one announcement.
    EXPECT_EQ(told.size(), 1u);
    received += piece;
    return true;
  };
  r.onBodyLength = [&](int code, uint64_t length) {
    told.emplace_back(code, length);
    return true;
  };
  auto response = http::send(http::defaultClient, std::move(r));
  ASSERT_TRUE(response) << response.error().message;
  // /moved answers 302 with a 13-byte body, and /file answers 404 with "missing file", 12 bytes;
  // only the final 404 is announced, so the redirect's length never appears.
  EXPECT_EQ(told, (std::vector<std::pair<int, uint64_t>>{{404, 12}}));
  EXPECT_EQ(received, "missing file");

  auto refusing = request("GET", server.url("/file"));
  // Returning false refuses the body: send fails with the message below and the sink is never
  // called.
  refusing.onBodyLength = [](int, uint64_t) { return false; };
  refusing.sink = [](std::string_view) {
    ADD_FAILURE() << "a refused body reached the sink";
    return true;
  };
  auto refused = http::send(http::defaultClient, std::move(refusing));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            fmt::format(R"(Get "{}": the receiver of the response body abandoned the transfer)",
                        server.url("/file")));

  bool asked = false;
  auto unannounced = request("GET", server.url("/chunked"));
  // The assignment inside the return both records the call and returns true; a chunked answer has
  // no length to announce, so the callback must stay uncalled.
  unannounced.onBodyLength = [&](int, uint64_t) { return asked = true; };
  auto chunked = http::send(http::defaultClient, std::move(unannounced));
  ASSERT_TRUE(chunked) << chunked.error().message;
  // With no sink, the decoded chunked body ends up in response->body.
  EXPECT_EQ(chunked->body, "abc");
  EXPECT_FALSE(asked);
}

TEST(HttpRedirect, PostTurnsIntoGetOnlyFor301To303) {
  // substr(3) of "/r/301" is "301", so each path answers with its own code and Location: done,
  // which resolves to /r/done.
  TestServer server([](const Seen& seen) -> std::optional<std::string> {
    if (seen.target == "/r/done") return reply("200 OK", "done");
    // A relative Location, resolved against /r/<code>.
    return reply(seen.target.substr(3) + " Moved", "moved", "Location: done\r\n");
  });
  struct Case {
    int code;
    bool keepsPost;
  };
  for (Case c :
       {Case{301, false}, Case{302, false}, Case{303, false}, Case{307, true}, Case{308, true}}) {
    SCOPED_TRACE(c.code);
    auto response =
        http::send(http::daemonClient, request("POST", server.url(fmt::format("/r/{}", c.code)),
                                               {{"Content-Type", "text/plain"}}, "payload"));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, "200 OK");
    EXPECT_EQ(response->body, "done");
    Seen followed = server.seen().back();
    EXPECT_EQ(followed.target, "/r/done");
    // For 301 to 303 the follow-up is a GET without body, Content-Type or Content-Length; 307 and
    // 308 resend the POST unchanged.
    EXPECT_EQ(followed.method, c.keepsPost ? "POST" : "GET");
    EXPECT_EQ(followed.body, c.keepsPost ? "payload" : "");
    EXPECT_EQ(hasHeader(followed, "Content-Type"), c.keepsPost);
    EXPECT_EQ(hasHeader(followed, "Content-Length"), c.keepsPost);
  }
}

// Public requests may follow other origins; what they would carry there is cut.
TEST(HttpRedirect, CredentialsOnlyGoToTheFirstHostAndItsSubdomains) {
  // Atomic because the handler reads it on the server thread, and it can only be set after the
  // server exists and has its port.
  std::atomic<int> port = 0;
  TestServer server([&](const Seen& seen) -> std::optional<std::string> {
    auto to = [&](std::string_view location) {
      return reply("302 Found", "", fmt::format("Location: {}\r\n", location));
    };
    if (seen.target == "/same") return to("/end");
    if (seen.target == "/away") return to(fmt::format("http://localhost:{}/home", port.load()));
    if (seen.target == "/home") return to(fmt::format("http://127.0.0.1:{}/end", port.load()));
    // The mixed-case host must still count as a subdomain of localhost, since its request is
    // expected to carry the credentials.
    if (seen.target == "/sub") return to(fmt::format("http://api.LOCALHOST:{}/end", port.load()));
    return reply("200 OK");
  });
  port = server.port();
  struct Case {
    std::string url;
    std::vector<bool> carried;  // per request of the chain
  };
  const Case cases[] = {
      {server.url("/same"), {true, true}},
      {server.url("/away"), {true, false, true}},
      {fmt::format("http://localhost:{}/sub", server.port()), {true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    size_t before = server.seen().size();
    // The Authorization name is lowercase here yet must still be treated as a credential, so the
    // client matches header names without case.
    auto r =
        request("GET", c.url,
                {{"authorization", "Bearer t0ken"}, {"Cookie", "session=1"}, {"X-Other", "kept"}});
    r.redirects = http::Redirects::anyOrigin;
    auto response = http::send(http::daemonClient, std::move(r));
    ASSERT_TRUE(response) << response.error().message;
    auto seen = server.seen();
    // Counting from before keeps earlier cases' records out of this chain.
    ASSERT_EQ(seen.size() - before, c.carried.size());
    for (size_t i = 0; i < c.carried.size(); ++i) {
      const Seen& s = seen[before + i];
      EXPECT_EQ(hasHeader(s, "Authorization"), c.carried[i]) << s.target;
      EXPECT_EQ(hasHeader(s, "Cookie"), c.carried[i]) << s.target;
      EXPECT_TRUE(hasHeader(s, "X-Other")) << s.target;
    }
  }
}

// A request with a credential sends nothing to another origin: not its
// headers, not its body, not a single connection.
TEST(HttpRedirect, CredentialRequestsStayOnTheirOrigin) {
  // Declared before home, whose handler refers to it, so home's thread stops first when both go
  // out of scope.
  TestServer elsewhere([](const Seen&) { return reply("200 OK", "elsewhere"); });
  TestServer home([&](const Seen& seen) -> std::optional<std::string> {
    if (seen.target == "/hop") return reply("308 Permanent Redirect", "", "Location: /away\r\n");
    if (seen.target == "/away") {
      return reply("307 Temporary Redirect", "",
                   fmt::format("Location: {}\r\n", elsewhere.url("/collect")));
    }
    return reply("404 Not Found");
  });
  const std::string from = home.url("/away");
  const std::string to = elsewhere.url("/collect");
  for (const http::Client* client : {&http::daemonClient, &http::defaultClient}) {
    // Each client makes two requests to home: /hop, whose 308 to /away on the same origin is
    // followed, then /away, whose 307 to elsewhere is refused, which makes home's four records.
    auto response = http::send(
        *client, request("POST", home.url("/hop"), {{"Authorization", "Bearer t0ken"}}, "output"));
    ASSERT_FALSE(response);
    // The message names the URL whose answer was refused, /away, and not the URL first requested.
    EXPECT_EQ(response.error().message,
              fmt::format(R"(Post "{}": refused redirect to another origin: {})", from, to));
  }
  EXPECT_EQ(elsewhere.seen().size(), 0u);
  EXPECT_EQ(home.seen().size(), 4u);  // the same-origin hop was followed

  // With no credential and anyOrigin set, the same cross-origin redirect is followed.
  auto r = request("GET", home.url("/away"));
  r.redirects = http::Redirects::anyOrigin;
  auto response = http::send(http::defaultClient, std::move(r));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "elsewhere");
}

// A test certificate authority and a certificate it issued for 127.0.0.1.
class TestCA {
 public:
  TestCA() {
    // Two P-256 keys: one signs certificates, the other belongs to the server.
    caKey_ = EVP_EC_gen("P-256");
    serverKey_ = EVP_EC_gen("P-256");
    require(caKey_ != nullptr && serverKey_ != nullptr, "EVP_EC_gen");
    // The CA certificate is signed with its own key and given no issuer; the server certificate is
    // issued by it for 127.0.0.1.
    ca_ = issue(caKey_, caKey_, nullptr, "velmaron test CA", true);
    server_ = issue(serverKey_, caKey_, ca_, "127.0.0.1", false);
    // mkstemp replaces the XXXXXX in place, so name holds the real path afterwards.
    char name[] = "/tmp/velmaron-test-ca-XXXXXX";
    int fd = mkstemp(name);
    require(fd >= 0, "mkstemp");
    file_ = name;
    FILE* f = fdopen(fd, "w");
    // Only the CA certificate goes into the file, which is what requests are told to trust.
    require(f != nullptr && PEM_write_X509(f, ca_) == 1, "PEM_write_X509");
    fclose(f);
  }
  ~TestCA() {
    unlink(file_.c_str());
    X509_free(server_);
    X509_free(ca_);
    EVP_PKEY_free(serverKey_);
    EVP_PKEY_free(caKey_);
  }
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& file() const { return file_; }
  X509* serverCertificate() const { return server_; }
  EVP_PKEY* serverKey() const { return serverKey_; }

 private:
  // With issuer null, the certificate names itself as issuer and is its own context issuer, making
  // it self-signed; otherwise issuer's subject is used.
  static X509* issue(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, bool ca) {
    // Shared by all calls, so each certificate in the process gets a distinct serial: the first CA
    // gets 1, its server certificate 2, and later TestCA instances continue from there.
    static long serial = 1;
    X509* x = X509_new();
    // Version value 2 means X.509 v3, which the extensions below require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    // Valid from an hour ago to a day ahead, so a small clock difference can't make it not yet
    // valid.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    // The public key is set before the extensions because the subject key identifier hash is
    // computed from it.
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context names issuer and subject so that keyid:always below can copy the CA's subject
    // key identifier into the server certificate.
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
    std::vector<std::pair<int, const char*>> extensions = {
        {NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE"},
        {NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature"},
        {NID_subject_key_identifier, "hash"},
    };
    if (!ca) {
      extensions.push_back({NID_authority_key_identifier, "keyid:always"});
      // The IP subject alternative name lets the certificate match a URL whose host is 127.0.0.1.
      extensions.push_back({NID_subject_alt_name, "IP:127.0.0.1"});
      extensions.push_back({NID_ext_key_usage, "serverAuth"});
    }
    for (const auto& [nid, value] : extensions) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      require(ext != nullptr && X509_add_ext(x, ext, -1) == 1, "X509_add_ext");
      X509_EXTENSION_free(ext);
    }
    require(X509_sign(x, signer, EVP_sha256()) > 0, "X509_sign");
    return x;
  }

  EVP_PKEY* caKey_ = nullptr;
  EVP_PKEY* serverKey_ = nullptr;
  X509* ca_ = nullptr;
  X509* server_ = nullptr;
  std::string file_;
};

// An HTTPS server on 127.0.0.1 that answers every request with `answer`,
// one connection at a time, and counts the requests it read.
class TlsServer {
 public:
  // Unlike TestServer, no request is parsed: every connection that sends a whole head gets the
  // same answer.
  TlsServer(const TestCA& ca, std::string answer) : answer_(std::move(answer)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    require(ctx_ != nullptr && SSL_CTX_use_certificate(ctx_, ca.serverCertificate()) == 1 &&
                SSL_CTX_use_PrivateKey(ctx_, ca.serverKey()) == 1,
            "SSL_CTX");
    listen_ = listenOnLoopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  ~TlsServer() {
    // Setting stop_ and shutting down the listening socket ends run() within one 100 ms poll.
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    close(listen_);
    SSL_CTX_free(ctx_);
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::string url(std::string_view path) const {
    return fmt::format("https://127.0.0.1:{}{}", port_, path);
  }
  int requests() const { return requests_; }

 private:
  void run() {
    // poll times out every 100 ms so stop_ is noticed even when no connection comes.
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      setCloexec(fd);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        std::string head;
        char chunk[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, chunk, sizeof chunk);
          if (n <= 0) break;
          head.append(chunk, static_cast<size_t>(n));
        }
        // A request counts only when its head arrived whole; any body is left unread.
        if (head.find("\r\n\r\n") != std::string::npos) {
          ++requests_;
          SSL_write(ssl, answer_.data(), static_cast<int>(answer_.size()));
        }
        // One answer per connection, then close, whether or not the client sent more.
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      close(fd);
    }
  }

  std::string answer_;
  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::atomic<int> requests_ = 0;
  std::thread thread_;
};

// https to http on the same host would send the request again in clear; no
// request, whatever its redirect rule, follows it.
TEST(HttpRedirect, NeverFromHttpsToHttp) {
  // plain is created before tls because tls's answer needs plain's URL.
  TestCA ca;
  TestServer plain([](const Seen&) { return reply("200 OK", "in clear"); });
  TlsServer tls(ca, reply("302 Found", "", fmt::format("Location: {}\r\n", plain.url("/x"))));
  TlsServer fine(ca, reply("200 OK", "encrypted"));

  // A request to a server answering 200 proves the CA file is trusted, so the failures below come
  // from the redirect rule and not from the certificate.
  auto ok = request("GET", fine.url("/check"));
  ok.trustedCAFile = ca.file();
  auto served = http::send(http::defaultClient, std::move(ok));
  ASSERT_TRUE(served) << served.error().message;  // the test CA is trusted
  EXPECT_EQ(served->body, "encrypted");

  for (auto rule : {http::Redirects::sameOrigin, http::Redirects::anyOrigin}) {
    auto r = request("POST", tls.url("/api/devices/init"), {{"Authorization", "Bearer t0ken"}},
                     R"({"token":"setup"})");
    r.trustedCAFile = ca.file();
    r.redirects = rule;
    auto response = http::send(http::defaultClient, std::move(r));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message,
              fmt::format(R"(Post "{}": refused redirect from https to http)",
                          tls.url("/api/devices/init")));
  }
  // One request per rule reached the TLS server and none reached the plain one: the redirect to
  // http was never followed, whichever rule was set.
  EXPECT_EQ(tls.requests(), 2);
  EXPECT_EQ(plain.seen().size(), 0u);
}

TEST(HttpRedirect, StopsAfterTenRedirects) {
  TestServer server([](const Seen& seen) {
    // The number after /chain/ is how many redirects remain.
    int left = std::stoi(seen.target.substr(std::string_view("/chain/").size()));
    if (left == 0) return reply("200 OK", "end");
    return reply("302 Found", "", fmt::format("Location: /chain/{}\r\n", left - 1));
  });
  auto ten = http::send(http::daemonClient, request("GET", server.url("/chain/10")));
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_EQ(ten->body, "end");
  // /chain/10 down to /chain/0 makes 11 requests and 10 redirects.
  EXPECT_EQ(server.seen().size(), 11u);

  auto eleven = http::send(http::daemonClient, request("POST", server.url("/chain/11")));
  ASSERT_FALSE(eleven);
  // Starting at /chain/11, the answer from /chain/1 would be the 11th redirect; it is refused, and
  // its URL is the one in the message.
  EXPECT_EQ(eleven.error().message,
            fmt::format(R"(Post "{}": stopped after 10 redirects)", server.url("/chain/1")));
}

// A redirect's body is not read, not even waited for: this one announces
// 100 MB and ends after a few bytes, which fails any request that reads it.
TEST(HttpRedirect, ARedirectsBodyIsNeverRead) {
  TestServer server([](const Seen& seen) -> std::optional<std::string> {
    if (seen.target == "/done") return reply("200 OK", "done");
    // There is no Connection: close, and 100000000 bytes are announced against 13 sent before the
    // server closes, so a client that read this body would see it cut short and fail.
    return "HTTP/1.1 302 Found\r\nLocation: /done\r\nContent-Length: 100000000\r\n\r\nredirect "
           "body";
  });
  for (const http::Client* client : {&http::daemonClient, &http::defaultClient}) {
    std::string sunk;
    auto r = request("GET", server.url("/moved"));
    r.sink = [&](std::string_view piece) {
      sunk += piece;
      return true;
    };
    auto response = http::send(*client, std::move(r));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->code, 200);
    // The sink only ever saw the final answer's body.
    EXPECT_EQ(sunk, "done");
  }
}

TEST(HttpSend, GivesUpOnASilentServerAfterTheRequestTimeout) {
  // The handler holds every connection, so no response ever arrives.
  TestServer server([](const Seen&) { return std::nullopt; });
  auto r = request("GET", server.url("/silent"));
  r.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto response = http::send(http::daemonClient, std::move(r));
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(response);
  EXPECT_TRUE(
      response.error().message.starts_with(fmt::format(R"(Get "{}": )", server.url("/silent"))))
      << response.error().message;
  EXPECT_NE(response.error().message.find("timed out"), std::string::npos)
      << response.error().message;
  // The lower bound shows the 300 ms timeout was waited out, with a little slack for the clock;
  // the upper bound shows that this timeout, and not a longer limit, ended the request.
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 3s);
}

TEST(HttpSend, AbandonedWhenTheCallerAsks) {
  TestServer server([](const Seen&) { return std::nullopt; });
  const std::string url = server.url("/held");
  // Asked before anything is sent: nothing reaches the server.
  auto first = request("GET", url);
  std::vector<bool> told;
  // Returning true at the first call, made with sent false, abandons before any connection, so
  // told holds a single false.
  first.abandon = [&](bool sent) {
    told.push_back(sent);
    return true;
  };
  auto response = http::send(http::daemonClient, std::move(first));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message, fmt::format(R"(Get "{}": request abandoned)", url));
  EXPECT_TRUE(server.seen().empty());
  EXPECT_EQ(told, std::vector<bool>{false});

  // While the server holds its answer, well before the client's 30 s limit.
  std::atomic<bool> asked{false};
  auto held = request("POST", url, {}, "{}");
  // abandon is called again while the answer is awaited and turns true once the helper thread sets
  // asked after 300 ms.
  held.abandon = [&](bool) { return asked.load(); };
  // The clock starts before the thread's sleep, or the bound below could be missed by the
  // moment between the two.
  const auto start = std::chrono::steady_clock::now();
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    asked = true;
  });
  response = http::send(http::daemonClient, std::move(held));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  later.join();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message, fmt::format(R"(Post "{}": request abandoned)", url));
  // The request reached the server, which holds the connection.
  EXPECT_EQ(server.seen().size(), 1u);
  EXPECT_GE(elapsed, 300ms);
  // 2500 ms bounds how long after asked turns true the client takes to notice.
  EXPECT_LT(elapsed, 2500ms);
}

TEST(HttpSend, AbandonIsToldOnceTheRequestHasBeenSent) {
  TestServer server([](const Seen&) { return std::nullopt; });
  const std::string url = server.url("/held");
  // A body of several sends: it is out only once all of it is.
  const std::string body = "{\"stdout\":\"" + std::string(300000, 'x') + "\"}";
  auto held = request("POST", url, {}, body);
  // 5 s bounds the test should abandon never return true.
  held.timeout = 5s;
  std::vector<bool> told;
  held.abandon = [&](bool sent) {
    told.push_back(sent);
    // Agreeing only once sent is true means the request is abandoned only after its whole body is
    // out.
    return sent;
  };
  auto response = http::send(http::daemonClient, std::move(held));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message, fmt::format(R"(Post "{}": request abandoned)", url));
  // Handed over whole: the server reads all of it, also after the client has gone.
  for (int i = 0; i < 200 && server.seen().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].body, body);
  // At least one false before the body was out, and a true at the end.
  ASSERT_GE(told.size(), 2u);
  EXPECT_FALSE(told.front());
  EXPECT_TRUE(told.back());
}

TEST(HttpSend, BodyLimitAndSink) {
  const std::string big(200000, 'b');
  TestServer server([&](const Seen& seen) {
    return reply("200 OK", seen.target == "/big" ? std::string_view(big) : "0123456789");
  });

  auto limited = [&](std::string path, size_t limit) {
    auto r = request("GET", server.url(path));
    r.maxBodyBytes = limit;
    return http::send(http::daemonClient, std::move(r));
  };
  // A body of exactly the limit passes, 10 bytes against 10, while a limit of 9 fails.
  auto atLimit = limited("/small", 10);
  ASSERT_TRUE(atLimit) << atLimit.error().message;
  EXPECT_EQ(atLimit->body, "0123456789");
  auto over = limited("/small", 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message,
            fmt::format(R"(Get "{}": response body exceeded the limit of 9 bytes)",
                        server.url("/small")));

  std::string received;
  int pieces = 0;
  auto r = request("GET", server.url("/big"));
  r.sink = [&](std::string_view piece) {
    received += piece;
    ++pieces;
    return true;
  };
  auto sunk = http::send(http::daemonClient, std::move(r));
  ASSERT_TRUE(sunk) << sunk.error().message;
  EXPECT_EQ(received, big);
  // 200000 bytes arrive in several pieces, and with a sink the response keeps no body of its own.
  EXPECT_GT(pieces, 1);
  EXPECT_EQ(sunk->body, "");

  auto refusing = request("GET", server.url("/big"));
  // A sink returning false fails the request, with a message starting with the method and URL.
  refusing.sink = [](std::string_view) { return false; };
  auto refused = http::send(http::daemonClient, std::move(refusing));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with(fmt::format(R"(Get "{}": )", server.url("/big"))))
      << refused.error().message;

  auto sinkOverLimit = request("GET", server.url("/big"));
  // The limit also applies to bytes handed to the sink.
  sinkOverLimit.maxBodyBytes = 1000;
  sinkOverLimit.sink = [](std::string_view) { return true; };
  auto overSunk = http::send(http::daemonClient, std::move(sinkOverLimit));
  ASSERT_FALSE(overSunk);
  EXPECT_NE(overSunk.error().message.find("exceeded the limit of 1000 bytes"), std::string::npos);
}

TEST(HttpSend, ConnectionsAreNotInheritedByChildProcesses) {
  // 100000 bytes, so the sink is called while the client's connection is still open.
  TestServer server([](const Seen&) { return reply("200 OK", std::string(100000, 'x')); });
  for (const http::Client* client : {&http::daemonClient, &http::defaultClient}) {
    int sockets = 0;
    std::vector<int> inheritable;
    bool checked = false;
    auto r = request("GET", server.url("/fd"));
    // While the body arrives, the client's connection is certainly open.
    r.sink = [&](std::string_view) {
      if (checked) return true;
      checked = true;
      // Scans descriptors 0 to 1023 for IPv4 and IPv6 sockets; the test servers' sockets are among
      // them but are close-on-exec, so only the client's can turn up inheritable.
      for (int fd = 0; fd < 1024; ++fd) {
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        // Only network sockets: libcurl's own wake-up socket pair is out of our reach.
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
            (addr.ss_family != AF_INET && addr.ss_family != AF_INET6)) {
          continue;
        }
        ++sockets;
        if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) inheritable.push_back(fd);
      }
      return true;
    };
    auto response = http::send(*client, std::move(r));
    ASSERT_TRUE(response) << response.error().message;
    // More than one such socket means the scan saw more than the server's listener, so the
    // client's connection was among those checked.
    EXPECT_GT(sockets, 1);
    EXPECT_EQ(inheritable, std::vector<int>{});
  }
}

TEST(HttpProxy, DaemonClientIgnoresTheEnvironmentsProxy) {
  TestServer server([](const Seen&) { return reply("200 OK", "direct"); });
  // The proxy points at a port where nothing listens, so a client using it would fail to connect.
  ProxyEnvironment env(fmt::format("http://127.0.0.1:{}", closedPort()));
  auto response = http::send(http::daemonClient, request("GET", server.url("/direct")));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "direct");
  // A direct request has the path as its target, not the whole URL.
  EXPECT_EQ(server.seen().at(0).target, "/direct");
}

TEST(HttpProxy, DefaultClientHonoursTheEnvironmentsProxy) {
  TestServer proxy([](const Seen&) { return reply("200 OK", "via proxy"); });
  ProxyEnvironment env(proxy.url(""));
  // The .invalid domain never resolves, so success shows the request went through the proxy.
  auto response = http::send(http::defaultClient, request("GET", "http://velmaron-test.invalid/x"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "via proxy");
  Seen seen = proxy.seen().at(0);
  // A request to a proxy carries the absolute URL as its target and the origin's host in Host.
  EXPECT_EQ(seen.target, "http://velmaron-test.invalid/x");
  auto headers = seen.headers;
  std::ranges::sort(headers);
  EXPECT_EQ(headers,
            (std::vector<std::string>{"Accept-Encoding: gzip", "Host: velmaron-test.invalid"}));
}

TEST(HttpSend, SharedPoolServesConcurrentThreads) {
  // Each answer echoes its own path, so a response handed to the wrong thread fails the
  // comparison.
  TestServer server([](const Seen& seen) { return reply("200 OK", seen.target); });
  std::atomic<int> ok = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string path = fmt::format("/t{}/{}", t, i);
        auto response = http::send(http::daemonClient, request("GET", server.url(path)));
        if (response && response->body == path) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 5 requests each.
  EXPECT_EQ(ok, 20);
}

TEST(HttpURL, RequestsThatCannotBeBuiltOrSent) {
  EXPECT_TRUE(http::checkURL("https://control.example.com/api/v1/x?y=1"));
  EXPECT_TRUE(http::checkURL("/api/x"));  // refused when sent, not when built

  struct Case {
    std::string method;
    std::string url;
    std::vector<http::Header> headers;
    std::string error;  // whole message, or its start when it ends in ": "
  };
  // A port with no listener, so sending there fails at connect, with a reason after the method and
  // URL.
  const std::string refused = fmt::format("http://127.0.0.1:{}/x", closedPort());
  // FTP is reported in lower case, and a CRLF inside a header value is refused before anything is
  // sent.
  const Case cases[] = {
      {"GET",
       "http://127.0.0.1/a\nb",
       {},
       R"(parse "http://127.0.0.1/a\nb": invalid control character in URL)"},
      {"GET", "http://h:99999/", {}, R"(parse "http://h:99999/": )"},
      {"GET", "http://[::1/", {}, R"(parse "http://[::1/": )"},
      {"POST", "/api/x", {}, R"(Post "/api/x": unsupported protocol scheme "")"},
      {"GET", "FTP://h/x", {}, R"(Get "FTP://h/x": unsupported protocol scheme "ftp")"},
      {"GET",
       "http://127.0.0.1/x",
       {{"X-Test", "a\r\nX-Injected: 1"}},
       R"(Get "http://127.0.0.1/x": invalid header field value for "X-Test")"},
      {"GET", refused, {}, fmt::format(R"(Get "{}": )", refused)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto response = http::send(http::daemonClient, request(c.method, c.url, c.headers));
    ASSERT_FALSE(response);
    const std::string& message = response.error().message;
    // An expected message ending in ": " is a prefix only, and some reason must follow it.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(c.error)) << message;
      EXPECT_GT(message.size(), c.error.size()) << message;
    } else {
      EXPECT_EQ(message, c.error);
    }
    // A URL that fails to parse fails checkURL with the same message that send gives.
    if (c.error.starts_with("parse ")) {
      auto built = http::checkURL(c.url);
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().message, message);
    }
  }
}

}  // namespace
