// Runs the refinement steps of a tidy over a real folder and times them.
//
//   larkspur_dupbench dups ROOT [--print] [--quiet]
//       Scans ROOT and detects duplicates by content, as a tidy with
//       duplicate handling does. --print writes the duplicate sets in the
//       usual one-path-per-line form, sets separated by a blank line.
//   larkspur_dupbench group ROOT [--quiet] [--repeat=N]
//       Scans ROOT, pairs sidecars, plans every file into a category folder
//       by its extension, then runs project clustering and name-cluster
//       grouping, reporting each step's time (the fastest of N runs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "internal/domain/domain.h"
#include "internal/engine/dedup.h"
#include "internal/engine/group.h"
#include "internal/engine/project.h"
#include "internal/engine/sidecar.h"
#include "internal/scanner/scanner.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace engine = larkspur::engine;
namespace domain = larkspur::domain;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A stand-in for the rule packs: the category folder of an extension.
std::string Category(const std::string& ext) {
  static const std::map<std::string, std::string> kFolders = {
      {".mkv", "Videos"},     {".mp4", "Videos"},     {".mov", "Videos"},
      {".srt", "Subtitles"},  {".ass", "Subtitles"},  {".lrc", "Lyrics"},
      {".mp3", "Audio"},      {".cr2", "Raw Photos"}, {".xmp", "Raw Photos"},
      {".jpg", "Images"},     {".png", "Images"},     {".psd", "Design"},
      {".docx", "Documents"}, {".txt", "Documents"}};
  auto it = kFolders.find(ext);
  return it == kFolders.end() ? "Others" : it->second;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s dups|group ROOT [--print] [--quiet]\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  std::string root = argv[2];
  bool print = false, quiet = false;
  int repeat = 1;
  for (int i = 3; i < argc; i++) {
    print |= std::strcmp(argv[i], "--print") == 0;
    quiet |= std::strcmp(argv[i], "--quiet") == 0;
    if (std::strncmp(argv[i], "--repeat=", 9) == 0)
      repeat = std::max(1, std::atoi(argv[i] + 9));
  }

  auto t0 = Clock::now();
  auto scanned = larkspur::scanner::Scanner{}.Scan(std::stop_token{}, root, true, false);
  if (!scanned.ok()) {
    std::fprintf(stderr, "scan failed: %s\n", scanned.error().message().c_str());
    return 1;
  }
  const std::vector<domain::FileEntry>& files = *scanned;
  auto t1 = Clock::now();

  if (mode == "dups") {
    engine::DuplicateReport r =
        engine::DetectDuplicates(root, files, "content", "newest");
    auto t2 = Clock::now();
    if (print) {
      for (const engine::DedupGroup& g : r.Groups) {
        std::printf("%s/%s\n", root.c_str(), g.Keep.RelativePath.c_str());
        for (const auto& e : g.Extras)
          std::printf("%s/%s\n", root.c_str(), e.RelativePath.c_str());
        std::printf("\n");
      }
    }
    if (!quiet) {
      size_t extras = 0;
      for (const auto& g : r.Groups) extras += g.Extras.size();
      std::fprintf(stderr, "files %zu, sets %zu, extra copies %zu, suspects %zu\n",
                   files.size(), r.Groups.size(), extras, r.Suspects.size());
      std::fprintf(stderr, "scan %.1f ms, detection %.1f ms\n", Ms(t1 - t0), Ms(t2 - t1));
    }
    return 0;
  }
  if (mode != "group") {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }

  // The refinement steps are pure functions of their input, so repeating
  // them on the same scan and keeping the fastest run takes out the noise
  // of a shared machine.
  Clock::duration pairing = Clock::duration::max();
  std::map<std::string, std::string> follow;
  for (int r = 0; r < repeat; r++) {
    auto a = Clock::now();
    follow = engine::PairSidecars(files);
    pairing = std::min(pairing, Clock::now() - a);
  }
  auto t2 = Clock::now();
  std::map<std::string, const domain::FileEntry*> by_id;
  for (const auto& f : files) by_id[f.ID] = &f;
  std::vector<domain::Operation> ops;
  std::map<std::string, std::string> target_of;
  for (const auto& f : files) {
    if (follow.contains(f.ID)) continue;
    domain::Operation op;
    op.ID = domain::NewID();
    op.Type = "move";
    op.SourceRel = f.RelativePath;
    op.TargetRel = Category(f.Extension) + "/" + f.Name;
    op.SourceType = "rule";
    op.Confidence = 1;
    op.Status = "prepared";
    target_of[f.ID] = op.TargetRel;
    ops.push_back(std::move(op));
  }
  for (const auto& [side, lead] : follow) {
    domain::Operation op;
    op.ID = domain::NewID();
    op.Type = "move";
    op.SourceRel = by_id[side]->RelativePath;
    const std::string& lt = target_of[lead];
    op.TargetRel = lt.substr(0, lt.rfind('/') + 1) + by_id[side]->Name;
    op.SourceType = "rule";
    op.Reason = "follow:" + by_id[lead]->Name;
    ops.push_back(std::move(op));
  }
  auto t3 = Clock::now();
  Clock::duration clustering = Clock::duration::max(), grouping = Clock::duration::max();
  std::vector<domain::Operation> clustered, grouped;
  for (int r = 0; r < repeat; r++) {
    // The tidy hands each step's list on to the next, so the steps move the
    // operations rather than copy them; the copies this loop needs are made
    // outside the timed parts.
    std::vector<domain::Operation> plan = ops;
    auto a = Clock::now();
    clustered = engine::ClusterProjects(std::move(plan), files, true, 2, 14, 6);
    clustering = std::min(clustering, Clock::now() - a);
    std::vector<domain::Operation> handed = clustered;
    auto b = Clock::now();
    grouped = engine::GroupOps(std::move(handed));
    grouping = std::min(grouping, Clock::now() - b);
  }
  if (!quiet) {
    size_t project = 0, moved = 0;
    for (size_t i = 0; i < grouped.size(); i++) {
      project += grouped[i].Reason.starts_with("project:");
      moved += grouped[i].TargetRel != clustered[i].TargetRel;
    }
    std::fprintf(stderr,
                 "files %zu, sidecars paired %zu, in projects %zu, regrouped %zu\n",
                 files.size(), follow.size(), project, moved);
    std::fprintf(
        stderr,
        "scan %.1f ms | pairing %.1f ms, planning stand-in %.1f ms, "
        "project clustering %.1f ms, grouping %.1f ms; refinement total %.1f ms\n",
        Ms(t1 - t0), Ms(pairing), Ms(t3 - t2), Ms(clustering), Ms(grouping),
        Ms(pairing + clustering + grouping));
  }
  return 0;
}
