/*
 * Holds a plan in compact form: arenas and interned name tables store each string once, and a
 * planItem's target is a folder number plus a view of its last element. leanOnePerSource and
 * leanReresolveTargets dedupe sources and re-claim targets on that form through targetClaims, an
 * open-addressing set of folder-number and name pairs that must be queried with the plan whose
 * folders filled it. The stem part splits names into interned lower-case tokens in stemSet's
 * shared arrays and compares runs of token numbers instead of text.
 */
#include "internal/engine/leanplan.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>

#include "internal/base/strings.h"
#include "internal/engine/planner.h"
#include "internal/engine/stem.h"

namespace larkspur::engine {

// A piece that does not fit abandons the rest of the current block and starts a new one of 64 KiB,
// or of its own size when larger. Blocks are never freed or moved, which keeps earlier views
// valid. Empty text allocates nothing.
std::string_view textArena::add(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > left_) {
    constexpr size_t kBlock = 64 * 1024;
    size_t size = std::max(kBlock, text.size());
    blocks_.push_back(std::make_unique<char[]>(size));
    at_ = blocks_.back().get();
    left_ = size;
  }
  std::memcpy(at_, text.data(), text.size());
  std::string_view out(at_, text.size());
  at_ += text.size();
  left_ -= text.size();
  return out;
}

uint32_t nameTable::intern(std::string_view text) {
  if (uint32_t* id = ids_.find(text)) return *id;
  std::string_view kept = text_.add(text);
  uint32_t id = static_cast<uint32_t>(names_.size());
  names_.push_back(kept);
  ids_.emplace(kept, id);
  return id;
}

uint32_t nameTable::find(std::string_view text) const {
  const uint32_t* id = ids_.find(text);
  return id == nullptr ? kNoIndex : *id;
}

// ---- targets ----------------------------------------------------------------

std::string leanPlan::target(const planItem& item) const {
  if (item.dir == kNoIndex) return std::string(item.name);
  std::string_view dir = folders[item.dir];
  std::string out;
  out.reserve(dir.size() + 1 + item.name.size());
  out.append(dir);
  out.push_back('/');
  out.append(item.name);
  return out;
}

// Only the folder is copied, by interning; item.name stays a view into path, which must therefore
// outlive the plan. Example: "a/b/c.txt" gives folder "a/b" and name "c.txt", while "c.txt" gives
// kNoIndex.
void leanPlan::setTarget(planItem& item, std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    item.dir = kNoIndex;
    item.name = path;
  } else {
    item.dir = folders.intern(path.substr(0, slash));
    item.name = path.substr(slash + 1);
  }
}

// Compares without building the path: for folder "a/b" and name "c.txt" the path must be 3 + 1 + 5
// = 9 long with "/" at index 3, so "a/bx/c.txt" fails on length alone.
bool leanPlan::targetIs(const planItem& item, std::string_view path) const {
  if (item.dir == kNoIndex) return path == item.name;
  std::string_view dir = folders[item.dir];
  return path.size() == dir.size() + 1 + item.name.size() && path[dir.size()] == '/' &&
         path.starts_with(dir) && path.ends_with(item.name);
}

std::string_view leanPlan::targetFolder(const planItem& item) const {
  return item.dir == kNoIndex ? std::string_view() : folders[item.dir];
}

std::string_view leanPlan::targetFirstSegment(const planItem& item) const {
  if (item.dir == kNoIndex) return {};
  std::string_view dir = folders[item.dir];
  return dir.substr(0, dir.find('/'));
}

namespace {

bool SourceLess(const planItem& a, const planItem& b) { return a.source < b.source; }

}  // namespace

targetClaims::targetClaims(size_t expected) {
  slots_.resize(std::bit_ceil(std::max<size_t>(16, expected * 2)));
}

size_t targetClaims::Hash(uint32_t dir, std::string_view name) {
  uint64_t x = (static_cast<uint64_t>(dir) + 1) * 0x9e3779b97f4a7c15ULL;
  return std::hash<std::string_view>{}(name) ^ static_cast<size_t>(x ^ (x >> 29));
}

// Linear probing ends at the first unused slot; the table is kept at most half full and nothing is
// removed, so such a slot always exists.
bool targetClaims::contains(uint32_t dir, std::string_view name) const {
  size_t mask = slots_.size() - 1;
  for (size_t i = Hash(dir, name) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (!s.used) return false;
    if (s.dir == dir && s.name == name) return true;
  }
}

bool targetClaims::contains(const leanPlan& plan, std::string_view path) const {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return contains(kNoIndex, path);
  uint32_t dir = plan.folders.find(path.substr(0, slash));
  return dir != kNoIndex && contains(dir, path.substr(slash + 1));
}

