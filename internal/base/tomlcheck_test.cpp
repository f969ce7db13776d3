/*
 * Runs CheckTOMLNesting on texts at and just past the 64 limit, and on texts whose dots sit in
 * strings, comments and values. Each case compares the exact error message, position included.
 */
#include "internal/base/tomlcheck.h"

#include <gtest/gtest.h>

namespace larkspur::base {
namespace {

// Joins n segments with dots, giving 2n−1 characters for a one-letter segment.
std::string Dotted(int n, std::string_view seg = "a") {
  std::string key(seg);
  for (int i = 1; i < n; i++) key += "." + std::string(seg);
  return key;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

std::string Nested(int n, char open, char close) {
  return std::string(n, open) + std::string(n, close);
}

TEST(TOMLNestingTest, Table) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case kCases[] = {
      {"[pack]\nid = \"x\"\nversion = 1.5\ndate = 2024-01-01T00:00:00.123Z\n", ""},
      {"[" + Dotted(64) + "]\n" + Dotted(64) + " = 1\n", ""},
      {"[[" + Dotted(64) + "]]\n", ""},
      {"x = " + Nested(64, '[', ']') + "\n", ""},
      {"x = {a = {b = [1, {c.d = 2}]}, e = {}}\n", ""},
      // Dots that belong to strings, values and comments do not count.
      {"s = \"" + Dotted(200) + "\"\nt = '" + Dotted(200) + "'\n", ""},
      {"m = \"\"\"\n" + Dotted(200) + "\n\"\"\"\nl = '''" + Dotted(200) + "'''\n", ""},
      {"q = \"\\\"" + Dotted(200) + "\"\n", ""},
      {"# " + Dotted(200) + "\nx = [1.5, 2.5] # " + Dotted(200) + "\n", ""},
      {"\"" + Dotted(200) + "\" = 1\n['" + Dotted(200) + "']\n", ""},
      {"x = [\n  [1, 2],\n  [3, 4],\n]\n" + Dotted(64) + " = 1\n", ""},
      {"[" + Dotted(65) + "]\n", "line 1, column 129: table header has more than 64 segments"},
      {"[[" + Dotted(65) + "]]\n", "line 1, column 130: table header has more than 64 segments"},
      {"x = 1\n" + Dotted(65) + " = 1\n", "line 2, column 128: key has more than 64 segments"},
      {"x = {y = 1, " + Dotted(65) + " = 2}\n",
       "line 1, column 140: key has more than 64 segments"},
      {"x = " + Nested(65, '[', ']') + "\n",
       "line 1, column 69: arrays and inline tables nest more than 64 deep"},
      {"x = " + Repeat("{a=", 65), "line 1, column 197: arrays and inline tables nest more than 64 deep"},
      {"x = [\n" + std::string(70, '[') + "\n",
       "line 2, column 64: arrays and inline tables nest more than 64 deep"},
  };
  // ASSERT_FALSE stops the test when a text wrongly passes, so st.error() is never read from a
  // successful status.
  for (const Case& c : kCases) {
    Status st = CheckTOMLNesting(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.text.substr(0, 60) << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.text.substr(0, 60);
      EXPECT_EQ(st.error().message(), c.error) << c.text.substr(0, 60);
    }
  }
}

}  // namespace
}  // namespace larkspur::base
