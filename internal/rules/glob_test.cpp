/*
 * Table tests for GlobMatch and ValidGlob: each case pairs a pattern and a name with the expected
 * result, covering whole-name matching, stars that stop at "/", per-character "?", classes,
 * escapes, malformed patterns and a timing case with many stars.
 */
#include "internal/rules/glob.h"

#include <gtest/gtest.h>

#include <array>

namespace larkspur::rules {
namespace {

TEST(GlobTest, Cases) {
  struct Case {
    std::string_view pattern, name;
    bool want;
  };
  // Malformed patterns expect false even when a prefix of the name would match, because GlobMatch
  // validates the whole pattern before matching.
  constexpr auto kCases = std::to_array<Case>({
      // Whole name, case-sensitive.
      {"IMG_????.JPG", "IMG_0001.JPG", true},
      {"IMG_????.JPG", "img_0001.jpg", false},
      {"IMG_????.JPG", "IMG_001.JPG", false},
      {"*.txt", "notes.txt", true},
      {"*.txt", "notes.txt.bak", false},
      {"notes", "notes.txt", false},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything at all", true},
      // Stars never cross "/".
      {"*", "a/b", false},
      {"a*b", "a/b", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*x*", "abc", false},
      {"**.md", "README.md", true},
      {"a*", "a", true},
      {"*c", "abcabc", true},
      // "?" is one character, not one byte, and never "/".
      {"?", "é", true},
      {"??", "é", false},
      {"图?.png", "图片.png", true},
      {"a?b", "a/b", false},
      // Classes, negation and ranges.
      {"[abc].txt", "b.txt", true},
      {"[abc].txt", "d.txt", false},
      {"[^abc].txt", "d.txt", true},
      {"[^abc].txt", "a.txt", false},
      {"file[0-9].log", "file7.log", true},
      {"file[0-9].log", "filex.log", false},
      {"[a-cx-z]", "y", true},
      {"[z-a]", "m", false},
      {"[一-龥]", "乙", true},
      {"[一-龥]", "a", false},
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"[a\\-z]", "b", false},
      // Backslash escapes.
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a\\?c", "a?c", true},
      {"a\\?c", "abc", false},
      {"\\[x]", "[x]", true},
      // Malformed patterns never match, wherever the name stops matching.
      {"[", "[", false},
      {"[]", "]", false},
      {"[]a]", "a", false},
      {"[^]", "a", false},
      {"[a-", "a", false},
      {"[a-]", "a", false},
      {"[-a]", "a", false},
      {"[abc", "a", false},
      {"abc\\", "abc\\", false},
      {"*\\", "x", false},
      {"x[", "y", false},
      {"a*[", "abc", false},
      {"[\\", "\\", false},
  });
  for (const Case& c : kCases) {
    EXPECT_EQ(GlobMatch(c.pattern, c.name), c.want)
        << "pattern " << c.pattern << " name " << c.name;
  }
}

TEST(GlobTest, ValidGlob) {
  // Braces have no meaning to this matcher, so "{jpg}" is literal text and the pattern is valid.
  EXPECT_TRUE(ValidGlob("IMG_[0-9]*.{jpg}"));
  EXPECT_TRUE(ValidGlob("a\\*b"));
  EXPECT_FALSE(ValidGlob("a[b"));
  // A byte that does not decode as a character is rejected as a class endpoint.
  EXPECT_FALSE(ValidGlob("[\xff]"));
}

TEST(GlobTest, LongInputsStayFast) {
  // A pattern full of stars against a long name that almost matches must not
  // backtrack exponentially.
  std::string pattern;
  for (int i = 0; i < 40; i++) pattern += "*a";
  pattern += "b";
  // The pattern splits into forty chunks "a" and a last chunk "ab", each with a leading star. Each
  // chunk is placed once at its leftmost fit and never revisited, so the final "ab" is only tried
  // against what is left and fails in linear time.
  EXPECT_FALSE(GlobMatch(pattern, std::string(4000, 'a')));
}

}  // namespace
}  // namespace larkspur::rules
