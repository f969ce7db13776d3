/*
 * Tests for name-cluster grouping: table cases run GroupOps and compare a one-line rendering of
 * each operation, while onePerSource and reresolveTargets get worked cases of their own. Op builds
 * the operations and Moves renders results in their returned order, so each expectation also
 * checks the SourceRel ordering. ReferenceGroupOps redoes the grouping by testing every pair of a
 * folder with related and joining them in a union-find. MatchesPairwiseReference runs it against
 * GroupOps on random plans drawn from a small vocabulary.
 */
#include "internal/engine/group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "internal/engine/components.h"

namespace larkspur::engine {
namespace {

// Defaults give a prepared "move" from source "rule", which takes part in grouping; passing
// "fallback" or "trash" keeps an operation out of it.
domain::Operation Op(std::string src, std::string target, std::string type = "move",
                     std::string source = "rule") {
  domain::Operation op;
  // The ID comes from the source, so two operations on one source share it; the ID checks in
  // MatchesPairwiseReference still tell apart operations on different sources.
  op.ID = src + "#id";
  op.Type = std::move(type);
  op.SourceRel = std::move(src);
  op.TargetRel = std::move(target);
  op.SourceType = std::move(source);
  op.Confidence = 1.0;
  op.Status = "prepared";
  return op;
}

// Source to target (with a "!" for a conflict), in result order.
std::vector<std::string> Moves(const std::vector<domain::Operation>& ops) {
  std::vector<std::string> out;
  for (const domain::Operation& op : ops) {
    // The " !" suffix shows the Conflict flag, whether reresolveTargets set it or the input
    // already carried it.
    out.push_back(op.SourceRel + " -> " + op.TargetRel + (op.Conflict ? " !" : ""));
  }
  return out;
}

using Lines = std::vector<std::string>;

// Each case's expected lines are in SourceRel order, since GroupOps returns its result sorted that
// way.
TEST(GroupOpsTest, Cases) {
  struct Case {
    const char* name;
    std::vector<domain::Operation> ops;
    Lines want;
  };
  for (const Case& c : std::to_array<Case>({
           {"film and its subtitles",
            {Op("Movie.2020.1080p.mkv", "Videos/Movie.2020.1080p.mkv"),
             Op("Movie.2020.1080p.en.srt", "Subtitles/Movie.2020.1080p.en.srt"),
             Op("Movie.2020.1080p.zh.srt", "Subtitles/Movie.2020.1080p.zh.srt")},
            {"Movie.2020.1080p.en.srt -> Videos/Movie/Movie.2020.1080p.en.srt",
             "Movie.2020.1080p.mkv -> Videos/Movie/Movie.2020.1080p.mkv",
             "Movie.2020.1080p.zh.srt -> Videos/Movie/Movie.2020.1080p.zh.srt"}},
           {"a film already in its cluster folder stays",
            {Op("Videos/Movie/Movie.2020.mkv", "Videos/Movie.2020.mkv"),
             Op("Videos/Movie/Movie.en.srt", "Videos/Movie.en.srt"),
             Op("Videos/Movie/Other.mkv", "Videos/Other.mkv")},
            {"Videos/Movie/Other.mkv -> Videos/Other.mkv"}},
           {"parts of a trip are not related",
            {Op("Trip 2023 Part 1.mp4", "Videos/Trip 2023 Part 1.mp4"),
             Op("Trip 2023 Part 2.mp4", "Videos/Trip 2023 Part 2.mp4")},
            {"Trip 2023 Part 1.mp4 -> Videos/Trip 2023 Part 1.mp4",
             "Trip 2023 Part 2.mp4 -> Videos/Trip 2023 Part 2.mp4"}},
           {"show and an episode",
            {Op("Show.mkv", "Videos/Show.mkv"),
             Op("Show.S01E02.mkv", "Videos/Show.S01E02.mkv")},
            {"Show.S01E02.mkv -> Videos/Show/Show.S01E02.mkv",
             "Show.mkv -> Videos/Show/Show.mkv"}},
           {"two episodes alone",
            {Op("Show.S01E01.mkv", "Videos/Show.S01E01.mkv"),
             Op("Show.S01E02.mkv", "Videos/Show.S01E02.mkv")},
            {"Show.S01E01.mkv -> Videos/Show.S01E01.mkv",
             "Show.S01E02.mkv -> Videos/Show.S01E02.mkv"}},
           {"one-character core",
            {Op("a.mp4", "Videos/a.mp4"), Op("a b.mp4", "Videos/a b.mp4")},
            {"a b.mp4 -> Videos/a b.mp4", "a.mp4 -> Videos/a.mp4"}},
           {"different folders",
            {Op("x/Song.mp3", "Music/Song.mp3"), Op("y/Song.lrc", "Lyrics/Song.lrc")},
            {"x/Song.mp3 -> Music/Song.mp3", "y/Song.lrc -> Lyrics/Song.lrc"}},
           {"documents only",
            {Op("Report.docx", "Documents/Report.docx"),
             Op("Report final.pdf", "Documents/Report final.pdf")},
            {"Report final.pdf -> Documents/Report final.pdf",
             "Report.docx -> Documents/Report.docx"}},
           {"media target in the root",
            {Op("d/Song.mp3", "Song.mp3"), Op("d/Song.lrc", "Lyrics/Song.lrc")},
            {"d/Song.lrc -> Lyrics/Song.lrc", "d/Song.mp3 -> Song.mp3"}},
           {"image among media keeps its target; the segment is the first media one's",
            {Op("Song.jpg", "Images/Song.jpg"),
             Op("Song live.lrc", "Lyrics/Song live.lrc"),
             Op("Song.mp3", "Music/Song.mp3"),
             Op("Song live.flac", "Audio/Song live.flac")},
            {"Song live.flac -> Audio/Song/Song live.flac",
             "Song live.lrc -> Audio/Song/Song live.lrc", "Song.jpg -> Images/Song.jpg",
             "Song.mp3 -> Audio/Song/Song.mp3"}},
           {"a member already in the folder keeps its renamed target",
            {Op("Song.mp3", "Music/Song/Song (1).mp3"),
             Op("Song.lrc", "Lyrics/Song.lrc")},
            {"Song.lrc -> Music/Song/Song.lrc", "Song.mp3 -> Music/Song/Song (1).mp3"}},
           {"a project folder named after the cluster is not nested again",
            {Op("song.mp3", "song/song.mp3"), Op("song.lrc", "song/song.lrc")},
            {"song.lrc -> song/song.lrc", "song.mp3 -> song/song.mp3"}},
           {"the same check ignores case",
            {Op("Song.mp3", "SONG/Song.mp3"), Op("Song.lrc", "SONG/Song.lrc")},
            {"Song.lrc -> SONG/Song.lrc", "Song.mp3 -> SONG/Song.mp3"}},
           {"a category folder that merely contains the name still nests",
            {Op("Song.mp3", "Songs/Song.mp3"), Op("Song.lrc", "Songs/Song.lrc")},
            {"Song.lrc -> Songs/Song/Song.lrc", "Song.mp3 -> Songs/Song/Song.mp3"}},
           {"collisions after regrouping",
            {Op("a/Film.mkv", "Videos/Film/Film.mkv"),
             Op("b/Film.mkv", "Videos/Film.mkv"), Op("b/Film.srt", "Subtitles/Film.srt")},
            {"a/Film.mkv -> Videos/Film/Film.mkv",
             "b/Film.mkv -> Videos/Film/Film (1).mkv !",
             "b/Film.srt -> Videos/Film/Film.srt"}},
           {"fallback and trash stay; a trash target (the kept copy) claims nothing",
            {Op("Clip.mp4", "Videos/Clip.mp4"),
             Op("Clip.srt", "Unsorted/Clip.srt", "move", "fallback"),
             Op("Clip (1).srt", "Unsorted/Clip.srt", "move", "fallback"),
             Op("Clip extended.mp4", "Videos/Clip.mp4", "trash", "dedup")},
            {"Clip (1).srt -> Unsorted/Clip.srt", "Clip extended.mp4 -> Videos/Clip.mp4",
             "Clip.mp4 -> Videos/Clip.mp4", "Clip.srt -> Unsorted/Clip (1).srt !"}},
       })) {
    // c is const, so GroupOps gets a copy of the case's operations; the case name is printed when
    // the lines differ.
    EXPECT_EQ(Moves(GroupOps(c.ops)), c.want) << c.name;
  }
}

// A name group needs two items: a file with what follows it, or with its
// copies, is one.
TEST(GroupOpsTest, OneItemMakesNoGroup) {
  struct Case {
    const char* name;
    std::vector<domain::Operation> ops;
    Lines want;
  };
  // The expectations below treat an operation with such a reason as a follower of the named file
  // in its own folder, so it goes wherever that file goes and is not counted as a second item.
  auto follow = [](domain::Operation op, const char* leader) {
    op.Reason = std::string("follow:") + leader;
    return op;
  };
  for (const Case& c : std::to_array<Case>({
           {"a film and its subtitles",
            {Op("Movie.2020.mkv", "Videos/Movie.2020.mkv"),
             follow(Op("Movie.2020.en.srt", "Videos/Movie.2020.en.srt"),
                    "Movie.2020.mkv")},
            {"Movie.2020.en.srt -> Videos/Movie.2020.en.srt",
             "Movie.2020.mkv -> Videos/Movie.2020.mkv"}},
           {"a song and its copy",
            {Op("Song.mp3", "Music/Song.mp3"), Op("Song (1).mp3", "Music/Song (1).mp3")},
            {"Song (1).mp3 -> Music/Song (1).mp3", "Song.mp3 -> Music/Song.mp3"}},
           {"an episode code names nothing",
            {Op("S01E01.mkv", "Videos/S01E01.mkv"),
             Op("S01E01 extra.mkv", "Videos/S01E01 extra.mkv")},
            {"S01E01 extra.mkv -> Videos/S01E01 extra.mkv",
             "S01E01.mkv -> Videos/S01E01.mkv"}},
           {"a live photo's clip stays with its photo",
            {Op("IMG_4111.JPG", "Images/IMG_4111.JPG"),
             Op("IMG_4111.MOV", "Videos/IMG_4111.MOV"),
             Op("IMG_4112.JPG", "Images/IMG_4112.JPG"),
             follow(Op("IMG_4112.MOV", "Images/IMG_4112.MOV"), "IMG_4112.JPG")},
            {"IMG_4111.JPG -> Images/IMG_4111.JPG", "IMG_4111.MOV -> Videos/IMG_4111.MOV",
             "IMG_4112.JPG -> Images/IMG_4112.JPG",
             "IMG_4112.MOV -> Images/IMG_4112.MOV"}},
           {"two films with their subtitles",
            {Op("Show.mkv", "Videos/Show.mkv"),
             follow(Op("Show.en.srt", "Videos/Show.en.srt"), "Show.mkv"),
             Op("Show.S01E02.mkv", "Videos/Show.S01E02.mkv")},
            {"Show.S01E02.mkv -> Videos/Show/Show.S01E02.mkv",
             "Show.en.srt -> Videos/Show/Show.en.srt",
             "Show.mkv -> Videos/Show/Show.mkv"}},
       })) {
    // In the last case the follower Show.en.srt does not count as a member, yet it still ends up
    // in Videos/Show beside its leader.
    EXPECT_EQ(Moves(GroupOps(c.ops)), c.want) << c.name;
  }
}

// Trace for a.txt: the stable sort keeps input order Docs/a.txt, trash, Other/a.txt; the trash
// replaces the first move, then the later move is skipped because it is not a trash. For b.txt the
// later Text/b.txt wins. a.txt sorts first.
TEST(GroupOpsTest, OnePerSourcePrefersTrash) {
  std::vector<domain::Operation> ops = {
      Op("b.txt", "Docs/b.txt"), Op("a.txt", "Docs/a.txt"),
      Op("a.txt", "a.txt", "trash", "dedup"), Op("a.txt", "Other/a.txt"),
      Op("b.txt", "Text/b.txt")};
  std::vector<domain::Operation> one = onePerSource(ops);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].Type, "trash");
  EXPECT_EQ(one[1].TargetRel, "Text/b.txt");
  // Only another trash operation replaces a stored one.
  ops.push_back(Op("a.txt", "Keep/a.txt", "trash", "dedup"));
  EXPECT_EQ(onePerSource(ops)[0].TargetRel, "Keep/a.txt");
}

