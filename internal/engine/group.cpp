#include "internal/engine/group.h"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "internal/base/strings.h"
#include "internal/engine/components.h"
#include "internal/engine/dedup.h"
#include "internal/engine/flatmap.h"
#include "internal/engine/planner.h"

namespace larkspur::engine {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a == b || base::ToLower(a) == base::ToLower(b);
}

// Whether a media file already sits in a cluster folder named after it
// inside the category folder it is planned for, as grouping leaves it.
bool inClusterFolder(const domain::Operation& op, const stemParts& part) {
  std::string_view category = firstSegment(op.TargetRel);
  std::string_view folder = folderOf(op.SourceRel);
  if (category.empty() || folder.size() <= category.size() + 1 ||
      !folder.starts_with(category) || folder[category.size()] != '/') {
    return false;
  }
  std::string_view cluster = folder.substr(category.size() + 1);
  if (cluster.find('/') != std::string_view::npos) return false;
  return containsTokens(part, splitStem(cluster));
}

}  // namespace

bool takesPartInGrouping(const domain::Operation& op) {
  return op.SourceType != domain::kSourceFallback && op.Type != domain::kOpTrash;
}

bool isInPlace(const domain::Operation& op) {
  return op.Type != domain::kOpTrash && op.TargetRel == op.SourceRel;
}

bool sitsInOwnFolder(std::string_view sourceRel, std::string_view category,
                     const stemParts& part, size_t maxDepth) {
  std::string_view folder = folderOf(sourceRel);
  if (folder.empty()) return false;
  bool named = false;
  size_t depth = 0;
  while (!folder.empty()) {
    size_t slash = folder.find('/');
    std::string_view seg = folder.substr(0, slash);
    folder = slash == std::string_view::npos ? std::string_view() : folder.substr(slash + 1);
    if (++depth > maxDepth) return false;
    if (!category.empty() && seg == category) continue;
    // "changelog (1)" is still the changelog folder.
    if (!containsTokens(part, splitStem(stripCopyMarkers(seg)))) return false;
    named = true;
  }
  return named;
}

std::vector<domain::Operation> onePerSource(std::vector<domain::Operation> ops) {
  // Positions sorted by source (stably, so each run of one source keeps the
  // input order) find the repeated sources without a hash table, and give
  // the order every caller ends up wanting anyway.
  auto by_source = [](const domain::Operation& a, const domain::Operation& b) {
    return a.SourceRel < b.SourceRel;
  };
  // The steps before usually hand over a list sorted by source with one
  // operation each; that list is already the answer.
  if (std::is_sorted(ops.begin(), ops.end(), by_source) &&
      std::adjacent_find(ops.begin(), ops.end(),
                         [](const domain::Operation& a, const domain::Operation& b) {
                           return a.SourceRel == b.SourceRel;
                         }) == ops.end()) {
    return ops;
  }
  std::vector<size_t> order(ops.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return ops[a].SourceRel < ops[b].SourceRel;
  });
  std::vector<domain::Operation> out;
  out.reserve(ops.size());
  for (size_t k = 0; k < order.size();) {
    size_t chosen = order[k];
    size_t e = k + 1;
    for (; e < order.size() && ops[order[e]].SourceRel == ops[chosen].SourceRel; e++) {
      const domain::Operation& later = ops[order[e]];
      if (ops[chosen].Type == domain::kOpTrash && later.Type != domain::kOpTrash)
        continue;
      chosen = order[e];
    }
    out.push_back(std::move(ops[chosen]));
    k = e;
  }
  return out;
}

void applyCluster(std::vector<domain::Operation>& ops,
                  const std::vector<const groupRef*>& members) {
  int media = 0;
  std::string segment;
  for (const groupRef* m : members) {
    if (!isMediaExt(m->ext)) continue;
    media++;
    if (segment.empty()) segment = firstSegment(ops[m->idx].TargetRel);
  }
  if (media == 0 || segment.empty()) return;

  std::vector<const stemParts*> parts;
  parts.reserve(members.size());
  for (const groupRef* m : members) parts.push_back(&m->part);
  std::string name = clusterName(parts);
  if (name.empty()) return;
  // Project clustering may already have put this cluster into a top-level
  // folder named after it; nesting the same name again would only add an
  // empty level such as song/song/song.mp3.
  if (EqualFold(segment, name)) return;

  std::string folder = segment + "/" + name;
  for (const groupRef* m : members) {
    if (!isMediaExt(m->ext) && !isSubtitleExt(m->ext)) continue;
    domain::Operation& op = ops[m->idx];
    // A member already in that folder keeps its target and any renaming it
    // carries.
    if (folderOf(op.TargetRel) == folder) continue;
    op.TargetRel = folder + "/" + std::string(lastElement(m->rel));
  }
}

