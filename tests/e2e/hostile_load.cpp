/*
 * Puts load on a local server port from inside the test process. The constructor first opens
 * event-stream sockets, each sending one GET and never reading. It then starts one thread that
 * trickles bytes over all the slow sockets and one thread per oversized upload. The threads and
 * the destructor share stop_, and the atomic counters let a test read progress while the threads
 * run. The destructor sets stop_, joins every thread, then closes the stream sockets.
 */
#include "tests/e2e/hostile_load.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace larkspur::e2e {

// Raises the soft limit to the hard limit, capped at 65536. For example, soft 1024 with hard
// 1048576 becomes 65536. Nothing changes if getrlimit fails or the soft limit already equals the
// hard one, and a failing setrlimit is ignored.
void RaiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max > 65536 ? 65536 : lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// SOCK_CLOEXEC keeps the socket out of any child started by exec.
int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Finds the line beginning "field:" in /proc/<pid>/status. For example, "VmRSS:   12345 kB" gives
// 12345, because stol skips leading spaces and stops at " kB". Returns -1 when the file or field
// is absent.
long ProcessKiB(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

HostileLoad::HostileLoad(int port, std::string token, LoadShape shape)
    : port_(port), token_(std::move(token)), shape_(shape) {
  // Event streams: a request each, then nothing is ever read.
  const std::string get = "GET /api/events?token=" + token_ + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(port_) + "\r\n\r\n";
  // A stream that fails to connect or to send its whole request is dropped, so streams_open_ can
  // end below shape_.streams.
  for (int i = 0; i < shape_.streams; i++) {
    int fd = ConnectLoopback(port_);
    if (fd < 0) continue;
    if (send(fd, get.data(), get.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(get.size())) {
      stream_fds_.push_back(fd);
      streams_open_++;
    } else {
      close(fd);
    }
  }
  threads_.emplace_back([this] { SlowLoop(); });
  for (int i = 0; i < shape_.oversized; i++) threads_.emplace_back([this, i] { Oversized(i); });
}

HostileLoad::~HostileLoad() {
  stop_ = true;
  for (std::thread& t : threads_) t.join();
  for (int fd : stream_fds_) close(fd);
}

bool HostileLoad::WaitConnected(int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    // Only the slow count is polled, every 20 ms. The stream count is already final when the
    // constructor returns.
    if (slow_open_.load() >= shape_.slow) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Each slow socket sends the next byte of a request line once a second; a
// socket the server dropped is replaced by a new one.
void HostileLoad::SlowLoop() {
  static constexpr std::string_view kTrickle = "POST /api/call HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaa";
  struct Slow {
    int fd = -1;
    size_t sent = 0;
  };
  // One slot per slow socket; fd -1 marks a slot that needs a new connection.
  std::vector<Slow> socks(static_cast<size_t>(shape_.slow));
  while (!stop_.load()) {
    int open = 0;
    for (Slow& s : socks) {
      if (stop_.load()) break;
      if (s.fd < 0) {
        s.fd = ConnectLoopback(port_);
        s.sent = 0;
        if (s.fd < 0) continue;
        // The socket is made non-blocking, so a full send buffer makes send fail instead of
        // stalling the loop. The failed socket is then closed and reconnected on the next round.
        fcntl(s.fd, F_SETFL, fcntl(s.fd, F_GETFL) | O_NONBLOCK);
      }
      char byte = kTrickle[s.sent % kTrickle.size()];
      // After the whole prefix has gone out, 'a' is sent forever, so the header line never ends.
      if (s.sent >= kTrickle.size()) byte = 'a';
      if (send(s.fd, &byte, 1, MSG_NOSIGNAL) != 1) {
        close(s.fd);
        s.fd = -1;
        continue;
      }
      s.sent++;
      open++;
    }
    // The count covers only sockets that accepted a byte this round.
    slow_open_ = open;
    // Sleeps about a second in 100 ms steps, so stop_ is noticed within 100 ms.
    for (int i = 0; i < 10 && !stop_.load(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  for (Slow& s : socks) {
    if (s.fd >= 0) close(s.fd);
  }
}

// Uploads shape_.oversized_bytes without a token, as fast as the server
// takes them, again and again until stopped.
void HostileLoad::Oversized(int index) {
  const std::string head = "POST /api/call HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(shape_.oversized_bytes) + "\r\n\r\n";
  std::string chunk(1 << 16, static_cast<char>('0' + index % 10));
  while (!stop_.load()) {
    int fd = ConnectLoopback(port_);
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // The 200 ms send timeout makes send return with EAGAIN when the server stops reading. The
    // loop below then retries and checks stop_ in between.
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    long long left = shape_.oversized_bytes;
    while (left > 0 && !stop_.load()) {
      ssize_t n = send(fd, chunk.data(), static_cast<size_t>(std::min<long long>(left, chunk.size())),
                       MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) break;
      left -= n;
      // Counts bytes the kernel accepted, not bytes the server read.
      oversized_sent_ += n;
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace larkspur::e2e
