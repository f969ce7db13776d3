// The compact form a plan takes between planning and the end of grouping.
//
// A tidy of a large folder plans hundreds of thousands of moves, and every
// refinement step (project clustering, name-cluster grouping, the target
// re-resolution after each) visits all of them. In this form an operation
// is a small record of views and numbers: its source is a view of a path
// that outlives the plan (a scanned entry's, or the caller's operation's),
// its target is a folder number plus a view of the last element, and the
// folders, reasons and any names the steps make up are held once in arenas.
// Only the finished plan is turned into domain::Operation records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/domain.h"
#include "internal/engine/flatmap.h"

namespace larkspur::engine {

inline constexpr uint32_t kNoIndex = UINT32_MAX;

// Text kept for as long as its owner lives: pieces are copied in once and
// never move, so views of them stay valid when the arena itself is moved.
class textArena {
 public:
  std::string_view add(std::string_view text);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* at_ = nullptr;
  size_t left_ = 0;
};

// Distinct strings, numbered in the order they were first seen.
class nameTable {
 public:
  nameTable() : ids_(64) {}
  uint32_t intern(std::string_view text);
  // The number of text, or kNoIndex when it was never interned.
  uint32_t find(std::string_view text) const;
  std::string_view operator[](uint32_t id) const { return names_[id]; }
  size_t size() const { return names_.size(); }

 private:
  textArena text_;
  flatMap<std::string_view, uint32_t> ids_;
  std::vector<std::string_view> names_;
};

// Flags of a planItem.
inline constexpr uint8_t kItemTrash = 1;     // a trash operation
inline constexpr uint8_t kItemFallback = 2;  // the unsorted fallback
inline constexpr uint8_t kItemConflict = 4;  // its target was renamed to a free variant

// The reason the operation came with (none for operations planned here).
inline constexpr uint32_t kOwnReason = UINT32_MAX;

// The reason of a file that follows another: this, then the other's name.
inline constexpr std::string_view kFollowReason = "follow:";

// One operation of a leanPlan.
struct planItem {
  std::string_view source;       // SourceRel
  std::string_view name;         // the target's last element
  uint32_t dir = kNoIndex;       // the target's folder in leanPlan::folders; kNoIndex
                                 // when the target has no "/"
  uint32_t file = kNoIndex;      // the scanned entry of the source, when known
  uint32_t origin = 0;           // where the rest of the record comes from
  uint32_t reason = kOwnReason;  // in leanPlan::reasons
  uint8_t flags = 0;
};

struct leanPlan {
  textArena text;     // target names the steps made up
  nameTable folders;  // target folders
  nameTable reasons;
  std::vector<planItem> items;

  std::string target(const planItem& item) const;
  // Sets the item's target to path (any text: it is split at its last "/").
  void setTarget(planItem& item, std::string_view path);
  // Whether the item's target is path.
  bool targetIs(const planItem& item, std::string_view path) const;
  // The target's folder: everything before its last "/".
  std::string_view targetFolder(const planItem& item) const;
  // The target's part before its first "/", empty when it has none.
  std::string_view targetFirstSegment(const planItem& item) const;
  // Whether a move leaves its file where it is.
  bool inPlace(const planItem& item) const {
    return (item.flags & kItemTrash) == 0 && targetIs(item, item.source);
  }
  std::string_view reason(const planItem& item, std::string_view own) const {
    return item.reason == kOwnReason ? own : reasons[item.reason];
  }
};

// Whether the item may be regrouped: neither a fallback nor a trash.
inline bool takesPartInGrouping(const planItem& item) {
  return (item.flags & (kItemTrash | kItemFallback)) == 0;
}

// Targets claimed while a plan is made, keyed by folder number and last
// element (the views must outlive the set).
class targetClaims {
 public:
  explicit targetClaims(size_t expected);
  bool contains(uint32_t dir, std::string_view name) const;
  // Whether the plan's folders and the claims hold path.
  bool contains(const leanPlan& plan, std::string_view path) const;
  // Whether the pair was new.
  bool insert(uint32_t dir, std::string_view name);

 private:
  struct Slot {
    std::string_view name;
    uint32_t dir = 0;
    bool used = false;
  };
  static size_t Hash(uint32_t dir, std::string_view name);
  void Grow();

