/*
 * Tests the planner through Build, using a resolver with fixed folder names. The cases cover the
 * required root, one move per file, numbered targets on collisions, folder names and templates
 * with their errors, followers that go with their leaders, and the variants of
 * nextAvailableTarget. A randomized test checks Build against ReferencePlan field by field over
 * 300 seeded rounds. ReferencePlan states the planning rules plainly with ordered sets of whole
 * paths. in.Packs stays empty unless a test sets it.
 */
#include "internal/engine/planner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <set>

#include "internal/base/path.h"

namespace larkspur::engine {
namespace {

using domain::FileEntry;
using domain::Operation;
using domain::RuleMatch;

// Fixed folder names, and a record of what the planner asked for.
class FakeResolver : public rules::FolderNameResolver {
 public:
  // Maps the three known keys to fixed names and returns any other key unchanged, so a key such as
  // "Images/../Docs" becomes a folder path exactly as written. Each call overwrites last, so after
  // Build it holds only the options of the final call.
  std::string Resolve(const domain::FolderKey& key,
                      const rules::ResolveOptions& opts) const override {
    last = opts;
    if (key == "images") return "Images";
    if (key == "videos") return "Videos";
    if (key == "docs") return "Docs";
    return key;
  }
  // Mutable because Resolve is const; it records the options the planner passed.
  mutable rules::ResolveOptions last;
};

FileEntry File(std::string id, std::string rel) {
  FileEntry f;
  f.ID = std::move(id);
  f.RelativePath = rel;
  // Name is the text after the last slash, or the whole path at the root: "a/x.jpg" gives "x.jpg"
  // and "README" gives "README".
  f.Name = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
  return f;
}

// A match that names a folder key; the pack is always "general" and the rule defaults to "r-img".
RuleMatch ToKey(std::string file_id, std::string key, std::string rule = "r-img") {
  RuleMatch m;
  m.FileID = std::move(file_id);
  m.RulePackID = "general";
  m.RuleID = std::move(rule);
  m.FolderKey = std::move(key);
  return m;
}

// A match that names a literal folder path instead of a key, under rule "r-lit".
RuleMatch ToPath(std::string file_id, std::string literal) {
  RuleMatch m;
  m.FileID = std::move(file_id);
  m.RulePackID = "general";
  m.RuleID = "r-lit";
  m.LiteralPath = std::move(literal);
  return m;
}

// One line per operation in plan order; " !" marks an operation whose target was renumbered
// because an earlier operation had claimed it.
std::vector<std::string> Moves(const domain::OperationPlan& plan) {
  std::vector<std::string> out;
  for (const Operation& op : plan.Operations) {
    out.push_back(op.SourceRel + " -> " + op.TargetRel + (op.Conflict ? " !" : ""));
  }
  return out;
}

class PlannerTest : public ::testing::Test {
 protected:
  // Task, root and locale "en" are fixed, so each test varies only files, matches and followers.
  base::Result<domain::OperationPlan> Build(
      std::vector<FileEntry> files, std::vector<RuleMatch> matches,
      std::map<std::string, std::string> follow = {}) {
    PlanInput in;
    in.TaskID = "task-1";
    in.SourceRoot = "/home/u/Downloads";
    in.Files = std::move(files);
    in.Analysis.Matched = std::move(matches);
    in.Follow = std::move(follow);
    in.Locale = "en";
    return Planner(resolver_).Build(in);
  }
  FakeResolver resolver_;
};

TEST_F(PlannerTest, RequiresARootAndPlansNothingWithoutMatches) {
  // A default PlanInput has no SourceRoot.
  base::Result<domain::OperationPlan> none = Planner(resolver_).Build(PlanInput{});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "SourceRoot is required");

