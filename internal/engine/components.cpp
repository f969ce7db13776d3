#include "internal/engine/components.h"

#include <algorithm>
#include <numeric>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/engine/flatmap.h"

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

constexpr uint32_t kNone = UINT32_MAX;

// A time-sorted run of (time, item) pairs inside a shared array.
struct TimedRange {
  const std::pair<int64_t, uint32_t>* begin = nullptr;
  const std::pair<int64_t, uint32_t>* end = nullptr;
  bool empty() const { return begin == end; }
};

// Files sharing something (an identical core, or a word), as the time test
// sees them: the timed ones sorted by time, and one untimed one, which
// passes the time test against everybody.
struct TimeIndex {
  TimedRange timed;
  uint32_t untimed = kNone;
  uint32_t any = kNone;  // some member, for when there is no time test
  // Set once every timed entry has been joined with an untimed file; later
  // untimed files then need to join only one of them.
  bool allJoined = false;
};

class Finder {
 public:
  Finder(const std::vector<leanRelationItem>& items, const tokenTable& tokens,
         const relationOptions& opts)
      : items_(items), tokens_(tokens), sets_(items.size()) {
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
    uint32_t firstMember = kNone;  // files whose core ends here, linked by next_
    bool named = false;            // holds a word that can name a group
    uint32_t depth = 0;            // tokens from the root
    TimeIndex index;
  };

  // Token ids of item i.
  std::pair<const uint32_t*, const uint32_t*> Tokens(size_t i) const {
    return {tokenIds_.data() + tokenStart_[i], tokenIds_.data() + tokenStart_[i + 1]};
  }

  // Numbers the tokens of this folder's items from 0.
  void InternTokens() {
    flatMap<uint64_t, uint32_t> ids(items_.size());
    tokenStart_.reserve(items_.size() + 1);
    tokenStart_.push_back(0);
    for (const leanRelationItem& item : items_) {
      for (uint32_t k = 0; k < item.count; k++) {
        uint32_t tok = item.core[k];
        auto [id, fresh] = ids.emplace(tok, static_cast<uint32_t>(tokenChars_.size()));
        if (fresh) {
          tokenChars_.push_back(tokens_.chars(tok));
          tokenNamed_.push_back(tokens_.named(tok));
        }
        tokenIds_.push_back(*id);
      }
      tokenStart_.push_back(static_cast<uint32_t>(tokenIds_.size()));
    }
  }

  static uint64_t EdgeKey(uint32_t node, uint32_t token) {
    return (static_cast<uint64_t>(node) << 32) | token;
  }

  void BuildTrie() {
    nodes_.reserve(tokenIds_.size() + 1);
    children_ = flatMap<uint64_t, uint32_t>(tokenIds_.size());
    nodes_.emplace_back();  // the root stands for the empty core
    next_.assign(items_.size(), kNone);
    std::vector<uint32_t> end_node(items_.size(), 0);
    for (size_t i = 0; i < items_.size(); i++) {
      uint32_t node = 0;
      auto [tb, te] = Tokens(i);
      for (const uint32_t* t = tb; t != te; ++t) {
        auto [child_id, fresh] =
            children_.emplace(EdgeKey(node, *t), static_cast<uint32_t>(nodes_.size()));
        if (fresh) {
          Node child;
          child.charLen = nodes_[node].charLen + tokenChars_[*t];
          child.named = nodes_[node].named || tokenNamed_[*t];
          child.depth = nodes_[node].depth + 1;
          nodes_.push_back(child);
        }
        node = *child_id;
      }
      end_node[i] = node;
    }
    // Link members in item order (built backwards so the list reads forwards).
    for (size_t i = items_.size(); i-- > 0;) {
      uint32_t node = end_node[i];
      if (node == 0) continue;
      next_[i] = nodes_[node].firstMember;
      nodes_[node].firstMember = static_cast<uint32_t>(i);
    }
    // One shared array holds every valid node's timed members, grouped by
    // node and sorted by time.
    if (window_) {
      for (size_t i = 0; i < items_.size(); i++) {
        if (Valid(nodes_[end_node[i]]) && items_[i].time) {
          nodeTimes_.push_back(
              {end_node[i], {*items_[i].time, static_cast<uint32_t>(i)}});
        }
      }
      std::sort(nodeTimes_.begin(), nodeTimes_.end());
      nodeTimed_.resize(nodeTimes_.size());
      for (size_t k = 0; k < nodeTimes_.size(); k++) nodeTimed_[k] = nodeTimes_[k].second;
      for (size_t k = 0; k < nodeTimes_.size();) {
        size_t e = k;
        while (e < nodeTimes_.size() && nodeTimes_[e].first == nodeTimes_[k].first) e++;
        nodes_[nodeTimes_[k].first].index.timed = {nodeTimed_.data() + k,
                                                   nodeTimed_.data() + e};
        k = e;
      }
    }
    for (Node& n : nodes_) {
      if (!Valid(n)) continue;
      n.index.any = n.firstMember;
      for (uint32_t m = n.firstMember; m != kNone; m = next_[m]) {
        if (!items_[m].time) {
          n.index.untimed = m;
          break;
        }
      }
      // Files with the same core contain each other, so they form chains of
      // files whose times lie within the window of the next.
      if (!window_ || n.index.untimed != kNone) {
        for (uint32_t m = next_[n.firstMember]; m != kNone; m = next_[m]) {
          sets_.join(n.firstMember, m);
        }
      } else {
        JoinChains(n.index.timed);
      }
    }
  }

