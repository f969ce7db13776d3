// `larkspur --watch` as a separate process: a file saved into the folder is
// tidied, listed in the history and undone with --undo; stopped with SIGTERM
// in the middle of a run, every file is at its source or at the target the
// history recorded for it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "internal/history/store.h"
#include "internal/testutil/testutil.h"
#include "internal/watch/list.h"

namespace larkspur {
namespace {

using namespace std::chrono_literals;
using testutil::Exists;
using testutil::TempDir;

// Polls done every 20ms until it is true or the limit passes, then asks once more, so a condition
// that became true during the last sleep still counts; with the 30s default that is about 1500
// polls.
template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// The program started with a temporary HOME and no desktop session; its
// standard error goes to a file.
class Program {
 public:
  // Spawns LARKSPUR_BIN with only HOME, LANG and PATH set. Standard output goes to /dev/null, and
  // standard error is truncated into log with mode 0600. If posix_spawn fails, pid_ is -1 and ok()
  // reports false.
  Program(const std::string& home, std::vector<std::string> args, const std::string& log) {
    std::vector<std::string> env = {"HOME=" + home, "LANG=C.UTF-8",
                                    "PATH=/usr/bin:/bin"};
    // The binary path becomes argv[0], ahead of the caller's arguments.
    args.insert(args.begin(), LARKSPUR_BIN);
    std::vector<char*> argv, envp;
    // argv and envp point into the strings of args and env, which stay alive until posix_spawn
    // returns.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (posix_spawn(&pid_, LARKSPUR_BIN, &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  // Kills and reaps a child still running, so a failed assertion leaves no process behind; after a
  // successful Wait, pid_ is -1 and this does nothing.
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0; }
  void Signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or -1 when it did not end in time.
  int Wait(std::chrono::milliseconds limit = 30s) {
    int status = 0;
    bool ended = WaitFor(
        [&] {
          // With WNOHANG, waitpid returns 0 while the child runs, so this is true only once the
          // child has been reaped.
          pid_t r = ::waitpid(pid_, &status, WNOHANG);
          return r == pid_;
        },
        limit);
    if (!ended) return -1;
    // Cleared so the destructor does not signal a pid that has already been reaped.
    pid_ = -1;
    // A death by signal maps to 128 plus the signal number, as a shell reports it; SIGKILL (9)
    // gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

// Runs the program to its end and returns its standard output.
std::string RunToEnd(const std::string& home, const std::vector<std::string>& args,
                     int* code) {
  // HOME and each argument are single-quoted for the shell, and standard error is discarded, so
  // only standard output is collected.
  std::string cmd = std::string("HOME='") + home + "' LANG=C.UTF-8 " + LARKSPUR_BIN;
  for (const std::string& a : args) cmd += " '" + a + "'";
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int st = ::pclose(p);
  *code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// Writes watch.toml with a one-second settle time; an empty folder adds no watch entry.
void UseFastSettle(const std::string& home, const std::string& folder) {
  // The list as the settings screen writes it, settling after one second.
  std::filesystem::create_directories(home + "/.larkspur");
  watch::WatchList list;
  list.SettleSeconds = 1;
  // The single entry is named w1 and watches folder.
  if (!folder.empty()) list.Watches.push_back(watch::Watch{"w1", folder, false, false, false, {}});
  testutil::WriteFile(home + "/.larkspur/watch.toml", watch::Marshal(list));
}

TEST(WatchCommand, SavedFileIsTidiedListedAndUndone) {
  TempDir home, dl;
  // The list names no folder here, so the folder to watch is passed as the argument of --watch.
  UseFastSettle(home.path(), "");
  const std::string log = home.Path("watch.log");
  Program prog(home.path(), {"--watch", dl.path()}, log);
  ASSERT_TRUE(prog.ok());
  // A file written before the watcher logs that it is ready could be missed, so the test waits for
  // that line first.
  ASSERT_TRUE(WaitFor([&] {
    return testutil::ReadFile(log).find("[watch] watching") != std::string::npos;
  }));
  testutil::WriteFile(dl.Path("invoice.pdf"), "%PDF-1.4 invoice");
  // The file disappearing from the folder is taken as the sign it was moved.
  ASSERT_TRUE(WaitFor([&] { return !Exists(dl.Path("invoice.pdf")); }))
      << testutil::ReadFile(log);
  // SIGINT must end the program with status 0 and log its summary line.
  prog.Signal(SIGINT);
  EXPECT_EQ(prog.Wait(), 0);
  const std::string said = testutil::ReadFile(log);
  EXPECT_NE(said.find("1 files tidied in " + dl.path()), std::string::npos) << said;

  int code = 0;
  std::string history = RunToEnd(home.path(), {"--history"}, &code);
  ASSERT_EQ(code, 0);
  EXPECT_NE(history.find(dl.path()), std::string::npos) << history;
  // The history line's first field, up to the first space, is passed to --undo as the task.
  std::string task = history.substr(0, history.find(' '));
  RunToEnd(home.path(), {"--undo", task}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(Exists(dl.Path("invoice.pdf")));
}

TEST(WatchCommand, SigtermMidRunLeavesEveryFileAtSourceOrRecordedTarget) {
  TempDir home, dl;
  // Here the folder comes from watch.toml, so --watch is given no argument.
  UseFastSettle(home.path(), dl.path());
  const std::string log = home.Path("watch.log");
  Program prog(home.path(), {"--watch"}, log);
  ASSERT_TRUE(prog.ok());
  ASSERT_TRUE(WaitFor([&] {
    return testutil::ReadFile(log).find("[watch] watching") != std::string::npos;
  }));
  // Three thousand files make it likely that SIGTERM arrives while a run is still moving them.
  constexpr int kFiles = 3000;
  auto name = [](int i) { return "doc" + std::to_string(i) + ".pdf"; };
  for (int i = 0; i < kFiles; i++) testutil::WriteFile(dl.Path(name(i)), "%PDF " + name(i));
  // Stop as soon as the first files have moved.
  ASSERT_TRUE(WaitFor([&] {
    // Returns true at the first file missing from its source.
    for (int i = 0; i < kFiles; i++) {
      if (!Exists(dl.Path(name(i)))) return true;
    }
    return false;
  }));
  prog.Signal(SIGTERM);
  // The program must stop cleanly on SIGTERM with status 0, not 143.
  ASSERT_EQ(prog.Wait(), 0) << testutil::ReadFile(log);

  base::Result<std::unique_ptr<history::Store>> store =
      history::Store::Open(home.Path(".larkspur/history.db"));
  ASSERT_TRUE(store.ok()) << store.error().message();
  // Reads page 1, with up to 100 tasks per page.
  base::Result<history::TaskPage> tasks = (*store)->ListTasks(1, 100);
  ASSERT_TRUE(tasks.ok());
  ASSERT_FALSE(tasks->Tasks.empty());
  std::map<std::string, std::string> moved;  // source -> recorded target
  for (const domain::SortingTask& t : tasks->Tasks) {
    // A task still pending would mean the stop left a run unfinished in the history.
    EXPECT_NE(t.Status, "pending") << "a run was left unfinished in the history";
    base::Result<std::vector<domain::OperationResult>> ops = (*store)->OperationsForTask(t.ID);
    ASSERT_TRUE(ops.ok());
    for (const domain::OperationResult& r : *ops) {
      if (r.Status == "executed") {
        // emplace returns false for a source already in the map, which means two executed
        // operations were recorded for one file.
        EXPECT_TRUE(moved.emplace(r.SourceAbs, r.TargetAbs).second)
            << r.SourceAbs << " moved twice";
      }
    }
  }
  // Each file must be in exactly one state: still at its source with no executed record, or gone
  // from its source with its recorded target holding the original content.
  int at_source = 0;
  for (int i = 0; i < kFiles; i++) {
    const std::string src = dl.Path(name(i));
    auto it = moved.find(src);
    if (it == moved.end()) {
      EXPECT_TRUE(Exists(src)) << src << " is neither at its source nor recorded as moved";
      at_source++;
    } else {
      EXPECT_FALSE(Exists(src)) << src;
      EXPECT_EQ(testutil::ReadFile(it->second), "%PDF " + name(i)) << it->second;
    }
  }
  // For example, 2400 files left at source plus 600 moved gives 3000; the wait already saw at
  // least one move, so moved cannot be empty.
  EXPECT_EQ(at_source + static_cast<int>(moved.size()), kFiles);
  EXPECT_GT(moved.size(), 0u);
}

}  // namespace
}  // namespace larkspur
