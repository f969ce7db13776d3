// A small open-addressing hash map for the hot loops of grouping and
// clustering, where a node-based map would allocate once per entry.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspur::engine {

// Keys are uint64_t or std::string_view (the viewed text must outlive the
// map). Grows by doubling; never shrinks; entries are never removed.
template <typename K, typename V>
class flatMap {
 public:
  explicit flatMap(size_t expected = 0) {
    Rehash(std::bit_ceil(std::max<size_t>(16, expected * 2)));
  }

  V* find(const K& key) {
    size_t mask = slots_.size() - 1;
    for (size_t i = Hash(key) & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.key == key) return &s.value;
    }
  }

  const V* find(const K& key) const { return const_cast<flatMap*>(this)->find(key); }

  // Inserts (key, value) unless key is present; returns the stored value
  // and whether it was inserted.
  std::pair<V*, bool> emplace(const K& key, V value) {
    if ((size_ + 1) * 2 > slots_.size()) Rehash(slots_.size() * 2);
    size_t mask = slots_.size() - 1;
    for (size_t i = Hash(key) & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (!s.used) {
        s = Slot{key, std::move(value), true};
        size_++;
        return {&s.value, true};
      }
      if (s.key == key) return {&s.value, false};
    }
  }

  size_t size() const { return size_; }

 private:
  struct Slot {
    K key{};
    V value{};
    bool used = false;
  };

  static size_t Hash(const K& key) {
    if constexpr (std::is_same_v<K, uint64_t>) {
      // A multiplicative mix, so that keys differing in high bits spread.
      uint64_t x = key * 0x9e3779b97f4a7c15ULL;
      return static_cast<size_t>(x ^ (x >> 29));
    } else {
      return std::hash<K>{}(key);
    }
  }

  void Rehash(size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    size_ = 0;
    for (Slot& s : old) {
      if (s.used) emplace(s.key, std::move(s.value));
    }
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
};

}  // namespace larkspur::engine
