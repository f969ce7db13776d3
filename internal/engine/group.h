// Name-cluster grouping: planned media files of one folder whose names share
// a core (a film and its subtitles, a song and its lyrics) move together
// into one subfolder named after the common part of their names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/domain.h"
#include "internal/engine/leanplan.h"
#include "internal/engine/stem.h"

namespace larkspur::engine {

// Regroups the operations and re-resolves the target collisions that this
// can cause; the result is sorted by SourceRel. Never fails. Pass the list
// with std::move when it is not needed afterwards: the operations are then
// moved rather than copied.
std::vector<domain::Operation> GroupOps(std::vector<domain::Operation> ops);

// GroupOps on the compact form.
void groupLean(leanPlan& plan);

// GroupOps on any list of records with the fields of domain::Operation it
// reads and writes, rewritten and reordered in place.
template <typename Op>
void GroupInPlace(std::vector<Op>& ops) {
  leanPlan plan = toLean(ops);
  groupLean(plan);
  takeLean(plan, ops);
}

// A file that follows another (a sidecar, the other half of a pair) and the
// file it follows, as item positions of one plan.
struct followLink {
  uint32_t follower = 0;
  uint32_t leader = 0;
};

// The followers of the plan whose leader the plan moves too (the leader
// sits in the follower's folder under the name the reason gives). The
// items must be sorted by source. A follower and its leader are one item:
// grouping moves the leader and the follower goes along.
std::vector<followLink> followLinks(const leanPlan& plan);

// Sends every follower into the folder its leader now goes to, under its
// own name, when the two have come apart.
void keepFollowersWithLeaders(leanPlan& plan, const std::vector<followLink>& links);

// How many distinct items the members are: a file and its copies
// ("map.pdf", "map (1).pdf") count once, by cleanNameKey of their names.
size_t distinctItemNames(const std::vector<std::string_view>& names);

template <typename Member, typename NameOf>
size_t distinctItems(const std::vector<Member>& members, NameOf name_of) {
  std::vector<std::string_view> names;
  names.reserve(members.size());
  for (const Member& m : members) names.push_back(name_of(m));
  return distinctItemNames(names);
}

// One planned file taking part in grouping.
struct groupRef {
  size_t idx = 0;   // position of its operation in the list
  std::string rel;  // source relative path
  std::string ext;  // lower-cased extension with the dot
  stemParts part;
};

// Moves the media and subtitle members of one component into
// "<category>/<cluster name>/" where the category folder is that of the
// first media member's target. Members must be in sorted order.
void applyCluster(std::vector<domain::Operation>& ops,
                  const std::vector<const groupRef*>& members);

// The operations ordered by SourceRel, each target that an earlier one
// already claimed replaced by its first free " (n)" variant and marked as a
// conflict.
std::vector<domain::Operation> reresolveTargets(std::vector<domain::Operation> ops);

// One operation per source, ordered by SourceRel: of several operations on
// one source the later replaces the earlier, except that a trash operation
// gives way only to another trash operation.
std::vector<domain::Operation> onePerSource(std::vector<domain::Operation> ops);

// Whether the operation may be regrouped: neither a fallback nor a trash.
bool takesPartInGrouping(const domain::Operation& op);

// Whether a move leaves its file where it is (its target is its source).
bool isInPlace(const domain::Operation& op);

// Whether a file already sits where a tidy puts it: every folder above it
// (at most maxDepth of them, at least one) is either its category folder or
// a folder named after it, that is a folder whose name's core tokens occur
// in the file's own (a project or a media cluster folder).
bool sitsInOwnFolder(std::string_view sourceRel, std::string_view category,
                     const stemParts& part, size_t maxDepth);

}  // namespace larkspur::engine
