#include "internal/engine/group.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>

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
    folder =
        slash == std::string_view::npos ? std::string_view() : folder.substr(slash + 1);
    if (++depth > maxDepth) return false;
    if (!category.empty() && seg == category) continue;
    // "changelog (1)" is still the changelog folder.
    if (!fitsFolder(part, splitStem(stripCopyMarkers(seg)))) return false;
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

size_t distinctItemNames(const std::vector<std::string_view>& names) {
  std::unordered_set<std::string> distinct;
  size_t unnamed = 0;
  for (std::string_view name : names) {
    std::string key = cleanNameKey(name);
    if (key.empty()) {
      unnamed++;
    } else {
      distinct.insert(std::move(key));
    }
  }
  return distinct.size() + unnamed;
}

std::vector<followLink> followLinks(const leanPlan& plan) {
  std::vector<followLink> links;
  const std::vector<planItem>& items = plan.items;
  std::string leader_path;
  for (uint32_t i = 0; i < items.size(); i++) {
    std::string_view reason = plan.reason(items[i], {});
    if (!reason.starts_with(kFollowReason)) continue;
    std::string_view leader_name = reason.substr(kFollowReason.size());
    std::string_view folder = folderOf(items[i].source);
    leader_path.assign(folder);
    if (!folder.empty()) leader_path += '/';
    leader_path += leader_name;
    auto it = std::lower_bound(
        items.begin(), items.end(), leader_path,
        [](const planItem& item, const std::string& path) { return item.source < path; });
    if (it == items.end() || it->source != leader_path || it - items.begin() == i)
      continue;
    links.push_back({i, static_cast<uint32_t>(it - items.begin())});
  }
  return links;
}

void keepFollowersWithLeaders(leanPlan& plan, const std::vector<followLink>& links) {
  for (const followLink& l : links) {
    planItem& follower = plan.items[l.follower];
    const planItem& leader = plan.items[l.leader];
    if ((leader.flags & kItemTrash) != 0 || (follower.flags & kItemTrash) != 0) continue;
    std::string_view dir = plan.targetFolder(leader);
    if (plan.targetFolder(follower) == dir) continue;
    std::string target(dir);
    if (!target.empty()) target += '/';
    target += lastElement(follower.source);
    plan.setTarget(follower, plan.text.add(target));
  }
}

namespace {

// A planned file taking part in grouping, in compact form.
struct leanGroupRef {
  uint32_t item = 0;
  leanStem part;
  bool media = false;
  bool subtitle = false;
};

class leanGrouper {
 public:
  explicit leanGrouper(leanPlan& plan) : plan_(plan), stems_(tokens_), clusters_(64) {}
  void Run();

 private:
  // The stem of a cluster folder's name, once per name.
  const leanStem& ClusterStem(std::string_view name) {
    if (leanStem* known = clusters_.find(name)) return *known;
    return *clusters_.emplace(name, stems_.split(name, false)).first;
  }

  // inClusterFolder on the compact form.
  bool InClusterFolder(const planItem& item, const leanStem& part) {
    std::string_view category = plan_.targetFirstSegment(item);
    std::string_view folder = folderOf(item.source);
    if (category.empty() || folder.size() <= category.size() + 1 ||
        !folder.starts_with(category) || folder[category.size()] != '/') {
      return false;
    }
    std::string_view cluster = folder.substr(category.size() + 1);
    if (cluster.find('/') != std::string_view::npos) return false;
    return stems_.fitsFolder(part, ClusterStem(cluster));
  }

  void Apply(const std::vector<const leanGroupRef*>& members);

