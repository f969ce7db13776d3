#include "internal/engine/group.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "internal/base/strings.h"
#include "internal/engine/components.h"
#include "internal/engine/planner.h"

namespace larkspur::engine {
namespace {

// The participants of each source folder, sorted by source path.
std::vector<std::vector<groupRef>> Buckets(const std::vector<domain::Operation>& ops) {
  std::vector<std::vector<groupRef>> buckets;
  std::unordered_map<std::string_view, size_t> bucket_of;
  for (size_t i = 0; i < ops.size(); i++) {
    const domain::Operation& op = ops[i];
    if (!takesPartInGrouping(op)) continue;
    auto [it, fresh] = bucket_of.emplace(folderOf(op.SourceRel), buckets.size());
    if (fresh) buckets.emplace_back();
    groupRef ref;
    ref.idx = i;
    ref.rel = op.SourceRel;
    ref.ext = normExt("", op.SourceRel);
    ref.part = splitStem(stemOf(lastElement(op.SourceRel)));
    buckets[it->second].push_back(std::move(ref));
  }
  for (std::vector<groupRef>& b : buckets) {
    std::sort(b.begin(), b.end(),
              [](const groupRef& x, const groupRef& y) { return x.rel < y.rel; });
  }
  return buckets;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a == b || base::ToLower(a) == base::ToLower(b);
}

}  // namespace

bool takesPartInGrouping(const domain::Operation& op) {
  return op.SourceType != domain::kSourceFallback && op.Type != domain::kOpTrash;
}

std::vector<domain::Operation> onePerSource(const std::vector<domain::Operation>& ops) {
  std::vector<domain::Operation> out;
  out.reserve(ops.size());
  std::unordered_map<std::string_view, size_t> pos;
  pos.reserve(ops.size());
  for (const domain::Operation& op : ops) {
    auto [it, fresh] = pos.emplace(op.SourceRel, out.size());
    if (fresh) {
      out.push_back(op);
      continue;
    }
    domain::Operation& stored = out[it->second];
    if (stored.Type == domain::kOpTrash && op.Type != domain::kOpTrash) continue;
    stored = op;
  }
  return out;
}

void applyCluster(std::vector<domain::Operation>& ops,
                  const std::vector<groupRef>& members) {
  int media = 0;
  std::string segment;
  for (const groupRef& m : members) {
    if (!isMediaExt(m.ext)) continue;
    media++;
    if (segment.empty()) segment = firstSegment(ops[m.idx].TargetRel);
  }
  if (media == 0 || segment.empty()) return;

  std::vector<const stemParts*> parts;
  parts.reserve(members.size());
  for (const groupRef& m : members) parts.push_back(&m.part);
  std::string name = clusterName(parts);
  if (name.empty()) return;
  // Project clustering may already have put this cluster into a top-level
  // folder named after it; nesting the same name again would only add an
  // empty level such as song/song/song.mp3.
  if (EqualFold(segment, name)) return;

  std::string folder = segment + "/" + name;
  for (const groupRef& m : members) {
    if (!isMediaExt(m.ext) && !isSubtitleExt(m.ext)) continue;
    domain::Operation& op = ops[m.idx];
    // A member already in that folder keeps its target and any renaming it
    // carries.
    if (folderOf(op.TargetRel) == folder) continue;
    op.TargetRel = folder + "/" + std::string(lastElement(m.rel));
  }
}

std::vector<domain::Operation> reresolveTargets(std::vector<domain::Operation> ops) {
  std::stable_sort(ops.begin(), ops.end(),
                   [](const domain::Operation& a, const domain::Operation& b) {
                     return a.SourceRel < b.SourceRel;
                   });
  std::set<std::string> taken;
  for (domain::Operation& op : ops) {
    if (taken.insert(op.TargetRel).second) continue;
    op.TargetRel = nextAvailableTarget(op.TargetRel, taken);
    op.Conflict = true;
    taken.insert(op.TargetRel);
  }
  return ops;
}

std::vector<domain::Operation> GroupOps(const std::vector<domain::Operation>& input) {
  std::vector<domain::Operation> ops = onePerSource(input);
  for (const std::vector<groupRef>& bucket : Buckets(ops)) {
    if (bucket.size() < 2) continue;
    std::vector<relationItem> items(bucket.size());
    for (size_t i = 0; i < bucket.size(); i++) items[i].part = &bucket[i].part;
    std::vector<size_t> label = relatedComponents(items, relationOptions{});
    // Gather each component's members in bucket order.
    std::unordered_map<size_t, std::vector<groupRef>> sets;
    std::vector<size_t> order;
    for (size_t i = 0; i < bucket.size(); i++) {
      auto [it, fresh] = sets.try_emplace(label[i]);
      if (fresh) order.push_back(label[i]);
      it->second.push_back(bucket[i]);
    }
    for (size_t l : order) {
      if (sets[l].size() >= 2) applyCluster(ops, sets[l]);
    }
  }
  return reresolveTargets(std::move(ops));
}

}  // namespace larkspur::engine
