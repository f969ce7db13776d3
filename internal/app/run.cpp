/*
 * Runs the command-line side of the program: it parses the arguments, then either hands them to
 * the desktop start-up or runs one tool mode (tidy, undo, history, watch, duplicates, serve,
 * bindings, version, help). Run strips --verbose and secures the data directory. IsToolMode
 * chooses between the desktop and RunTool, which dispatches on the first argument. Tidy scans a
 * folder, trims the preview plan according to the duplicate policy and flags, prints it as text or
 * JSON, and executes it only with --apply. Serve and WatchMode block SIGINT and SIGTERM before any
 * thread starts, so that a waiting loop on one thread receives the stop signals.
 */
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <unistd.h>

#include "internal/app/app.h"
#include "internal/app/cli_text.h"
#include "internal/app/desktop.h"
#include "internal/app/duplicates_cmd.h"
#include "internal/app/tidy.h"
#include "internal/engine/units.h"
#include "internal/appevent/appevent.h"
#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/base/timeutil.h"
#include "internal/config/config.h"
#include "internal/scanner/scanner.h"
#include "internal/logging/logging.h"
#include "internal/notify/notify.h"
#include "internal/shell/desktop_shell.h"
#include "internal/shell/jsonstream.h"
#include "internal/shell/serve.h"
#include "internal/shell/wirejson.h"
#include "internal/watch/list.h"

