#include "internal/engine/project.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/strings.h"
#include "internal/engine/components.h"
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
  std::optional<int64_t> ta = Nanos(a.entry.ModifiedAt);
  std::optional<int64_t> tb = Nanos(b.entry.ModifiedAt);
  if (windowDays > 0 && ta && tb) {
    __int128 diff = static_cast<__int128>(*ta) - static_cast<__int128>(*tb);
    if (diff < 0) diff = -diff;
    if (diff > projectWindowNanos(windowDays)) return false;
  }
  if (related(a.part, b.part)) return true;
  if (a.isAnchor || b.isAnchor) return SharesWord(a.part, b.part);
  return false;
}

void applyProjectCluster(std::vector<domain::Operation>& ops,
                         const std::vector<projectItemRef>& members, int largeSize) {
  if (members.empty()) return;
  std::vector<const stemParts*> parts;
  parts.reserve(members.size());
  for (const projectItemRef& m : members) parts.push_back(&m.part);
  std::string name = clusterName(parts);
  if (name.empty()) {
    const projectItemRef* named = &members.front();
    for (const projectItemRef& m : members) {
      if (m.isAnchor) {
        named = &m;
        break;
      }
    }
    name = std::string(stemOf(named->entry.Name));
  }
  name = std::string(base::TrimSpace(name));
  if (name.empty()) return;

  bool large = largeSize > 0 && members.size() >= static_cast<size_t>(largeSize);
  for (const projectItemRef& m : members) {
    domain::Operation& op = ops[m.idx];
    std::string base(lastElement(op.SourceRel));
    if (large && !m.folderName.empty()) {
      op.TargetRel = name + "/" + m.folderName + "/" + base;
    } else {
      op.TargetRel = name + "/" + base;
    }
    op.Reason = "project:" + name;
  }
}

std::vector<domain::Operation> ClusterProjects(
    const std::vector<domain::Operation>& input,
    const std::vector<domain::FileEntry>& files, bool enabled, int minSize,
    int windowDays, int largeSize) {
  if (!enabled || input.size() < 2) return input;
  size_t min_size = static_cast<size_t>(std::max(minSize, 2));
  std::vector<domain::Operation> ops = onePerSource(input);

  std::unordered_map<std::string_view, const domain::FileEntry*> by_path;
  by_path.reserve(files.size());
  for (const domain::FileEntry& f : files) by_path[f.RelativePath] = &f;

  std::vector<std::vector<projectItemRef>> buckets;
  std::unordered_map<std::string, size_t> bucket_of;
  for (size_t i = 0; i < ops.size(); i++) {
    const domain::Operation& op = ops[i];
    if (!takesPartInGrouping(op)) continue;
    projectItemRef ref;
    ref.idx = i;
    ref.op = op;
    if (auto it = by_path.find(op.SourceRel); it != by_path.end()) {
      ref.entry = *it->second;
    } else {
      ref.entry.Name = std::string(lastElement(op.SourceRel));
      ref.entry.RelativePath = op.SourceRel;
      ref.entry.Extension = normExt("", op.SourceRel);
    }
    ref.part = splitStem(stemOf(ref.entry.Name));
    ref.isAnchor = isProjectExt(base::ToLower(ref.entry.Extension));
    ref.folderName = std::string(firstSegment(op.TargetRel));
    auto [it, fresh] = bucket_of.emplace(folderOf(op.SourceRel), buckets.size());
    if (fresh) buckets.emplace_back();
    buckets[it->second].push_back(std::move(ref));
  }

  relationOptions opts;
  opts.anchorWords = true;
  if (windowDays > 0) opts.windowNanos = projectWindowNanos(windowDays);
  for (std::vector<projectItemRef>& bucket : buckets) {
    if (bucket.size() < min_size) continue;
    std::sort(bucket.begin(), bucket.end(),
              [](const projectItemRef& a, const projectItemRef& b) {
                return a.op.SourceRel < b.op.SourceRel;
              });
    std::vector<relationItem> items(bucket.size());
    for (size_t i = 0; i < bucket.size(); i++) {
      items[i].part = &bucket[i].part;
      items[i].time = Nanos(bucket[i].entry.ModifiedAt);
      items[i].anchor = bucket[i].isAnchor;
    }
    std::vector<size_t> label = relatedComponents(items, opts);
    std::unordered_map<size_t, std::vector<size_t>> sets;
    std::vector<size_t> order;
    for (size_t i = 0; i < bucket.size(); i++) {
      auto [it, fresh] = sets.try_emplace(label[i]);
      if (fresh) order.push_back(label[i]);
      it->second.push_back(i);
    }
    for (size_t l : order) {
      const std::vector<size_t>& idx = sets[l];
      if (idx.size() < min_size) continue;
      std::vector<projectItemRef> members;
      members.reserve(idx.size());
      for (size_t i : idx) members.push_back(bucket[i]);
      applyProjectCluster(ops, members, largeSize);
    }
  }
  return reresolveTargets(std::move(ops));
}

}  // namespace larkspur::engine
