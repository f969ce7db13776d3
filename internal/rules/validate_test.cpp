/*
 * Table tests for ParseSize, the path and template checks and the list helpers. Each failing case
 * compares the whole message text.
 */
#include "internal/rules/validate.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>

namespace larkspur::rules {
namespace {

TEST(ParseSizeTest, Values) {
  struct Case {
    std::string_view in;
    int64_t want;
  };
  // "1.5 kb" is 1.5 * 1024 = 1536, "1.9" truncates to 1, "1e3" is 1000 and "1e-400" underflows to
  // 0.
  constexpr auto kCases = std::to_array<Case>({
      {"10MB", 10485760},
      {"1.5 kb", 1536},
      {"5b", 5},
      {"100", 100},
      {"", 0},
      {"   ", 0},
      {"2GB", 2147483648},
      {"1TB", 1099511627776},
      {" 0.5 MB ", 524288},
      {"1e3", 1000},
      {"1.9", 1},
      {"-1KB", -1024},
      {"1e-400", 0},
      // Beyond the range of a byte count the size is held at the largest one.
      {"9e18KB", std::numeric_limits<int64_t>::max()},
  });
  for (const Case& c : kCases) {
    auto got = ParseSize(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ParseSizeTest, Errors) {
  struct Case {
    std::string_view in, want;
  };
  // Messages show the number after upper-casing and unit removal, so "ten MB" reports "TEN" and
  // "MB" reports "". Infinities, NaN and hexadecimal fail as syntax, and 1e999 fails as out of
  // range.
  constexpr auto kCases = std::to_array<Case>({
      {"ten MB", R"(invalid size "TEN": parsing "TEN": invalid syntax)"},
      {"MB", R"(invalid size "": parsing "": invalid syntax)"},
      {"inf", R"(invalid size "INF": parsing "INF": invalid syntax)"},
      {"nan", R"(invalid size "NAN": parsing "NAN": invalid syntax)"},
      {"0x10", R"(invalid size "0X10": parsing "0X10": invalid syntax)"},
      {"1e999", R"(invalid size "1E999": parsing "1E999": value out of range)"},
      {"1.2.3", R"(invalid size "1.2.3": parsing "1.2.3": invalid syntax)"},
  });
  for (const Case& c : kCases) {
    auto got = ParseSize(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(ValidateRelativePathTest, Cases) {
  struct Case {
    std::string_view in, want;  // empty want: accepted
  };
  // COM10 and console pass because a segment is reserved only when its stem equals a device name
  // exactly.
  constexpr auto kCases = std::to_array<Case>({
      {"Photos/{yyyy}/{MM}", ""},
      {"a/b c/d.e", ""},
      {"照片/2024", ""},
      {"", "empty path"},
      {"/abs", "absolute path not allowed"},
      {"a\\b", "反斜杠路径不合法，请使用正斜杠"},
      {"a/../b", "path traversal / empty segment not allowed"},
      {"a/./b", "path traversal / empty segment not allowed"},
      {"a//b", "path traversal / empty segment not allowed"},
      {"a/", "path traversal / empty segment not allowed"},
      {"con.txt/x", R"(segment "con.txt" 使用 Windows 保留设备名 CON)"},
      {"a./b", R"(segment "a." 不能以空格或点结尾（Windows 会静默剥离）)"},
      {"a /b", R"(segment "a " 不能以空格或点结尾（Windows 会静默剥离）)"},
      {"x/a:b", R"(segment "a:b" 包含 Windows 保留字符 < > : " | ? *)"},
      {"ok/a*b/c?", R"(segment "a*b" 包含 Windows 保留字符 < > : " | ? *)"},
      {"Lpt9", R"(segment "Lpt9" 使用 Windows 保留设备名 LPT9)"},
      {"COM10", ""},
      {"console", ""},
      // The first bad segment decides the message.
      {"nul/..", R"(segment "nul" 使用 Windows 保留设备名 NUL)"},
      {"../nul", "path traversal / empty segment not allowed"},
  });
  for (const Case& c : kCases) {
    base::Status st = validateRelativePath(c.in);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.in << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.in;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST(ValidateTemplateTest, Cases) {
  struct Case {
    std::string_view in, want;
  };
  // "a}b" passes because only "{" opens a placeholder. "{{yyyy}" fails as one unknown placeholder
  // running to the first "}".
  constexpr auto kCases = std::to_array<Case>({
      {"{yyyy}/{MM}/{dd}/{extension}/{stem}", ""},
      {"plain/text", ""},
      {"a}b", ""},
      {"{year}", R"(unsupported placeholder "{year}" in template "{year}")"},
      {"{YYYY}", R"(unsupported placeholder "{YYYY}" in template "{YYYY}")"},
      {"{{yyyy}", R"(unsupported placeholder "{{yyyy}" in template "{{yyyy}")"},
      {"{}", R"(unsupported placeholder "{}" in template "{}")"},
      {"{MM}/{dd", R"(unclosed placeholder in template "{MM}/{dd")"},
  });
  for (const Case& c : kCases) {
    base::Status st = validateTemplate(c.in);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.in << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.in;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST(ListHelpersTest, NonEmptyAndExtensions) {
  // nonEmpty keeps " a " untrimmed; " JPG" and ".jpg" both come out as ".jpg", and ".TAR.GZ" is
  // lower-cased whole.
  EXPECT_EQ(nonEmpty({" a ", "", " \t", "b"}), (std::vector<std::string>{" a ", "b"}));
  EXPECT_EQ(normalizeExtensions({" JPG", ".jpg", "", "Png", "  ", ".TAR.GZ"}),
            (std::vector<std::string>{".jpg", ".jpg", ".png", ".tar.gz"}));
}

}  // namespace
}  // namespace larkspur::rules