  // A file with no match gives a valid plan with no operations that still carries the task, the
  // root and a creation time.
  base::Result<domain::OperationPlan> empty = Build({File("1", "a.jpg")}, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->TaskID, "task-1");
  EXPECT_EQ(empty->SourceRoot, "/home/u/Downloads");
  EXPECT_TRUE(empty->CreatedAt.has_value());
  EXPECT_TRUE(empty->Operations.empty());
}

TEST_F(PlannerTest, OneMovePerFileWithUniqueTargets) {
  // File 4 already sits where its rule puts it, and file 5's empty key names no folder, so neither
  // moves. The match for an unknown ID is dropped, and the later matches of files 1 and 4 are
  // ignored. The three x.jpg files claim Images/x.jpg in match order, so the second and third get
  // (1) and (2) and are flagged.
  base::Result<domain::OperationPlan> plan =
      Build({File("1", "a/x.jpg"), File("2", "b/x.jpg"), File("3", "c/x.jpg"),
             File("4", "Images/in-place.jpg"), File("5", "notes.txt")},
            {ToKey("1", "images"), ToKey("2", "images"), ToKey("4", "images"),
             ToKey("4", "docs"),  // the first match of a file is the one that counts
             ToKey("3", "images"), ToKey("missing", "images"), ToKey("5", ""),
             ToKey("1", "docs")});
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(Moves(*plan), (std::vector<std::string>{"a/x.jpg -> Images/x.jpg",
                                                    "b/x.jpg -> Images/x (1).jpg !",
                                                    "c/x.jpg -> Images/x (2).jpg !"}));
  const Operation& op = plan->Operations[0];
  // Each operation gets a fresh 24-character ID.
  EXPECT_EQ(op.ID.size(), 24u);
  EXPECT_NE(op.ID, plan->Operations[1].ID);
  EXPECT_EQ(op.Type, "move");
  EXPECT_EQ(op.SourceType, "rule");
  EXPECT_EQ(op.RulePackID, "general");
  EXPECT_EQ(op.RuleID, "r-img");
  EXPECT_EQ(op.Confidence, 1.0);
  // Rule moves carry an empty reason, unlike the follow moves below.
  EXPECT_EQ(op.Reason, "");
  EXPECT_EQ(op.Status, "prepared");
}

TEST_F(PlannerTest, FolderNamesTemplatesAndTheirErrors) {
  PlanInput in;
  in.SourceRoot = "/r";
  in.Locale = "zh-CN";
  in.FolderOverrides = {{"docs", "My Docs"}};
  FileEntry report = File("1", "Report.PDF");
  report.ModifiedAt =
      base::FromUnixMillis(1'709'640'000'000);  // 5 March 2024, midday UTC
  FileEntry bare = File("2", "README");
  in.Files = {report, bare};
  domain::RulePack pack;
  pack.ID = "general";
  pack.FolderMap = {{"custom", "Custom"}};
  in.Packs = {pack};

  RuleMatch sub = ToKey("1", "docs");
  // The template is rendered per file below the resolved "Docs" folder: {extension} gives "pdf" in
  // lower case from Report.PDF, and {yyyy} gives the year of ModifiedAt.
  sub.SubPath = "{extension}/{yyyy}";
  in.Analysis.Matched = {sub};
  base::Result<domain::OperationPlan> plan = Planner(resolver_).Build(in);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_EQ(Moves(*plan),
            std::vector<std::string>{"Report.PDF -> Docs/pdf/2024/Report.PDF"});
  // The resolver gets the locale, the user's renames and the pack's names.
  EXPECT_EQ(resolver_.last.Locale, "zh-CN");
  EXPECT_EQ(resolver_.last.UserOverrides, in.FolderOverrides);
  EXPECT_EQ(resolver_.last.PackFolderMap, pack.FolderMap);

  // The real resolver names folders in the folder language.
  in.Analysis.Matched = {ToKey("1", "docs"), ToKey("2", "images")};
  // Planner() uses DefaultResolver: the user's "docs" override wins, and the images key is named
  // in the zh-CN folder language.
  plan = Planner().Build(in);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(Moves(*plan), (std::vector<std::string>{"Report.PDF -> My Docs/Report.PDF",
                                                    "README -> 图片/README"}));

  // A literal path is a template too: {stem} renders the file name without its extension.
  in.Analysis.Matched = {ToPath("1", "Archive/{stem}")};
  plan = Planner(resolver_).Build(in);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(Moves(*plan),
            std::vector<std::string>{"Report.PDF -> Archive/Report/Report.PDF"});

  // A template that cannot be rendered for one file fails the whole plan.
  RuleMatch broken = ToKey("2", "docs", "r-ext");
  broken.SubPath = "{extension}";
  in.Analysis.Matched = {ToKey("1", "docs"), broken};
  plan = Planner(resolver_).Build(in);
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().message(),
            "plan r-ext: template \"{extension}\" renders an empty path segment");
}