bool targetClaims::insert(uint32_t dir, std::string_view name) {
  if ((size_ + 1) * 2 > slots_.size()) Grow();
  size_t mask = slots_.size() - 1;
  for (size_t i = Hash(dir, name) & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (!s.used) {
      s = Slot{name, dir, true};
      size_++;
      return true;
    }
    if (s.dir == dir && s.name == name) return false;
  }
}

// Rehashes into twice as many slots; size_ is rebuilt by the inserts, which cannot grow again
// since at most half the old slots were used.
void targetClaims::Grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.size() * 2, Slot{});
  size_ = 0;
  for (const Slot& s : old) {
    if (s.used) insert(s.dir, s.name);
  }
}

// Example: with "docs/a.txt" claimed, nextAvailableTarget tries "docs/a (1).txt", "docs/a (2).txt"
// and so on; the free one is copied into plan.text because setTarget keeps a view of it.
void claimFreeVariant(leanPlan& plan, planItem& item, targetClaims& claimed) {
  const std::function<bool(std::string_view)> is_claimed = [&](std::string_view c) {
    return claimed.contains(plan, c);
  };
  std::string free = nextAvailableTarget(plan.target(item), is_claimed);
  plan.setTarget(item, plan.text.add(free));
  item.flags |= kItemConflict;
  claimed.insert(item.dir, item.name);
}

void leanOnePerSource(leanPlan& plan) {
  std::vector<planItem>& items = plan.items;
  if (std::is_sorted(items.begin(), items.end(), SourceLess) &&
      std::adjacent_find(items.begin(), items.end(),
                         [](const planItem& a, const planItem& b) {
                           return a.source == b.source;
                         }) == items.end()) {
    return;
  }
  std::vector<uint32_t> order(items.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return items[a].source < items[b].source;
  });
  std::vector<planItem> out;
  out.reserve(items.size());
  // Per run of equal sources, in original order, the last trash operation wins, or the last
  // operation when none is a trash: for [move A, trash T, move B], T replaces A and B is skipped.
  for (size_t k = 0; k < order.size();) {
    uint32_t chosen = order[k];
    size_t e = k + 1;
    for (; e < order.size() && items[order[e]].source == items[chosen].source; e++) {
      // A trash operation gives way only to another trash operation.
      if ((items[chosen].flags & kItemTrash) != 0 &&
          (items[order[e]].flags & kItemTrash) == 0)
        continue;
      chosen = order[e];
    }
    out.push_back(items[chosen]);
    k = e;
  }
  items = std::move(out);
}

void leanReresolveTargets(leanPlan& plan) {
  std::vector<planItem>& items = plan.items;
  // Claiming in source order decides which of two colliding targets keeps its name: sources
  // "x/a.txt" and "y/a.txt" both aimed at "docs/a.txt" leave "y/a.txt" with "docs/a (1).txt".
  if (!std::is_sorted(items.begin(), items.end(), SourceLess)) {
    std::stable_sort(items.begin(), items.end(), SourceLess);
  }
  // A file that the steps before left where it already is keeps its place:
  // its path is claimed before any other target, and its operation leaves
  // the plan (a move onto itself is no move).
  targetClaims claimed(items.size());
  bool any_in_place = false;
  for (const planItem& item : items) {
    if (!plan.inPlace(item)) continue;
    claimed.insert(item.dir, item.name);
    any_in_place = true;
  }
  for (planItem& item : items) {
    if (plan.inPlace(item)) continue;
    // A trash operation's target only names the copy it duplicates: it puts
    // nothing there, so it neither claims that path nor gets renamed.
    if ((item.flags & kItemTrash) != 0) continue;
    if (claimed.insert(item.dir, item.name)) continue;
    claimFreeVariant(plan, item, claimed);
  }
  if (any_in_place) {
    std::erase_if(items, [&](const planItem& item) { return plan.inPlace(item); });
  }
}

// ---- stems ------------------------------------------------------------------

uint32_t tokenTable::intern(std::string_view lower) {
  uint32_t id = names_.intern(lower);
  if (id == info_.size()) {
    Info info;
    info.chars = runeCount(lower);
    info.noise = isNoiseToken(lower);
    info.named = isNameWord(lower);
    // Project stems drop only four digits that can be a calendar year.
    bool year = lower.size() == 4 && std::all_of(lower.begin(), lower.end(), [](char c) {
                  return c >= '0' && c <= '9';
                });
    // A noise token such as "2019" or "1999" is project noise, while a four-digit noise token like
    // "1850" stays in project stems; other tokens follow noise.
    bool calendar = !year || lower.starts_with("19") || lower.starts_with("20");
    info.projectNoise = info.noise && calendar;
    info_.push_back(info);
  }
  return id;
}

