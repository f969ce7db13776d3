#include "internal/engine/project.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/engine/components.h"
#include "internal/engine/dedup.h"
#include "internal/engine/group.h"

namespace larkspur::engine {
namespace {

std::optional<int64_t> Nanos(const std::optional<base::TimePoint>& t) {
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch())
      .count();
}

bool SharesWord(const stemParts& a, const stemParts& b) {
  for (const std::string& tok : a.core) {
    if (runeCount(tok) < 2) continue;
    if (std::find(b.core.begin(), b.core.end(), tok) != b.core.end()) return true;
  }
  return false;
}

}  // namespace

bool isProjectExt(std::string_view ext) {
  static const std::unordered_set<std::string_view> set = {
      ".psd", ".psb", ".ai",   ".sketch", ".fig", ".blend",     ".c4d",
      ".max", ".fbx", ".obj",  ".prproj", ".aep", ".drp",       ".fcp",
      ".cpr", ".flp", ".als",  ".logic",  ".dwg", ".dxf",       ".step",
      ".skp", ".rvt", ".pptx", ".key",    ".sln", ".xcodeproj", ".csproj",
  };
  return set.contains(ext);
}

int64_t projectWindowNanos(int windowDays) {
  if (windowDays <= 0) return 0;
  constexpr int64_t kDay = int64_t{24} * 3600 * 1000 * 1000 * 1000;
  if (windowDays > INT64_MAX / kDay) return INT64_MAX;
  return windowDays * kDay;
}

bool shouldClusterTogether(int windowDays, const projectItemRef& a,
                           const projectItemRef& b) {
  std::optional<int64_t> ta = Nanos(a.entry->ModifiedAt);
  std::optional<int64_t> tb = Nanos(b.entry->ModifiedAt);
  if (windowDays > 0 && ta && tb) {
    __int128 diff = static_cast<__int128>(*ta) - static_cast<__int128>(*tb);
    if (diff < 0) diff = -diff;
    if (diff > projectWindowNanos(windowDays)) return false;
  }
  if (related(a.part, b.part)) return true;
  if (a.isAnchor || b.isAnchor) return SharesWord(a.part, b.part);
  return false;
}

std::unordered_set<std::string> topLevelFiles(const std::vector<domain::FileEntry>& files) {
  std::unordered_set<std::string> out;
  for (const domain::FileEntry& f : files) {
    if (!f.IsDir && f.RelativePath.find('/') == std::string::npos) out.insert(f.RelativePath);
  }
  return out;
}

void applyProjectCluster(std::vector<domain::Operation>& ops,
                         const std::vector<const projectItemRef*>& members,
                         int largeSize, const std::unordered_set<std::string>* topFiles) {
  if (members.empty()) return;
  std::vector<const stemParts*> parts;
  parts.reserve(members.size());
  for (const projectItemRef* m : members) parts.push_back(&m->part);
  std::string name = clusterName(parts);
  if (name.empty()) {
    const projectItemRef* named = members.front();
    for (const projectItemRef* m : members) {
      if (m->isAnchor) {
        named = m;
        break;
      }
    }
    name = std::string(stemOf(named->entry->Name));
  }
  // "README (2)" and "Report copy" name the same project as their originals.
  name = stripCopyMarkers(base::TrimSpace(name));
  if (name.empty()) return;
  // A file named like the project (a "changelog" beside "changelog.gz")
  // holds that path: the folder takes the next free name.
  if (topFiles != nullptr && topFiles->contains(name)) {
    std::string base = name;
    for (int n = 1; topFiles->contains(name); n++) name = fmt::format("{} ({})", base, n);
  }

  bool large = largeSize > 0 && members.size() >= static_cast<size_t>(largeSize);
  for (const projectItemRef* m : members) {
    domain::Operation& op = ops[m->idx];
    std::string_view base = lastElement(op.SourceRel);
    std::string target = name;
    if (large && !m->folderName.empty()) target += "/" + m->folderName;
    target += "/";
    target += base;
    op.TargetRel = std::move(target);
    op.Reason = "project:" + name;
  }
}

