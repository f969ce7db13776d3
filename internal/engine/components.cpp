#include "internal/engine/components.h"

#include <algorithm>
#include <numeric>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace larkspur::engine {

disjointSets::disjointSets(size_t n) : parent_(n), rank_(n, 0) {
  std::iota(parent_.begin(), parent_.end(), size_t{0});
}

size_t disjointSets::find(size_t x) {
  size_t root = x;
  while (parent_[root] != root) root = parent_[root];
  while (parent_[x] != root) {
    size_t next = parent_[x];
    parent_[x] = root;
    x = next;
  }
  return root;
}

void disjointSets::join(size_t a, size_t b) {
  a = find(a);
  b = find(b);
  if (a == b) return;
  if (rank_[a] < rank_[b]) std::swap(a, b);
  parent_[b] = a;
  if (rank_[a] == rank_[b]) rank_[a]++;
}

namespace {

int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

int64_t SatSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? INT64_MIN : INT64_MAX;
  return r;
}

// Distance of two sorted times without overflow (later >= earlier).
uint64_t Gap(int64_t earlier, int64_t later) {
  return static_cast<uint64_t>(later) - static_cast<uint64_t>(earlier);
}

using TimedList = std::vector<std::pair<int64_t, uint32_t>>;

// Files sharing something (an identical core, or a word) together with
// what the time test needs: the timed ones sorted by time and one untimed
// one, which passes the time test against everybody.
struct TimeIndex {
  TimedList timed;
  std::optional<uint32_t> untimed;
  // Set once every timed entry has been joined with an untimed file; later
  // untimed files then need to join only one of them.
  bool allJoined = false;
};

class Finder {
 public:
  Finder(const std::vector<relationItem>& items, const relationOptions& opts)
      : items_(items), sets_(items.size()) {
    if (opts.windowNanos && *opts.windowNanos > 0) window_ = *opts.windowNanos;
  }

  std::vector<size_t> Run(bool anchorWords) {
    InternTokens();
    BuildTrie();
    JoinContained();
    if (anchorWords) JoinSharedAnchorWords();
    std::vector<size_t> labels(items_.size());
    for (size_t i = 0; i < items_.size(); i++) labels[i] = sets_.find(i);
    return labels;
  }

 private:
  struct Node {
    int64_t charLen = 0;
    std::vector<uint32_t> members;
    TimeIndex index;
  };

  void InternTokens() {
    std::unordered_map<std::string_view, uint32_t> ids;
    tokens_.resize(items_.size());
    for (size_t i = 0; i < items_.size(); i++) {
      for (const std::string& tok : items_[i].part->core) {
        auto [it, fresh] = ids.emplace(tok, static_cast<uint32_t>(tokenChars_.size()));
        if (fresh) tokenChars_.push_back(runeCount(tok));
        tokens_[i].push_back(it->second);
      }
    }
  }

  static uint64_t EdgeKey(uint32_t node, uint32_t token) {
    return (static_cast<uint64_t>(node) << 32) | token;
  }

  void BuildTrie() {
    nodes_.emplace_back();  // the root stands for the empty core
    for (size_t i = 0; i < items_.size(); i++) {
      uint32_t node = 0;
      for (uint32_t tok : tokens_[i]) {
        auto [it, fresh] = children_.emplace(EdgeKey(node, tok), 0);
        if (fresh) {
          it->second = static_cast<uint32_t>(nodes_.size());
          Node child;
          child.charLen = nodes_[node].charLen + tokenChars_[tok];
          nodes_.push_back(std::move(child));
        }
        node = it->second;
      }
      if (node != 0) nodes_[node].members.push_back(static_cast<uint32_t>(i));
    }
    for (Node& n : nodes_) {
      if (!Valid(n)) continue;
      BuildIndex(n.members, n.index);
      // Files with the same core contain each other, so they form chains of
      // files whose times lie within the window of the next.
      JoinWithin(n.members, n.index);
    }
  }

  // A core that can be the contained side of the relation.
  static bool Valid(const Node& n) { return !n.members.empty() && n.charLen >= 2; }

  void BuildIndex(const std::vector<uint32_t>& members, TimeIndex& index) const {
    for (uint32_t m : members) {
      if (items_[m].time) {
        index.timed.emplace_back(*items_[m].time, m);
      } else if (!index.untimed) {
        index.untimed = m;
      }
    }
    std::sort(index.timed.begin(), index.timed.end());
  }

