#include "internal/shell/httpd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace larkspur::shell::http {
namespace {

using namespace std::chrono_literals;

// 4 MiB of static bytes, far more than a socket buffer holds.
const std::string& BigFile() {
  static const std::string* file = new std::string(4u << 20, 'x');
  return *file;
}

// A server on a free loopback port, serving on its own thread: "/echo"
// answers the body, "/big" the static file, everything else under "/" a
// short text. Requests to "/trusted/..." are trusted by the pre-routing check.
class TestServer {
 public:
  explicit TestServer(Options opt = {}) : server_(opt) {
    server_.set_pre_routing_handler([](const Request& req, Response&) {
      return req.path.starts_with("/trusted/") ? Server::HandlerResponse::Trusted
                                               : Server::HandlerResponse::Unhandled;
    });
    server_.Post("/trusted/echo", [](const Request& req, Response& res) {
      res.set_content(req.body, "text/plain");
    });
    server_.Get("/trusted/ping", [](const Request&, Response& res) {
      res.set_content("pong", "text/plain");
    });
    server_.Get("/big", [](const Request&, Response& res) {
      res.set_static_content(BigFile(), "application/octet-stream");
    });
    server_.Get("/*", [](const Request& req, Response& res) {
      res.set_content("page " + std::to_string(req.path.size()), "text/plain");
    });
    port_ = server_.Bind("127.0.0.1", 0);
    thread_ = std::thread([this] { server_.Listen(); });
  }
  ~TestServer() {
    server_.Stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  Server server_;
  int port_ = -1;
  std::thread thread_;
};

int Connect(int port, int rcvbuf = 0) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Everything the server sends until it closes (or 10 s pass).
std::string ReadAll(int fd) {
  std::string got;
  char buf[65536];
  while (true) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Sends one request with Connection: close and returns the whole answer.
std::string Exchange(int port, const std::string& request) {
  int fd = Connect(port);
  if (fd < 0) return "";
  SendAll(fd, request);
  std::string got = ReadAll(fd);
  close(fd);
  return got;
}

std::string StatusLine(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}

std::string Get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
}

bool Alive(int port) {
  return StatusLine(Exchange(port, Get("/trusted/ping"))) == "HTTP/1.1 200 OK";
}

TEST(HttpdTest, RequestLinesAndRoutes) {
  TestServer server;
  struct Case {
    std::string request;
    const char* want;
  };
  const Case kCases[] = {
      {Get("/"), "HTTP/1.1 200 OK"},
      {Get("/" + std::string(4000, 'a')), "HTTP/1.1 200 OK"},
      {Get("/" + std::string(30000, 'a')), "HTTP/1.1 414 URI Too Long"},
      {Get("/" + std::string(60000, '/')), "HTTP/1.1 414 URI Too Long"},
      // A line that never ends is refused once it passes the cap.
      {"GET /" + std::string(20000, 'b'), "HTTP/1.1 414 URI Too Long"},
      {Get("/trusted/ping"), "HTTP/1.1 200 OK"},
      {"POST /trusted/echo HTTP/1.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"POST /x HTTP/1.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 404 Not Found"},
      {Get("/trusted/pingx"), "HTTP/1.1 200 OK"},  // the "/*" route
      {"GET relative HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(StatusLine(Exchange(server.port(), c.request)), c.want)
        << c.request.substr(0, 60);
  }
  EXPECT_TRUE(Alive(server.port()));
}

// Mutated requests of every shape: the server answers or closes, and keeps
// serving.
TEST(HttpdTest, FuzzedRequestsDoNotHurtTheServer) {
  TestServer server;
  std::mt19937 rng(20261217);
  const std::string seeds[] = {
      Get("/index.html?a=%41&b=+c"),
      "POST /trusted/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
      "POST /x HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nabc",
  };
  const std::string noise =
      " \r\n:%/?&=+\t\0\xff"
      "GETPOSTHTTP/1.1";
  for (int i = 0; i < 600; i++) {
    std::string req = seeds[rng() % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; e++) {
      size_t at = req.empty() ? 0 : rng() % req.size();
      switch (rng() % 4) {
        case 0:
          req.insert(at, 1, noise[rng() % noise.size()]);
          break;
        case 1:
          if (!req.empty()) req.erase(at, 1 + rng() % 4);
          break;
        case 2:
          req.insert(at, std::string(rng() % 40000, noise[rng() % noise.size()]));
          break;
        case 3:
          if (!req.empty()) req[at] = static_cast<char>(rng());
          break;
      }
    }
    int fd = Connect(server.port());
    ASSERT_GE(fd, 0) << "the server went away at request " << i;
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SendAll(fd, req);
    shutdown(fd, SHUT_WR);
    ReadAll(fd);
    close(fd);
  }
  EXPECT_TRUE(Alive(server.port()));
}

// A request sent together with the client's half-close is still answered,
// and so is a trusted one with its body.
TEST(HttpdTest, HalfClosedRequestsAreAnswered) {
  TestServer server;
  const std::string kCases[] = {
      Get("/page"),
      "GET /page HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /trusted/echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
  };
  for (const std::string& req : kCases) {
    int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    SendAll(fd, req);
    shutdown(fd, SHUT_WR);
    std::string got = ReadAll(fd);
    close(fd);
    EXPECT_EQ(StatusLine(got), "HTTP/1.1 200 OK") << req;
  }
  // A request cut short by the half-close gets no answer.
  int fd = Connect(server.port());
  ASSERT_GE(fd, 0);
  SendAll(fd, "POST /trusted/echo HTTP/1.1\r\nContent-Length: 9\r\n\r\nhel");
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(ReadAll(fd), "");
  close(fd);
}

// Bodies: only trusted requests have theirs read; a trusted one must keep a
// minimum rate.
TEST(HttpdTest, BodiesArePoliced) {
  Options opt;
  opt.header_deadline = 300ms;
  opt.min_body_rate = 1000;
  TestServer server(opt);
  struct Case {
    const char* what;
    std::string head;
    const char* want;
  };
  const Case kCases[] = {
      {"untrusted body", "POST /anything HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"untrusted GET body", "GET / HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"untrusted chunked", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
  };
  for (const Case& c : kCases) {
    // Answered from the headers, while the client still owes the body.
    int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    SendAll(fd, c.head);
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    close(fd);
    ASSERT_GT(n, 0) << c.what;
    EXPECT_EQ(StatusLine(std::string(buf, static_cast<size_t>(n))), c.want) << c.what;
  }
  // A trusted body trickled one byte at a time is dropped after the grace.
  int fd = Connect(server.port());
  ASSERT_GE(fd, 0);
  SendAll(fd, "POST /trusted/echo HTTP/1.1\r\nContent-Length: 100000\r\n\r\n");
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  while (std::chrono::steady_clock::now() - start < 8s) {
    if (send(fd, "a", 1, MSG_NOSIGNAL) < 0) {
      closed = true;
      break;
    }
    char buf[64];
    if (recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0) {
      closed = true;
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  close(fd);
  EXPECT_TRUE(closed) << "a trickled body kept its connection";
  EXPECT_TRUE(Alive(server.port()));
}

// With every slot held by clients that never read, a new client still gets
// in: it evicts the oldest connection that did not prove it is trusted. The
// large static answers they wait for are not copied per connection.
TEST(HttpdTest, SlowReadersDoNotLockOthersOut) {
  Options opt;
  opt.max_connections = 8;
  TestServer server(opt);
  std::vector<int> readers;
  for (int i = 0; i < 8; i++) {
    int fd = Connect(server.port(), 4096);
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    readers.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Alive(server.port()));
  for (int fd : readers) close(fd);
  // The file itself arrives whole.
  std::string got = Exchange(server.port(), Get("/big"));
  ASSERT_GT(got.size(), BigFile().size());
  EXPECT_EQ(got.substr(got.size() - BigFile().size()), BigFile());
}

}  // namespace
}  // namespace larkspur::shell::http