std::vector<domain::Operation> ClusterProjects(
    std::vector<domain::Operation> input, const std::vector<domain::FileEntry>& files,
    bool enabled, int minSize, int windowDays, int largeSize) {
  if (!enabled || input.size() < 2) return input;
  size_t min_size = static_cast<size_t>(std::max(minSize, 2));
  std::vector<domain::Operation> ops = onePerSource(std::move(input));

  // Scanned files by path: a sorted array (the last entry of a path wins,
  // as in a map filled in order) searched by halving.
  // Both lists sorted by path are walked side by side. A scan usually
  // arrives in that order already.
  std::vector<const domain::FileEntry*> by_path;
  by_path.reserve(files.size());
  for (const domain::FileEntry& f : files) by_path.push_back(&f);
  auto path_less = [](auto* a, auto* b) { return a->RelativePath < b->RelativePath; };
  if (!std::is_sorted(by_path.begin(), by_path.end(), path_less)) {
    std::stable_sort(by_path.begin(), by_path.end(), path_less);
  }
  size_t cursor = 0;
  auto lookup = [&](const std::string& rel) -> const domain::FileEntry* {
    while (cursor < by_path.size() && by_path[cursor]->RelativePath < rel) cursor++;
    const domain::FileEntry* found = nullptr;
    while (cursor < by_path.size() && by_path[cursor]->RelativePath == rel) {
      found = by_path[cursor++];
    }
    return found;
  };

  std::vector<projectItemRef> refs;
  refs.reserve(ops.size());
  // Operations whose source the scan does not list stand alone, with what
  // the path tells; a deque keeps their addresses fixed.
  std::deque<domain::FileEntry> standalone;
  std::vector<std::vector<size_t>> buckets;
  std::unordered_map<std::string_view, size_t> bucket_of;
  for (size_t i = 0; i < ops.size(); i++) {
    const domain::Operation& op = ops[i];
    if (!takesPartInGrouping(op) || isInPlace(op)) continue;
    projectItemRef& ref = refs.emplace_back();
    ref.idx = i;
    ref.op = &op;
    if (const domain::FileEntry* f = lookup(op.SourceRel)) {
      ref.entry = f;
    } else {
      domain::FileEntry& e = standalone.emplace_back();
      e.Name = std::string(lastElement(op.SourceRel));
      e.RelativePath = op.SourceRel;
      e.Extension = normExt("", op.SourceRel);
      ref.entry = &e;
    }
    ref.part = splitProjectStem(stemOf(ref.entry->Name));
    ref.isAnchor = isProjectExt(base::ToLower(ref.entry->Extension));
    ref.folderName = std::string(firstSegment(op.TargetRel));
    // A file in a project folder named after it (with its category folder
    // inside, for a large project, and a media cluster folder below) is
    // where a tidy puts it: it stays and joins no new project.
    if (sitsInOwnFolder(op.SourceRel, ref.folderName, ref.part, 3)) {
      ops[i].TargetRel = ops[i].SourceRel;
      refs.pop_back();
      continue;
    }
    auto [it, fresh] = bucket_of.emplace(folderOf(op.SourceRel), buckets.size());
    if (fresh) buckets.emplace_back();
    buckets[it->second].push_back(refs.size() - 1);
  }

  const std::unordered_set<std::string> top_files = topLevelFiles(files);
  relationOptions opts;
  opts.anchorWords = true;
  if (windowDays > 0) opts.windowNanos = projectWindowNanos(windowDays);
  for (std::vector<size_t>& bucket : buckets) {
    // ops is sorted by source, so every bucket already is too.
    if (bucket.size() < min_size) continue;
    std::vector<relationItem> items(bucket.size());
    for (size_t i = 0; i < bucket.size(); i++) {
      const projectItemRef& r = refs[bucket[i]];
      items[i].part = &r.part;
      items[i].time = Nanos(r.entry->ModifiedAt);
      items[i].anchor = r.isAnchor;
    }
    for (const std::vector<size_t>& set : componentSets(relatedComponents(items, opts))) {
      if (set.size() < min_size) continue;
      // A file and its copies ("map", "map (1)") count as one member.
      std::unordered_set<std::string> distinct;
      size_t unnamed = 0;
      for (size_t i : set) {
        std::string key = cleanNameKey(refs[bucket[i]].entry->Name);
        if (key.empty()) {
          unnamed++;
        } else {
          distinct.insert(std::move(key));
        }
      }
      if (distinct.size() + unnamed < min_size) continue;
      std::vector<const projectItemRef*> members;
      members.reserve(set.size());
      for (size_t i : set) members.push_back(&refs[bucket[i]]);
      applyProjectCluster(ops, members, largeSize, &top_files);
    }
  }
  return reresolveTargets(std::move(ops));
}

}  // namespace larkspur::engine