TEST_F(PlannerTest, FollowersGoWithTheirLeader) {
  std::vector<FileEntry> files = {
      File("m", "dl/movie.mkv"),  File("s", "dl/movie.srt"),
      File("n", "dl/other.mkv"),  File("t", "dl/other.srt"),
      File("u", "dl2/movie.srt"), File("x", "Videos/movie.nfo")};
  // s follows m, so it goes to m's folder even though its own match says docs. t follows n, which
  // no rule moves, so t stays. u collides with s and is renumbered. x already sits in Videos and
  // needs no move, and the ghost follower is skipped.
  base::Result<domain::OperationPlan> plan =
      Build(files,
            {ToKey("m", "videos", "r-vid"), ToKey("s", "docs"), ToKey("t", "docs"),
             ToKey("x", "docs")},
            // other.mkv is not moved, so other.srt stays even though a rule
            // matched it; movie.nfo is in place already; the two subtitles
            // collide with each other.
            {{"s", "m"}, {"t", "n"}, {"u", "m"}, {"x", "m"}, {"ghost", "m"}});
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(Moves(*plan),
            (std::vector<std::string>{"dl/movie.mkv -> Videos/movie.mkv",
                                      "dl/movie.srt -> Videos/movie.srt",
                                      "dl2/movie.srt -> Videos/movie (1).srt !"}));
  // A follow move copies pack and rule from its leader, and its reason names the leader's file.
  const Operation& follow = plan->Operations[1];
  EXPECT_EQ(follow.Reason, "follow:movie.mkv");
  EXPECT_EQ(follow.RuleID, "r-vid");
  EXPECT_EQ(follow.RulePackID, "general");
  EXPECT_EQ(follow.SourceType, "rule");
}

TEST_F(PlannerTest, LeaderMovedToTheTopOfTheRoot) {
  // The literal "." puts m at the root as "m.mkv". s already sits at "m.srt", beside its leader's
  // new target, so it gets no move; t moves up to the root.
  base::Result<domain::OperationPlan> plan =
      Build({File("m", "sub/m.mkv"), File("s", "m.srt"), File("t", "sub/m.ass")},
            {ToPath("m", ".")}, {{"s", "m"}, {"t", "m"}});
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_EQ(Moves(*plan),
            (std::vector<std::string>{"sub/m.mkv -> m.mkv", "sub/m.ass -> m.ass"}));
}

