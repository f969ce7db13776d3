// A string that keeps up to 30 bytes inside the object (the size of a
// std::string) and only longer ones on the heap. A scan makes one record per
// file, and its identifier (24 hex digits) and most file names are longer
// than std::string keeps inline, so each would cost a heap block of its own.
//
// It reads like a const std::string: it converts to std::string and
// std::string_view, compares with both and with C strings, and offers the
// read-only members callers use. Assigning any string to it copies the bytes.
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace larkspur::domain {

class ShortString {
 public:
  using value_type = char;
  using size_type = size_t;
  using const_iterator = const char*;
  using iterator = const char*;
  static constexpr size_t npos = std::string_view::npos;
  // The limit is 30 and not 31 because byte 31 is the tag, and a 30-byte inline string still needs
  // its terminating zero at raw_[30].
  static constexpr size_t kInline = 30;

  // SetInline(0) writes a zero at raw_[0] and a length of 0, so c_str() of a default string is an
  // empty C string.
  ShortString() noexcept { SetInline(0); }
  ShortString(const char* s) : ShortString(std::string_view(s)) {}  // NOLINT
  ShortString(std::string_view s) { Assign(s); }                    // NOLINT
  // Explicit, so that `cond ? entry.Name : some_string` is a std::string.
  explicit ShortString(const std::string& s) : ShortString(std::string_view(s)) {}
  ShortString(const ShortString& o) { Assign(o.view()); }
  // Copying all 32 bytes takes over the heap pointer if there is one. Resetting the source to an
  // empty inline string keeps its destructor from freeing that block.
  ShortString(ShortString&& o) noexcept {
    std::memcpy(raw_, o.raw_, sizeof raw_);
    o.SetInline(0);
  }
  ~ShortString() { Release(); }

  // This goes through the string_view assignment, which copies into a temporary before anything is
  // released.
  ShortString& operator=(const ShortString& o) {
    if (this != &o) *this = o.view();
    return *this;
  }
  ShortString& operator=(ShortString&& o) noexcept {
    if (this != &o) {
      Release();
      std::memcpy(raw_, o.raw_, sizeof raw_);
      o.SetInline(0);
    }
    return *this;
  }
  // The copy into tmp is made before the old bytes are released, so a view into this string's own
  // heap block (say s = s.view().substr(1)) is still valid when it is read. The move then frees
  // the old block.
  ShortString& operator=(std::string_view s) {
    ShortString tmp(s);
    return *this = std::move(tmp);
  }
  ShortString& operator=(const std::string& s) { return *this = std::string_view(s); }
  ShortString& operator=(const char* s) { return *this = std::string_view(s); }
  ShortString& assign(std::string_view s) { return *this = s; }

  // For a heap string the pointer and size are copied out of raw_ with memcpy instead of casting
  // raw_ to a HeapRep.
  size_t size() const noexcept { return heap() ? Heap().size : raw_[kTag]; }
  size_t length() const noexcept { return size(); }
  bool empty() const noexcept { return size() == 0; }
  const char* data() const noexcept { return heap() ? Heap().ptr : raw_; }
  const char* c_str() const noexcept { return data(); }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size(); }
  // There is no bounds check. Index size() reads the terminating zero.
  char operator[](size_t i) const noexcept { return data()[i]; }
  char front() const noexcept { return data()[0]; }
  char back() const noexcept { return data()[size() - 1]; }

  std::string_view view() const noexcept { return {data(), size()}; }
  std::string str() const { return std::string(view()); }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  // Each conversion builds a new std::string copy of the bytes.
  operator std::string() const { return str(); }                 // NOLINT
  // Other string views (a regular expression library's own, say).
  template <typename T>
    requires(!std::is_same_v<T, std::string> && !std::is_same_v<T, std::string_view> &&
             std::is_constructible_v<T, const char*, size_t> &&
             requires(const T& t) {
               t.data();
               t.size();
             })
  operator T() const {  // NOLINT
    return T(data(), size());
  }

  // view().substr throws std::out_of_range when pos is greater than size().
  std::string substr(size_t pos = 0, size_t n = npos) const {
    return std::string(view().substr(pos, n));
  }
  size_t find(std::string_view s, size_t pos = 0) const noexcept { return view().find(s, pos); }
  size_t find(char c, size_t pos = 0) const noexcept { return view().find(c, pos); }
  size_t rfind(std::string_view s, size_t pos = npos) const noexcept {
    return view().rfind(s, pos);
  }
  size_t rfind(char c, size_t pos = npos) const noexcept { return view().rfind(c, pos); }
  bool starts_with(std::string_view s) const noexcept { return view().starts_with(s); }
  bool starts_with(char c) const noexcept { return view().starts_with(c); }
  bool ends_with(std::string_view s) const noexcept { return view().ends_with(s); }
  bool ends_with(char c) const noexcept { return view().ends_with(c); }
  int compare(std::string_view s) const noexcept { return view().compare(s); }

  // Comparisons go through string_view, so they compare every byte, including embedded zeros,
  // whichever storage either side uses.
  friend bool operator==(const ShortString& a, const ShortString& b) noexcept {
    return a.view() == b.view();
  }
  friend bool operator==(const ShortString& a, std::string_view b) noexcept {
    return a.view() == b;
  }
  friend bool operator==(const ShortString& a, const std::string& b) noexcept {
    return a.view() == std::string_view(b);
  }
  // b must be zero-terminated; string_view(b) reads up to its first zero byte.
  friend bool operator==(const ShortString& a, const char* b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend auto operator<=>(const ShortString& a, const ShortString& b) noexcept {
    return a.view() <=> b.view();
  }
  friend auto operator<=>(const ShortString& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }
  friend auto operator<=>(const ShortString& a, const std::string& b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend auto operator<=>(const ShortString& a, const char* b) noexcept {
    return a.view() <=> std::string_view(b);
  }

  // Every concatenation yields a std::string, never a ShortString.
  friend std::string operator+(const ShortString& a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a.view()).append(b);
    return out;
  }
  friend std::string operator+(std::string_view a, const ShortString& b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a).append(b.view());
    return out;
  }
  friend std::string operator+(const ShortString& a, const std::string& b) {
    return a + std::string_view(b);
  }
  friend std::string operator+(const std::string& a, const ShortString& b) {
    return std::string_view(a) + b;
  }
  friend std::string operator+(const ShortString& a, const char* b) {
    return a + std::string_view(b);
  }
  friend std::string operator+(const char* a, const ShortString& b) {
    return std::string_view(a) + b;
  }
  // Appending into the caller's temporary lets a chain such as folder + "/" + name reuse one
  // buffer.
  friend std::string operator+(std::string&& a, const ShortString& b) {
    a.append(b.view());
    return std::move(a);
  }
  friend std::string operator+(const ShortString& a, char b) {
    std::string out(a.view());
    out.push_back(b);
    return out;
  }

  friend std::ostream& operator<<(std::ostream& os, const ShortString& s) {
    return os << s.view();
  }

 private:
  // raw_[kTag] is the length of an inline string, or kHeapTag when the bytes
  // live on the heap (then raw_ begins with a HeapRep).
  static constexpr size_t kTag = 31;
  static constexpr unsigned char kHeapTag = 0xFF;
  struct HeapRep {
    char* ptr;
    size_t size;
  };

  // An inline length is at most 30 and so never equals 0xFF, which lets this one byte tell the two
  // forms apart.
  bool heap() const noexcept { return static_cast<unsigned char>(raw_[kTag]) == kHeapTag; }
  HeapRep Heap() const noexcept {
    HeapRep rep;
    std::memcpy(&rep, raw_, sizeof rep);
    return rep;
  }
  // n is at most 30, so the zero written at raw_[n] never overwrites the tag byte.
  void SetInline(size_t n) noexcept {
    raw_[n] = '\0';
    raw_[kTag] = static_cast<char>(n);
  }
  // Assign frees nothing, so it is only called on fresh storage. The memcpy is skipped for an
  // empty view, whose data() may be null.
  void Assign(std::string_view s) {
    if (s.size() <= kInline) {
      if (!s.empty()) std::memcpy(raw_, s.data(), s.size());
      SetInline(s.size());
      return;
    }
    // The block holds size + 1 bytes so that c_str() stays terminated; a 31-byte string takes a
    // 32-byte block.
    char* p = new char[s.size() + 1];
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    HeapRep rep{p, s.size()};
    std::memcpy(raw_, &rep, sizeof rep);
    raw_[kTag] = static_cast<char>(kHeapTag);
  }
  // The tag is not reset here, so raw_ must be overwritten right away or the object must be at the
  // end of its life.
  void Release() noexcept {
    if (heap()) delete[] Heap().ptr;
  }

  alignas(8) char raw_[32];
};

// The tag sits in byte 31, the last byte, so any added member breaks this layout and this assert.
static_assert(sizeof(ShortString) == 32);

}  // namespace larkspur::domain

template <>
struct std::hash<larkspur::domain::ShortString> {
  // Hashing the view gives equal hashes for equal contents, whether the bytes are inline or on the
  // heap.
  size_t operator()(const larkspur::domain::ShortString& s) const noexcept {
    return std::hash<std::string_view>{}(s.view());
  }
};

template <>
struct fmt::formatter<larkspur::domain::ShortString> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const larkspur::domain::ShortString& s, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(s.view(), ctx);
  }
};
