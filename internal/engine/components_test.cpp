#include "internal/engine/components.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace larkspur::engine {
namespace {

// The relation written the plain way, one pair at a time.
bool Joined(const relationItem& a, const relationItem& b, const relationOptions& opts) {
  if (opts.windowNanos && *opts.windowNanos > 0 && a.time && b.time) {
    __int128 d = static_cast<__int128>(*a.time) - *b.time;
    if (d < 0) d = -d;
    if (d > *opts.windowNanos) return false;
  }
  if (related(*a.part, *b.part)) return true;
  if (!opts.anchorWords || !(a.anchor || b.anchor)) return false;
  for (const std::string& t : a.part->core) {
    if (runeCount(t) < 2 || !isNameWord(t)) continue;
    for (const std::string& u : b.part->core) {
      if (t == u) return true;
    }
  }
  return false;
}

// Canonical form of a labelling: each item's label replaced by the first
// index carrying it, so two labellings of the same partition compare equal.
std::vector<size_t> Canonical(const std::vector<size_t>& labels) {
  std::map<size_t, size_t> first;
  std::vector<size_t> out;
  for (size_t i = 0; i < labels.size(); i++) {
    out.push_back(first.try_emplace(labels[i], i).first->second);
  }
  return out;
}

std::vector<size_t> Pairwise(const std::vector<relationItem>& items,
                             const relationOptions& opts) {
  disjointSets sets(items.size());
  for (size_t l = 0; l < items.size(); l++) {
    for (size_t m = l + 1; m < items.size(); m++) {
      if (Joined(items[l], items[m], opts)) sets.join(l, m);
    }
  }
  std::vector<size_t> labels;
  for (size_t i = 0; i < items.size(); i++) labels.push_back(sets.find(i));
  return labels;
}

constexpr int64_t kDay = int64_t{86400} * 1000 * 1000 * 1000;

struct Folder {
  std::vector<stemParts> parts;
  std::vector<relationItem> items;
};

// A folder of n files with names from a small vocabulary (so that they
// share and contain each other's tokens), times spread over a few windows
// (some exactly one window apart, some unknown) and some anchors.
Folder RandomFolder(std::mt19937& rng, size_t n, int vocabulary) {
  static const std::array<const char*, 12> kWords = {"brand", "launch", "poster", "a",
                                                     "b",     "final",  "v2",     "2021",
                                                     "1080p", "電影",   "ab",     "x"};
  Folder f;
  f.parts.reserve(n);
  for (size_t i = 0; i < n; i++) {
    std::string stem;
    int tokens = static_cast<int>(rng() % 5);
    for (int t = 0; t < tokens; t++) {
      stem += (t ? " " : "");
      stem += kWords[rng() % static_cast<unsigned>(vocabulary)];
    }
    f.parts.push_back(splitStem(stem));
  }
  for (size_t i = 0; i < n; i++) {
    relationItem it;
    it.part = &f.parts[i];
    switch (rng() % 6) {
      case 0:
        break;  // no time
      case 1:
        it.time = static_cast<int64_t>(rng() % 5) * 14 * kDay;  // exactly a window apart
        break;
      default:
        it.time = static_cast<int64_t>(rng() % (60 * 24)) * (kDay / 24);
    }
    it.anchor = rng() % 4 == 0;
    f.items.push_back(it);
  }
  return f;
}

TEST(ComponentsTest, MatchesPairwiseReference) {
  std::mt19937 rng(7);
  const auto option_sets = std::to_array<relationOptions>({
      {std::nullopt, false},
      {14 * kDay, true},
      {14 * kDay, false},
      {std::nullopt, true},
      {kDay / 3, true},
      {INT64_MAX, true},
  });
  for (int round = 0; round < 400; round++) {
    size_t n = 1 + rng() % 80;
    Folder f = RandomFolder(rng, n, 3 + static_cast<int>(rng() % 10));
    for (size_t o = 0; o < option_sets.size(); o++) {
      const relationOptions& opts = option_sets[o];
      ASSERT_EQ(Canonical(relatedComponents(f.items, opts)),
                Canonical(Pairwise(f.items, opts)))
          << "round " << round << " options " << o;
    }
  }
}

TEST(ComponentsTest, TimesAtTheEdges) {
  // Extreme times must neither overflow nor join what lies far apart.
  std::vector<stemParts> parts(4, splitStem("same name"));
  std::vector<relationItem> items(4);
  for (size_t i = 0; i < 4; i++) items[i].part = &parts[i];
  items[0].time = INT64_MIN;
  items[1].time = INT64_MAX;
  items[2].time = INT64_MIN + 14 * kDay;
  items[3].time = 0;
  relationOptions opts{14 * kDay, true};
  EXPECT_EQ(Canonical(relatedComponents(items, opts)), Canonical(Pairwise(items, opts)));
  EXPECT_EQ(Canonical(relatedComponents(items, opts)), (std::vector<size_t>{0, 1, 0, 3}));
}

}  // namespace
}  // namespace larkspur::engine
