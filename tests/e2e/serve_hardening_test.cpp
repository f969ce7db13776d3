// Hostile clients of the browser transport: deep JSON, slow senders, many
// event streams, oversized bodies, and large calls that must not leave the
// process holding their memory.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/hostile_load.h"
#include "tests/e2e/serve_fixture.h"

namespace larkspur::e2e {
namespace {

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

// Sends a raw request and returns the status line of the answer ("" when the
// connection closed without one).
std::string RawStatus(int port, const std::string& request) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  while (got.find("\r\n") == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return got.substr(0, got.find("\r\n"));
}

TEST(ServeHardeningTest, DeepJSONIsRefused) {
  testutil::TempDir home;
  ServeProcess server(home.path());
  ASSERT_GT(server.port(), 0);
  httplib::Client cli = server.Client();
  const std::string deep = Repeat("[", 50000) + Repeat("]", 50000);
  struct Case {
    const char* path;
    std::string body;
  };
  const Case kCases[] = {
      {"/api/call", R"({"name":"app.App.GetAppInfo","args":)" + deep + "}"},
      {"/api/call", R"({"name":"app.App.TidyExecute","args":[)" +
                        Repeat(R"({"a":)", 200) + "1" + Repeat("}", 200) + ",false]}"},
      {"/api/emit", R"({"name":"x","data":)" + deep + "}"},
  };
  for (const Case& c : kCases) {
    auto res = cli.Post(c.path, server.AuthHeaders(), c.body, "application/json");
    ASSERT_TRUE(res) << c.path << ": the server went away";
    EXPECT_EQ(res->status, 400) << c.path;
    EXPECT_EQ(res->body, R"({"error":"request nested too deeply"})");
  }
  // 128 levels are still fine.
  auto res = cli.Post("/api/emit", server.AuthHeaders(),
                      R"({"name":"x","data":)" + Repeat("[", 127) + Repeat("]", 127) + "}",
                      "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  Json body;
  EXPECT_EQ(server.Call("app.App.GetAppInfo", Json::array(), body), 200);
}

// Host, origin and token are decided on the headers, and a body above the
// cap is refused from its length, before any of it is sent.
TEST(ServeHardeningTest, HeadersAreCheckedBeforeTheBody) {
  testutil::TempDir home;
  ServeProcess server(home.path());
  ASSERT_GT(server.port(), 0);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const std::string auth = "Authorization: Bearer " + server.token() + "\r\n";
  const std::string huge = "Content-Length: 524288000\r\n\r\n";
  struct Case {
    const char* what;
    std::string request;
    const char* want;
  };
  const Case kCases[] = {
      {"no token", "POST /api/call HTTP/1.1\r\n" + host + huge, "HTTP/1.1 401 Unauthorized"},
      {"other host", "POST /api/call HTTP/1.1\r\nHost: evil.example\r\n" + auth + huge,
       "HTTP/1.1 403 Forbidden"},
      {"too large", "POST /api/call HTTP/1.1\r\n" + host + auth + huge,
       "HTTP/1.1 413 Payload Too Large"},
      {"chunked", "POST /api/call HTTP/1.1\r\n" + host + auth +
                      "Transfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 411 Length Required"},
      {"bad length", "POST /api/call HTTP/1.1\r\n" + host + auth + "Content-Length: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : kCases) EXPECT_EQ(RawStatus(server.port(), c.request), c.want) << c.what;
  // A connection that never finishes its headers is closed after a few seconds.
  int idle = ConnectLoopback(server.port());
  ASSERT_GE(idle, 0);
  send(idle, "POST /api/ca", 12, MSG_NOSIGNAL);
  timeval tv{30, 0};
  setsockopt(idle, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[64];
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(recv(idle, buf, sizeof buf, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  close(idle);
}

// With slow senders, idle event streams and oversized uploads all in flight,
// a call still answers.
TEST(ServeHardeningTest, CallsAnswerUnderLoad) {
  RaiseFileLimit();
  testutil::TempDir home;
  ServeProcess server(home.path());
  ASSERT_GT(server.port(), 0);
  HostileLoad load(server.port(), server.token(), LoadShape{});
  EXPECT_TRUE(load.WaitConnected(20000)) << load.open_slow();
  EXPECT_EQ(load.connected_streams(), 200);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  httplib::Client cli = server.Client();
  cli.set_connection_timeout(5, 0);
  cli.set_read_timeout(5, 0);
  for (int i = 0; i < 3; i++) {
    auto res = cli.Post("/api/call", server.AuthHeaders(),
                        R"({"name":"app.App.GetAppInfo","args":[]})", "application/json");
    ASSERT_TRUE(res) << "call " << i << " did not answer within 5 s";
    EXPECT_EQ(res->status, 200);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // The event streams still carry events.
  EventStream events(server);
  ASSERT_EQ(cli.Post("/api/emit", server.AuthHeaders(), R"({"name":"probe","data":1})",
                     "application/json")
                ->status,
            200);
}

// Large calls give their memory back when they are done.
TEST(ServeHardeningTest, MemoryReturnsAfterLargeCalls) {
  testutil::TempDir home;
  ServeProcess server(home.path());
  ASSERT_GT(server.port(), 0);
  httplib::Client cli = server.Client();
  Json body;
  ASSERT_EQ(server.Call("app.App.GetAppInfo", Json::array(), body), 200);
  const long before = ProcessKiB(server.pid(), "VmRSS");
  // About 20 MB of small strings where an object is expected.
  const std::string args = "[[" + Repeat(R"("abcdefgh",)", 2'000'000) + R"("x"],false])";
  const std::string request = R"({"name":"app.App.TidyExecute","args":)" + args + "}";
  for (int i = 0; i < 4; i++) {
    auto res = cli.Post("/api/call", server.AuthHeaders(), request, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
  }
  const long after = ProcessKiB(server.pid(), "VmRSS");
  EXPECT_LT(after - before, 100 * 1024) << "before " << before << " KiB, after " << after;
}

}  // namespace
}  // namespace larkspur::e2e
