/*
 * Table tests for the plan validator. They cover validateRelPath's reasons, the lexical within
 * rule, plan-wide rejections, per-operation issues and collisions between operations. Plans are
 * built from testutil's Move and a local Trash variant, then judged by the kept operation IDs and
 * by each issue's message, operation ID and severity.
 */
#include "internal/engine/validator.h"

#include <gtest/gtest.h>

#include <array>

#include "internal/testutil/ops.h"

namespace larkspur::engine {
namespace {

using domain::Operation;
using domain::OperationPlan;

using testutil::Move;

// Builds a move and relabels it "trash"; the destination is still passed, since trash operations
// are also checked for a valid TargetRel.
Operation Trash(std::string id, std::string src, std::string dst) {
  Operation op = Move(std::move(id), std::move(src), std::move(dst));
  op.Type = "trash";
  return op;
}

// The IDs of the operations that may run, in their kept order.
std::vector<std::string> IDs(const ValidatedPlan& vp) {
  std::vector<std::string> ids;
  for (const Operation& op : vp.Operations) ids.push_back(op.ID);
  return ids;
}

TEST(ValidateRelPathTest, Reasons) {
  struct Case {
    std::string_view path, want;
  };
  // Backslashes are not separators, so "a\..\b" and "..\" are single harmless segments; "..." is
  // an ordinary name.
  constexpr auto kCases = std::to_array<Case>({
      {"a/b.txt", ""},
      {"b.txt", ""},
      {"...", ""},
      {"", "empty"},
      {"/etc/passwd", "absolute path not allowed"},
      {std::string_view("a\0b", 3), "NUL byte not allowed"},
      {"a\\b", ""},
      {"scans\\invoice.pdf", ""},
      {"a\\..\\b", ""},
      {"..\\", ""},
      {"a/../b.txt", "traversal or empty segment"},
      {"./b.txt", "traversal or empty segment"},
      {"a//b.txt", "traversal or empty segment"},
      {"a/", "traversal or empty segment"},
      {"..", "traversal or empty segment"},
  });
  for (const Case& c : kCases) {
    EXPECT_EQ(validateRelPath(c.path), c.want) << "path " << c.path;
  }
}

TEST(WithinTest, Cases) {
  struct Case {
    std::string_view base, path;
    bool want;
  };
  // "/home/uv" shares a prefix but lies outside, "/home/u/..foo" lies inside because "..foo" is a
  // name, and "/Library" does not match a deeper path that merely contains Library.
  constexpr auto kCases = std::to_array<Case>({
      {"/home/u", "/home/u", true},
      {"/home/u", "/home/u/a/b", true},
      {"/home/u", "/home/u/../v", false},
      {"/home/u", "/home/uv", false},
      {"/home/u", "/home", false},
      {"/Library", "/home/u/Library/x", false},
      {"/home/u", "relative", false},
      {"/home/u", "/home/u/..foo", true},
  });
  for (const Case& c : kCases) {
    EXPECT_EQ(within(c.base, c.path), c.want) << c.base << " " << c.path;
  }
}

TEST(ValidateTest, PlanLevelRejections) {
  PlanValidator v;
  // A null plan gets exactly one plan-wide error with no operation ID.
  ValidatedPlan none = v.Validate(nullptr, {});
  ASSERT_EQ(none.Issues.size(), 1u);
  EXPECT_EQ(none.Issues[0].Message, "plan has no SourceRoot");
  EXPECT_EQ(none.Issues[0].Severity, "error");
  EXPECT_EQ(none.Issues[0].OperationID, "");

  // "//" and "/tmp/.." are expected to clean to "/", and "D:\" is a drive root, so all four are
  // refused before any operation is looked at.
  for (std::string root : {"/", "//", "/tmp/..", "D:\\"}) {
    OperationPlan plan{"t", root, {Move("1", "a.txt", "b/a.txt")}, {}};
    ValidatedPlan vp = v.Validate(&plan, {});
    EXPECT_TRUE(vp.Operations.empty()) << root;
    ASSERT_EQ(vp.Issues.size(), 1u) << root;
    EXPECT_EQ(vp.Issues[0].Message, "SourceRoot is a filesystem root") << root;
    // Plan points at the given plan even when the plan is refused.
    EXPECT_EQ(vp.Plan, &plan);
  }
}

TEST(ValidateTest, OperationIssues) {
  // The empty entry is included so that every case also checks that such an entry rejects nothing.
  const std::vector<std::string> kProtected = {"", "/usr", "/Applications",
                                               "/home/u/.larkspur"};
  struct Case {
    std::string_view name;
    std::string root;
    Operation op;
    std::string want;  // empty: kept
  };
  // "library below home" is kept, since only /Library-style roots are protected here and none is
  // listed. "protected root" is refused because the root itself lies under /Applications. "root
  // with dots" is kept once the root is cleaned.
  const auto kCases = std::to_array<Case>({
      {"plain move", "/home/u/Downloads", Move("1", "a.jpg", "Images/a.jpg"), ""},
      {"copy", "/home/u/Downloads",
       [] {
         Operation op = Move("1", "a.jpg", "b.jpg");
         op.Type = "copy";
         return op;
       }(),
       "unsupported operation type \"copy\""},
      {"bad source", "/home/u/D", Move("1", "a/../b.txt", "c.txt"),
       "invalid SourceRel: traversal or empty segment"},
      {"bad target", "/home/u/D", Move("1", "a.txt", "/tmp/a.txt"),
       "invalid TargetRel: absolute path not allowed"},
      {"trash needs a target", "/home/u/D", Trash("1", "a.txt", ""),
       "invalid TargetRel: empty"},
      {"same", "/home/u/D", Move("1", "a.txt", "a.txt"), "source equals target"},
      {"library below home", "/home/u", Move("1", "a.txt", "Library/a.txt"), ""},
      {"protected root", "/Applications/Tool", Move("1", "a.txt", "b/a.txt"),
       "operation touches protected path \"/Applications\""},
      {"data directory", "/home/u", Move("1", ".larkspur/config.toml", "x.toml"),
       "operation touches protected path \"/home/u/.larkspur\""},
      {"root with dots", "/home/u/D/../E", Move("1", "a.txt", "b.txt"), ""},
  });
  PlanValidator v;
  for (const Case& c : kCases) {
    OperationPlan plan{"t", c.root, {c.op}, {}};
    ValidatedPlan vp = v.Validate(&plan, kProtected);
    if (c.want.empty()) {
      EXPECT_EQ(vp.Operations.size(), 1u) << c.name;
      // A kept case must also produce no issue.
      EXPECT_TRUE(vp.Issues.empty()) << c.name << ": " << vp.Issues[0].Message;
      continue;
    }
    EXPECT_TRUE(vp.Operations.empty()) << c.name;
    ASSERT_EQ(vp.Issues.size(), 1u) << c.name;
    EXPECT_EQ(vp.Issues[0].Message, c.want) << c.name;
    EXPECT_EQ(vp.Issues[0].OperationID, "1") << c.name;
  }
}

TEST(ValidateTest, EscapeCheckUsesTheJoinedPath) {
  // validateOp is reachable with a root that is not cleaned by Validate;
  // the joined paths still have to stay below it.
  PlanValidator v;
  EXPECT_EQ(v.validateOp("/home/u/D", {}, Move("1", "a.txt", "b.txt")), "");
  // The root /home/u/D lies inside the protected /home/u, so even a plain move is refused.
  EXPECT_EQ(v.validateOp("/home/u/D", {"/home/u"}, Move("1", "a.txt", "b.txt")),
            "operation touches protected path \"/home/u\"");
}

TEST(ValidateTest, CollisionsBetweenOperations) {
  PlanValidator v;
  {
    // The first operation claims I/x.jpg; the second is dropped, and its issue names op 1.
    OperationPlan plan{
        "t", "/r", {Move("1", "a.jpg", "I/x.jpg"), Move("2", "b.jpg", "I/x.jpg")}, {}};
    ValidatedPlan vp = v.Validate(&plan, {});
    EXPECT_EQ(IDs(vp), std::vector<std::string>{"1"});
    ASSERT_EQ(vp.Issues.size(), 1u);
    EXPECT_EQ(vp.Issues[0].Message, "duplicate target I/x.jpg (op 1)");
    EXPECT_EQ(vp.Issues[0].OperationID, "2");
  }
  // A move onto a file that another operation moves away is refused,
  // whichever of the two comes first.
  for (bool swap : {false, true}) {
    std::vector<Operation> ops = {Move("1", "a.txt", "b.txt"),
                                  Move("2", "b.txt", "c/b.txt")};
    if (swap) std::swap(ops[0], ops[1]);
    OperationPlan plan{"t", "/r", ops, {}};
    ValidatedPlan vp = v.Validate(&plan, {});
    // Op 2 moves b.txt away, so op 1's move onto b.txt is refused in both orders. Op 2 is kept
    // because c/b.txt is no one's source.
    EXPECT_EQ(IDs(vp), std::vector<std::string>{"2"}) << swap;
    ASSERT_EQ(vp.Issues.size(), 1u);
    EXPECT_EQ(vp.Issues[0].Message,
              "target overwrites another operation's source (op 2)");
    EXPECT_EQ(vp.Issues[0].OperationID, "1");
  }
  {
    // A trash operation claims no target.
    OperationPlan plan{
        "t", "/r", {Trash("1", "dup.jpg", "I/x.jpg"), Move("2", "x.jpg", "I/x.jpg")}, {}};
    ValidatedPlan vp = v.Validate(&plan, {});
    // Both are kept with no issue, since the trash operation claims no target.
    EXPECT_EQ(IDs(vp), (std::vector<std::string>{"1", "2"}));
    EXPECT_TRUE(vp.Issues.empty());
  }
  {
    // Operations dropped earlier do not claim targets; issues keep plan order.
    OperationPlan plan{"t",
                       "/r",
                       {Move("1", "../a", "I/x.jpg"), Move("2", "b.jpg", "I/x.jpg"),
                        Move("3", "c.jpg", "I/x.jpg")},
                       {}};
    // Op 1 fails its path check first, so op 2 claims the target and op 3 becomes the duplicate.
    // The issues appear in plan order.
    ValidatedPlan vp = v.Validate(&plan, {});
    EXPECT_EQ(IDs(vp), std::vector<std::string>{"2"});
    ASSERT_EQ(vp.Issues.size(), 2u);
    EXPECT_EQ(vp.Issues[0].OperationID, "1");
    EXPECT_EQ(vp.Issues[1].Message, "duplicate target I/x.jpg (op 2)");
  }
}

}  // namespace
}  // namespace larkspur::engine
