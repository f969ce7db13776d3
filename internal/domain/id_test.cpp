/*
 * Checks that NewID gives distinct 24-digit lower-case hex identifiers, that it falls back to a
 * time-based identifier when the random source fails, and that the plain records start out empty.
 */
#include <set>

#include <gtest/gtest.h>

#include "internal/domain/domain.h"

namespace larkspur::domain {
namespace {

bool IsLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(NewIDTest, RandomIdentifiers) {
  std::string a = NewID();
  std::string b = NewID();
  EXPECT_EQ(a.size(), 24u);
  EXPECT_TRUE(IsLowerHex(a)) << a;
  EXPECT_NE(a, b);
  // Many draws cross the per-thread buffer boundary without repeating.
  std::set<std::string> seen;
  // 2000 draws of 12 bytes take 24000 bytes, so the 4096-byte per-thread buffer is refilled
  // several times in this loop.
  for (int i = 0; i < 2000; i++) seen.insert(NewID());
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(NewIDTest, FallsBackToTimeWhenRandomSourceFails) {
  SetRandomSourceForTesting([](unsigned char*, size_t) { return false; });
  std::string id = NewID();
  // The source is restored before the assertions, because a failing ASSERT returns from the test
  // and would leave the failing source in place for later tests.
  SetRandomSourceForTesting(nullptr);
  ASSERT_EQ(id.size(), 32u);
  ASSERT_TRUE(IsLowerHex(id));
  std::string text;
  for (size_t i = 0; i < id.size(); i += 2) {
    // Each pair of hex digits decodes back to one character of the local time text, so 32 digits
    // give 16 characters.
    text.push_back(static_cast<char>(std::stoi(id.substr(i, 2), nullptr, 16)));
  }
  ASSERT_EQ(text.size(), 16u);
  EXPECT_EQ(text[6], '.');
  for (size_t i = 0; i < text.size(); i++) {
    if (i == 6) continue;
    EXPECT_TRUE(isdigit(static_cast<unsigned char>(text[i]))) << text;
  }
  EXPECT_LE(std::stoi(text.substr(0, 2)), 23);
}

TEST(RecordsTest, DefaultsAreEmpty) {
  Operation op;
  EXPECT_TRUE(op.ID.empty() && op.Type.empty() && op.SourceRel.empty() &&
              op.TargetRel.empty() && op.Reason.empty() && op.Status.empty());
  EXPECT_EQ(op.Confidence, 0);
  EXPECT_FALSE(op.Conflict);
  FileEntry e;
  EXPECT_FALSE(e.ModifiedAt.has_value());
  EXPECT_FALSE(e.CreatedAt.has_value());
}

}  // namespace
}  // namespace larkspur::domain