namespace larkspur::app {
namespace {

// Shared by Usage and PrintUsage, so that the help text and the error paths print identical text.
constexpr const char* kUsage =
    "Usage: larkspur [options]\n"
    "\n"
    "  --tidy DIR [--recursive] [--apply] [--json] [--trash-duplicates] [--leave-unmatched]\n"
    "                       plan a tidy of DIR and print it; --apply carries it out\n"
    "                       (recorded in history), --json prints it as JSON.\n"
    "                       Files no rule knows go to the Unsorted folder unless\n"
    "                       --leave-unmatched; duplicate copies go to the Trash when\n"
    "                       duplicate_policy is \"delete\" or with --trash-duplicates\n"
    "  --duplicates DIR... [--json] [--min-size N]\n"
    "                       list duplicate folders, then duplicate files outside them,\n"
    "                       the copy a tidy keeps first; nothing is moved\n"
    "  --undo TASK_ID       undo a recorded run\n"
    "  --history [--json]   list the last 20 runs\n"
    "  --watch [DIR...]     tidy files as they arrive in the watched folders (Settings)\n"
    "                       and in each DIR, until stopped with Ctrl-C or SIGTERM\n"
    "  --serve [--port N]   serve the interface and its methods on 127.0.0.1\n"
    "                       (prints the address to open, with its session token)\n"
    "  --verbose            also print diagnostic lines (with --tidy, --undo, --history)\n"
    "  --print-bindings     print the table of bound methods as JSON\n"
    "  --version            print the version\n"
    "  --help               show this help\n"
    "\n"
    "Without these, Larkspur starts its window (or, with --tray-only, only its\n"
    "tray item); --sort PATH..., --sort-folder DIR..., --scan-storage DIR...,\n"
    "--extract ARCHIVE..., --compress PATH... hand it work.\n";

// Returns the code it is given, so a caller can end with a single `return Usage(stderr, 2)`.
int Usage(FILE* out, int code) {
  std::fputs(kUsage, out);
  return code;
}

}  // namespace

void PrintUsage(FILE* out) { std::fputs(kUsage, out); }

namespace {

// Accepts only a whole decimal number from 1 to 65535: "8080x" fails because end stops at 'x', ""
// fails because end equals text, and "0" fails the range check. port is left untouched on failure.
// strtol skips leading whitespace, so " 80" is accepted.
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
// Only records the signal number, which is the one thing a handler may safely do here. The waiter
// loop in Serve polls it, because a signal reaching the library's own unblocked thread is never
// seen by sigtimedwait.
extern "C" void OnStopSignal(int sig) { g_stop_signal = sig; }

// The browser transport has no windows or panels of its own, but addresses
// still open in the user's web browser: the sign-in and payment pages.
class ServeDesktop : public NullDesktop {
 public:
  // The result is dropped because OpenURL has no way to report failure.
  void OpenURL(const std::string& url) override { (void)OpenInBrowser(url); }
  bool OpenInBrowser(const std::string& url) override {
    if (!url.starts_with("https://") && !url.starts_with("http://")) {
      base::Logf("[shell] refused to open non-web address: {}", url);
      return false;
    }
    return shell::DesktopShell::OpenURI(url);
  }
};

// Serves the bound methods until a stop signal arrives or the server returns by itself, then shuts
// the App's services down. The return value is 0 on a clean stop and 1 when Run reports an error.
int Serve(int port) {
  // SIGINT and SIGTERM are taken by a thread of their own, which stops the
  // server; every other thread inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // This must come before App, the watchers and the server start threads. Each of those threads
  // inherits the mask, so SIGINT and SIGTERM stay pending for sigtimedwait instead of ending the
  // process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // The handler only matters for a thread that was started before the mask, such as the web engine
  // library's thread. There the signal runs OnStopSignal instead of killing the process.
  struct sigaction stop_action {};
  stop_action.sa_handler = OnStopSignal;
  sigaction(SIGINT, &stop_action, nullptr);
  sigaction(SIGTERM, &stop_action, nullptr);
  // Writing to a connection that the browser has closed then fails with an error rather than
  // ending the process.
  signal(SIGPIPE, SIG_IGN);

  // The served interface is the program's own: it keeps the log (and sends
  // crash reports when the build names a service) like the windowed start-up.
  if (base::Result<std::string> data = config::AppDataDir(); data.ok()) {
    logging::Init(base::Join({*data, "logs"}));
    if (!logging::BuiltinDSN().empty()) logging::InitSentry(logging::BuiltinDSN());
  }

  App app;
  app.SetDesktop(std::make_shared<ServeDesktop>());
  app.ConfigureUpdater(LARKSPUR_UPDATE_PUBLIC_KEY);
  shell::Registry registry;
  app.Bind(registry);
  // Watch folders run while the interface is served, as in the window.
  if (base::Result<std::vector<std::string>> watching = app.StartWatching({}); watching.ok()) {
    for (const std::string& p : *watching) base::Logf("[watch] {}", p);
  } else {
    base::Logf("[watch] {}", watching.error().message());
  }
  shell::Server server(registry);
  // Polls every 200 ms so that it notices three things: a signal taken from the blocked set, a
  // signal recorded by OnStopSignal, and request_stop after Run returns on its own. It is declared
  // after server, so it is joined before server is destroyed, and its reference to server stays
  // valid.
  std::jthread waiter([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      struct timespec timeout {0, 200 * 1000 * 1000};
      // Returns -1 on each 200 ms timeout, which lets the loop check the stop token and
      // g_stop_signal again.
      int sig = sigtimedwait(&signals, nullptr, &timeout);
      if (sig == SIGINT || sig == SIGTERM || g_stop_signal != 0) {
        server.Stop();
        return;
      }
    }
  });
  shell::ServeOptions options;
  options.port = port;
  // Flushed at once so that a process reading standard output through a pipe gets the address as
  // soon as the server listens.
  options.on_ready = [](const std::string& url, int, const std::string&) {
    std::printf("Larkspur: %s\n", url.c_str());
    std::fflush(stdout);
  };
  // Blocks until server.Stop is called from the waiter or the server fails.
  base::Status st = server.Run(options);
  // Needed when Run returned without a signal. Otherwise the waiter would keep polling, and the
  // jthread destructor would wait for it anyway.
  waiter.request_stop();
  app.ServiceShutdown();
  if (!st.ok()) {
    std::fprintf(stderr, "larkspur: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}

int WatchMode(const std::vector<std::string>& args);

// Prints the error and gives exit code 1, used for failures after the arguments were accepted.
int Fail(const base::Error& err) {
  std::fprintf(stderr, "larkspur: %s\n", err.message().c_str());
  return 1;
}

// Exit code 2 marks a usage error, as opposed to 1 for a failed operation.
int BadArgument(const std::string& arg) {
  std::fprintf(stderr, "larkspur: unexpected argument %s\n", arg.c_str());
  return Usage(stderr, 2);
}

// A duplicate is either an explicit trash operation or one that came from duplicate detection,
// whatever its type.
bool IsDuplicate(const TidyOp& op) { return op.Type == "trash" || op.SourceType == "dedup"; }

// The name of the kept copy from a "duplicate:" reason.
std::string KeptCopy(const TidyOp& op) {
  // For example, Reason "duplicate:Photos/a.jpg" gives "Photos/a.jpg". Without the prefix, the
  // operation's own target is shown instead.
  constexpr std::string_view kPrefix = "duplicate:";
  return op.Reason.starts_with(kPrefix) ? op.Reason.substr(kPrefix.size()) : op.TargetRel;
}

// Writes text to standard output through its buffer, without building
// lines first.
void Put(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Writes a name through Shown.
void PutName(std::string_view name) { Put(Shown(name)); }

// Where the moves of a kept folder take it: the folder, and the folder it
// becomes. Empty for a move that is not part of one.
struct UnitMove {
  std::string_view from, to;
};
// Worked example: Reason is the unit prefix followed by "Albums/X", SourceRel is "Albums/X/CD1/01
// Song.mp3" and TargetRel is "Music/X/CD1/01 Song.mp3". Then inside is "/CD1/01 Song.mp3" and the
// result is {"Albums/X", "Music/X"}. The views point into op's strings and are valid only while op
// is.
UnitMove UnitOf(const TidyOp& op) {
  constexpr std::string_view kPrefix = engine::kUnitReason;
  std::string_view reason = op.Reason, source = op.SourceRel, target = op.TargetRel;
  if (!reason.starts_with(kPrefix)) return {};
  std::string_view from = reason.substr(kPrefix.size());
  // Requires from to be a whole-folder prefix of the source. "Albums/X" against "Albums/Xtra/a"
  // fails because the next character is not '/', and a source equal to from fails on size.
  if (from.empty() || !source.starts_with(from) || source.size() <= from.size() ||
      source[from.size()] != '/') {
    return {};
  }
  std::string_view inside = source.substr(from.size());  // "/CD1/01 Song.mp3"
  // The target must keep the same inner path and be longer than it, so the derived destination
  // folder is never empty.
  if (!target.ends_with(inside) || target.size() == inside.size()) return {};
  return {from, target.substr(0, target.size() - inside.size())};
}

// Prints one indented line "source  ->  target" followed by the reason in brackets and a note when
// the target name was taken. All names pass through Shown.
void PutMove(const TidyOp& op) {
  Put("  ");
  PutName(op.SourceRel);
  Put("  ->  ");
  PutName(op.TargetRel);
  if (!op.Reason.empty()) {
    Put("  [");
    PutName(op.Reason);
    Put("]");
  }
  if (op.Conflict) Put("  (renamed: target taken)");
  Put("\n");
}

// Prints the human-readable plan, and after it a one-line summary. scanned, unmatched, held and
// in_use only feed the counts and the extra sections; only plan.Operations is grouped.
void PrintPlan(const TidyPlan& plan, const std::vector<TidyOp>& held, size_t scanned,
               size_t unmatched, const std::vector<TidyInUse>& in_use, bool verbose) {
  // Moves grouped by the folder they go to, in the order folders first appear;
  // a kept folder is one line in the folder it goes into (its files with
  // --verbose); copies to the Trash last.
  std::vector<std::vector<const TidyOp*>> groups;
  std::unordered_map<std::string, size_t> group_of;
  std::vector<const TidyOp*> trashed;
  for (const TidyOp& op : plan.Operations) {
    if (IsDuplicate(op)) {
      trashed.push_back(&op);
      continue;
    }
    UnitMove unit = UnitOf(op);
    // Unit moves are keyed on the parent of the folder's new place and other moves on the parent
    // of their target. "Music/X" and "Music/a.mp3" therefore share the group "Music". emplace
    // keeps the first index, so groups stay in order of first appearance.
    auto [it, fresh] = group_of.emplace(
        base::Dir(unit.to.empty() ? op.TargetRel : std::string(unit.to)), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(&op);
  }
  // The index is no longer needed once every operation has been placed.
  group_of = {};
  for (const std::vector<const TidyOp*>& group : groups) {
    UnitMove first = UnitOf(*group.front());
    std::string dir =
        base::Dir(first.to.empty() ? group.front()->TargetRel : std::string(first.to));
    // A group whose folder is "." (targets at the root) is printed as a bare "/".
    std::printf("%s/  (%zu)\n", dir == "." ? "" : Shown(dir).c_str(), group.size());
    // The files of each kept folder, counted before it is printed.
    std::unordered_map<std::string_view, size_t> unit_files;
    for (const TidyOp* op : group) {
      // Counted first because the summary line for a unit is printed at that unit's first
      // operation and has to show the total.
      if (UnitMove u = UnitOf(*op); !u.to.empty()) unit_files[u.to]++;
    }
    for (const TidyOp* op : group) {
      UnitMove unit = UnitOf(*op);
      if (unit.to.empty()) {
        PutMove(*op);
        continue;
      }
      auto it = unit_files.find(unit.to);
      // Only the first operation of each unit finds the entry. Erasing it makes every later
      // operation of the same unit print nothing unless verbose is set.
      if (it != unit_files.end()) {
        Put("  ");
        PutName(unit.from);
        Put("/  ->  ");
        PutName(unit.to);
        std::printf("/  (%zu %s, moved as one folder)\n", it->second,
                    it->second == 1 ? "file" : "files");
        unit_files.erase(it);
      }
      if (verbose) {
        Put("  ");
        PutMove(*op);
      }
    }
  }
  if (!trashed.empty()) {
    std::printf("Duplicate copies to the Trash  (%zu)\n", trashed.size());
    for (const TidyOp* op : trashed) {
      std::printf("  %s  (copy of %s)\n", Shown(op->SourceRel).c_str(),
                  Shown(KeptCopy(*op)).c_str());
    }
  }
  if (!held.empty()) {
    std::printf("Duplicate copies left where they are  (%zu; --trash-duplicates sends them "
                "to the Trash)\n",
                held.size());
    for (const TidyOp& op : held) {
      std::printf("  %s  (copy of %s)\n", Shown(op.SourceRel).c_str(),
                  Shown(KeptCopy(op)).c_str());
    }
  }
  // Folders that cannot be read are always named: nothing in them was
  // looked at.
  const std::string_view unreadable =
      scanner::SkipReasonText(scanner::SkipReason::kUnreadable);
  size_t unread = 0;
  for (const TidyInUse& u : in_use) {
    if (u.Reason != unreadable) continue;
    unread++;
    std::printf("Left out, cannot be read: %s/\n", Shown(u.RelativePath).c_str());
  }
  if (verbose) {
    for (const TidyInUse& u : in_use) {
      if (u.Reason == unreadable) continue;
      std::printf("In use, left in place: %s  (%s)\n", Shown(u.RelativePath).c_str(),
                  u.Reason.c_str());
    }
  }
  // trashed holds exactly the duplicate operations pulled out of plan.Operations above, so the
  // difference counts the plain moves.
  size_t moves = plan.Operations.size() - trashed.size();
  std::printf("\nScanned %zu files: %zu to move, %zu duplicate copies to the Trash", scanned,
              moves, trashed.size());
  if (!held.empty()) std::printf(", %zu duplicate copies left in place", held.size());
  if (unmatched > 0) std::printf(", %zu unmatched left in place", unmatched);
  // Unreadable folders are reported separately, so they are subtracted from the in-use count.
  if (in_use.size() > unread) {
    std::printf(", %zu in use left in place", in_use.size() - unread);
  }
  if (unread > 0) std::printf(", %zu folders that cannot be read left out", unread);
  std::printf(".\n");
}

// Writes the result as one JSON document on standard output, record by
// record rather than from a whole value built first.
bool PrintJSON(const TidyScanResult& result, const TidyExecuteResult* execute) {
  bool ok = true;
  {
    // The inner block ends the stream before the closing newline is written, so everything it
    // buffered has gone out through Flush first.
    shell::JsonStream out(
        [](std::string_view text) {
          return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
        },
        2);
    WriteJSON(out, result, execute);
    ok = out.Flush();
  }
  if (!ok || std::fputs("\n", stdout) == EOF || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "larkspur: cannot write the result: %s\n", std::strerror(errno));
    return false;
  }
  return true;
}

// Parses the tidy options and checks that the folder exists. It then scans and builds the plan,
// removes held duplicates and prints. With --apply it executes the plan and reports the result.
// Return values: 0 for success or a dry run, 1 for any failure or failed operation, 2 for bad
// arguments.
int Tidy(const std::vector<std::string>& args) {
  std::string dir;
  bool have_dir = false;
  bool recursive = false, apply = false, json = false;
  bool trash_duplicates = false, leave_unmatched = false;
  // args[0] is "--tidy" itself. Only the first argument that does not start with "--" becomes the
  // folder; a second one is rejected as unexpected.
  for (size_t i = 1; i < args.size(); i++) {
    if (args[i] == "--recursive") {
      recursive = true;
    } else if (args[i] == "--apply") {
      apply = true;
    } else if (args[i] == "--json") {
      json = true;
    } else if (args[i] == "--trash-duplicates") {
      trash_duplicates = true;
    } else if (args[i] == "--leave-unmatched") {
      leave_unmatched = true;
    } else if (!have_dir && !args[i].starts_with("--")) {
      dir = args[i];
      have_dir = true;
    } else {
      return BadArgument(args[i]);
    }
  }
  // Also catches an empty string given as the folder.
  if (dir.empty()) {
    std::fprintf(stderr, "larkspur: --tidy needs a folder\n");
    return Usage(stderr, 2);
  }
  const std::string root = Absolute(dir);
  struct stat st {};
  // stat follows symbolic links, so a link to a folder is accepted as a folder.
  if (::stat(root.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      std::fprintf(stderr, "larkspur: cannot tidy %s: no such folder\n", root.c_str());
    } else {
      std::fprintf(stderr, "larkspur: cannot tidy %s: %s\n", root.c_str(), std::strerror(err));
    }
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "larkspur: cannot tidy %s: not a folder\n", root.c_str());
    return 1;
  }

  App app;
  base::Result<TidyScanResult> scanned = app.TidyScan(root, recursive);
  if (!scanned.ok()) {
    std::fprintf(stderr, "larkspur: cannot tidy %s: %s\n", root.c_str(),
                 scanned.error().message().c_str());
    return 1;
  }
  config::Config cfg = config::Load().config;
  TidyScanResult result = std::move(*scanned);
  // Moves the plan out of result, so result.Plan is empty until it is set again before JSON
  // output. The unsorted fallback is added unless --leave-unmatched is given.
  TidyPlan shown = takePreviewPlan(result, cfg, !leave_unmatched);
  // Under "keep" the interface starts every duplicate unticked: the copies
  // stay where they are unless asked for.
  const bool trash_copies = trash_duplicates || cfg.DuplicatePolicy == "delete";
  // The held copies leave the list; the rest close up in place.
  TidyPlan plan = std::move(shown);
  std::vector<TidyOp> held;
  size_t kept = 0;
  // Compacts in place, keeping order. For example, [move A, dup B, move C] under "keep" gives held
  // [B] and Operations [A, C], and kept ends at 2 for the resize.
  for (size_t i = 0; i < plan.Operations.size(); i++) {
    TidyOp& op = plan.Operations[i];
    if (IsDuplicate(op) && !trash_copies) {
      held.push_back(std::move(op));
    } else {
      if (kept != i) plan.Operations[kept] = std::move(op);
      kept++;
    }
  }
  plan.Operations.resize(kept);
  // With the fallback every unmatched file either moves or already sits in
  // the unsorted folder.
  if (leave_unmatched) {
    std::unordered_set<std::string_view> planned;
    planned.reserve(plan.Operations.size() + held.size());
    for (const TidyOp& op : plan.Operations) planned.insert(op.SourceRel);
    for (const TidyOp& op : held) planned.insert(op.SourceRel);
    std::erase_if(result.UnmatchedFiles,
                  [&](const std::string& rel) { return planned.count(rel) != 0; });
  } else {
    result.UnmatchedFiles.clear();
  }
  result.Unmatched = static_cast<int64_t>(result.UnmatchedFiles.size());
  // Files is optional, and a missing list counts as zero scanned files.
  const size_t files = result.Files ? result.Files->size() : 0;
  // With --json, standard output holds one JSON document and nothing else.
  FILE* say = json ? stderr : stdout;
  const bool nothing = plan.Operations.empty();

  // Warns when the flag was asked for but detection is off, because no duplicate operations can
  // exist then. The message names the config file path when the data directory is known.
  if (trash_duplicates && !cfg.DedupActive()) {
    base::Result<std::string> data = config::AppDataDir();
    std::fprintf(say,
                 "--trash-duplicates sends nothing to the Trash: duplicate detection is off "
                 "(duplicate_policy = \"%s\"). To look for copies, set duplicate_policy = "
                 "\"keep\" or \"delete\" in %s, or turn on duplicate detection in Settings.\n",
                 cfg.DuplicatePolicy.c_str(),
                 data.ok() ? Shown(base::Join({*data, "config.toml"})).c_str() : "config.toml");
  }
  if (!json) {
    PrintPlan(plan, held, files, result.UnmatchedFiles.size(), result.InUse,
              base::DiagnosticsEnabled());
  }
  // Held copies are only shown, never executed, so they are released before execution.
  held = {};
  // A dry run or an empty plan stops here with 0. With --json the plan is still written, so the
  // JSON document is always produced.
  if (nothing || !apply) {
    if (json) {
      result.Plan = std::move(plan);
      if (!PrintJSON(result, nullptr)) return 1;
    }
    if (nothing) std::fprintf(say, "Nothing to tidy.\n");
    return 0;
  }

  // The live progress counter is only drawn on a terminal. The "\r" rewrites the same line each
  // time, for example "Executing 12/40".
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
  base::Result<TidyExecuteResult> done = app.TidyExecute(plan, false);
  // Detached before the newline so that no late progress event redraws over the line that follows.
  if (sink != 0) {
    appevent::Detach(sink);
    std::fprintf(stderr, "\n");
  }
  app.ServiceShutdown();
  if (!done.ok()) return Fail(done.error());
  // The map's keys point into plan.Operations, so the plan must not be moved until this loop is
  // done. It is moved into result only afterwards.
  std::unordered_map<std::string_view, const TidyOp*> by_id;
  by_id.reserve(plan.Operations.size());
  for (const TidyOp& op : plan.Operations) by_id[op.ID] = &op;
  int64_t moved = 0, trashed = 0;
  // Executed operations count as trash moves only when the matching planned operation has type
  // "trash". Unknown IDs count as moves, and statuses other than "failed" and "executed" are not
  // counted here.
  for (const TidyOpResult& op : done->Operations) {
    if (op.Status == "failed") {
      std::fprintf(stderr, "failed: %s: %s\n", Shown(op.SourceAbs).c_str(),
                   Shown(op.Error).c_str());
    } else if (op.Status == "executed") {
      auto it = by_id.find(op.OperationID);
      if (it != by_id.end() && it->second->Type == "trash") {
        trashed++;
      } else {
        moved++;
      }
    }
  }
  if (json) {
    result.Plan = std::move(plan);
    if (!PrintJSON(result, &*done)) return 1;
  }
  std::fprintf(say,
               "Done: %lld moved, %lld duplicate copies to the Trash, %lld failed, %lld "
               "skipped.\nUndo with: larkspur --undo %s\n",
               static_cast<long long>(moved), static_cast<long long>(trashed),
               static_cast<long long>(done->Failed), static_cast<long long>(done->Skipped),
               done->TaskID.c_str());
  // Any failed operation makes the exit code 1, even though the run was recorded and can be
  // undone.
  return done->Failed > 0 ? 1 : 0;
}

// The headless watcher: the stored watches plus the folders given, in the
// foreground, one log line per event on standard error.
int WatchMode(const std::vector<std::string>& args) {
  std::vector<std::string> dirs;
  for (size_t i = 1; i < args.size(); i++) {
    // Every extra argument must be a folder, and anything starting with "-" is rejected.
    if (args[i].starts_with("-")) return BadArgument(args[i]);
    dirs.push_back(Absolute(args[i]));
  }
  // Stop signals are taken by sigtimedwait below; every thread started from
  // here inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before logging, the notification loop or the watchers start threads, so that every
  // thread inherits the mask and sigwaitinfo below receives the stop signals.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // The headless watcher always logs its diagnostic lines, since standard error is its only
  // output.
  base::SetDiagnostics(true);
  if (base::Result<std::string> data = config::AppDataDir(); data.ok()) {
    logging::Init(base::Join({*data, "logs"}));
  } else {
    return Fail(data.error());
  }

  base::Result<watch::WatchList> stored = watch::Load();
  if (!stored.ok()) return Fail(stored.error());
  // Runs only if at least one folder was given or one stored watch is not paused. Otherwise it
  // exits with 2 and a hint.
  bool any_active = !dirs.empty();
  for (const watch::Watch& w : stored->Watches) any_active = any_active || !w.Paused;
  if (!any_active) {
    std::fprintf(stderr,
                 "larkspur: no folder to watch: add one in Settings or give it, as in "
                 "larkspur --watch ~/Downloads\n");
    return 2;
  }

  // Notifications need the desktop's session bus; a watcher started outside
  // a session (a server, a test) only logs.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::jthread glib_loop;
  GMainLoop* loop = nullptr;
  if (bus != nullptr && *bus != '\0') {
    notify::UseDesktopSender("Larkspur");
    loop = g_main_loop_new(nullptr, FALSE);
    // The main loop gets its own thread so that desktop notifications can be delivered while this
    // thread waits for signals.
    glib_loop = std::jthread([loop] { g_main_loop_run(loop); });
  }

  App app;
  base::Result<std::vector<std::string>> problems = app.StartWatching(dirs);
  if (!problems.ok()) {
    // The loop is quit, then its thread joined, then the loop freed, in that order, so that the
    // loop is never freed while it is still running.
    if (loop != nullptr) {
      g_main_loop_quit(loop);
      glib_loop.join();
      g_main_loop_unref(loop);
    }
    return Fail(problems.error());
  }
  for (const std::string& p : *problems) std::fprintf(stderr, "larkspur: %s\n", p.c_str());
  // Exits with 1 when each given folder produced a problem and there are no stored watches,
  // because nothing would be watched.
  if (!dirs.empty() && problems->size() == dirs.size() && stored->Watches.empty()) {
    app.ServiceShutdown();
    return 1;
  }
  base::Logf("[watch] running; stop with Ctrl-C");
  for (;;) {
    // Blocks until a signal from the set arrives. A -1 return, for example from an interruption,
    // just loops again.
    int sig = sigwaitinfo(&signals, nullptr);
    if (sig == SIGINT || sig == SIGTERM) break;
  }
  base::Logf("[watch] stopping");
  app.ServiceShutdown();
  if (loop != nullptr) {
    g_main_loop_quit(loop);
    glib_loop.join();
    g_main_loop_unref(loop);
  }
  base::Logf("[watch] stopped");
  return 0;
}

// Takes exactly one non-empty task ID after --undo. It prints the counts, any notes and up to 20
// failures, and returns 1 if any file failed to move back.
int Undo(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1].empty()) {
    std::fprintf(stderr, "larkspur: --undo needs a task ID (see --history)\n");
    return Usage(stderr, 2);
  }
  if (args.size() > 2) return BadArgument(args[2]);
  App app;
  base::Result<TidyUndoResult> r = app.TidyUndo(args[1]);
  app.ServiceShutdown();
  if (!r.ok()) return Fail(r.error());
  std::printf("Undone: %lld moved back, %lld failed, %lld left.\n",
              static_cast<long long>(r->Reverted), static_cast<long long>(r->Failed),
              static_cast<long long>(r->Remaining));
  for (const std::string& note : r->Notes) std::printf("%s\n", note.c_str());
  // The first failures by name, then how many more.
  constexpr size_t kShownFailures = 20;
  for (size_t i = 0; i < r->Failures.size() && i < kShownFailures; i++) {
    std::fprintf(stderr, "failed: %s: %s\n", r->Failures[i].Path.c_str(),
                 r->Failures[i].Error.c_str());
  }
  if (r->Failures.size() > kShownFailures) {
    std::fprintf(stderr, "... and %zu more failed.\n", r->Failures.size() - kShownFailures);
  }
  // Copied files the run sent to the Trash are not brought back; say how
  // many.
  if (r->InTrash > 0) {
    std::printf("%lld duplicate copies that the run sent to the Trash stay there; restore "
                "them from the Trash if you need them.\n",
                static_cast<long long>(r->InTrash));
  }
  return r->Failed > 0 ? 1 : 0;
}

// Lists the first page of 20 runs, newest order as the store returns it, either as wire JSON or as
// one text line per run with a total at the end.
int History(const std::vector<std::string>& args) {
  bool json = false;
  for (size_t i = 1; i < args.size(); i++) {
    if (args[i] == "--json") {
      json = true;
    } else {
      return BadArgument(args[i]);
    }
  }
  App app;
  base::Result<TidyHistoryPage> page = app.TidyListHistory(1, 20);
  app.ServiceShutdown();
  if (!page.ok()) return Fail(page.error());
  if (json) {
    // Names that are not UTF-8 travel as \udcXX escapes, as on the bridge.
    std::printf("%s\n", shell::DumpWire(ToJSON(*page)).c_str());
    return 0;
  }
  if (page->Items.empty()) {
    std::printf("No runs recorded yet.\n");
    return 0;
  }
  for (const TidyHistoryItem& t : page->Items) {
    std::string when = base::FormatLocal(base::FromUnixMillis(t.CreatedAtMs), "%Y-%m-%d %H:%M");
    // The undo state is shown only for runs that were undone in some way, for example "
    // (undone)".
    std::string undo = t.UndoStatus == "not_undone" ? "" : "  (" + t.UndoStatus + ")";
    // Status is padded to 9 columns so that the counts line up across rows.
    std::printf("%s  %s  %-9s %lld/%lld moved  %s%s\n", t.ID.c_str(), when.c_str(),
                t.Status.c_str(), static_cast<long long>(t.MovedFiles),
                static_cast<long long>(t.TotalFiles), t.SourceRoot.c_str(), undo.c_str());
  }
  std::printf("%lld runs in all.\n", static_cast<long long>(page->Total));
  return 0;
}

// Only exact matches count. Any other first argument, including paths and unknown flags, goes to
// the desktop start-up.
bool IsToolMode(const std::string& arg) {
  for (const char* m : {"--help", "-h", "--version", "--tidy", "--undo", "--history", "--serve",
                        "--print-bindings", "--watch", "--duplicates"}) {
    if (arg == m) return true;
  }
  return false;
}

}  // namespace

// Builds a throwaway App and registry only to read the bound method table. The output is
// pretty-printed with an indent of 2.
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

static int RunTool(const std::vector<std::string>& args, bool verbose);

// "--verbose" is removed wherever it appears, so it never reaches the mode parsers and is never
// taken as the mode.
int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool verbose = std::erase(args, std::string("--verbose")) > 0;
  // Every mode that may touch the data directory keeps it private, also one
  // an older version or a generous umask left readable to others.
  if (args.empty() || (args[0] != "--help" && args[0] != "-h" && args[0] != "--version" &&
                       args[0] != "--print-bindings")) {
    (void)config::SecureDataDir();
  }
  // The desktop application: no arguments, or the launchers' own flags and
  // paths (see RunDesktop); the command-line tools below keep their modes.
  if (args.empty() || !IsToolMode(args[0])) return RunDesktop(args);
  // No exception leaves a command-line tool: it ends with a message and 1.
  try {
    return RunTool(args, verbose);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "larkspur: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "larkspur: unexpected failure\n");
  }
  return 1;
}