// The planner written out plainly, with ordered containers of whole paths:
// the fast planner must plan exactly the same moves.
std::vector<Operation> ReferencePlan(const PlanInput& in,
                                     const rules::FolderNameResolver& resolver) {
  // emplace keeps the first entry per ID; IDs are unique in every input here.
  std::map<std::string, const FileEntry*> by_id;
  for (const FileEntry& f : in.Files) by_id.emplace(f.ID, &f);
  std::map<std::string, const domain::RulePack*> packs;
  // packs[p.ID] keeps the last pack per ID, and an unknown pack ID gets the empty no_pack.
  for (const domain::RulePack& p : in.Packs) packs[p.ID] = &p;
  const domain::RulePack no_pack;
  std::set<std::string> used, taken;
  std::vector<Operation> out;
  // Claims target, or the first free numbered variant when target is taken, and then sets
  // *conflict. Files left in place claim nothing, so a later move may take their path.
  auto claim = [&](std::string target, bool* conflict) {
    if (taken.count(target) != 0) {
      target = nextAvailableTarget(target, taken);
      *conflict = true;
    }
    taken.insert(target);
    return target;
  };
  for (const RuleMatch& m : in.Analysis.Matched) {
    auto f = by_id.find(m.FileID);
    // Followers' own matches are skipped, since they move only in the follow pass; unknown file
    // IDs are skipped too.
    if (f == by_id.end() || in.Follow.count(m.FileID) != 0) continue;
    const FileEntry& file = *f->second;
    // Only the first match of each file counts; used also records every path the follow pass
    // handles.
    if (!used.insert(file.RelativePath).second) continue;
    auto p = packs.find(m.RulePackID);
    const domain::RulePack& pack = p == packs.end() ? no_pack : *p->second;
    base::Result<std::string> dir = Planner(resolver).targetDir(file, m, pack, in);
    // A failing template or an empty folder gives no move here, whereas Build fails on a failing
    // template, so the randomized test uses only literal paths without placeholders.
    if (!dir.ok() || dir->empty()) continue;
    std::string target = base::Join({*dir, file.Name});
    // A file already at its target stays, but it remains in used, so a later match cannot move it.
    if (target == file.RelativePath) continue;
    Operation op;
    op.SourceRel = file.RelativePath;
    op.TargetRel = claim(target, &op.Conflict);
    op.RulePackID = m.RulePackID;
    op.RuleID = m.RuleID;
    out.push_back(op);
  }
  const size_t rule_ops = out.size();
  // Followers are handled in ascending follower ID, the map's order, after all rule moves. A
  // follow move is therefore renumbered only against rule moves and earlier follow moves.
  for (const auto& [follower_id, leader_id] : in.Follow) {
    auto follower = by_id.find(follower_id);
    auto leader = by_id.find(leader_id);
    if (follower == by_id.end() || leader == by_id.end()) continue;
    if (used.count(follower->second->RelativePath) != 0) continue;
    const Operation* lead = nullptr;
    // Only rule moves can lead: a leader that is itself a follower is never found here, so its
    // followers stay.
    for (size_t i = 0; i < rule_ops; i++) {
      if (out[i].SourceRel == leader->second->RelativePath) lead = &out[i];
    }
    if (lead == nullptr) continue;
    // The follower keeps its own name and takes the directory of the leader's final target,
    // whether or not that target was renumbered.
    std::string target = base::Join({base::Dir(lead->TargetRel), follower->second->Name});
    // Marked used before the in-place check, so a follower already beside its leader's target
    // still counts as handled.
    used.insert(follower->second->RelativePath);
    if (target == follower->second->RelativePath) continue;
    Operation op;
    op.SourceRel = follower->second->RelativePath;
    op.TargetRel = claim(target, &op.Conflict);
    op.RulePackID = lead->RulePackID;
    op.RuleID = lead->RuleID;
    op.Reason = "follow:" + leader->second->Name;
    out.push_back(op);
  }
  return out;
}

// Like Moves, but also with pack, rule and reason, so the comparison covers every field the
// reference sets.
std::vector<std::string> Fields(const std::vector<Operation>& ops) {
  std::vector<std::string> out;
  for (const Operation& op : ops) {
    out.push_back(op.SourceRel + " -> " + op.TargetRel + " | " + op.RulePackID + "/" +
                  op.RuleID + " | " + op.Reason + (op.Conflict ? " !" : ""));
  }
  return out;
}