  // A core that can be the contained side of the relation.
  static bool Valid(const Node& n) {
    return n.firstMember != kNone && n.charLen >= 2 && n.named;
  }

  // Joins neighbours in time order that lie within the window.
  void JoinChains(const TimedRange& r) {
    for (auto* p = r.begin; p != r.end && p + 1 != r.end; ++p) {
      if (Gap(p->first, (p + 1)->first) <= static_cast<uint64_t>(*window_)) {
        sets_.join(p->second, (p + 1)->second);
      }
    }
  }

  // Joins x with every entry of the index that passes the time test against
  // it, given that x is related to all of them and the index's own pairs are
  // already joined as far as they pass it. The entries within one window of
  // x span at most two chains of the index (chains are split by gaps wider
  // than the window), so joining the earliest and the latest is enough.
  void JoinAgainst(uint32_t x, TimeIndex& index) {
    if (!window_) {
      sets_.join(x, index.any);
      return;
    }
    if (index.untimed != kNone) {
      sets_.join(x, index.untimed);
      return;
    }
    const TimedRange& timed = index.timed;
    if (timed.empty()) return;
    const std::optional<int64_t>& t = items_[x].time;
    if (!t) {
      if (index.allJoined) {
        sets_.join(x, timed.begin->second);
        return;
      }
      for (auto* p = timed.begin; p != timed.end; ++p) sets_.join(x, p->second);
      index.allJoined = true;
      return;
    }
    int64_t lo_time = SatSub(*t, *window_);
    int64_t hi_time = SatAdd(*t, *window_);
    auto lo =
        std::lower_bound(timed.begin, timed.end, std::make_pair(lo_time, uint32_t{0}));
    auto hi = std::upper_bound(timed.begin, timed.end, std::make_pair(hi_time, kNone));
    if (lo == hi) return;
    sets_.join(x, lo->second);
    sets_.join(x, std::prev(hi)->second);
  }

  // Every file meets the cores its own core contains by walking the trie
  // from each of its token positions.
  void JoinContained() {
    for (size_t i = 0; i < items_.size(); i++) {
      auto [tb, te] = Tokens(i);
      for (const uint32_t* s = tb; s != te; ++s) {
        uint32_t node = 0;
        for (const uint32_t* t = s; t != te; ++t) {
          const uint32_t* child = children_.find(EdgeKey(node, *t));
          if (child == nullptr) break;
          node = *child;
          Node& n = nodes_[node];
          // A core of one word binds only as the start of another.
          if (s != tb && n.depth == 1) continue;
          if (Valid(n)) JoinAgainst(static_cast<uint32_t>(i), n.index);
        }
      }
    }
  }

