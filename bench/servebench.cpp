// Measures the browser transport under hostile load: starts `larkspur --serve`
// with a temporary HOME, opens slow senders, idle event streams and oversized
// uploads (tests/e2e/hostile_load.h), then times GetAppInfo calls and reads
// the server's peak memory. A second phase sends large calls and reports the
// resident memory before and after.
//
// The attacks phase (`attacks` as the second argument) runs the hostile
// clients one kind at a time and then all together: a 30,000-character path,
// bodies trickled one byte every 2 s, large uploads without a token, clients
// that request the interface's largest file and never read, and requests
// sent together with a half-close. For each it reports the slowest
// GetAppInfo, the server's memory during the attack and after it.
//
//   larkspur_servebench LARKSPUR_BINARY [slow streams oversized samples]
//   larkspur_servebench LARKSPUR_BINARY attacks [scale]
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "tests/e2e/hostile_load.h"

using namespace larkspur::e2e;

namespace {

// A started server. pid stays -1 if the pipe could not be made, and port stays 0 whenever the
// first output line did not parse; callers test only port == 0.
struct Child {
  pid_t pid = -1;
  int port = 0;
  std::string token;
};

Child Start(const char* binary, const std::string& home) {
  Child c;
  int out[2];
  if (pipe(out) != 0) return c;
  c.pid = fork();
  if (c.pid == 0) {
    // Only stdout goes into the pipe; the server's stderr still reaches the bench's terminal.
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    setenv("HOME", home.c_str(), 1);
    execl(binary, "larkspur", "--serve", static_cast<char*>(nullptr));
    // Reached only if exec fails; _exit leaves the parent's copied stdio buffers and atexit
    // handlers alone in the forked child.
    _exit(127);
  }
  // The parent closes its write end so that read sees end-of-file once the child exits, even if
  // the child never printed a line.
  close(out[1]);
  std::string line;
  char ch;
  while (read(out[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  close(out[0]);
  const std::string prefix = "Larkspur: http://127.0.0.1:";
  size_t at = line.find("/#token=");
  if (line.rfind(prefix, 0) != 0 || at == std::string::npos) return c;
  c.port = std::stoi(line.substr(prefix.size(), at - prefix.size()));
  c.token = line.substr(at + 8);
  return c;
}

// Times one POST to /api/call on a fresh client, connect included, with the bearer token from
// Start. status is -1 when no response arrived, for example after the 30 s connect or 60 s read
// timeout. The elapsed time is returned either way, so a timed-out call counts at roughly its
// timeout.
double CallMs(const Child& c, const std::string& body, int* status) {
  httplib::Client cli("127.0.0.1", c.port);
  cli.set_connection_timeout(30, 0);
  cli.set_read_timeout(60, 0);
  auto start = std::chrono::steady_clock::now();
  auto res = cli.Post("/api/call", {{"Authorization", "Bearer " + c.token}}, body,
                      "application/json");
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
  *status = res ? res->status : -1;
  return ms;
}

// send may write only part of the data, hence the loop. It stops without telling the caller on an
// error or a zero return. MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE in the
// bench.
void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// One kind of hostile client, started on its own threads until stopped.
class Attack {
 public:
  Attack(const Child& c, std::string kind, int scale, std::string bundle)
      : c_(c), kind_(std::move(kind)), scale_(scale), bundle_(std::move(bundle)) {
    // The uploads kind runs 3 × scale threads (12 at the default scale of 4); every other kind
    // runs 4.
    const int threads = kind_ == "uploads" ? 3 * scale_ : 4;
    // The threads start in the constructor body, after all members, including stop_, mu_ and fds_,
    // are constructed. They capture this, so the Attack must not move.
    for (int t = 0; t < threads; t++) threads_.emplace_back([this, t] { Run(t); });
  }
  // Threads are joined before fds_ is closed, because slow-readers threads append to fds_ under
  // mu_ until they see stop_. A send or recv that blocks can delay the join past the loops' own
  // checks.
  ~Attack() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
    for (int fd : fds_) close(fd);
  }

 private:
  std::string Host() const { return "Host: 127.0.0.1:" + std::to_string(c_.port) + "\r\n"; }

  // Dispatches on kind_; an unknown kind returns at once. t is not used by any kind.
  void Run(int t) {
    if (kind_ == "long-path") {
      // A request line with a 30,000-byte path, sent again on a new connection each round. The
      // recv of up to 256 bytes only waits for the server to answer or close.
      const std::string req = "GET /" + std::string(30000, 'a') + " HTTP/1.1\r\n" + Host() + "\r\n";
      while (!stop_) {
        int fd = ConnectLoopback(c_.port);
        // A failed connect is retried at once, with no pause.
        if (fd < 0) continue;
        SendAll(fd, req);
        char buf[256];
        (void)recv(fd, buf, sizeof buf, 0);
        close(fd);
      }
    } else if (kind_ == "slow-bodies") {
      // 1,024 per thread: a body of 100 MB announced, one byte every 2 s.
      std::vector<int> fds;
      // With 4 threads at the default scale of 4 this opens 4,096 connections in all.
      for (int i = 0; i < 256 * scale_ && !stop_; i++) {
        int fd = ConnectLoopback(c_.port);
        if (fd < 0) continue;
        // The announced 100,000,000-byte body keeps the server waiting for data that never
        // completes.
        SendAll(fd, "GET / HTTP/1.1\r\n" + Host() + "Content-Length: 100000000\r\n\r\n");
        fds.push_back(fd);
      }
      while (!stop_) {
        for (int& fd : fds) {
          // MSG_DONTWAIT keeps one full socket buffer from stalling the round. A failed send
          // replaces that connection in place with a new one, which starts again from the headers.
          // If the reconnect fails the slot holds a negative fd, whose send fails, and it is
          // retried next round.
          if (send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            close(fd);
            fd = ConnectLoopback(c_.port);
            if (fd >= 0) {
              SendAll(fd, "GET / HTTP/1.1\r\n" + Host() + "Content-Length: 100000000\r\n\r\n");
            }
          }
        }
        // 20 × 100 ms gives the 2 s between bytes, in steps short enough to notice stop_ within
        // about 100 ms.
        for (int i = 0; i < 20 && !stop_; i++) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
      // Only this thread's local sockets; fds_ is left to the destructor.
      for (int fd : fds) if (fd >= 0) close(fd);
    } else if (kind_ == "uploads") {
      // 256 MiB without a token, as fast as the server takes it.
      const std::string chunk(1 << 20, 'x');
      while (!stop_) {
        int fd = ConnectLoopback(c_.port);
        if (fd < 0) continue;
        SendAll(fd, "POST /anything HTTP/1.1\r\n" + Host() + "Content-Length: 268435456\r\n\r\n");
        for (int i = 0; i < 256 && !stop_; i++) {
          // A blocking send, so this thread moves only as fast as the server reads. When the
          // server stops taking data or closes, the connection is dropped and a new one opened.
          if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
        }
        close(fd);
      }
    } else if (kind_ == "slow-readers") {
      // 500 per thread, each asking for the largest file 8 times and reading nothing.
      std::string req;
      // Eight GETs pipelined into one write per connection.
      for (int i = 0; i < 8; i++) req += "GET " + bundle_ + " HTTP/1.1\r\n" + Host() + "\r\n";
      // With 4 threads at the default scale of 4 this makes 2,000 connections in all.
      for (int i = 0; i < 125 * scale_ && !stop_; i++) {
        int fd = ConnectLoopback(c_.port);
        if (fd < 0) continue;
        int small = 4096;
        // A 4 KiB receive buffer, so the responses back up after a few kilobytes and stay queued
        // on the server's side.
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        SendAll(fd, req);
        // These sockets go into fds_ rather than a local vector, so they stay open, still unread,
        // until the destructor closes them after the join.
        std::lock_guard lock(mu_);
        fds_.push_back(fd);
      }
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else if (kind_ == "half-close") {
      while (!stop_) {
        int fd = ConnectLoopback(c_.port);
        if (fd < 0) continue;
        // The 2 s receive timeout bounds how long one recv can hold the thread when no answer
        // comes.
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SendAll(fd, "GET / HTTP/1.1\r\n" + Host() + "\r\n");
        // Half-close: the client says it will send nothing more but keeps reading for the answer.
        shutdown(fd, SHUT_WR);
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // Counts as answered only when more than 12 bytes arrived and they start with a 200 status
        // line. A timeout (-1), a close (0) or any other status counts as unanswered.
        if (n > 12 && std::string_view(buf, 12) == "HTTP/1.1 200") answered_++;
        else unanswered_++;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    (void)t;
  }

 public:
  // Set only by the half-close kind. Attacks reads them after its samples while the threads are
  // still running.
  std::atomic<int> answered_{0}, unanswered_{0};

 private:
  // Held by reference, so the Child must outlive the Attack.
  const Child& c_;
  std::string kind_;
  int scale_;
  std::string bundle_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

// The interface's largest script, as the page names it.
std::string Bundle(const Child& c) {
  httplib::Client cli("127.0.0.1", c.port);
  auto res = cli.Get("/");
  if (!res) return "/";
  // Takes the first "/assets/" in the page up to the next double quote. If no quote follows, end
  // is npos and substr keeps the rest of the page. A failed fetch or a missing match falls back to
  // "/".
  size_t at = res->body.find("/assets/");
  if (at == std::string::npos) return "/";
  size_t end = res->body.find('"', at);
  return res->body.substr(at, end - at);
}

// Runs six phases: each of the five kinds alone, then all five together. Each phase starts its
// clients, waits 3 s, makes 20 GetAppInfo calls 500 ms apart and samples VmRSS after each one. It
// then destroys the clients, waits 3 s, makes one more call and reads VmRSS again. "peak" is the
// largest sampled VmRSS, not VmHWM, so it can miss a spike between samples.
int Attacks(const char* binary, const std::string& home, int scale) {
  Child c = Start(binary, home);
  if (c.port == 0) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  const std::string info = R"({"name":"app.App.GetAppInfo","args":[]})";
  int status = 0;
  // A warm-up call before the baseline reading; its status is ignored.
  CallMs(c, info, &status);
  const std::string bundle = Bundle(c);
  const long start = ProcessKiB(c.pid, "VmRSS");
  std::printf("start: RSS %ld KiB, bundle %s\n", start, bundle.c_str());
  std::printf("%-14s %8s %8s %10s %10s %10s\n", "attack", "calls", "failed", "max ms",
              "peak MiB", "after MiB");
  const std::vector<std::vector<std::string>> phases = {
      {"long-path"}, {"slow-bodies"}, {"uploads"}, {"slow-readers"}, {"half-close"},
      {"long-path", "slow-bodies", "uploads", "slow-readers", "half-close"}};
  for (const auto& kinds : phases) {
    long peak = 0;
    int failed = 0, calls = 0, answered = 0, unanswered = 0;
    double worst = 0;
    {
      // This scope closes before the "after" reading, so every Attack has stopped, joined its
      // threads and closed fds_ by then.
      std::vector<std::unique_ptr<Attack>> attacks;
      for (const std::string& k : kinds) {
        attacks.push_back(std::make_unique<Attack>(c, k, scale, bundle));
      }
      // Gives the clients 3 s to open their connections before the first timed call.
      std::this_thread::sleep_for(std::chrono::seconds(3));
      for (int i = 0; i < 20; i++) {
        double t = CallMs(c, info, &status);
        calls++;
        if (status != 200) failed++;
        worst = std::max(worst, t);
        peak = std::max(peak, ProcessKiB(c.pid, "VmRSS"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
      for (auto& a : attacks) {
        answered += a->answered_.load();
        unanswered += a->unanswered_.load();
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // The server must handle one ordinary request after the load before its memory is read; this
    // call's status is ignored.
    CallMs(c, info, &status);
    const long after = ProcessKiB(c.pid, "VmRSS");
    std::string name = kinds.size() == 1 ? kinds[0] : "all at once";
    std::printf("%-14s %8d %8d %10.1f %10.1f %10.1f", name.c_str(), calls, failed, worst,
                peak / 1024.0, after / 1024.0);
    if (answered + unanswered > 0) {
      std::printf("  half-closed answered %d of %d", answered, answered + unanswered);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  // Signal 0 sends nothing; it only checks that the pid can still be signalled, before SIGTERM is
  // sent.
  const bool alive = kill(c.pid, 0) == 0;
  kill(c.pid, SIGTERM);
  int ws = 0;
  waitpid(c.pid, &ws, 0);
  std::printf("server %s\n", alive ? "alive throughout" : "DIED");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: larkspur_servebench LARKSPUR_BINARY [slow streams oversized samples]\n");
    return 2;
  }
  // Attacks mode takes scale from the fourth argument, floored at 1, or 4 when it is absent.
  if (argc >= 3 && std::string(argv[2]) == "attacks") {
    RaiseFileLimit();
    char dir[] = "/tmp/larkspur-servebench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    int rc = Attacks(argv[1], dir, argc >= 4 ? std::max(1, std::atoi(argv[3])) : 4);
    // The temporary HOME is removed through the shell. A failed removal turns the exit code into
    // 1; otherwise Attacks' code is returned.
    std::string rm = "rm -rf '" + std::string(dir) + "'";
    return std::system(rm.c_str()) == 0 ? rc : 1;
  }
  LoadShape shape;
  int samples = 20;
  // The four numbers are read only when all four are given. Otherwise LoadShape keeps its defaults
  // and 20 samples are taken.
  if (argc >= 6) {
    shape.slow = std::atoi(argv[2]);
    shape.streams = std::atoi(argv[3]);
    shape.oversized = std::atoi(argv[4]);
    samples = std::atoi(argv[5]);
  }
  // Called before any of the load's sockets are opened.
  RaiseFileLimit();
  char tmpl[] = "/tmp/larkspur-servebench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string home = tmpl;
  Child c = Start(argv[1], home);
  if (c.port == 0) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  const std::string info = R"({"name":"app.App.GetAppInfo","args":[]})";
  int status = 0;
  CallMs(c, info, &status);
  std::printf("idle: RSS %ld KiB\n", ProcessKiB(c.pid, "VmRSS"));

  std::vector<double> ms;
  long long uploaded = 0;
  {
    // The load lives only within this block; its destructor ends the hostile clients before the
    // latency summary is printed.
    HostileLoad load(c.port, c.token, shape);
    load.WaitConnected(30000);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::printf("load: %d slow sockets, %d event streams, %d oversized uploads\n",
                load.open_slow(), load.connected_streams(), shape.oversized);
    int failed = 0;
    for (int i = 0; i < samples; i++) {
      double t = CallMs(c, info, &status);
      if (status != 200) failed++;
      ms.push_back(t);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    uploaded = load.oversized_sent();
    std::printf("GetAppInfo under load: %d calls, %d failed\n", samples, failed);
  }
  // After sorting, the median is element size/2; for 20 samples that is the 11th smallest.
  std::sort(ms.begin(), ms.end());
  std::printf("  latency ms: min %.1f  median %.1f  max %.1f\n", ms.front(), ms[ms.size() / 2],
              ms.back());
  std::printf("  oversized bytes the clients managed to send: %lld\n", uploaded);
  // VmHWM is the high-water mark for the process's whole life, so it still covers the load phase
  // after the load has ended.
  std::printf("  server peak RSS (VmHWM): %ld KiB\n", ProcessKiB(c.pid, "VmHWM"));

  // Large calls: about 20 MB of arguments of the wrong type, four times.
  std::string big = R"({"name":"app.App.TidyExecute","args":[[)";
  // Each element is 11 bytes, so the body is 22,000,051 bytes including the name and the closing
  // false argument.
  for (int i = 0; i < 2'000'000; i++) big += R"("abcdefgh",)";
  big += R"("x"],false]})";
  long before = ProcessKiB(c.pid, "VmRSS");
  // Only the status of the fourth call reaches the printed line.
  for (int i = 0; i < 4; i++) CallMs(c, big, &status);
  long after = ProcessKiB(c.pid, "VmRSS");
  std::printf("large calls (4 x %zu bytes, answer %d): RSS before %ld KiB, after %ld KiB, peak %ld KiB\n",
              big.size(), status, before, after, ProcessKiB(c.pid, "VmHWM"));

  kill(c.pid, SIGTERM);
  // The server is reaped before its HOME is removed.
  waitpid(c.pid, nullptr, 0);
  std::string cmd = "rm -rf '" + home + "'";
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
