// Connected components of the "belongs together" relations of name-cluster
// grouping and project clustering, found without testing every pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "internal/engine/leanplan.h"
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

// The same for stems in compact form: each item's core is a run of token
// numbers of tokens.
struct leanRelationItem {
  const uint32_t* core = nullptr;
  uint32_t count = 0;
  std::optional<int64_t> time;
  bool anchor = false;
};
std::vector<size_t> relatedComponents(const std::vector<leanRelationItem>& items,
                                      const tokenTable& tokens, const relationOptions& opts);

// The components of a labelling as lists of item indices, each in
// ascending order, components in order of their first item.
std::vector<std::vector<size_t>> componentSets(const std::vector<size_t>& labels);

// The components of a labelling grouped in one array rather than a list
// each: component k (in order of first item) holds its item indices in
// ascending order. Buffers are kept between builds.
class componentGroups {
 public:
  void build(const std::vector<size_t>& labels);
  size_t size() const { return start_.empty() ? 0 : start_.size() - 1; }
  const uint32_t* begin(size_t k) const { return members_.data() + start_[k]; }
  const uint32_t* end(size_t k) const { return members_.data() + start_[k + 1]; }
  size_t count(size_t k) const { return start_[k + 1] - start_[k]; }

 private:
  std::vector<uint32_t> slot_, start_, members_, fill_;
};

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
