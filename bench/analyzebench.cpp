// Times the rule analysis of a scanned tree against the scan itself, with all
// six built-in packs switched on, as a tidy of that tree would run them.
//
//   larkspur_analyzebench ROOT [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "internal/rules/engine.h"
#include "internal/rules/store.h"
#include "internal/scanner/scanner.h"

namespace {

using Clock = std::chrono::steady_clock;

// Converts a steady-clock duration to fractional milliseconds, so runs shorter than one
// millisecond still show in the timings.
double Millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Takes the samples by value, so sorting leaves the caller's vector alone. With an even count it
// returns the upper of the two middle values: four samples give index 2. The vector must not be
// empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace larkspur;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ROOT [RUNS]\n", argv[0]);
    return 2;
  }
  // RUNS defaults to 5. A value below 1, or text that atoi reads as 0, is raised to 1, so there is
  // always a sample for Median.
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  auto packs = rules::embeddedBuiltinPacks();
  if (!packs.ok()) {
    std::fprintf(stderr, "%s\n", packs.error().message().c_str());
    return 1;
  }
  // Every pack is switched on, whatever its stored default, so the analysis runs all the rules.
  for (domain::RulePack& p : *packs) p.Enabled = true;

  std::vector<double> scan_ms, analyze_ms;
  size_t files = 0, matched = 0, unmatched = 0;
  for (int i = 0; i < runs; i++) {
    auto start = Clock::now();
    // The scan is repeated and timed in each run, so the analyze / scan ratio compares medians
    // taken over the same number of runs.
    auto scanned = scanner::Scanner{}.Scan(std::stop_token{}, argv[1], true, false);
    scan_ms.push_back(Millis(Clock::now() - start));
    if (!scanned.ok()) {
      std::fprintf(stderr, "scan failed: %s\n", scanned.error().message().c_str());
      return 1;
    }
    start = Clock::now();
    domain::RuleAnalysis analysis =
        rules::Engine{}.Analyze(std::stop_token{}, *scanned, *packs);
    analyze_ms.push_back(Millis(Clock::now() - start));
    // These counts are overwritten each run, so the figures printed are those of the last run.
    files = scanned->size();
    matched = analysis.Matched.size();
    unmatched = analysis.Unmatched.size();
  }
  const double scan = Median(scan_ms), analyze = Median(analyze_ms);
  std::printf("files: %zu (matches %zu, unmatched %zu)\n", files, matched, unmatched);
  std::printf("scan:    median %.1f ms over %d runs\n", scan, runs);
  std::printf("analyze: median %.1f ms over %d runs (%.0f files/s)\n", analyze, runs,
              files / (analyze / 1000));
  std::printf("analyze / scan: %.2f (goal: at most 0.50)\n", analyze / scan);
  return 0;
}