  std::vector<Slot> slots_;
  size_t size_ = 0;
};

// Moves the item's target to its first free " (n)" variant, marks it as a
// conflict and claims it.
void claimFreeVariant(leanPlan& plan, planItem& item, targetClaims& claimed);

// onePerSource and reresolveTargets on the compact form.
void leanOnePerSource(leanPlan& plan);
void leanReresolveTargets(leanPlan& plan);

// The operations in compact form, each item's origin its index in ops. Op
// is domain::Operation or a record with the same fields. The items view the
// strings of ops, which must stay where they are until takeLean.
template <typename Op>
leanPlan toLean(const std::vector<Op>& ops) {
  leanPlan plan;
  plan.items.reserve(ops.size());
  for (size_t i = 0; i < ops.size(); i++) {
    const Op& op = ops[i];
    planItem& item = plan.items.emplace_back();
    item.source = op.SourceRel;
    plan.setTarget(item, op.TargetRel);
    item.origin = static_cast<uint32_t>(i);
    if (op.Type == domain::kOpTrash) item.flags |= kItemTrash;
    if (op.SourceType == domain::kSourceFallback) item.flags |= kItemFallback;
    if (op.Conflict) item.flags |= kItemConflict;
    // Files that follow another keep saying so: the steps keep them with it.
    if (op.Reason.starts_with(kFollowReason))
      item.reason = plan.reasons.intern(op.Reason);
  }
  return plan;
}

// Rewrites ops (the list toLean was given) in place into the operations of
// plan, in its order, with their new targets, reasons and conflict flags;
// the records of operations the plan dropped are dropped. Every item must
// view only its own origin's strings or the plan's.
template <typename Op>
void takeLean(const leanPlan& plan, std::vector<Op>& ops) {
  for (const planItem& item : plan.items) {
    Op& op = ops[item.origin];
    // The target may view the record's own target: build it first.
    if (!plan.targetIs(item, op.TargetRel)) op.TargetRel = plan.target(item);
    if (item.reason != kOwnReason) op.Reason = std::string(plan.reasons[item.reason]);
    op.Conflict = (item.flags & kItemConflict) != 0;
  }
  // Move the records into the plan's order, each once: position k takes
  // the record from where[k]; the dropped ones go to the end.
  std::vector<uint32_t> where;
  where.reserve(ops.size());
  std::vector<char> kept(ops.size(), 0);
  for (const planItem& item : plan.items) {
    where.push_back(item.origin);
    kept[item.origin] = 1;
  }
  for (uint32_t i = 0; i < ops.size(); i++) {
    if (!kept[i]) where.push_back(i);
  }
  for (size_t i = 0; i < where.size(); i++) {
    if (where[i] == i || where[i] == kNoIndex) continue;
    Op held = std::move(ops[i]);
    size_t at = i;
    while (where[at] != i) {
      size_t from = where[at];
      ops[at] = std::move(ops[from]);
      where[at] = kNoIndex;
      at = from;
    }
    ops[at] = std::move(held);
    where[at] = kNoIndex;
  }
  ops.resize(plan.items.size());
}

// ---- stems in compact form --------------------------------------------------

// Lower-cased stem tokens, numbered, with what the relations need to know
// about each.
class tokenTable {
 public:
  // The number of a token given in lower case.
  uint32_t intern(std::string_view lower);
  int64_t chars(uint32_t id) const { return info_[id].chars; }
  // Left out of a stem's core (splitStem), and of a project stem's core.
  bool noise(uint32_t id) const { return info_[id].noise; }
  bool projectNoise(uint32_t id) const { return info_[id].projectNoise; }
  // Can name a group (isNameWord).
  bool named(uint32_t id) const { return info_[id].named; }

 private:
  struct Info {
    int64_t chars = 0;
    bool noise = false;
    bool projectNoise = false;
    bool named = false;
  };
  nameTable names_;
  std::vector<Info> info_;
  std::string lower_;
};

// A stem reduced to its core tokens: a run of the stemSet's arrays.
struct leanStem {
  uint32_t first = 0;
  uint32_t count = 0;
  int64_t charLen = 0;
};

// The stems of one step's files: their core tokens as numbers, and the
// text as written (views of the stems, which must outlive the set).
class stemSet {
 public:
  explicit stemSet(tokenTable& tokens) : tokens_(&tokens) {}

  // splitStem (or splitProjectStem) of stem.
  leanStem split(std::string_view stem, bool project);
  const uint32_t* core(const leanStem& s) const { return core_.data() + s.first; }
  const tokenTable& tokens() const { return *tokens_; }
  // containsTokens and clusterName on this form.
  bool contains(const leanStem& outer, const leanStem& inner) const;
  // Whether a file named `outer` sits rightly in a folder named `inner`:
  // the folder's words anywhere in the name, as a group's folder is named
  // after the words all its members share wherever they stand.
  bool fitsFolder(const leanStem& outer, const leanStem& inner) const;
  std::string clusterName(const std::vector<const leanStem*>& members) const;

 private:
  tokenTable* tokens_;
  std::string lower_;
  std::vector<uint32_t> core_;
  std::vector<std::string_view> display_;
  std::vector<std::string_view> sep_;
};

// Refs laid out folder by folder: add() takes the folder of each ref as the
// refs are appended, build() then places the refs of every folder together
// (a counting sort, so each folder keeps the order its refs came in).
class folderBuckets {
 public:
  explicit folderBuckets(size_t expected) : bucket_of_(1024) {
    bucket_of_ref_.reserve(expected);
  }
  void add(std::string_view folder) {
    auto [bucket, fresh] =
        bucket_of_.emplace(folder, static_cast<uint32_t>(bucket_of_.size()));
    (void)fresh;
    bucket_of_ref_.push_back(*bucket);
  }
  void build() {
    const size_t buckets = bucket_of_.size();
    start_.assign(buckets + 1, 0);
    for (uint32_t b : bucket_of_ref_) start_[b + 1]++;
    for (size_t b = 0; b < buckets; b++) start_[b + 1] += start_[b];
    order_.resize(bucket_of_ref_.size());
    std::vector<uint32_t> fill(start_.begin(), start_.end() - 1);
    for (uint32_t r = 0; r < bucket_of_ref_.size(); r++)
      order_[fill[bucket_of_ref_[r]]++] = r;
  }
  size_t size() const { return start_.empty() ? 0 : start_.size() - 1; }
  // The refs of folder b, by their position in the order they were added.
  const uint32_t* refs(size_t b) const { return order_.data() + start_[b]; }
  size_t count(size_t b) const { return start_[b + 1] - start_[b]; }

 private:
  flatMap<std::string_view, uint32_t> bucket_of_;
  std::vector<uint32_t> bucket_of_ref_;
  std::vector<uint32_t> start_;
  std::vector<uint32_t> order_;
};

// The lower-cased extension of a name's last element (from its last "."),
// written into buf; empty when there is none.
std::string_view lowerExt(std::string_view path, std::string& buf);

}  // namespace larkspur::engine
