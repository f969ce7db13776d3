/*
 * Table-driven unit tests of the lexical path helpers. Each case pairs an input with the exact
 * expected string, and each failure message names the input that failed. Clean, Rel and the
 * Base/Dir/Ext trio read their cases from constexpr arrays. Join is checked call by call, covering
 * empty elements, its fast concatenation path and its cleaning path.
 */
#include "internal/base/path.h"

#include <array>

#include <gtest/gtest.h>

namespace larkspur::base {
namespace {

// string_view fields over literals let the cases live in constexpr arrays.
struct PathCase {
  std::string_view in, want;
};

TEST(PathTest, Clean) {
  // The cases cover collapsing slashes, dropping ".", resolving ".." against earlier segments,
  // keeping leading ".." in relative paths and discarding it at the root.
  constexpr auto kCases = std::to_array<PathCase>({
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"///", "/"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
  });
  for (const PathCase& c : kCases) {
    EXPECT_EQ(Clean(c.in), c.want) << "Clean(" << c.in << ")";
  }
}

TEST(PathTest, Join) {
  EXPECT_EQ(Join({}), "");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"a", "b"}), "a/b");
  EXPECT_EQ(Join({"a", ""}), "a");
  EXPECT_EQ(Join({"", "b"}), "b");
  EXPECT_EQ(Join({"/", "a"}), "/a");
  // A trailing slash or a ".." segment sends Join down its cleaning path.
  EXPECT_EQ(Join({"/root/", "x/../y/"}), "/root/y");
  EXPECT_EQ(Join({"a", "../../b"}), "../b");
  EXPECT_EQ(Join({"Docs/2024", "a b.txt"}), "Docs/2024/a b.txt");
  // A rooted later element does not restart the path as absolute; it is simply appended after a
  // single slash.
  EXPECT_EQ(Join({"a", "/b"}), "a/b");
  EXPECT_EQ(Join({"/r", "x", "y"}), "/r/x/y");
  EXPECT_EQ(Join({"a/", "b"}), "a/b");
  EXPECT_EQ(Join({"a", ".", "b"}), "a/b");
  EXPECT_EQ(Join({"..", "b"}), "../b");
}

TEST(PathTest, Rel) {
  struct Case {
    std::string_view base, target, want;  // want "err" for failure
  };
  // The failing cases use a base whose leftover segment is "..", or mix an absolute path with a
  // relative one.
  constexpr auto kCases = std::to_array<Case>({
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d", "a/b/", "../.."},
      {"a/b/c/d/", "a/b", "../.."},
      {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b", "."},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b/c", "/a/c/d", "../../c/d"},
      {"/", "/a/b", "a/b"},
      {"/a/b/c/d", "/a/b", "../.."},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"..", ".", "err"},
      {"..", "a", "err"},
      {"../..", "..", "err"},
      {"a", "/a", "err"},
      {"/a", "a", "err"},
  });
  for (const Case& c : kCases) {
    Result<std::string> got = Rel(c.base, c.target);
    if (c.want == "err") {
      ASSERT_FALSE(got.ok()) << c.base << " " << c.target;
      // The failure message quotes the raw arguments, not their cleaned forms.
      EXPECT_EQ(got.error().message(), "Rel: can't make " + std::string(c.target) +
                                           " relative to " + std::string(c.base));
      continue;
    }
    // ASSERT ends the test here, so *got is never read from a failed Result.
    ASSERT_TRUE(got.ok()) << c.base << " " << c.target << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << "Rel(" << c.base << ", " << c.target << ")";
  }
}

TEST(PathTest, BaseDirExt) {
  struct Case {
    std::string_view in, base, dir, ext;
  };
  // Ext gives "." for both "." and "c.", because the extension starts at the last dot even when
  // nothing follows it.
  constexpr auto kCases = std::to_array<Case>({
      {"", ".", ".", ""},
      {".", ".", ".", "."},
      {"/.", ".", "/", "."},
      {"/", "/", "/", ""},
      {"////", "/", "/", ""},
      {"x/", "x", "x", ""},
      {"abc", "abc", ".", ""},
      {"abc/def", "def", "abc", ""},
      {"a/b/.x", ".x", "a/b", ".x"},
      {"a/b/c.", "c.", "a/b", "."},
      {"a/b/c.tar.gz", "c.tar.gz", "a/b", ".gz"},
      {"a.dir/b", "b", "a.dir", ""},
      {"/abc", "abc", "/", ""},
      {"a/b/", "b", "a/b", ""},
  });
  for (const Case& c : kCases) {
    EXPECT_EQ(Base(c.in), c.base) << "Base(" << c.in << ")";
    EXPECT_EQ(Dir(c.in), c.dir) << "Dir(" << c.in << ")";
    EXPECT_EQ(Ext(c.in), c.ext) << "Ext(" << c.in << ")";
  }
}

}  // namespace
}  // namespace larkspur::base