std::vector<domain::Operation> reresolveTargets(std::vector<domain::Operation> ops) {
  // Sort positions, then move the records into that order in place, so
  // that no operation's strings are copied or moved more than once.
  std::vector<size_t> order;
  if (!std::is_sorted(ops.begin(), ops.end(),
                      [](const domain::Operation& a, const domain::Operation& b) {
                        return a.SourceRel < b.SourceRel;
                      })) {
    order.resize(ops.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return ops[a].SourceRel < ops[b].SourceRel;
    });
  }
  for (size_t i = 0; i < order.size(); i++) {
    // Follow the cycle that starts at i; each record moves once.
    if (order[i] == i || order[i] == SIZE_MAX) continue;
    domain::Operation held = std::move(ops[i]);
    size_t at = i;
    while (order[at] != i) {
      size_t from = order[at];
      ops[at] = std::move(ops[from]);
      order[at] = SIZE_MAX;
      at = from;
    }
    ops[at] = std::move(held);
    order[at] = SIZE_MAX;
  }

  // Claims are looked up in a hash set of views of the targets themselves.
  // The set always holds exactly the targets claimed so far: a view is added
  // only once its operation's target is final, and only the operation at
  // hand ever changes its target.
  flatMap<std::string_view, char> claimed(ops.size());
  // A file that the steps before left where it already is keeps its place:
  // its path is claimed before any other target, and its operation leaves
  // the plan (a move onto itself is no move).
  bool any_in_place = false;
  for (const domain::Operation& op : ops) {
    if (!isInPlace(op)) continue;
    claimed.emplace(op.TargetRel, 0);
    any_in_place = true;
  }
  const std::function<bool(std::string_view)> is_claimed = [&](std::string_view c) {
    return claimed.find(c) != nullptr;
  };
  for (size_t i = 0; i < ops.size(); i++) {
    domain::Operation& op = ops[i];
    if (isInPlace(op)) continue;
    // A trash operation's target only names the copy it duplicates: it puts
    // nothing there, so it neither claims that path nor gets renamed.
    if (op.Type == domain::kOpTrash) continue;
    if (claimed.emplace(op.TargetRel, 0).second) continue;
    op.TargetRel = nextAvailableTarget(op.TargetRel, is_claimed);
    op.Conflict = true;
    claimed.emplace(op.TargetRel, 0);
  }
  if (any_in_place) std::erase_if(ops, isInPlace);
  return ops;
}

std::vector<domain::Operation> GroupOps(std::vector<domain::Operation> input) {
  std::vector<domain::Operation> ops = onePerSource(std::move(input));
  std::vector<groupRef> refs;
  refs.reserve(ops.size());
  std::vector<std::vector<size_t>> buckets;
  std::unordered_map<std::string_view, size_t> bucket_of;
  for (size_t i = 0; i < ops.size(); i++) {
    domain::Operation& op = ops[i];
    // A file an earlier step left where it is keeps its place.
    if (!takesPartInGrouping(op) || isInPlace(op)) continue;
    std::string ext = normExt("", op.SourceRel);
    stemParts part = splitStem(stemOf(lastElement(op.SourceRel)));
    if ((isMediaExt(ext) || isSubtitleExt(ext)) && inClusterFolder(op, part)) {
      op.TargetRel = op.SourceRel;
      continue;
    }
    groupRef& ref = refs.emplace_back();
    ref.idx = i;
    ref.rel = op.SourceRel;
    ref.ext = std::move(ext);
    ref.part = std::move(part);
    auto [it, fresh] = bucket_of.emplace(folderOf(op.SourceRel), buckets.size());
    if (fresh) buckets.emplace_back();
    buckets[it->second].push_back(refs.size() - 1);
  }
  // ops is sorted by source, so every bucket already is too.
  for (const std::vector<size_t>& bucket : buckets) {
    if (bucket.size() < 2) continue;
    std::vector<relationItem> items(bucket.size());
    for (size_t i = 0; i < bucket.size(); i++) items[i].part = &refs[bucket[i]].part;
    for (const std::vector<size_t>& set :
         componentSets(relatedComponents(items, relationOptions{}))) {
      if (set.size() < 2) continue;
      std::vector<const groupRef*> members;
      members.reserve(set.size());
      for (size_t i : set) members.push_back(&refs[bucket[i]]);
      applyCluster(ops, members);
    }
  }
  return reresolveTargets(std::move(ops));
}

}  // namespace larkspur::engine