namespace {

bool IsSeparator(char c) { return c == ' ' || c == '-' || c == '.' || c == '_'; }

// Lower-cases text into buf as base::ToLower does.
std::string_view LowerInto(std::string_view text, std::string& buf) {
  buf.clear();
  for (char c : text) {
    // On the first byte of 0x80 or above the partial result is discarded and base::ToLower lowers
    // the whole text; the view lasts until buf changes.
    if (static_cast<unsigned char>(c) >= 0x80) {
      buf = base::ToLower(text);
      return buf;
    }
    buf.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  }
  return buf;
}

bool ContainsRun(const uint32_t* hay, size_t hay_len, const uint32_t* needle,
                 size_t len) {
  if (len > hay_len) return false;
  for (size_t start = 0; start + len <= hay_len; start++) {
    if (std::equal(needle, needle + len, hay + start)) return true;
  }
  return false;
}

}  // namespace

// The extension keeps its dot, so "Photos/IMG.JPG" gives ".jpg"; the view points into buf.
std::string_view lowerExt(std::string_view path, std::string& buf) {
  std::string_view name = lastElement(path);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return LowerInto(name.substr(dot), buf);
}

// The stem becomes a run from out.first in core_, display_ and sep_, which grow in step. Noise
// tokens are skipped entirely, so a kept token's separator is only the run just before it.
// Example: "My_Photos" gives the ids of "my" and "photos", display "My" and "Photos", separators
// "" and "_", and charLen 2 + 6 = 8.
leanStem stemSet::split(std::string_view stem, bool project) {
  leanStem out;
  out.first = static_cast<uint32_t>(core_.size());
  size_t i = 0;
  while (i < stem.size()) {
    size_t sep_start = i;
    while (i < stem.size() && IsSeparator(stem[i])) i++;
    size_t tok_start = i;
    while (i < stem.size() && !IsSeparator(stem[i])) i++;
    if (tok_start == i) break;
    std::string_view text = stem.substr(tok_start, i - tok_start);
    uint32_t id = tokens_->intern(LowerInto(text, lower_));
    if (project ? tokens_->projectNoise(id) : tokens_->noise(id)) continue;
    out.charLen += tokens_->chars(id);
    core_.push_back(id);
    display_.push_back(text);
    sep_.push_back(stem.substr(sep_start, tok_start - sep_start));
    out.count++;
  }
  return out;
}

// Unlike fitsFolder, a single-token inner stem binds only as outer's first token: "rome" is
// contained in "rome trip" but not in "trip rome", which fitsFolder accepts; longer stems may sit
// anywhere as a run.
bool stemSet::contains(const leanStem& outer, const leanStem& inner) const {
  if (inner.charLen < 2 || inner.count == 0 || inner.count > outer.count) return false;
  const uint32_t* in = core(inner);
  if (std::none_of(in, in + inner.count, [&](uint32_t t) { return tokens_->named(t); })) {
    return false;
  }
  // One word binds only as the start of the other name.
  if (inner.count == 1) return core(outer)[0] == in[0];
  return ContainsRun(core(outer), outer.count, in, inner.count);
}

bool stemSet::fitsFolder(const leanStem& outer, const leanStem& inner) const {
  if (inner.charLen < 2 || inner.count == 0 || inner.count > outer.count) return false;
  const uint32_t* in = core(inner);
  if (std::none_of(in, in + inner.count, [&](uint32_t t) { return tokens_->named(t); })) {
    return false;
  }
  return ContainsRun(core(outer), outer.count, in, inner.count);
}

// The member with fewest tokens, the first on ties, supplies windows tried longest first, then
// leftmost; the first with two or more characters and a name word that is a run in every member
// wins, rebuilt from that member's own text and separators. Example: for "Trip Rome" and "Rome
// Trip Day" the two-token window fails, so "Trip" is tried next.
std::string stemSet::clusterName(const std::vector<const leanStem*>& members) const {
  if (members.empty()) return "";
  const leanStem* ref = members.front();
  for (const leanStem* m : members) {
    if (m->count < ref->count) ref = m;
  }
  const uint32_t* ids = core(*ref);
  size_t n = ref->count;
  for (size_t w = n; w >= 1; w--) {
    for (size_t s = 0; s + w <= n; s++) {
      int64_t chars = 0;
      bool named = false;
      for (size_t i = s; i < s + w; i++) {
        chars += tokens_->chars(ids[i]);
        named = named || tokens_->named(ids[i]);
      }
      if (chars < 2 || !named) continue;
      bool everywhere = std::all_of(
          members.begin(), members.end(),
          [&](const leanStem* m) { return ContainsRun(core(*m), m->count, ids + s, w); });
      if (!everywhere) continue;
      // The separator in front of the window's first token is left out so the
      // name never starts with one (a dropped year may have stood there).
      std::string name(display_[ref->first + s]);
      for (size_t i = s + 1; i < s + w; i++) {
        name += sep_[ref->first + i];
        name += display_[ref->first + i];
      }
      return name;
    }
  }
  return "";
}

}  // namespace larkspur::engine
