/*
 * Tests ShortString at lengths on both sides of its 30-byte inline limit through copies, moves and
 * assignments. It also checks that it can stand where a std::string stood: in comparisons,
 * concatenation, formatting, map lookup and hashing.
 */
#include "internal/domain/short_string.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <unordered_set>
#include <utility>

namespace larkspur::domain {
namespace {

// Lengths around the inline limit, with bytes a C string would cut short.
TEST(ShortStringTest, KeepsEveryLengthAcrossCopiesAndMoves) {
  // Lengths up to 30 stay inline and 31 and up go to the heap. 0 tests the empty tag and 200 a
  // larger heap block.
  for (size_t len : std::to_array<size_t>({0, 1, 15, 16, 29, 30, 31, 32, 200})) {
    std::string text;
    for (size_t i = 0; i < len; i++)
      text.push_back(static_cast<char>(i % 7 == 3 ? 0 : 'a' + i % 26));
    SCOPED_TRACE(len);
    ShortString s(text);
    EXPECT_EQ(s.size(), len);
    EXPECT_EQ(std::string_view(s), text);
    EXPECT_EQ(s.c_str()[len], '\0');

    ShortString copy = s;
    EXPECT_EQ(copy, s);
    ShortString moved = std::move(copy);
    EXPECT_EQ(moved.view(), text);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move)

    ShortString assigned("x");
    assigned = moved;
    EXPECT_EQ(assigned.str(), text);
    assigned = std::move(moved);
    EXPECT_EQ(assigned.str(), text);
    // Self-assignment must leave the bytes intact rather than free the heap block it is reading.
    assigned = assigned;  // NOLINT(misc-redundant-expression)
    EXPECT_EQ(assigned.str(), text);
    assigned = std::string("short");
    EXPECT_EQ(assigned, "short");
  }
}

// Callers use it where they used a std::string.
TEST(ShortStringTest, ReadsLikeAString) {
  ShortString name("Photo 2024.JPG");
  std::string copy = name;
  EXPECT_EQ(copy, "Photo 2024.JPG");
  EXPECT_TRUE(name == copy && copy == name && name == "Photo 2024.JPG");
  EXPECT_LT(name, ShortString("Q"));
  EXPECT_EQ(name.rfind('.'), 10u);
  EXPECT_EQ(name.substr(6), "2024.JPG");
  EXPECT_TRUE(name.starts_with("Photo") && name.ends_with(".JPG"));
  EXPECT_EQ("dir/" + name, "dir/Photo 2024.JPG");
  EXPECT_EQ(name + "/x", "Photo 2024.JPG/x");
  EXPECT_EQ(fmt::format("[{}]", name), "[Photo 2024.JPG]");
  std::string folder;
  std::string target = folder.empty() ? name : folder + "/" + name;
  EXPECT_EQ(target, "Photo 2024.JPG");

  std::map<std::string, int> by_name{{"Photo 2024.JPG", 1}};
  // The map is keyed by std::string, so name goes through the implicit conversion to std::string.
  EXPECT_EQ(by_name[name], 1);
  // This relies on the std::hash specialisation and on equality between two ShortStrings.
  std::unordered_set<ShortString> seen{name};
  EXPECT_TRUE(seen.contains(ShortString("Photo 2024.JPG")));
}

}  // namespace
}  // namespace larkspur::domain
