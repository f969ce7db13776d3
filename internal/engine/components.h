// Connected components of the "belongs together" relations of name-cluster
// grouping and project clustering, found without testing every pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "internal/engine/stem.h"

namespace larkspur::engine {

// One file of a folder as the relations see it.
struct relationItem {
  const stemParts* part = nullptr;
  // Modification time in nanoseconds since 1970; absent skips the time test.
  std::optional<int64_t> time;
  // A project file: shares its significant words with the files around it.
  bool anchor = false;
};

struct relationOptions {
  // Two files with times further apart than this are never joined; absent
  // (or not above 0) means no time test.
  std::optional<int64_t> windowNanos;
  // Also join pairs in which one file is an anchor and both share a core
  // token of at least 2 characters.
  bool anchorWords = false;
};

// Labels every item with its component: items i and j get the same label
// exactly when a chain of joined pairs links them, where a pair is joined
// when its times pass the window and the stems are related (or, with
// anchorWords, an anchor shares a word). Labels are item indices.
//
// The result equals joining every pair and taking the connected sets, but
// the work is near-linear for ordinary names: stems are indexed in a token
// trie so a file meets only the stems its own core contains, and time
// windows are answered by binary search over sorted times.
std::vector<size_t> relatedComponents(const std::vector<relationItem>& items,
                                      const relationOptions& opts);

// The components of a labelling as lists of item indices, each in
// ascending order, components in order of their first item.
std::vector<std::vector<size_t>> componentSets(const std::vector<size_t>& labels);

// A union-find over indices with path compression.
class disjointSets {
 public:
  explicit disjointSets(size_t n);
  size_t find(size_t x);
  void join(size_t a, size_t b);

 private:
  std::vector<size_t> parent_;
  std::vector<uint32_t> rank_;
};

}  // namespace larkspur::engine
