#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "internal/app/app.h"
#include "internal/appevent/appevent.h"
#include "internal/base/path.h"
#include "internal/base/timeutil.h"
#include "internal/shell/serve.h"

namespace larkspur::app {
namespace {

constexpr const char* kUsage =
    "Usage: larkspur [options]\n"
    "\n"
    "  --tidy DIR [--recursive] [--apply] [--json]\n"
    "                       plan a tidy of DIR and print it; --apply carries it out\n"
    "                       (recorded in history), --json prints the plan as JSON\n"
    "  --undo TASK_ID       undo a recorded run\n"
    "  --history            list the last 20 runs\n"
    "  --serve [--port N]   serve the interface and its methods on 127.0.0.1\n"
    "                       (prints the address to open, with its session token)\n"
    "  --print-bindings     print the table of bound methods as JSON\n"
    "  --version            print the version\n"
    "  --help               show this help\n"
    "\n"
    "Without these, Larkspur starts its window (or, with --tray-only, only its\n"
    "tray item); --sort PATH..., --sort-folder DIR..., --scan-storage DIR...,\n"
    "--extract ARCHIVE..., --compress PATH... hand it work.\n";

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

// Set by a stop signal that reached a thread which does not block it: the
// web engine's library starts a thread of its own when it is loaded, before
// the mask below exists.
std::atomic<int> g_stop_signal{0};
extern "C" void OnStopSignal(int sig) { g_stop_signal = sig; }

int Serve(int port) {
  // SIGINT and SIGTERM are taken by a thread of their own, which stops the
  // server; every other thread inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  struct sigaction stop_action {};
  stop_action.sa_handler = OnStopSignal;
  sigaction(SIGINT, &stop_action, nullptr);
  sigaction(SIGTERM, &stop_action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  App app;
  shell::Registry registry;
  app.Bind(registry);
  shell::Server server(registry);
  std::jthread waiter([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      struct timespec timeout {0, 200 * 1000 * 1000};
      int sig = sigtimedwait(&signals, nullptr, &timeout);
      if (sig == SIGINT || sig == SIGTERM || g_stop_signal != 0) {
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

int Fail(const base::Error& err) {
  std::fprintf(stderr, "larkspur: %s\n", err.message().c_str());
  return 1;
}

std::string Absolute(const std::string& path) {
  if (base::IsAbs(path)) return base::Clean(path);
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return base::Clean(path);
  return base::Join({cwd, path});
}

void PrintPlan(const TidyScanResult& r) {
  const TidyPlan& plan = *r.Plan;
  // Group the moves by the folder they go to, in the order folders first appear.
  std::vector<std::string> order;
  std::map<std::string, std::vector<const TidyOp*>> by_dir;
  int64_t duplicates = 0;
  for (const TidyOp& op : plan.Operations) {
    if (op.Type == "trash" || op.SourceType == "dedup") duplicates++;
    std::string dir = base::Dir(op.TargetRel);
    if (op.Type == "trash") dir = "(to the Trash)";
    if (by_dir.find(dir) == by_dir.end()) order.push_back(dir);
    by_dir[dir].push_back(&op);
  }
  for (const std::string& dir : order) {
    std::printf("%s/  (%zu)\n", dir.c_str(), by_dir[dir].size());
    for (const TidyOp* op : by_dir[dir]) {
      std::string line = "  " + op->SourceRel + "  ->  " + op->TargetRel;
      if (!op->Reason.empty()) line += "  [" + op->Reason + "]";
      if (op->Conflict) line += "  (renamed: target taken)";
      std::printf("%s\n", line.c_str());
    }
  }
  std::printf("\nScanned %zu files: %zu operations (%lld duplicates), %lld unmatched.\n",
              r.Files ? r.Files->size() : 0, plan.Operations.size(),
              static_cast<long long>(duplicates), static_cast<long long>(r.Unmatched));
}

int Tidy(const std::vector<std::string>& args) {
  std::string dir;
  bool recursive = false, apply = false, json = false;
  for (size_t i = 1; i < args.size(); i++) {
    if (args[i] == "--recursive") {
      recursive = true;
    } else if (args[i] == "--apply") {
      apply = true;
    } else if (args[i] == "--json") {
      json = true;
    } else if (dir.empty() && !args[i].starts_with("--")) {
      dir = args[i];
    } else {
      std::fprintf(stderr, "larkspur: unexpected argument %s\n", args[i].c_str());
      return Usage(stderr, 2);
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "larkspur: --tidy needs a folder\n");
    return Usage(stderr, 2);
  }
  App app;
  base::Result<TidyScanResult> scanned = app.TidyScan(Absolute(dir), recursive);
  if (!scanned.ok()) return Fail(scanned.error());
  if (json) {
    std::printf("%s\n", ToJSON(*scanned).dump(2).c_str());
  } else {
    PrintPlan(*scanned);
  }
  if (!apply) return 0;
  if (scanned->Plan->Operations.empty()) {
    std::fprintf(stderr, "Nothing to do.\n");
    return 0;
  }
  int sink = 0;
  if (isatty(STDERR_FILENO)) {
    sink = appevent::Attach([](const std::string& name, const Json& data) {
      if (name != "tidy:execute:progress") return;
      std::fprintf(stderr, "\rExecuting %lld/%lld",
                   static_cast<long long>(data.value("done", int64_t{0})),
                   static_cast<long long>(data.value("total", int64_t{0})));
      std::fflush(stderr);
    });
  }
  base::Result<TidyExecuteResult> done = app.TidyExecute(*scanned->Plan, false);
  if (sink != 0) {
    appevent::Detach(sink);
    std::fprintf(stderr, "\n");
  }
  app.ServiceShutdown();
  if (!done.ok()) return Fail(done.error());
  for (const TidyOpResult& op : done->Operations) {
    if (op.Status == "failed") {
      std::fprintf(stderr, "failed: %s: %s\n", op.SourceAbs.c_str(), op.Error.c_str());
    }
  }
  std::printf("Done: %lld moved, %lld failed, %lld skipped.\nUndo with: larkspur --undo %s\n",
              static_cast<long long>(done->Succeeded), static_cast<long long>(done->Failed),
              static_cast<long long>(done->Skipped), done->TaskID.c_str());
  return done->Failed > 0 ? 1 : 0;
}

int Undo(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    std::fprintf(stderr, "larkspur: --undo needs one task ID\n");
    return Usage(stderr, 2);
  }
  App app;
  base::Result<TidyUndoResult> r = app.TidyUndo(args[1]);
  app.ServiceShutdown();
  if (!r.ok()) return Fail(r.error());
  std::printf("Undone: %lld moved back, %lld failed, %lld left.\n",
              static_cast<long long>(r->Reverted), static_cast<long long>(r->Failed),
              static_cast<long long>(r->Remaining));
  return r->Failed > 0 ? 1 : 0;
}

int History(const std::vector<std::string>& args) {
  if (args.size() != 1) return Usage(stderr, 2);
  App app;
  base::Result<TidyHistoryPage> page = app.TidyListHistory(1, 20);
  app.ServiceShutdown();
  if (!page.ok()) return Fail(page.error());
  if (page->Items.empty()) {
    std::printf("No runs recorded yet.\n");
    return 0;
  }
  for (const TidyHistoryItem& t : page->Items) {
    std::string when = base::FormatLocal(base::FromUnixMillis(t.CreatedAtMs), "%Y-%m-%d %H:%M");
    std::string undo = t.UndoStatus == "not_undone" ? "" : "  (" + t.UndoStatus + ")";
    std::printf("%s  %s  %-9s %lld/%lld moved  %s%s\n", t.ID.c_str(), when.c_str(),
                t.Status.c_str(), static_cast<long long>(t.MovedFiles),
                static_cast<long long>(t.TotalFiles), t.SourceRoot.c_str(), undo.c_str());
  }
  std::printf("%lld runs in all.\n", static_cast<long long>(page->Total));
  return 0;
}

bool IsToolMode(const std::string& arg) {
  for (const char* m : {"--help", "-h", "--version", "--tidy", "--undo", "--history", "--serve",
                        "--print-bindings"}) {
    if (arg == m) return true;
  }
  return false;
}

}  // namespace

std::string BindingsJSON() {
  App app;
  shell::Registry registry;
  app.Bind(registry);
  Json out = Json::array();
  for (const shell::Registry::Method& m : registry.methods()) {
    out.push_back({{"name", m.name}, {"id", m.id}, {"params", m.params}});
  }
  return out.dump(2);
}

int RunDesktop(const std::vector<std::string>& args);

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The desktop application: no arguments, or the launchers' own flags and
  // paths (see RunDesktop); the command-line tools below keep their modes.
  if (args.empty() || !IsToolMode(args[0])) return RunDesktop(args);
  const std::string& mode = args[0];
  if (mode == "--help" || mode == "-h") return Usage(stdout, 0);
  if (mode == "--version") {
    std::printf("%s\n", kVersion);
    return 0;
  }
  if (mode == "--print-bindings") {
    std::printf("%s\n", BindingsJSON().c_str());
    return 0;
  }
  if (mode == "--tidy") return Tidy(args);
  if (mode == "--undo") return Undo(args);
  if (mode == "--history") return History(args);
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