// Dispatches on args[0], which Run has checked is a tool mode. The final unknown-option branch is
// reached only if IsToolMode and these checks ever disagree.
static int RunTool(const std::vector<std::string>& args, bool verbose) {
  const std::string& mode = args[0];
  // The one-line diagnostics are for the interface's log; a command-line run
  // shows them only when asked.
  if (mode == "--tidy" || mode == "--undo" || mode == "--history") {
    base::SetDiagnostics(verbose);
  }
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
  if (mode == "--watch") return WatchMode(args);
  if (mode == "--duplicates") return DuplicatesMode(args);
  if (mode == "--serve") {
    int port = 0;
    // Each option after --serve must be "--port N", and a later --port overrides an earlier one.
    // With no --port, port stays 0 and is passed to Serve as is.
    for (size_t i = 1; i < args.size(); i++) {
      if (args[i] != "--port") return BadArgument(args[i]);
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "larkspur: --port needs a port number\n");
        return Usage(stderr, 2);
      }
      if (!ParsePort(args[i + 1].c_str(), port)) {
        std::fprintf(stderr, "larkspur: --port needs a port number from 1 to 65535, not %s\n",
                     base::Quote(args[i + 1]).c_str());
        return Usage(stderr, 2);
      }
      i++;
    }
    return Serve(port);
  }
  std::fprintf(stderr, "larkspur: unknown option %s\n", mode.c_str());
  return Usage(stderr, 2);
}

}  // namespace larkspur::app
