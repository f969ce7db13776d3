#include "internal/base/quote.h"

#include <array>

#include <gtest/gtest.h>

namespace larkspur::base {
namespace {

TEST(QuoteTest, MatchesGoQuoting) {
  struct Case {
    std::string_view in, want;
  };
  // Expected outputs are those of Go's strconv.Quote.
  constexpr auto kCases = std::to_array<Case>({
      {"", R"("")"},
      {"plain.txt", R"("plain.txt")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"日本語 ü", R"("日本語 ü")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"a\xe6\x97", R"("a\xe6\x97")"},          // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},    // a real U+FFFD stays
      {"\xc2\x85", R"("\u0085")"},             // C1 control
      {"\xc2\xa0", R"("\u00a0")"},             // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},         // zero width space
      {"\xe3\x80\x80", R"("\u3000")"},         // ideographic space
      {"\xee\x80\x80", R"("\ue000")"},         // private use
      {"\xcd\xb8", R"("\u0378")"},             // unassigned
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji is printable
  });
  for (const Case& c : kCases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input " << c.want;
  }
}

TEST(QuoteTest, ValidUTF8) {
  EXPECT_TRUE(ValidUTF8("héllo 日本"));
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_FALSE(ValidUTF8("a\xff"));
  EXPECT_FALSE(ValidUTF8("\xc0\x80"));  // overlong NUL
}

}  // namespace
}  // namespace larkspur::base
