/*
 * Tests project clustering and the helpers around it: table cases run ClusterProjects with minimum
 * size 2, a 14-day window and large size 6, and every case's expected output is written as
 * rendered move lines. Op, File and Make build matching operations and scan entries from short
 * rows, and Moves renders each operation as "source -> target [reason] !" so that whole plans
 * compare as string lists. A pairwise union-find reference rebuilds the clustering from the
 * header's helpers and must match ClusterProjects on random scans across several window,
 * large-size and minimum-size settings. The last tests cover sitsInProjectFolder and joinProjects.
 */
#include "internal/engine/project.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/engine/dedup.h"
#include "internal/engine/group.h"

namespace larkspur::engine {
namespace {

using std::chrono::hours;
using Lines = std::vector<std::string>;

// A fixed base time keeps every modification time deterministic; rows give their times as hour
// offsets from it.
const base::TimePoint kT0 = base::TimePoint(std::chrono::seconds(1'700'000'000));

// Builds a prepared rule move with full confidence; tests change Type to "trash" or SourceType to
// "fallback" to exclude an operation from grouping.
domain::Operation Op(std::string src, std::string target, std::string type = "move",
                     std::string source = "rule") {
  domain::Operation op;
  // The ID comes from the source path, so it is unique only while no two operations share a
  // source.
  op.ID = src + "#id";
  op.Type = std::move(type);
  op.SourceRel = std::move(src);
  op.TargetRel = std::move(target);
  op.SourceType = std::move(source);
  op.Confidence = 1.0;
  op.Status = "prepared";
  return op;
}

// Builds a scan entry whose Name is the last path element and whose extension, dot included, is
// lower-cased.
domain::FileEntry File(std::string rel, std::optional<base::TimePoint> mtime) {
  domain::FileEntry f;
  f.ID = rel + "#file";
  f.Name = std::string(lastElement(rel));
  f.RelativePath = std::move(rel);
  size_t dot = f.Name.rfind('.');
  // A leading dot is not an extension, so ".bashrc" and "map" get none, while "README (2)
  // (1).html" gets ".html".
  if (dot != std::string::npos && dot > 0)
    f.Extension = base::ToLower(f.Name.substr(dot));
  // No time means unknown, and an unknown time skips the time test for any pair that includes this
  // file.
  f.ModifiedAt = mtime;
  return f;
}

// A folder of planned files: each line is source, planned target, and the
// modification time in hours after kT0 (negative: unknown).
struct Planned {
  std::string src;
  std::string target;
  int hour;
};

// Operations and scan entries are kept in the same order, one entry per operation, unless a test
// appends more.
struct Scan {
  std::vector<domain::Operation> ops;
  std::vector<domain::FileEntry> files;
};

// Every row yields an operation and a scan entry with the same path, so each operation in these
// scans has its entry; the row's target stands for the category the planner chose.
Scan Make(const std::vector<Planned>& planned) {
  Scan s;
  for (const Planned& p : planned) {
    s.ops.push_back(Op(p.src, p.target));
    s.files.push_back(
        File(p.src, p.hour < 0 ? std::nullopt : std::optional(kT0 + hours(p.hour))));
  }
  return s;
}

// The reason is bracketed only when set, and " !" marks a conflict; the list order is kept, so the
// SourceRel sort of the result shows in every expectation.
Lines Moves(const std::vector<domain::Operation>& ops) {
  Lines out;
  for (const domain::Operation& op : ops) {
    out.push_back(op.SourceRel + " -> " + op.TargetRel +
                  (op.Reason.empty() ? "" : " [" + op.Reason + "]") +
                  (op.Conflict ? " !" : ""));
  }
  return out;
}

// Defaults used by most cases: enabled, minimum 2, a 14-day window, and category subfolders kept
// from 6 members on.
std::vector<domain::Operation> Cluster(const Scan& s) {
  return ClusterProjects(s.ops, s.files, true, 2, 14, 6);
}

TEST(ClusterProjectsTest, Cases) {
  struct Case {
    const char* name;
    std::vector<Planned> planned;
    Lines want;
  };
  // Expected lines are in byte order of SourceRel: "Brand Launch brief.docx" comes before "Brand
  // Launch.psd" because a space sorts before a dot, and capitals sort before lower case. The
  // window is inclusive: the brief at 24*15+1 = 361 hours is 337 hours after the v2 image at 24,
  // more than 14*24 = 336, so it stays out, while exactly 336 still joins. Operations left with
  // target equal to source drop out of the result, as the changelog and tidied-project cases show.
  // A top-level target gets no category subfolder in the large layout.
  for (const Case& c : std::to_array<Case>({
           {"a project modified within a week",
            {{"Brand Launch.psd", "Design/Brand Launch.psd", 0},
             {"Brand Launch v2.png", "Images/Brand Launch v2.png", 48},
             {"Brand Launch brief.docx", "Documents/Brand Launch brief.docx", 150}},
            {"Brand Launch brief.docx -> Brand Launch/Brand Launch brief.docx "
             "[project:Brand Launch]",
             "Brand Launch v2.png -> Brand Launch/Brand Launch v2.png [project:Brand "
             "Launch]",
             "Brand Launch.psd -> Brand Launch/Brand Launch.psd [project:Brand Launch]"}},
           {"the brief 15 days later stays out",
            {{"Brand Launch.psd", "Design/Brand Launch.psd", 0},
             {"Brand Launch v2.png", "Images/Brand Launch v2.png", 24},
             {"Brand Launch brief.docx", "Documents/Brand Launch brief.docx",
              24 * 15 + 1}},
            {"Brand Launch brief.docx -> Documents/Brand Launch brief.docx",
             "Brand Launch v2.png -> Brand Launch/Brand Launch v2.png [project:Brand "
             "Launch]",
             "Brand Launch.psd -> Brand Launch/Brand Launch.psd [project:Brand Launch]"}},
           {"exactly 14 days apart still joins",
            {{"Poster.psd", "Design/Poster.psd", 0},
             {"Poster-final.jpg", "Images/Poster-final.jpg", 24 * 14}},
            {"Poster-final.jpg -> Poster/Poster-final.jpg [project:Poster]",
             "Poster.psd -> Poster/Poster.psd [project:Poster]"}},
           {"a shared word with an anchor",
            {{"Campaign poster.psd", "Design/Campaign poster.psd", 0},
             {"poster sketch.pdf", "Documents/poster sketch.pdf", 5}},
            {"Campaign poster.psd -> poster/Campaign poster.psd [project:poster]",
             "poster sketch.pdf -> poster/poster sketch.pdf [project:poster]"}},
           {"a shared word without an anchor",
            {{"report March.pdf", "Documents/report March.pdf", 0},
             {"March photo.jpg", "Images/March photo.jpg", 1}},
            {"March photo.jpg -> Images/March photo.jpg",
             "report March.pdf -> Documents/report March.pdf"}},
           {"an unknown time skips the time test",
            {{"Logo.ai", "Design/Logo.ai", -1},
             {"Logo.png", "Images/Logo.png", 24 * 400}},
            {"Logo.ai -> Logo/Logo.ai [project:Logo]",
             "Logo.png -> Logo/Logo.png [project:Logo]"}},
           {"different folders never cluster",
            {{"a/Poster.psd", "Design/Poster.psd", 0},
             {"b/Poster.jpg", "Images/Poster.jpg", 0}},
            {"a/Poster.psd -> Design/Poster.psd", "b/Poster.jpg -> Images/Poster.jpg"}},
           {"five members stay flat",
            {{"Kit.psd", "Design/Kit.psd", 0},
             {"Kit a.png", "Images/Kit a.png", 0},
             {"Kit b.docx", "Documents/Kit b.docx", 0},
             {"Kit c.mp4", "Videos/Kit c.mp4", 0},
             {"Kit d.txt", "kit d.txt", 0}},
            {"Kit a.png -> Kit/Kit a.png [project:Kit]",
             "Kit b.docx -> Kit/Kit b.docx [project:Kit]",
             "Kit c.mp4 -> Kit/Kit c.mp4 [project:Kit]",
             "Kit d.txt -> Kit/Kit d.txt [project:Kit]",
             "Kit.psd -> Kit/Kit.psd [project:Kit]"}},
           {"six members keep their categories",
            {{"Kit.psd", "Design/Kit.psd", 0},
             {"Kit a.png", "Images/Kit a.png", 0},
             {"Kit b.docx", "Documents/Kit b.docx", 0},
             {"Kit c.mp4", "Videos/Kit c.mp4", 0},
             {"Kit d.txt", "kit d.txt", 0},
             {"Kit e.png", "Images/Kit e.png", 0}},
            {"Kit a.png -> Kit/Images/Kit a.png [project:Kit]",
             "Kit b.docx -> Kit/Documents/Kit b.docx [project:Kit]",
             "Kit c.mp4 -> Kit/Videos/Kit c.mp4 [project:Kit]",
             "Kit d.txt -> Kit/Kit d.txt [project:Kit]",
             "Kit e.png -> Kit/Images/Kit e.png [project:Kit]",
             "Kit.psd -> Kit/Design/Kit.psd [project:Kit]"}},
           {"no common run: the first anchor names the project",
            {{"ab kl.jpg", "Images/ab kl.jpg", 0},
             {"ab.png", "Images/ab.png", 0},
             {"kl.psd", "Design/kl.psd", 0}},
            {"ab kl.jpg -> kl/ab kl.jpg [project:kl]", "ab.png -> kl/ab.png [project:kl]",
             "kl.psd -> kl/kl.psd [project:kl]"}},
           {"a file and its copies count as one member",
            {{"map", "Unsorted/map", 0},
             {"map (1)", "Unsorted/map (1)", 0},
             {"Report.pdf", "Documents/Report.pdf", 0},
             {"Report copy.pdf", "Documents/Report copy.pdf", 0}},
            {"Report copy.pdf -> Documents/Report copy.pdf",
             "Report.pdf -> Documents/Report.pdf", "map -> Unsorted/map",
             "map (1) -> Unsorted/map (1)"}},
           {"copy markers leave the project name",
            {{"README (2).txt", "Documents/README (2).txt", 0},
             {"README (2).html", "Documents/README (2).html", 0},
             {"README (2) (1).html", "Documents/README (2) (1).html", 0}},
            {"README (2) (1).html -> README/README (2) (1).html [project:README]",
             "README (2).html -> README/README (2).html [project:README]",
             "README (2).txt -> README/README (2).txt [project:README]"}},
           {"a file named like the project keeps its path",
            {{"changelog", "changelog", 0},
             {"sub/changelog.gz", "Archives/changelog.gz", 0},
             {"sub/changelog.Debian.gz", "Archives/changelog.Debian.gz", 0}},
            {"sub/changelog.Debian.gz -> changelog (1)/changelog.Debian.gz "
             "[project:changelog (1)]",
             "sub/changelog.gz -> changelog (1)/changelog.gz [project:changelog (1)]"}},
           {"camera numbers are no years",
            {{"IMG_1234.jpg", "Images/IMG_1234.jpg", 0},
             {"IMG_1235.jpg", "Images/IMG_1235.jpg", 1},
             {"Trip 2023.mp4", "Videos/Trip 2023.mp4", 0},
             {"Trip 2024 cut.mp4", "Videos/Trip 2024 cut.mp4", 1}},
            {"IMG_1234.jpg -> Images/IMG_1234.jpg", "IMG_1235.jpg -> Images/IMG_1235.jpg",
             "Trip 2023.mp4 -> Trip/Trip 2023.mp4 [project:Trip]",
             "Trip 2024 cut.mp4 -> Trip/Trip 2024 cut.mp4 [project:Trip]"}},
           {"a tidied project stays where it is",
            {{"Brand Launch/Brand Launch.psd", "Design/Brand Launch.psd", 0},
             {"Brand Launch/Brand Launch v2.png", "Images/Brand Launch v2.png", 1},
             {"Kit/Images/Kit a.png", "Images/Kit a.png", 0},
             {"Kit/Images/Kit b.png", "Images/Kit b.png", 0},
             {"Kit/Images/Other.png", "Images/Other.png", 0},
             {"Kit/Documents/Kit c.pdf", "Images/Kit c.pdf", 0},
             {"changelog (1)/changelog.gz", "Archives/changelog.gz", 0}},
            {"Kit/Documents/Kit c.pdf -> Images/Kit c.pdf",
             "Kit/Images/Other.png -> Images/Other.png"}},
       })) {
    // Each case is built fresh and run with the defaults; the case name is printed on a mismatch.
    EXPECT_EQ(Moves(Cluster(Make(c.planned))), c.want) << c.name;
  }
}

// A project needs two items (a file with all that follows it and its copies
// is one) under a name that says something.
TEST(ClusterProjectsTest, RealGroupsOnly) {
  // Each row gives a source, a planned target and a reason; an empty reason leaves the operation
  // without one.
  struct Case {
    const char* name;
    std::vector<std::array<const char*, 3>> ops;  // source, target, reason
    Lines want;
  };
  // A file and its "follow:" companions count as one member, so two raw and JPEG pairs under
  // camera names, or a song and its lyrics, never form a project. One shared common word, bare
  // numbers, or camera-numbered shots do not name a group either. A follower that does cluster
  // moves into the project folder but keeps its own reason.
  for (const Case& c : std::to_array<Case>({
           {"raw and JPEG pairs",
            {{"IMG_5001.CR2", "Images/IMG_5001.CR2", ""},
             {"IMG_5001.JPG", "Images/IMG_5001.JPG", "follow:IMG_5001.CR2"},
             {"IMG_5002.CR2", "Images/IMG_5002.CR2", ""},
             {"IMG_5002.JPG", "Images/IMG_5002.JPG", "follow:IMG_5002.CR2"}},
            {"IMG_5001.CR2 -> Images/IMG_5001.CR2",
             "IMG_5001.JPG -> Images/IMG_5001.JPG [follow:IMG_5001.CR2]",
             "IMG_5002.CR2 -> Images/IMG_5002.CR2",
             "IMG_5002.JPG -> Images/IMG_5002.JPG [follow:IMG_5002.CR2]"}},
           {"a song with its lyrics",
            {{"Song.mp3", "Music/Song.mp3", ""},
             {"Song.lrc", "Music/Song.lrc", "follow:Song.mp3"}},
            {"Song.lrc -> Music/Song.lrc [follow:Song.mp3]",
             "Song.mp3 -> Music/Song.mp3"}},
           {"one common word",
            {{"left.png", "Images/left.png", ""},
             {"orientation-portrait-left-symbolic.png",
              "Images/orientation-portrait-left-symbolic.png", ""}},
            {"left.png -> Images/left.png",
             "orientation-portrait-left-symbolic.png -> "
             "Images/orientation-portrait-left-symbolic.png"}},
           {"numbers",
            {{"1.5.4.txt", "Documents/1.5.4.txt", ""},
             {"1.5.4.7.txt", "Documents/1.5.4.7.txt", ""}},
            {"1.5.4.7.txt -> Documents/1.5.4.7.txt", "1.5.4.txt -> Documents/1.5.4.txt"}},
           {"a panorama and its shots",
            {{"IMG_4203.jpg", "Images/IMG_4203.jpg", ""},
             {"IMG_4203-IMG_4207 Panorama.jpg", "Images/IMG_4203-IMG_4207 Panorama.jpg",
              ""},
             {"IMG_4207.jpg", "Images/IMG_4207.jpg", ""}},
            {"IMG_4203-IMG_4207 Panorama.jpg -> Images/IMG_4203-IMG_4207 Panorama.jpg",
             "IMG_4203.jpg -> Images/IMG_4203.jpg",
             "IMG_4207.jpg -> Images/IMG_4207.jpg"}},
           {"versions of one document",
            {{"report v1.pdf", "Documents/report v1.pdf", ""},
             {"report v2.pdf", "Documents/report v2.pdf", ""},
             {"report v2 final.pdf", "Documents/report v2 final.pdf", ""}},
            {"report v1.pdf -> report/report v1.pdf [project:report]",
             "report v2 final.pdf -> report/report v2 final.pdf [project:report]",
             "report v2.pdf -> report/report v2.pdf [project:report]"}},
           {"a follower goes along under its own reason",
            {{"Launch.psd", "Design/Launch.psd", ""},
             {"Launch teaser.mp4", "Videos/Launch teaser.mp4", ""},
             {"Launch teaser.srt", "Videos/Launch teaser.srt",
              "follow:Launch teaser.mp4"}},
            {"Launch teaser.mp4 -> Launch/Launch teaser.mp4 [project:Launch]",
             "Launch teaser.srt -> Launch/Launch teaser.srt [follow:Launch teaser.mp4]",
             "Launch.psd -> Launch/Launch.psd [project:Launch]"}},
       })) {
    std::vector<domain::Operation> ops;
    std::vector<domain::FileEntry> files;
    // Every file gets the same time kT0, so the time test always passes here and only names
    // decide.
    for (const auto& [src, target, reason] : c.ops) {
      ops.push_back(Op(src, target));
      // The reason must be set before clustering, because followers are recognised by it.
      ops.back().Reason = reason;
      files.push_back(File(src, kT0));
    }
    // Same settings as Cluster, passed explicitly because these scans are built without Make.
    EXPECT_EQ(Moves(ClusterProjects(ops, files, true, 2, 14, 6)), c.want) << c.name;
  }
}

// Fallback and trash operations take no part, which leaves only Poster.psd, one member below the
// minimum, so every operation keeps its planned target.
TEST(ClusterProjectsTest, FallbackAndTrashNeverJoin) {
  Scan s = Make({{"Poster.psd", "Design/Poster.psd", 0},
                 {"Poster.jpg", "Unsorted/Poster.jpg", 0},
                 {"Poster.png", "Poster.psd", 0}});
  s.ops[1].SourceType = "fallback";
  s.ops[2].Type = "trash";
  EXPECT_EQ(Moves(Cluster(s)),
            (Lines{"Poster.jpg -> Unsorted/Poster.jpg", "Poster.png -> Poster.psd",
                   "Poster.psd -> Design/Poster.psd"}));
}

// The disabled call returns the list unchanged; after pop_back one operation is left, and an
// enabled call on fewer than 2 returns it unchanged too.
TEST(ClusterProjectsTest, DisabledOrTooShortIsUnchanged) {
  Scan s = Make({{"b/Poster.psd", "Design/Poster.psd", 0},
                 {"b/Poster.jpg", "Images/Poster.jpg", 0}});
  EXPECT_EQ(Moves(ClusterProjects(s.ops, s.files, false, 2, 14, 6)), Moves(s.ops));
  s.ops.pop_back();
  EXPECT_EQ(Moves(ClusterProjects(s.ops, s.files, true, 2, 14, 6)), Moves(s.ops));
}

TEST(ClusterProjectsTest, MissingScanEntryStandsAlone) {
  // An operation whose source is not in the scan still takes part, with its
  // extension taken from the path and no time.
  Scan s = Make({{"Poster.jpg", "Images/Poster.jpg", 0}});
  // This source has no scan entry, and its upper-case extension from the path still marks it as a
  // project file, so it forms a project with Poster.jpg while its target keeps the original case.
  s.ops.push_back(Op("Poster.PSD", "Design/Poster.PSD"));
  EXPECT_EQ(Moves(Cluster(s)),
            (Lines{"Poster.PSD -> Poster/Poster.PSD [project:Poster]",
                   "Poster.jpg -> Poster/Poster.jpg [project:Poster]"}));
}

// Project clustering written the plain way: every pair of a folder tested.
std::vector<domain::Operation> ReferenceClusterProjects(
    const std::vector<domain::Operation>& input,
    const std::vector<domain::FileEntry>& files, int minSize, int windowDays,
    int largeSize) {
  // Reduced to one operation per source first, so duplicates in the random scans cannot form
  // members twice.
  std::vector<domain::Operation> ops = onePerSource(input);
  // When two entries share a path, the later one wins.
  std::map<std::string, domain::FileEntry> by_path;
  for (const domain::FileEntry& f : files) by_path[f.RelativePath] = f;
  std::deque<domain::FileEntry> standalone;
  std::map<std::string, std::vector<projectItemRef>> buckets;
  // Names at the root, with no slash, passed to applyProjectCluster so that a project folder never
  // takes the name of a top-level file.
  std::unordered_set<std::string> top_files;
  for (const domain::FileEntry& f : files) {
    if (f.RelativePath.find('/') == std::string::npos) top_files.insert(f.RelativePath);
  }
  for (size_t i = 0; i < ops.size(); i++) {
    // Operations outside grouping, such as trash or fallback, and operations already in place
    // never become members.
    if (!takesPartInGrouping(ops[i]) || isInPlace(ops[i])) continue;
    projectItemRef r;
    r.idx = i;
    r.op = &ops[i];
    if (by_path.contains(r.op->SourceRel)) {
      r.entry = &by_path[r.op->SourceRel];
    } else {
      domain::FileEntry& e = standalone.emplace_back();
      e.Name = std::string(lastElement(r.op->SourceRel));
      e.RelativePath = r.op->SourceRel;
      // With no scan entry, the extension is taken from the path and the time stays unknown.
      e.Extension = normExt("", r.op->SourceRel);
      r.entry = &e;
    }
    r.part = splitProjectStem(stemOf(r.entry->Name));
    r.isAnchor = isProjectExt(base::ToLower(r.entry->Extension));
    r.folderName = std::string(firstSegment(r.op->TargetRel));
    // A file already sitting in its own project folder gets its target reset to its source, so it
    // stays put instead of clustering again.
    if (sitsInOwnFolder(r.op->SourceRel, r.folderName, r.part, 3)) {
      ops[i].TargetRel = ops[i].SourceRel;
      continue;
    }
    // Buckets are keyed by the source folder, so files of different folders can never cluster.
    buckets[std::string(folderOf(r.op->SourceRel))].push_back(r);
  }
  for (auto& [dir, b] : buckets) {
    // A bucket smaller than the minimum cannot yield a cluster of that size, so its pairs are
    // never tested.
    if (b.size() < static_cast<size_t>(minSize)) continue;
    // Sorting by SourceRel makes root choice and member order deterministic and hands
    // applyProjectCluster its members in the sorted order it expects.
    std::sort(b.begin(), b.end(),
              [](auto& x, auto& y) { return x.op->SourceRel < y.op->SourceRel; });
    std::vector<size_t> parent(b.size());
    for (size_t i = 0; i < b.size(); i++) parent[i] = i;
    // Union-find with path halving: each step points a node at its grandparent.
    auto find = [&](size_t x) {
      while (parent[x] != x) x = parent[x] = parent[parent[x]];
      return x;
    };
    // Every pair of the bucket is tested, which is quadratic; the plain cost is what makes this a
    // reference for the faster code.
    for (size_t l = 0; l < b.size(); l++) {
      for (size_t m = l + 1; m < b.size(); m++) {
        // Unions are transitive: if A relates to B and B to C, all three form one set even when A
        // and C do not relate directly.
        if (shouldClusterTogether(windowDays, b[l], b[m])) parent[find(l)] = find(m);
      }
    }
    // An ordered map over root indices makes the clusters apply in a fixed order.
    std::map<size_t, std::vector<const projectItemRef*>> sets;
    for (size_t i = 0; i < b.size(); i++) sets[find(i)].push_back(&b[i]);
    for (auto& [root, members] : sets) {
      std::set<std::string> copies;
      for (const projectItemRef* m : members) {
        std::string key = cleanNameKey(m->entry->Name);
        // Members are counted by clean name key, so a file and its copies count once; a file with
        // an empty key counts alone under its path.
        copies.insert(key.empty() ? "\n" + m->entry->RelativePath : key);
      }
      // A minimum below 2 is raised to 2, matching ClusterProjects: minSize 0 still needs two
      // distinct members.
      if (copies.size() >= static_cast<size_t>(std::max(minSize, 2))) {
        applyProjectCluster(ops, members, largeSize, &top_files);
      }
    }
  }
  // Target collisions are re-resolved once, after every cluster has moved its members.
  return reresolveTargets(ops);
}

TEST(ClusterProjectsTest, MatchesPairwiseReference) {
  // The word pool mixes project words, version, year, resolution and number tokens, short words,
  // non-ASCII text and "copy", so all the name rules get exercised.
  static const std::array<const char*, 16> kWords = {
      "brand", "Launch", "poster", "a",   "final", "v2",   "2021", "1080p",
      "電影",  "ab",     "x",      "Kit", "march", "\xc3", "1234", "copy"};
  // The extensions include project-file ones, upper case and none at all.
  static const std::array<const char*, 10> kExts = {
      ".psd", ".png", ".jpg", ".docx", ".mp4", ".ai", ".PPTX", ".txt", "", ".key"};
  static const std::array<const char*, 4> kTargets = {"Images/", "Documents/", "",
                                                      "Design/"};
  // A fixed seed makes any failing round reproducible from the printed round number.
  std::mt19937 rng(99);
  for (int round = 0; round < 150; round++) {
    Scan s;
    // From 2 to 51 operations per round.
    int n = 2 + static_cast<int>(rng() % 50);
    for (int i = 0; i < n; i++) {
      std::string stem;
      for (int t = 0, k = 1 + static_cast<int>(rng() % 3); t < k; t++) {
        stem += (t ? (rng() % 2 ? " " : "_") : "");
        stem += kWords[rng() % kWords.size()];
      }
      std::string name = stem + kExts[rng() % kExts.size()];
      // The root appears twice to weight it, and the nested folders exercise files that already
      // sit in a project folder.
      static const std::array<const char*, 5> kFolders = {"", "", "sub/", "Kit/",
                                                          "brand/Images/"};
      std::string src = kFolders[rng() % kFolders.size()] + name;
      // About one operation in 15 is trash and one in 15 is a fallback, both excluded from
      // grouping.
      s.ops.push_back(Op(src, kTargets[rng() % kTargets.size()] + name,
                         rng() % 15 == 0 ? "trash" : "move",
                         rng() % 15 == 0 ? "fallback" : "rule"));
      // About one operation in ten gets no scan entry; of those that do, about one in eight has no
      // time, and the rest fall within 40 days, so the 1- and 14-day windows both split some
      // pairs.
      if (rng() % 10 != 0) {
        int hour = rng() % 8 == 0 ? -1 : static_cast<int>(rng() % (24 * 40));
        s.files.push_back(
            File(src, hour < 0 ? std::nullopt : std::optional(kT0 + hours(hour))));
      }
    }
    // A window of 0 turns off the time test and a large size of 0 turns off the category layout; a
    // large size of 3 switches it on for small clusters.
    for (int window : {14, 0, 1}) {
      for (int large : {6, 0, 3}) {
        ASSERT_EQ(Moves(ClusterProjects(s.ops, s.files, true, 2, window, large)),
                  Moves(ReferenceClusterProjects(s.ops, s.files, 2, window, large)))
            << "round " << round << " window " << window << " large " << large;
      }
    }
    // A minimum of 3 is checked only with the default window and large size.
    ASSERT_EQ(Moves(ClusterProjects(s.ops, s.files, true, 3, 14, 6)),
              Moves(ReferenceClusterProjects(s.ops, s.files, 3, 14, 6)))
        << "round " << round;
  }
}

// Only a top-level folder counts, and the file's name must bind to it; copies such as "(1)" still
// bind, while a nested folder or an unrelated folder does not.
TEST(JoinProjectsTest, AJoinedFileStaysOnTheNextTidy) {
  struct Case {
    const char* rel;
    bool stays;
  };
  for (const Case& c : std::to_array<Case>({
           {"Brand Launch/Brand Launch.sketch", true},
           {"shared/shared-mime-info.mo", true},
           {"shared/shared-mime-info (1).mo", true},
           {"Brand Launch.sketch", false},
           {"Images/Brand Launch.sketch", false},
           {"a/Brand Launch/Brand Launch.sketch", false},
           {"left/orientation-portrait-left.xyz", false},
       })) {
    EXPECT_EQ(sitsInProjectFolder(c.rel), c.stays) << c.rel;
  }
}

// The project folders come from the planned moves' targets and "project:" reasons; photo.jpg has
// no reason and forms no project.
TEST(JoinProjectsTest, UnplacedFilesJoinTheProjectTheirNameBindsTo) {
  const std::vector<plannedMove> planned = {
      {"Brand Launch v2.png", "Brand Launch/Brand Launch v2.png", "project:Brand Launch"},
      {"Brand Launch brief.docx", "Brand Launch/Brand Launch brief.docx",
       "project:Brand Launch"},
      {"work/Kit a.png", "Kit/Images/Kit a.png", "project:Kit"},
      {"work/Kit b.docx", "Kit/Documents/Kit b.docx", "project:Kit"},
      {"work/Kit Brand a.png", "Kit Brand/Kit Brand a.png", "project:Kit Brand"},
      {"work/Kit Brand b.png", "Kit Brand/Kit Brand b.png", "project:Kit Brand"},
      {"photo.jpg", "Images/photo.jpg", ""},
      {"Brand Launch.fig", "Brand Launch/Brand Launch.fig", "project:Brand Launch"},
  };
  struct Case {
    const char* unplaced;
    const char* want;  // "" when it joins none
  };
  for (const Case& c : std::to_array<Case>({
           {"Brand Launch.sketch", "Brand Launch/Brand Launch.sketch"},
           {"brand launch final.xyz", "Brand Launch/brand launch final.xyz"},
           // Only a project of its own folder.
           {"old/Brand Launch.sketch", ""},
           // Two projects fit: the one whose name says more.
           {"work/Kit Brand.sketch", "Kit Brand/Kit Brand.sketch"},
           {"work/Kit.sketch", "Kit/Kit.sketch"},
           // Its name is taken in the project folder.
           {"Brand Launch.fig", ""},
           {"notes.xyz", ""},
           {"photo.xyz", ""},
       })) {
    // Each file is joined on its own, so the result holds at most one pair.
    std::vector<std::pair<std::string, std::string>> got =
        joinProjects(planned, {c.unplaced});
    // An empty want means the file joins nothing; the message shows any target joinProjects picked
    // anyway.
    if (std::string_view(c.want).empty()) {
      EXPECT_TRUE(got.empty()) << c.unplaced << " -> "
                               << (got.empty() ? "" : got[0].second);
    } else {
      ASSERT_EQ(got.size(), 1u) << c.unplaced;
      EXPECT_EQ(got[0].first, c.unplaced);
      EXPECT_EQ(got[0].second, c.want);
    }
  }
}

}  // namespace
}  // namespace larkspur::engine
