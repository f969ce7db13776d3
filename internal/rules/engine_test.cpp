/*
 * Tests the rule matcher and Engine::Analyze against small in-memory file lists and packs. The
 * helpers build entries, enabled rules and enabled packs with fixed defaults; each test then
 * changes only the fields it is about. Matches prepares a single rule and checks it against one
 * file, with exclusions tried before the match section. MatchIDs turns an analysis into
 * "file=pack/rule" strings, so that one comparison checks both which pack and rule claimed each
 * file and the order of the Matched list.
 */
#include "internal/rules/engine.h"

#include <gtest/gtest.h>

#include <array>
#include <stop_token>

#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace larkspur::rules {
namespace {

using domain::FileEntry;
using domain::Rule;
using domain::RulePack;

// The ID is "id:" plus the relative path, which MatchIDs and UnmatchedIDs print. Extension is
// lower-cased here, so a test that needs an upper-case extension sets the field afterwards.
FileEntry File(std::string_view rel, int64_t size = 0) {
  FileEntry f;
  f.RelativePath = std::string(rel);
  f.ID = "id:" + f.RelativePath;
  f.Name = base::Base(rel);
  f.Extension = base::ToLower(base::Ext(f.Name));
  f.Size = size;
  return f;
}

// Every rule built here is enabled, stops on its first match, uses mode "any" and moves to folder;
// callers add the match conditions, so a fresh rule has none.
Rule MakeRule(std::string id, int64_t priority, std::string folder) {
  Rule r;
  r.ID = std::move(id);
  r.Enabled = true;
  r.StopOnMatch = true;
  r.Priority = priority;
  r.Match.Mode = "any";
  r.Action.Type = "move";
  r.Action.FolderKey = std::move(folder);
  return r;
}

RulePack MakePack(std::string id, int64_t priority, std::vector<Rule> rules) {
  RulePack p;
  p.ID = std::move(id);
  p.Enabled = true;
  p.Priority = priority;
  p.Rules = std::move(rules);
  return p;
}

// A file excluded by the rule never counts as matched, even when its match section holds.
bool Matches(const Rule& rule, const FileEntry& file) {
  auto m = prepareMatcher(rule);
  EXPECT_TRUE(m.ok());
  FileFacts facts = factsOf(file);
  return !m->excluded(facts) && m->match(facts);
}

std::vector<std::string> MatchIDs(const domain::RuleAnalysis& a) {
  std::vector<std::string> out;
  for (const domain::RuleMatch& m : a.Matched) {
    out.push_back(m.FileID + "=" + m.RulePackID + "/" + m.RuleID);
  }
  return out;
}

std::vector<std::string> UnmatchedIDs(const domain::RuleAnalysis& a) {
  std::vector<std::string> out;
  for (const FileEntry& f : a.Unmatched) out.push_back(f.ID);
  return out;
}

// Extensions and name fragments compare without regard to case: "Raw_Data.CSV" meets both ".csv"
// and "DATA". "data.txt" meets only the fragment, so it matches under "any" but not under "all".
TEST(MatcherTest, ModeAnyAndAll) {
  Rule rule = MakeRule("r", 0, "data");
  rule.Match.Extensions = {".csv"};
  rule.Match.NameContains = {"DATA"};
  struct Case {
    std::string_view name;
    bool any, all;
  };
  constexpr auto kCases = std::to_array<Case>({
      {"raw_data.csv", true, true},
      {"Raw_Data.CSV", true, true},
      {"data.txt", true, false},
      {"sales.csv", true, false},
      {"notes.txt", false, false},
  });
  for (const Case& c : kCases) {
    rule.Match.Mode = "any";
    EXPECT_EQ(Matches(rule, File(c.name)), c.any) << c.name;
    rule.Match.Mode = "all";
    EXPECT_EQ(Matches(rule, File(c.name)), c.all) << c.name;
  }
}

// The cases show that prefixes and suffixes ignore case while globs and regexes do not, that a
// suffix is compared with the whole name including its extension ("_final" misses "a_final.docx"),
// and that a regex matches anywhere unless anchored. Size bounds are inclusive: 1024..1024 takes
// 1024 and rejects 1023 and 1025. A malformed glob such as "[a" matches nothing rather than
// failing preparation, and a rule with no conditions matches nothing, even in mode "any".
TEST(MatcherTest, EachCondition) {
  struct Case {
    std::string_view what;
    void (*set)(domain::MatchCondition&);
    std::string_view name;
    int64_t size;
    bool want;
  };
  const auto cases = std::to_array<Case>({
      {"prefix", [](auto& m) { m.NamePrefixes = {"IMG_"}; }, "img_1.jpg", 0, true},
      {"prefix", [](auto& m) { m.NamePrefixes = {"IMG_"}; }, "x_img_1.jpg", 0, false},
      {"suffix", [](auto& m) { m.NameSuffixes = {"_FINAL.docx"}; }, "a_final.DOCX", 0,
       true},
      {"suffix", [](auto& m) { m.NameSuffixes = {"_final"}; }, "a_final.docx", 0, false},
      {"glob", [](auto& m) { m.NamePatterns = {"IMG_????.JPG"}; }, "img_0001.jpg", 0,
       false},
      {"glob",
       [](auto& m) {
         // One matching pattern out of the list is enough; "x" fails and the second pattern
         // matches.
         m.NamePatterns = {"x", "IMG_????.JPG"};
       },
       "IMG_0001.JPG", 0, true},
      {"bad glob", [](auto& m) { m.NamePatterns = {"[a"}; }, "[a", 0, false},
      {"regex", [](auto& m) { m.NameRegex = {"(?i)^img_"}; }, "img_0001.jpg", 0, true},
      {"regex", [](auto& m) { m.NameRegex = {"^IMG_"}; }, "img_0001.jpg", 0, false},
      {"regex", [](auto& m) { m.NameRegex = {"\\d{4}"}; }, "scan 2024 a.pdf", 0, true},
      {"size", [](auto& m) { m.MinSize = m.MaxSize = 1024; }, "a", 1024, true},
      {"size", [](auto& m) { m.MinSize = m.MaxSize = 1024; }, "a", 1023, false},
      {"size", [](auto& m) { m.MinSize = m.MaxSize = 1024; }, "a", 1025, false},
      {"size", [](auto& m) { m.MinSize = 1024; }, "a", 1LL << 40, true},
      {"size", [](auto& m) { m.MaxSize = 10; }, "a", 0, true},
      {"size", [](auto& m) { m.MinSize = -5; }, "a", 0, false},
      {"nothing", [](auto&) {}, "a.jpg", 0, false},
  });
  // A new rule per case, so the conditions set by one case never carry into the next.
  for (const Case& c : cases) {
    Rule rule = MakeRule("r", 0, "k");
    c.set(rule.Match);
    EXPECT_EQ(Matches(rule, File(c.name, c.size)), c.want) << c.what << " " << c.name;
  }
}

// ModifiedAfter is inclusive and ModifiedBefore exclusive: the file at exactly jan matches, the
// file at exactly feb does not, while one millisecond earlier does. A file with no modification
// time never meets a date condition.
TEST(MatcherTest, DateBounds) {
  const base::TimePoint jan = *base::ParseRFC3339("2024-01-01T00:00:00Z");
  const base::TimePoint feb = *base::ParseRFC3339("2024-02-01T00:00:00Z");
  Rule rule = MakeRule("r", 0, "k");
  rule.Match.ModifiedAfter = jan;
  rule.Match.ModifiedBefore = feb;
  struct Case {
    std::string_view what;
    std::optional<base::TimePoint> modified;
    bool want;
  };
  const auto cases = std::to_array<Case>({
      {"at the lower bound", jan, true},
      {"just before the lower bound", jan - std::chrono::seconds(1), false},
      {"inside", jan + std::chrono::hours(24), true},
      {"at the upper bound", feb, false},
      {"just before the upper bound", feb - std::chrono::milliseconds(1), true},
      {"unknown time", std::nullopt, false},
  });
  for (const Case& c : cases) {
    FileEntry f = File("a.jpg");
    f.ModifiedAt = c.modified;
    EXPECT_EQ(Matches(rule, f), c.want) << c.what;
  }
  // With mode "all" the date is one more condition after the others.
  rule.Match.Mode = "all";
  rule.Match.Extensions = {".jpg"};
  FileEntry png = File("a.png");
  png.ModifiedAt = jan;
  EXPECT_FALSE(Matches(rule, png));
  FileEntry jpg = File("a.jpg");
  jpg.ModifiedAt = jan;
  EXPECT_TRUE(Matches(rule, jpg));
  // conditions() lists only the conditions the match section sets, in enum order, so the date
  // comes after the extension test.
  auto m = prepareMatcher(rule);
  EXPECT_EQ(m->conditions(),
            (std::vector<Condition>{Condition::kExtensions, Condition::kModified}));
}

// Excluded directories are compared with whole directory segments at any depth, ignoring case:
// "Archived", "old-archive" and a file named "archive.jpg" are not excluded. The excluded fragment
// "TMP" removes "tmp_shot.jpg", and the exclude extension ".jpg.part" does not affect plain ".jpg"
// files.
TEST(MatcherTest, Exclusions) {
  Rule rule = MakeRule("r", 0, "images");
  rule.Match.Extensions = {".jpg"};
  rule.Exclude.Directories = {"Archive"};
  rule.Exclude.NameContains = {"TMP"};
  rule.Exclude.Extensions = {".jpg.part"};
  struct Case {
    std::string_view path;
    bool want;
  };
  constexpr auto kCases = std::to_array<Case>({
      {"Archive/a.jpg", false},
      {"x/archive/b.jpg", false},
      {"x/y/ARCHIVE/z/b.jpg", false},
      {"Archived/c.jpg", true},
      {"old-archive/c.jpg", true},
      {"archive.jpg", true},
      {"x/tmp_shot.jpg", false},
      {"x/shot.jpg", true},
  });
  for (const Case& c : kCases) {
    EXPECT_EQ(Matches(rule, File(c.path)), c.want) << c.path;
  }
  // The exclude extension compares with the file's extension, ignoring case.
  Rule by_ext = MakeRule("r", 0, "k");
  by_ext.Match.NameContains = {"a"};
  by_ext.Exclude.Extensions = {".tmp"};
  FileEntry upper = File("a.TMP");
  // Overrides the lower-cased extension File computed, so the exclusion is tested against ".TMP"
  // as stored.
  upper.Extension = ".TMP";
  EXPECT_FALSE(Matches(by_ext, upper));
  EXPECT_TRUE(Matches(by_ext, File("a.txt")));
}

// The last segment is never a directory, so "archive" and "a/archive" are not excluded; an empty
// name excludes nothing; non-ASCII names compare as well.
TEST(InExcludedDirTest, Cases) {
  EXPECT_TRUE(inExcludedDir("Archive/a.jpg", "archive"));
  EXPECT_FALSE(inExcludedDir("archive", "archive"));
  EXPECT_FALSE(inExcludedDir("a/archive", "archive"));
  EXPECT_FALSE(inExcludedDir("Archive/a.jpg", ""));
  EXPECT_TRUE(inExcludedDir("a/图片/b.jpg", "图片"));
}

// Ext builds a rule whose only condition is a list of extensions.
class AnalyzeTest : public ::testing::Test {
 protected:
  Rule Ext(std::string id, int64_t priority, std::vector<std::string> exts) {
    Rule r = MakeRule(std::move(id), priority, "k");
    r.Match.Extensions = std::move(exts);
    return r;
  }
  Engine engine_;
};

// The "photo" pack (priority 95) runs before "general" (50), so it claims b.cr2 first, and its
// match is listed first. The directory entry "folder.jpg" appears neither among the matches nor
// among the unmatched files.
TEST_F(AnalyzeTest, PackOrderClaimsFiles) {
  std::vector<FileEntry> files = {File("a.jpg"), File("b.cr2"), File("c.zzz")};
  FileEntry dir = File("folder.jpg");
  dir.IsDir = true;
  // Puts the directory between the files, so skipping it must not disturb the order of the files
  // around it.
  files.insert(files.begin() + 1, dir);
  std::vector<RulePack> packs = {
      MakePack("general", 50, {Ext("images", 100, {".jpg", ".cr2"})}),
      MakePack("photo", 95, {Ext("raw", 100, {".cr2"})}),
  };
  auto a = engine_.Analyze(std::stop_token(), files, packs);
  EXPECT_EQ(MatchIDs(a),
            (std::vector<std::string>{"id:b.cr2=photo/raw", "id:a.jpg=general/images"}));
  EXPECT_EQ(UnmatchedIDs(a), (std::vector<std::string>{"id:c.zzz"}));

  // Equal priorities keep the given order; disabled packs never take part.
  packs[1].Priority = 50;
  // With equal priorities "general" runs first and claims both files; within one pack the matches
  // follow the order of the files.
  a = engine_.Analyze(std::stop_token(), files, packs);
  EXPECT_EQ(MatchIDs(a), (std::vector<std::string>{"id:a.jpg=general/images",
                                                   "id:b.cr2=general/images"}));
  packs[0].Enabled = false;
  // a.jpg is only claimed by the disabled pack, so it becomes unmatched.
  a = engine_.Analyze(std::stop_token(), files, packs);
  EXPECT_EQ(MatchIDs(a), (std::vector<std::string>{"id:b.cr2=photo/raw"}));
  EXPECT_EQ(UnmatchedIDs(a), (std::vector<std::string>{"id:a.jpg", "id:c.zzz"}));
}

// "high" wins over "low" by priority, and "disabled" is skipped despite the highest priority. The
// match carries the rule's folder key and its sub path unrendered.
TEST_F(AnalyzeTest, RuleOrderAndStopOnMatch) {
  Rule low = Ext("low", 90, {".jpg"});
  Rule high = Ext("high", 100, {".jpg"});
  Rule disabled = Ext("disabled", 200, {".jpg"});
  disabled.Enabled = false;
  high.Action.SubPath = "{yyyy}";
  std::vector<FileEntry> files = {File("a.jpg")};
  std::vector<RulePack> packs = {MakePack("p", 0, {low, disabled, high})};
  auto a = engine_.Analyze(std::stop_token(), files, packs);
  EXPECT_EQ(MatchIDs(a), (std::vector<std::string>{"id:a.jpg=p/high"}));
  EXPECT_EQ(a.Matched[0].FolderKey, "k");
  EXPECT_EQ(a.Matched[0].SubPath, "{yyyy}");

  // Rules[2] is "high". Without StopOnMatch the next rule, "low", also records a match, but the
  // file still counts as claimed by "p", so the later pack never sees it and nothing is unmatched.
  packs[0].Rules[2].StopOnMatch = false;
  packs.push_back(MakePack("later", -1, {Ext("any", 0, {".jpg"})}));
  a = engine_.Analyze(std::stop_token(), files, packs);
  EXPECT_EQ(MatchIDs(a), (std::vector<std::string>{"id:a.jpg=p/high", "id:a.jpg=p/low"}));
  EXPECT_TRUE(a.Unmatched.empty());

  // Equal rule priorities keep file order.
  packs = {MakePack("p", 0, {Ext("first", 5, {".jpg"}), Ext("second", 5, {".jpg"})})};
  a = engine_.Analyze(std::stop_token(), files, packs);
  EXPECT_EQ(MatchIDs(a), (std::vector<std::string>{"id:a.jpg=p/first"}));
}

// The excluded rule does not end the search in the pack: raw/a.jpg falls through to "all". The
// list follows file order, not the order of the rules.
TEST_F(AnalyzeTest, ExcludedRuleFallsToNextRule) {
  Rule images = Ext("images", 100, {".jpg"});
  images.Exclude.Directories = {"raw"};
  std::vector<RulePack> packs = {MakePack("p", 0, {images, Ext("all", 1, {".jpg"})})};
  auto a = engine_.Analyze(std::stop_token(), {File("raw/a.jpg"), File("b.jpg")}, packs);
  EXPECT_EQ(MatchIDs(a),
            (std::vector<std::string>{"id:raw/a.jpg=p/all", "id:b.jpg=p/images"}));
}

// Stop is requested before Analyze starts, so no file gets a match; the unmatched list is not
// checked.
TEST_F(AnalyzeTest, CancelledBeforeStartReturnsNoMatches) {
  std::stop_source source;
  source.request_stop();
  std::vector<RulePack> packs = {MakePack("p", 0, {Ext("images", 1, {".jpg"})})};
  auto a = engine_.Analyze(source.get_token(), {File("a.jpg"), File("b.jpg")}, packs);
  EXPECT_TRUE(a.Matched.empty());
}

// With no packs every file is unmatched, in input order.
TEST_F(AnalyzeTest, NoPacksLeavesEverythingUnmatched) {
  auto a = engine_.Analyze(std::stop_token(), {File("a.jpg"), File("b")}, {});
  EXPECT_TRUE(a.Matched.empty());
  EXPECT_EQ(UnmatchedIDs(a), (std::vector<std::string>{"id:a.jpg", "id:b"}));
}

}  // namespace
}  // namespace larkspur::rules