  // Joins every pair of the list that passes the time test, when all of
  // them are related to each other.
  void JoinWithin(const std::vector<uint32_t>& members, const TimeIndex& index) {
    if (!window_ || index.untimed) {
      for (uint32_t m : members) sets_.join(members.front(), m);
      return;
    }
    for (size_t k = 1; k < index.timed.size(); k++) {
      if (Gap(index.timed[k - 1].first, index.timed[k].first) <=
          static_cast<uint64_t>(*window_)) {
        sets_.join(index.timed[k - 1].second, index.timed[k].second);
      }
    }
  }

  // Joins x with every entry of the index that passes the time test against
  // it, given that x is related to all of them and the index's own pairs are
  // already joined as far as they pass it. The entries within one window of
  // x span at most two chains of the index (chains are split by gaps wider
  // than the window), so joining the earliest and the latest is enough.
  void JoinAgainst(uint32_t x, TimeIndex& index, const TimedList& timed) {
    if (!window_) {
      if (!timed.empty()) sets_.join(x, timed.front().second);
      if (index.untimed) sets_.join(x, *index.untimed);
      return;
    }
    if (index.untimed) {
      sets_.join(x, *index.untimed);
      return;
    }
    if (timed.empty()) return;
    const std::optional<int64_t>& t = items_[x].time;
    if (!t) {
      if (index.allJoined) {
        sets_.join(x, timed.front().second);
        return;
      }
      for (const auto& e : timed) sets_.join(x, e.second);
      index.allJoined = true;
      return;
    }
    int64_t lo_time = SatSub(*t, *window_);
    int64_t hi_time = SatAdd(*t, *window_);
    auto lo = std::lower_bound(timed.begin(), timed.end(),
                               std::make_pair(lo_time, uint32_t{0}));
    auto hi =
        std::upper_bound(timed.begin(), timed.end(), std::make_pair(hi_time, UINT32_MAX));
    if (lo == hi) return;
    sets_.join(x, lo->second);
    sets_.join(x, std::prev(hi)->second);
  }

  // Every file meets the cores its own core contains by walking the trie
  // from each of its token positions.
  void JoinContained() {
    for (size_t i = 0; i < items_.size(); i++) {
      const std::vector<uint32_t>& toks = tokens_[i];
      for (size_t s = 0; s < toks.size(); s++) {
        uint32_t node = 0;
        for (size_t k = s; k < toks.size(); k++) {
          auto it = children_.find(EdgeKey(node, toks[k]));
          if (it == children_.end()) break;
          node = it->second;
          Node& n = nodes_[node];
          if (Valid(n)) JoinAgainst(static_cast<uint32_t>(i), n.index, n.index.timed);
        }
      }
    }
  }

  // An anchor is joined with every file that shares one of its words of at
  // least 2 characters: per word, anchors chain among themselves by time
  // and every other file joins the anchors within its window.
  void JoinSharedAnchorWords() {
    std::vector<std::vector<uint32_t>> holders(tokenChars_.size());
    std::vector<uint32_t> seen;
    for (size_t i = 0; i < items_.size(); i++) {
      seen.assign(tokens_[i].begin(), tokens_[i].end());
      std::sort(seen.begin(), seen.end());
      seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
      for (uint32_t tok : seen) {
        if (tokenChars_[tok] >= 2) holders[tok].push_back(static_cast<uint32_t>(i));
      }
    }
    std::vector<uint32_t> anchors;
    for (const std::vector<uint32_t>& list : holders) {
      anchors.clear();
      for (uint32_t m : list) {
        if (items_[m].anchor) anchors.push_back(m);
      }
      if (anchors.empty() || list.size() < 2) continue;
      TimeIndex index;
      BuildIndex(anchors, index);
      JoinWithin(anchors, index);
      for (uint32_t m : list) {
        if (!items_[m].anchor) JoinAgainst(m, index, index.timed);
      }
    }
  }

  const std::vector<relationItem>& items_;
  disjointSets sets_;
  std::optional<int64_t> window_;
  std::vector<std::vector<uint32_t>> tokens_;
  std::vector<int64_t> tokenChars_;
  std::vector<Node> nodes_;
  std::unordered_map<uint64_t, uint32_t> children_;
};

}  // namespace

std::vector<size_t> relatedComponents(const std::vector<relationItem>& items,
                                      const relationOptions& opts) {
  return Finder(items, opts).Run(opts.anchorWords);
}

}  // namespace larkspur::engine