// Sorted by source: a claims Images/x.jpg and keeps the flag it came with; b finds the path taken
// and gets "x (1)", and c finds both taken and gets "x (2)", each marked as a conflict.
TEST(GroupOpsTest, ConflictFlagKeptAndNumbered) {
  std::vector<domain::Operation> ops = {Op("c/x.jpg", "Images/x.jpg"),
                                        Op("a/x.jpg", "Images/x.jpg"),
                                        Op("b/x.jpg", "Images/x.jpg")};
  ops[1].Conflict = true;  // the planner's own flag survives when no clash remains
  EXPECT_EQ(Moves(reresolveTargets(ops)),
            (Lines{"a/x.jpg -> Images/x.jpg !", "b/x.jpg -> Images/x (1).jpg !",
                   "c/x.jpg -> Images/x (2).jpg !"}));
}

// Sorted: a/x, a/z, b/x, b/z, c/y. b/x.jpg is in place, so its path is claimed first and its
// operation is dropped; a/x.jpg then becomes "x (1)". c/y.jpg stays because a trash is never in
// place. The trash a/z.jpg claims nothing, so b/z.jpg keeps Images/z.jpg.
TEST(GroupOpsTest, FileInPlaceKeepsItsPathAndLeaves) {
  // A move onto itself is no move; its path stays claimed, so another file
  // bound for it is renamed rather than the one already there.
  // A trash operation's target only names the kept copy: it claims nothing.
  std::vector<domain::Operation> ops = {
      Op("a/x.jpg", "b/x.jpg"), Op("b/x.jpg", "b/x.jpg"),
      Op("c/y.jpg", "c/y.jpg", "trash", "dedup"),
      Op("a/z.jpg", "Images/z.jpg", "trash", "dedup"), Op("b/z.jpg", "Images/z.jpg")};
  EXPECT_EQ(Moves(reresolveTargets(ops)),
            (Lines{"a/x.jpg -> b/x (1).jpg !", "a/z.jpg -> Images/z.jpg",
                   "b/z.jpg -> Images/z.jpg", "c/y.jpg -> c/y.jpg"}));
}