  // An anchor is joined with every file that shares one of its words of at
  // least 2 characters: per word, anchors chain among themselves by time
  // and every other file joins the anchors within its window.
  void JoinSharedAnchorWords() {
    // Holders of each word, grouped by word (a counting sort).
    size_t words = tokenChars_.size();
    std::vector<uint32_t> start(words + 1, 0);
    std::vector<uint32_t> seen;
    auto distinct = [&](size_t i) {
      auto [tb, te] = Tokens(i);
      seen.assign(tb, te);
      std::sort(seen.begin(), seen.end());
      seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    };
    for (size_t i = 0; i < items_.size(); i++) {
      distinct(i);
      for (uint32_t tok : seen) start[tok + 1]++;
    }
    for (size_t w = 0; w < words; w++) start[w + 1] += start[w];
    std::vector<uint32_t> holders(start[words]);
    std::vector<uint32_t> fill(start.begin(), start.end() - 1);
    for (size_t i = 0; i < items_.size(); i++) {
      distinct(i);
      for (uint32_t tok : seen) holders[fill[tok]++] = static_cast<uint32_t>(i);
    }

    std::vector<std::pair<int64_t, uint32_t>> timed;
    for (size_t w = 0; w < words; w++) {
      if (tokenChars_[w] < 2 || !tokenNamed_[w] || start[w + 1] - start[w] < 2) continue;
      const uint32_t* hb = holders.data() + start[w];
      const uint32_t* he = holders.data() + start[w + 1];
      TimeIndex index;
      timed.clear();
      for (const uint32_t* h = hb; h != he; ++h) {
        if (!items_[*h].anchor) continue;
        if (index.any == kNone) index.any = *h;
        if (items_[*h].time) {
          timed.emplace_back(*items_[*h].time, *h);
        } else if (index.untimed == kNone) {
          index.untimed = *h;
        }
      }
      if (index.any == kNone) continue;
      std::sort(timed.begin(), timed.end());
      index.timed = {timed.data(), timed.data() + timed.size()};
      if (!window_ || index.untimed != kNone) {
        for (const uint32_t* h = hb; h != he; ++h) {
          if (items_[*h].anchor) sets_.join(index.any, *h);
        }
      } else {
        JoinChains(index.timed);
      }
      for (const uint32_t* h = hb; h != he; ++h) {
        if (!items_[*h].anchor) JoinAgainst(*h, index);
      }
    }
  }

  const std::vector<leanRelationItem>& items_;
  const tokenTable& tokens_;
  disjointSets sets_;
  std::optional<int64_t> window_;
  std::vector<uint32_t> tokenStart_;
  std::vector<uint32_t> tokenIds_;
  std::vector<int64_t> tokenChars_;
  std::vector<bool> tokenNamed_;
  std::vector<Node> nodes_;
  std::vector<uint32_t> next_;
  flatMap<uint64_t, uint32_t> children_;
  std::vector<std::pair<uint32_t, std::pair<int64_t, uint32_t>>> nodeTimes_;
  std::vector<std::pair<int64_t, uint32_t>> nodeTimed_;
};

}  // namespace

std::vector<size_t> relatedComponents(const std::vector<leanRelationItem>& items,
                                      const tokenTable& tokens,
                                      const relationOptions& opts) {
  return Finder(items, tokens, opts).Run(opts.anchorWords);
}

std::vector<size_t> relatedComponents(const std::vector<relationItem>& items,
                                      const relationOptions& opts) {
  tokenTable tokens;
  std::vector<uint32_t> ids;
  std::vector<size_t> start;
  for (const relationItem& item : items) {
    start.push_back(ids.size());
    for (const std::string& tok : item.part->core) ids.push_back(tokens.intern(tok));
  }
  std::vector<leanRelationItem> lean(items.size());
  for (size_t i = 0; i < items.size(); i++) {
    lean[i].core = ids.data() + start[i];
    lean[i].count = static_cast<uint32_t>(items[i].part->core.size());
    lean[i].time = items[i].time;
    lean[i].anchor = items[i].anchor;
  }
  return relatedComponents(lean, tokens, opts);
}

std::vector<std::vector<size_t>> componentSets(const std::vector<size_t>& labels) {
  std::vector<std::vector<size_t>> sets;
  std::vector<size_t> slot(labels.size(), SIZE_MAX);
  for (size_t i = 0; i < labels.size(); i++) {
    size_t& s = slot[labels[i]];
    if (s == SIZE_MAX) {
      s = sets.size();
      sets.emplace_back();
    }
    sets[s].push_back(i);
  }
  return sets;
}

}  // namespace larkspur::engine

namespace larkspur::engine {

void componentGroups::build(const std::vector<size_t>& labels) {
  const size_t n = labels.size();
  slot_.assign(n, UINT32_MAX);
  start_.assign(1, 0);
  uint32_t groups = 0;
  for (size_t i = 0; i < n; i++) {
    uint32_t& s = slot_[labels[i]];
    if (s == UINT32_MAX) {
      s = groups++;
      start_.push_back(0);
    }
    start_[s + 1]++;
  }
  for (size_t k = 0; k < groups; k++) start_[k + 1] += start_[k];
  members_.resize(n);
  std::vector<uint32_t>& fill = fill_;
  fill.assign(start_.begin(), start_.end() - 1);
  for (size_t i = 0; i < n; i++)
    members_[fill[slot_[labels[i]]]++] = static_cast<uint32_t>(i);
}

}  // namespace larkspur::engine
