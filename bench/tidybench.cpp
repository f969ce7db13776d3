// Times a whole TidyScan (scan, rules, plan, sidecars, projects, grouping;
// duplicate handling off, as in the default settings) against the bare scan
// of the same tree, in one process.
//
//   larkspur_tidybench ROOT [ROUNDS]
//
// HOME is pointed at a fresh temporary folder so that the default settings
// and the built-in packs are used, and nothing of the real home is touched.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/app/app.h"
#include "internal/app/tidy.h"
#include "internal/engine/dedup.h"
#include "internal/engine/group.h"
#include "internal/engine/planner.h"
#include "internal/engine/project.h"
#include "internal/engine/sidecar.h"
#include "internal/rules/engine.h"
#include "internal/scanner/scanner.h"

namespace {

double Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ROOT [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string root = std::filesystem::absolute(argv[1]).lexically_normal().string();
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  char home[] = "/tmp/larkspur-tidybench-XXXXXX";
  if (mkdtemp(home) == nullptr) return 1;
  setenv("HOME", home, 1);

  if (argc > 3 && std::string(argv[3]) == "--phases") {
    // The steps of a tidy scan one by one, to see where the time goes.
    // Wall time, and the CPU time of this thread (the steps after the scan
    // run on it alone), which stays meaningful when other work shares the
    // machine.
    using Clock = std::chrono::steady_clock;
    auto cpu_now = [] {
      timespec ts{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
    };
    auto t = Clock::now();
    double cpu = cpu_now();
    auto lap = [&](const char* what) {
      auto now = Clock::now();
      double c = cpu_now();
      std::printf("%-16s %8.0f ms  (thread CPU %6.0f ms)\n", what, Millis(now - t), c - cpu);
      t = now;
      cpu = c;
    };
    auto a = larkspur::app::analyzeRoot(std::stop_token{}, root, true);
    lap("scan+analyze");
    larkspur::engine::PlanInput in;
    in.Follow = larkspur::engine::PairSidecars(a->files);
    lap("sidecars");
    in.TaskID = "bench";
    in.SourceRoot = root;
    in.Packs = a->packs;
    in.Analysis = std::move(a->analysis);
    in.Files = std::move(a->files);
    lap("hand over");
    auto plan = larkspur::engine::Planner().BuildLean(in);
    lap("plan");
    larkspur::engine::leanOnePerSource(*plan);
    larkspur::engine::clusterProjectsLean(*plan, in.Files, 2, 14, 6);
    lap("projects");
    larkspur::engine::groupLean(*plan);
    lap("grouping");
    std::vector<larkspur::domain::Operation> ops;
    ops.reserve(plan->items.size());
    for (const auto& item : plan->items) {
      ops.push_back(larkspur::engine::planOperation(*plan, item, in));
    }
    lap("records");
    std::printf("operations: %zu\n", ops.size());
    return 0;
  }

  std::vector<double> scan_ms, tidy_ms;
  size_t files = 0, ops = 0;
  larkspur::app::App app;
  for (int i = 0; i < rounds; i++) {
    auto t0 = std::chrono::steady_clock::now();
    auto scanned = larkspur::scanner::Scanner{}.Scan(std::stop_token{}, root, true, false);
    auto t1 = std::chrono::steady_clock::now();
    if (!scanned.ok()) {
      std::fprintf(stderr, "scan failed: %s\n", scanned.error().message().c_str());
      return 1;
    }
    files = scanned->size();
    scanned = std::vector<larkspur::domain::FileEntry>{};
    auto t2 = std::chrono::steady_clock::now();
    auto result = app.TidyScan(root, true);
    auto t3 = std::chrono::steady_clock::now();
    if (!result.ok()) {
      std::fprintf(stderr, "tidy scan failed: %s\n", result.error().message().c_str());
      return 1;
    }
    ops = result->Plan->Operations.size();
    scan_ms.push_back(Millis(t1 - t0));
    tidy_ms.push_back(Millis(t3 - t2));
  }
  std::sort(scan_ms.begin(), scan_ms.end());
  std::sort(tidy_ms.begin(), tidy_ms.end());
  double scan = scan_ms[scan_ms.size() / 2], tidy = tidy_ms[tidy_ms.size() / 2];
  std::printf("files: %zu, operations: %zu\n", files, ops);
  std::printf("bare scan: %.0f ms (median of %d)\n", scan, rounds);
  std::printf("TidyScan:  %.0f ms (median of %d), %.2fx the scan\n", tidy, rounds,
              tidy / scan);
  app.ServiceShutdown();
  std::filesystem::remove_all(home);
  return 0;
}
