// Measures the browser transport under hostile load: starts `larkspur --serve`
// with a temporary HOME, opens slow senders, idle event streams and oversized
// uploads (tests/e2e/hostile_load.h), then times GetAppInfo calls and reads
// the server's peak memory. A second phase sends large calls and reports the
// resident memory before and after.
//
//   larkspur_servebench LARKSPUR_BINARY [slow streams oversized samples]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "tests/e2e/hostile_load.h"

using namespace larkspur::e2e;

namespace {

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
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    setenv("HOME", home.c_str(), 1);
    execl(binary, "larkspur", "--serve", static_cast<char*>(nullptr));
    _exit(127);
  }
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: larkspur_servebench LARKSPUR_BINARY [slow streams oversized samples]\n");
    return 2;
  }
  LoadShape shape;
  int samples = 20;
  if (argc >= 6) {
    shape.slow = std::atoi(argv[2]);
    shape.streams = std::atoi(argv[3]);
    shape.oversized = std::atoi(argv[4]);
    samples = std::atoi(argv[5]);
  }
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
  std::sort(ms.begin(), ms.end());
  std::printf("  latency ms: min %.1f  median %.1f  max %.1f\n", ms.front(), ms[ms.size() / 2],
              ms.back());
  std::printf("  oversized bytes the clients managed to send: %lld\n", uploaded);
  std::printf("  server peak RSS (VmHWM): %ld KiB\n", ProcessKiB(c.pid, "VmHWM"));

  // Large calls: about 20 MB of arguments of the wrong type, four times.
  std::string big = R"({"name":"app.App.TidyExecute","args":[[)";
  for (int i = 0; i < 2'000'000; i++) big += R"("abcdefgh",)";
  big += R"("x"],false]})";
  long before = ProcessKiB(c.pid, "VmRSS");
  for (int i = 0; i < 4; i++) CallMs(c, big, &status);
  long after = ProcessKiB(c.pid, "VmRSS");
  std::printf("large calls (4 x %zu bytes, answer %d): RSS before %ld KiB, after %ld KiB, peak %ld KiB\n",
              big.size(), status, before, after, ProcessKiB(c.pid, "VmHWM"));

  kill(c.pid, SIGTERM);
  waitpid(c.pid, nullptr, 0);
  std::string cmd = "rm -rf '" + home + "'";
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
