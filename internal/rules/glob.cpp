#include "internal/rules/glob.h"

#include "internal/base/quote.h"

namespace larkspur::rules {
namespace {

// The pattern is split into chunks: an optional run of stars followed by text
// without stars. Each chunk is matched at the leftmost place it fits; a star
// lets that place move forward, but never over "/".
struct Chunk {
  bool star;
  std::string_view text;
};

Chunk NextChunk(std::string_view& pattern) {
  bool star = false;
  while (!pattern.empty() && pattern.front() == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool in_class = false;
  size_t i = 0;
  for (; i < pattern.size(); i++) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) i++;  // a dangling backslash is caught later
    } else if (c == '[') {
      in_class = true;
    } else if (c == ']') {
      in_class = false;
    } else if (c == '*' && !in_class) {
      break;
    }
  }
  Chunk chunk{star, pattern.substr(0, i)};
  pattern.remove_prefix(i);
  return chunk;
}

// Reads one class endpoint: a rune, or a backslash and the rune it escapes.
// Fails on a missing endpoint, a bare "-" or "]", or an invalid byte, and when
// nothing is left after the endpoint (the class would be unclosed).
bool ClassEndpoint(std::string_view& chunk, char32_t& rune) {
  if (chunk.empty() || chunk.front() == '-' || chunk.front() == ']') return false;
  if (chunk.front() == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  base::DecodedRune r = base::DecodeRune(chunk);
  if (r.rune == 0xFFFD && r.size == 1) return false;
  chunk.remove_prefix(r.size);
  rune = r.rune;
  return !chunk.empty();
}

enum class ChunkResult { kMatch, kNoMatch, kBadPattern };

// Matches chunk against the start of name. On a match, rest is what is left of
// name. The whole chunk is always read, so that a malformed chunk is reported
// even after the name stopped matching.
ChunkResult MatchChunk(std::string_view chunk, std::string_view name,
                       std::string_view& rest) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && name.empty()) failed = true;
    switch (chunk.front()) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          base::DecodedRune d = base::DecodeRune(name);
          r = d.rune;
          name.remove_prefix(d.size);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk.front() == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool matched = false;
        int ranges = 0;
        for (;;) {
          if (!chunk.empty() && chunk.front() == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0, hi = 0;
          if (!ClassEndpoint(chunk, lo)) return ChunkResult::kBadPattern;
          hi = lo;
          if (chunk.front() == '-') {
            chunk.remove_prefix(1);
            if (!ClassEndpoint(chunk, hi)) return ChunkResult::kBadPattern;
          }
          if (lo <= r && r <= hi) matched = true;
          ranges++;
        }
        if (matched == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (name.front() == '/') failed = true;
          name.remove_prefix(base::DecodeRune(name).size);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return ChunkResult::kBadPattern;
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk.front() != name.front()) failed = true;
          name.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return ChunkResult::kNoMatch;
  rest = name;
  return ChunkResult::kMatch;
}

}  // namespace

bool ValidGlob(std::string_view pattern) {
  while (!pattern.empty()) {
    Chunk chunk = NextChunk(pattern);
    std::string_view rest;
    if (MatchChunk(chunk.text, "", rest) == ChunkResult::kBadPattern) return false;
  }
  return true;
}

bool GlobMatch(std::string_view pattern, std::string_view name) {
  // Checking the whole pattern first makes "malformed never matches" hold
  // regardless of where the name stops matching.
  if (!ValidGlob(pattern)) return false;
  while (!pattern.empty()) {
    Chunk chunk = NextChunk(pattern);
    if (chunk.star && chunk.text.empty()) {
      // A trailing star takes the rest of the name unless it holds a "/".
      return name.find('/') == std::string_view::npos;
    }
    std::string_view rest;
    // The last chunk must use up the name; earlier ones leave the rest to
    // the chunks that follow.
    auto fits = [&](std::string_view at) {
      return MatchChunk(chunk.text, at, rest) == ChunkResult::kMatch &&
             (rest.empty() || !pattern.empty());
    };
    if (fits(name)) {
      name = rest;
      continue;
    }
    if (!chunk.star) return false;
    bool found = false;
    for (size_t i = 0; i < name.size() && name[i] != '/'; i++) {
      if (fits(name.substr(i + 1))) {
        name = rest;
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return name.empty();
}

}  // namespace larkspur::rules