TEST(GroupOpsTest, HundredThousandRelatedFilesFormOneCluster) {
  // One folder where every name contains the same core: a single component
  // of 100,000 members, which pairwise joining could not afford.
  std::vector<domain::Operation> ops;
  ops.push_back(Op("Show.mkv", "Videos/Show.mkv"));
  for (int i = 0; i < 100000; i++) {
    std::string name = "Show.E" + std::to_string(i) + ".mkv";
    ops.push_back(Op(name, "Videos/" + name));
  }
  // Moving the list in means GroupOps needs no copy of the 100,001 operations.
  std::vector<domain::Operation> got = GroupOps(std::move(ops));
  ASSERT_EQ(got.size(), 100001u);
  for (const domain::Operation& op : got) {
    // Show.mkv ends up in the cluster folder too, since the cluster takes its name from the common
    // part, "Show".
    ASSERT_EQ(op.TargetRel, "Videos/Show/" + op.SourceRel);
  }
}

// The grouping written the plain way: every pair of a folder tested.
std::vector<domain::Operation> ReferenceGroupOps(
    const std::vector<domain::Operation>& input) {
  // The same first step as GroupOps: one operation per source, sorted by SourceRel.
  std::vector<domain::Operation> ops = onePerSource(input);
  std::map<std::string, std::vector<groupRef>> buckets;
  for (size_t i = 0; i < ops.size(); i++) {
    if (!takesPartInGrouping(ops[i]) || isInPlace(ops[i])) continue;
    groupRef r;
    r.idx = i;
    r.rel = ops[i].SourceRel;
    r.ext = normExt("", r.rel);
    r.part = splitStem(stemOf(lastElement(r.rel)));
    // Media already in "<category>/<its name>/" stay there.
    std::string category(firstSegment(ops[i].TargetRel));
    std::string folder(folderOf(r.rel));
    // Media already in "<category>/<one folder>/", where the category is the first segment of its
    // target and its stem fits that folder, get their source as target. Example:
    // Videos/Movie/Movie.2020.mkv bound for Videos/Movie.2020.mkv has category Videos and one
    // slash, so it stays, and reresolveTargets drops it as a move onto itself.
    if ((isMediaExt(r.ext) || isSubtitleExt(r.ext)) && !category.empty() &&
        folder.starts_with(category + "/") &&
        std::count(folder.begin(), folder.end(), '/') == 1 &&
        fitsFolder(r.part, splitStem(folder.substr(category.size() + 1)))) {
      ops[i].TargetRel = ops[i].SourceRel;
      continue;
    }
    buckets[std::string(folderOf(r.rel))].push_back(r);
  }
  for (auto& [dir, b] : buckets) {
    // Sorting by source meets applyCluster's requirement that members come in sorted order.
    std::sort(b.begin(), b.end(), [](auto& x, auto& y) { return x.rel < y.rel; });
    std::vector<size_t> parent(b.size());
    for (size_t i = 0; i < b.size(); i++) parent[i] = i;
    // Path halving: each step points a node at its grandparent, so later finds walk shorter
    // chains.
    auto find = [&](size_t x) {
      while (parent[x] != x) x = parent[x] = parent[parent[x]];
      return x;
    };
    for (size_t l = 0; l < b.size(); l++) {
      for (size_t m = l + 1; m < b.size(); m++) {
        // Every related pair is joined, which is quadratic per folder; the plans here have at most
        // 61 operations.
        if (related(b[l].part, b[m].part)) parent[find(l)] = find(m);
      }
    }
    // A std::map keyed by root gives a fixed iteration order, and members stay sorted because they
    // are pushed in bucket order.
    std::map<size_t, std::vector<const groupRef*>> sets;
    for (size_t i = 0; i < b.size(); i++) sets[find(i)].push_back(&b[i]);
    for (auto& [root, members] : sets) {
      if (members.size() >= 2) applyCluster(ops, members);
    }
  }
  // As in GroupOps, collisions made by regrouping are renamed and the result is sorted by
  // SourceRel.
  return reresolveTargets(ops);
}

