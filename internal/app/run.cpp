#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/app.h"
#include "internal/shell/serve.h"

namespace larkspur::app {
namespace {

constexpr const char* kUsage =
    "Usage: larkspur [options]\n"
    "\n"
    "  --serve [--port N]   serve the interface and its methods on 127.0.0.1\n"
    "                       (prints the address to open, with its session token)\n"
    "  --version            print the version\n"
    "  --help               show this help\n";

int Usage(FILE* out, int code) {
  std::fputs(kUsage, out);
  return code;
}

bool ParsePort(const char* text, int& port) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 1 || v > 65535) return false;
  port = static_cast<int>(v);
  return true;
}

int Serve(int port) {
  // SIGINT and SIGTERM are taken by a thread of their own, which stops the
  // server; every other thread inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  App app;
  shell::Registry registry;
  app.Bind(registry);
  shell::Server server(registry);
  std::jthread waiter([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      struct timespec timeout {0, 200 * 1000 * 1000};
      int sig = sigtimedwait(&signals, nullptr, &timeout);
      if (sig == SIGINT || sig == SIGTERM) {
        server.Stop();
        return;
      }
    }
  });
  shell::ServeOptions options;
  options.port = port;
  options.on_ready = [](const std::string& url, int, const std::string&) {
    std::printf("Larkspur: %s\n", url.c_str());
    std::fflush(stdout);
  };
  base::Status st = server.Run(options);
  waiter.request_stop();
  app.ServiceShutdown();
  if (!st.ok()) {
    std::fprintf(stderr, "larkspur: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage(stdout, 0);
  const std::string& mode = args[0];
  if (mode == "--help" || mode == "-h") return Usage(stdout, 0);
  if (mode == "--version") {
    std::printf("%s\n", kVersion);
    return 0;
  }
  if (mode == "--serve") {
    int port = 0;
    for (size_t i = 1; i < args.size(); i++) {
      if (args[i] == "--port" && i + 1 < args.size() && ParsePort(args[i + 1].c_str(), port)) {
        i++;
        continue;
      }
      std::fprintf(stderr, "larkspur: unexpected argument %s\n", args[i].c_str());
      return Usage(stderr, 2);
    }
    return Serve(port);
  }
  std::fprintf(stderr, "larkspur: unknown option %s\n", mode.c_str());
  return Usage(stderr, 2);
}

}  // namespace larkspur::app
