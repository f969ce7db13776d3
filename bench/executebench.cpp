// Executes a plan of N moves with the history store as journal and compares
// it with a loop of plain rename() calls over the same files.
//
//   larkspur_executebench [N] [--rounds R]
//
// Works in a fresh folder under $TMPDIR (or /tmp) and removes it afterwards.
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/engine/executor.h"
#include "internal/history/store.h"

namespace {

namespace fs = std::filesystem;
using namespace larkspur;
using Clock = std::chrono::steady_clock;

// Wall time and the CPU time of this (single-threaded) process, in seconds.
// The CPU time is the steadier figure on a machine shared with other work.
struct Times {
  // Both figures are in seconds, as differences of two readings.
  double wall = 0, cpu = 0;
};

// Reads the CPU time the whole process has used and returns it as seconds in a double.
double CpuNow() {
  struct timespec ts {};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The clock starts when the object is built. Each Elapsed call measures from that point, so create
// the object just before the timed work.
class Stopwatch {
 public:
  Times Elapsed() const {
    return {std::chrono::duration<double>(Clock::now() - wall_).count(), CpuNow() - cpu_};
  }

 private:
  Clock::time_point wall_ = Clock::now();
  double cpu_ = CpuNow();
};

// Targets are spread over this many folders by i % kFolders: file 12345 goes to
// out/d45/f12345.txt.
constexpr int kFolders = 100;

// Indexes are zero-padded to five digits. Larger indexes just get longer names.
std::string Rel(int i) { return fmt::format("in/f{:05}.txt", i); }
std::string Target(int i) {
  return fmt::format("out/d{:02}/f{:05}.txt", i % kFolders, i);
}

// A fresh source tree: N small files and the target folders.
void Prepare(const std::string& root, int n) {
  // The tree is wiped first because the previous round left its files under out/, and every round
  // must start from the same state.
  fs::remove_all(root);
  fs::create_directories(root + "/in");
  for (int d = 0; d < kFolders; d++)
    fs::create_directories(fmt::format("{}/out/d{:02}", root, d));
  // Each file holds its own index as text.
  for (int i = 0; i < n; i++) std::ofstream(root + "/" + Rel(i)) << i;
}

// Prepare runs before the Stopwatch exists, so only the renames are timed.
Times RawRenames(const std::string& root, int n) {
  Prepare(root, n);
  Stopwatch watch;
  for (int i = 0; i < n; i++) {
    std::string from = root + "/" + Rel(i);
    std::string to = root + "/" + Target(i);
    if (::rename(from.c_str(), to.c_str()) != 0) std::perror("rename");
  }
  return watch.Elapsed();
}

// The database and its -wal and -shm side files are removed, so that each run journals into an
// empty store.
Times Executor(const std::string& root, const std::string& db, int n, bool with_store) {
  Prepare(root, n);
  fs::remove(db);
  fs::remove(db + "-wal");
  fs::remove(db + "-shm");
  domain::OperationPlan plan{"bench", root, {}, {}};
  for (int i = 0; i < n; i++) {
    domain::Operation op;
    op.ID = domain::NewID();
    op.Type = "move";
    op.SourceRel = Rel(i);
    op.TargetRel = Target(i);
    plan.Operations.push_back(op);
  }
  engine::ValidatedPlan vp = engine::PlanValidator{}.Validate(&plan, {});
  auto store = history::Store::Open(db);
  if (!store.ok()) {
    std::fprintf(stderr, "open: %s\n", store.error().message().c_str());
    exit(1);
  }
  domain::SortingTask task;
  task.ID = "bench";
  task.SourceRoot = root;
  task.Status = "pending";
  (void)(*store)->RecordTask(task);
  // Without the store the executor gets a journal that does nothing, so the two Executor rows
  // differ only in the journaling.
  engine::NopJournal nop;
  engine::OperationJournal* journal = &nop;
  if (with_store) journal = store->get();

  Stopwatch watch;
  engine::ExecuteOutput out = engine::Executor{}.Execute(
      {}, vp, "auto_rename", engine::DryRun::kNo, nullptr, journal);
  Times t = watch.Elapsed();
  // A run with any failed move ends the process, because its timing would cover fewer moves than
  // the others.
  if (out.result.Succeeded != n) {
    std::fprintf(stderr, "only %lld of %d moves succeeded\n",
                 static_cast<long long>(out.result.Succeeded), n);
    exit(1);
  }
  return t;
}

// Wall and CPU medians are taken separately, so the two figures may come from different rounds.
Times Median(const std::vector<Times>& v) {
  std::vector<double> wall, cpu;
  for (const Times& t : v) {
    wall.push_back(t.wall);
    cpu.push_back(t.cpu);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  int n = 10000;
  int rounds = 5;
  // Any argument other than "--rounds R" is read as N, and the last one given wins.
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      n = std::atoi(argv[i]);
    }
  }
  const char* tmp = getenv("TMPDIR");
  std::string base =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/larkspur-execbench-XXXXXX";
  // mkdtemp rewrites the XXXXXX inside base's own buffer, so base then names the folder it
  // created.
  if (mkdtemp(base.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string root = base + "/root";
  const std::string db = base + "/history.db";

  std::vector<Times> raw, nop, store;
  for (int r = 0; r < rounds; r++) {
    raw.push_back(RawRenames(root, n));
    nop.push_back(Executor(root, db, n, false));
    store.push_back(Executor(root, db, n, true));
  }
  // Removing base also removes the history database, which lives inside it.
  fs::remove_all(base);

  // Per-move cost and the ratio are taken against the rename loop: 0.5 s wall for 10,000 moves
  // gives 50.0 us/move, and 2.00x against a 0.25 s loop.
  auto line = [n](const char* name, Times t, Times against) {
    std::printf(
        "%-24s wall %7.1f ms %6.1f us/move %5.2fx | cpu %7.1f ms %6.1f us/move %5.2fx\n",
        name, t.wall * 1000, t.wall * 1e6 / n, t.wall / against.wall, t.cpu * 1000,
        t.cpu * 1e6 / n, t.cpu / against.cpu);
  };
  std::printf("%d moves, median of %d rounds\n", n, rounds);
  // The baseline is compared with itself, so its ratio always prints as 1.00x.
  line("rename() loop", Median(raw), Median(raw));
  line("Execute, no journal", Median(nop), Median(raw));
  line("Execute, history store", Median(store), Median(raw));
  return 0;
}