// Random folders of media-like names built from a small vocabulary, so that
// many names share tokens, contain each other, or collide after grouping.
std::vector<domain::Operation> RandomOps(std::mt19937& rng, int n) {
  // Mixed case, digits, very short words, non-ASCII text and a string of raw bytes, so names share
  // tokens, contain one another or differ only in case.
  static const std::array<const char*, 22> kWords = {
      "movie", "Movie", "show", "s01e01", "s01e02", "trip",    "song", "live",
      "a",     "b",     "2019", "1080p",  "en",     "zh",      "cut",  "final",
      "電影",  "x",     "ab",   "Part",   "1",      "\xff\xfe"};
  static const std::array<const char*, 5> kSeps = {" ", ".", "_", "-", " - "};
  static const std::array<const char*, 9> kExts = {".mkv", ".mp4", ".srt", ".lrc", ".mp3",
                                                   ".jpg", ".txt", ".ASS", ""};
  static const std::array<const char*, 6> kDirs = {
      "", "d/", "d/e/", "f/", "Videos/movie/", "Videos/Show 1/"};
  static const std::array<const char*, 5> kTargets = {"Videos/", "Music/", "", "movie/",
                                                      "Docs/sub/"};
  std::vector<domain::Operation> ops;
  for (int i = 0; i < n; i++) {
    std::string stem;
    // Each stem has one to four tokens; a separator always comes before each later token and, one
    // time in eight, before the first.
    int tokens = 1 + static_cast<int>(rng() % 4);
    for (int t = 0; t < tokens; t++) {
      if (t > 0 || rng() % 8 == 0) stem += kSeps[rng() % kSeps.size()];
      stem += kWords[rng() % kWords.size()];
    }
    // The extension may be empty or upper case, and one of five targets is the root, so some
    // targets have no category segment.
    std::string name = stem + kExts[rng() % kExts.size()];
    std::string src = std::string(kDirs[rng() % kDirs.size()]) + name;
    std::string target = std::string(kTargets[rng() % kTargets.size()]) + name;
    // One operation in twelve is a trash (still from "rule"), one in twelve is a fallback move,
    // and the rest are rule moves.
    int kind = static_cast<int>(rng() % 12);
    ops.push_back(
        Op(src, target, kind == 0 ? "trash" : "move", kind == 1 ? "fallback" : "rule"));
  }
  return ops;
}

TEST(GroupOpsTest, MatchesPairwiseReference) {
  // A fixed seed makes every round repeatable; a failing round is reported by number.
  std::mt19937 rng(20240601);
  for (int round = 0; round < 300; round++) {
    // Each round builds between 2 and 61 operations.
    std::vector<domain::Operation> ops = RandomOps(rng, 2 + static_cast<int>(rng() % 60));
    std::vector<domain::Operation> got = GroupOps(ops);
    std::vector<domain::Operation> want = ReferenceGroupOps(ops);
    ASSERT_EQ(Moves(got), Moves(want)) << "round " << round;
    // Comparing ID and Reason position by position checks that the same operation survived on each
    // source, not merely one with equal paths.
    for (size_t i = 0; i < got.size(); i++) {
      ASSERT_EQ(got[i].ID, want[i].ID);
      ASSERT_EQ(got[i].Reason, want[i].Reason);
    }
  }
}

}  // namespace
}  // namespace larkspur::engine
