/*
 * Checks ToLower on ASCII, Latin-1, Greek, CJK and invalid input, and TrimSpace on ASCII and wide
 * spaces at both ends.
 */
#include "internal/base/strings.h"

#include <array>

#include <gtest/gtest.h>

namespace larkspur::base {
namespace {

TEST(StringsTest, ToLower) {
  struct Case {
    std::string_view in, want;
  };
  // Each Σ maps to σ on its own because lowering takes one rune at a time, and the invalid 0xFF
  // comes out as U+FFFD.
  constexpr auto kCases = std::to_array<Case>({
      {".JPG", ".jpg"},
      {"MiXeD 123", "mixed 123"},
      {"ÄÖÜ.TXT", "äöü.txt"},
      {"ΣΑΣ", "σασ"},  // simple mapping: no final sigma
      {"日本.PDF", "日本.pdf"},
      {"a\xff", "a\xef\xbf\xbd"},
  });
  for (const Case& c : kCases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
}

TEST(StringsTest, TrimSpace) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(TrimSpace("\xe3\x80\x80x\xc2\xa0"), "x");
  EXPECT_EQ(TrimSpace(" "), "");
  EXPECT_EQ(TrimSpace("日本"), "日本");
}

}  // namespace
}  // namespace larkspur::base