TEST_F(PlannerTest, MatchesPlainReference) {
  // Few folders and names, so that targets collide, files already sit where
  // their rule puts them, and followers meet taken names.
  const char* const kDirs[] = {"", "dl", "dl/old", "Images", "Docs", "Videos", "Videos/x"};
  // The names include a numbered variant, a "." entry, a bare name, a case twin and a double
  // extension, so renumbering meets names that are already present.
  const char* const kNames[] = {"a.jpg", "a.srt", "b.mkv", "b.srt", "a (1).jpg", ".",
                                "c",     "b.xmp", "A.jpg", "d.tar.gz", "b (1).srt"};
  // The empty key names no folder; the last two keys pass through the fake resolver as paths with
  // a dot segment and an empty segment.
  const char* const kKeys[] = {"images", "videos", "docs", "", "Images/../Docs", "x//y"};
  std::mt19937 rng(5);
  for (int round = 0; round < 300; round++) {
    PlanInput in;
    in.TaskID = "t";
    in.SourceRoot = "/r";
    // Paths and IDs are unique, as in a scan.
    std::set<std::string> paths;
    // Up to 40 draws from 7 folders and 11 names; the set drops repeats, so n may be smaller than
    // the number of draws.
    for (int i = 0, tries = 1 + static_cast<int>(rng() % 40); i < tries; i++) {
      std::string dir = kDirs[rng() % std::size(kDirs)];
      std::string name = kNames[rng() % std::size(kNames)];
      paths.insert(dir.empty() ? name : dir + "/" + name);
    }
    for (const std::string& path : paths) {
      // IDs follow path order before the shuffle, so they say nothing about the order of in.Files.
      in.Files.push_back(File("f" + std::to_string(in.Files.size()), path));
    }
    std::shuffle(in.Files.begin(), in.Files.end(), rng);
    const int n = static_cast<int>(in.Files.size());
    const int matches = static_cast<int>(rng() % (2 * n));
    for (int i = 0; i < matches; i++) {
      // IDs go up to f(n+1), so some matches name files that do not exist.
      std::string id = "f" + std::to_string(rng() % (n + 2));
      RuleMatch m = rng() % 6 == 0 ? ToPath(id, rng() % 2 ? "Docs/sub" : "..")
                                   : ToKey(id, kKeys[rng() % std::size(kKeys)],
                                           "r" + std::to_string(rng() % 3));
      // in.Packs stays empty, so neither pack ID finds a pack.
      if (rng() % 5 == 0) m.RulePackID = "other";
      in.Analysis.Matched.push_back(m);
    }
    for (int i = 0; i < n / 3; i++) {
      // Later draws overwrite a follower's leader; a follower may name a missing file or itself.
      in.Follow["f" + std::to_string(rng() % (n + 1))] = "f" + std::to_string(rng() % (n + 1));
    }
    base::Result<domain::OperationPlan> got = Planner(resolver_).Build(in);
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Comparing field lines rather than whole operations leaves out ID and status, which are
    // checked separately below.
    ASSERT_EQ(Fields(got->Operations), Fields(ReferencePlan(in, resolver_)))
        << "round " << round;
    for (const Operation& op : got->Operations) {
      EXPECT_EQ(op.ID.size(), 24u);
      EXPECT_EQ(op.Status, "prepared");
    }
  }
}

TEST(NextAvailableTargetTest, Variants) {
  struct Case {
    std::string target, want;
  };
  // Both containers hold x.jpg and x (1).jpg, so the first case skips to (2). The other targets
  // are free, yet each still comes back as (1). The number goes before the last extension only,
  // and a name starting with a dot is all extension.
  const auto kCases = std::to_array<Case>({
      {"Images/x.jpg", "Images/x (2).jpg"},
      {"Docs/.env", "Docs/ (1).env"},
      {"archive.tar.gz", "archive.tar (1).gz"},
      {"README", "README (1)"},
  });
  const TakenTargets taken = {{"Images/x.jpg", "1"}, {"Images/x (1).jpg", "2"}};
  const std::set<std::string> taken_set = {"Images/x.jpg", "Images/x (1).jpg"};
  for (const Case& c : kCases) {
    EXPECT_EQ(nextAvailableTarget(c.target, taken), c.want);
    EXPECT_EQ(nextAvailableTarget(c.target, taken_set), c.want);
  }
}

}  // namespace
}  // namespace larkspur::engine