  leanPlan& plan_;
  tokenTable tokens_;
  stemSet stems_;
  flatMap<std::string_view, leanStem> clusters_;
};

void leanGrouper::Apply(const std::vector<const leanGroupRef*>& members) {
  int media = 0;
  std::string_view segment;
  for (const leanGroupRef* m : members) {
    if (!m->media) continue;
    media++;
    if (segment.empty()) segment = plan_.targetFirstSegment(plan_.items[m->item]);
  }
  if (media == 0 || segment.empty()) return;

  std::vector<const leanStem*> parts;
  parts.reserve(members.size());
  for (const leanGroupRef* m : members) parts.push_back(&m->part);
  std::string name = stems_.clusterName(parts);
  if (name.empty()) return;
  // Project clustering may already have put this cluster into a top-level
  // folder named after it; nesting the same name again would only add an
  // empty level such as song/song/song.mp3.
  if (EqualFold(segment, name)) return;

  std::string folder_text(segment);
  folder_text += "/";
  folder_text += name;
  const uint32_t folder = plan_.folders.intern(folder_text);
  for (const leanGroupRef* m : members) {
    if (!m->media && !m->subtitle) continue;
    planItem& item = plan_.items[m->item];
    // A member already in that folder keeps its target and any renaming it
    // carries.
    if (item.dir == folder) continue;
    item.dir = folder;
    item.name = lastElement(item.source);
  }
}

void leanGrouper::Run() {
  std::vector<planItem>& items = plan_.items;
  std::vector<leanGroupRef> refs;
  refs.reserve(items.size());
  // Followers go where their leaders go and take no part of their own.
  const std::vector<followLink> links = followLinks(plan_);
  std::vector<char> follows(items.size(), 0);
  for (const followLink& l : links) follows[l.follower] = 1;
  folderBuckets buckets(items.size());
  std::string ext_buf;
  for (uint32_t i = 0; i < items.size(); i++) {
    planItem& item = items[i];
    // A file an earlier step left where it is keeps its place.
    if (!takesPartInGrouping(item) || plan_.inPlace(item) || follows[i]) continue;
    std::string_view ext = lowerExt(item.source, ext_buf);
    leanGroupRef ref;
    ref.item = i;
    ref.media = isMediaExt(ext);
    ref.subtitle = isSubtitleExt(ext);
    ref.part = stems_.split(stemOf(lastElement(item.source)), false);
    if ((ref.media || ref.subtitle) && InClusterFolder(item, ref.part)) {
      plan_.setTarget(item, item.source);
      continue;
    }
    buckets.add(folderOf(item.source));
    refs.push_back(ref);
  }

  // Items are sorted by source, so the refs of every folder are too.
  buckets.build();

  std::vector<leanRelationItem> rel;
  componentGroups groups;
  std::vector<const leanGroupRef*> members;
  for (size_t b = 0; b < buckets.size(); b++) {
    const uint32_t* bb = buckets.refs(b);
    const size_t n = buckets.count(b);
    if (n < 2) continue;
    rel.assign(n, leanRelationItem{});
    for (size_t k = 0; k < n; k++) {
      rel[k].core = stems_.core(refs[bb[k]].part);
      rel[k].count = refs[bb[k]].part.count;
    }
    groups.build(relatedComponents(rel, tokens_, relationOptions{}));
    for (size_t g = 0; g < groups.size(); g++) {
      if (groups.count(g) < 2) continue;
      members.clear();
      for (const uint32_t* k = groups.begin(g); k != groups.end(g); ++k) {
        members.push_back(&refs[bb[*k]]);
      }
      // A file and its copies are one item; a group needs two.
      if (distinctItems(members, [&](const leanGroupRef* m) {
            return lastElement(items[m->item].source);
          }) < 2) {
        continue;
      }
      Apply(members);
    }
  }
  keepFollowersWithLeaders(plan_, links);
  leanReresolveTargets(plan_);
}

}  // namespace

void groupLean(leanPlan& plan) {
  leanOnePerSource(plan);
  leanGrouper(plan).Run();
}

std::vector<domain::Operation> GroupOps(std::vector<domain::Operation> ops) {
  GroupInPlace(ops);
  return ops;
}

}  // namespace larkspur::engine
