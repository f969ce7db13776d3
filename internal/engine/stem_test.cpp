/*
 * Exercises the stem helpers through tables of cases: tokenizing with separator runs, noise
 * dropping in splitStem, related in both directions, clusterName's choice of window and reference
 * member, and the small path helpers. Join puts brackets around every element. An empty list
 * therefore prints as nothing, while a list holding one empty separator prints as "[]", and the
 * expected strings keep the two apart.
 */
#include "internal/engine/stem.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace larkspur::engine {
namespace {

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += "[" + s + "]";
  return out;
}

TEST(StemTest, TokenizeKeepsSeparatorRuns) {
  // The leading "--" becomes the first token's separator. The trailing "." is dropped because no
  // token follows it, so a stem of separators alone yields no tokens.
  std::vector<stemToken> toks = tokenizeStem("--Movie.._Name 2019.");
  ASSERT_EQ(toks.size(), 3u);
  EXPECT_EQ(toks[0].text, "Movie");
  EXPECT_EQ(toks[0].sep, "--");
  EXPECT_EQ(toks[1].text, "Name");
  EXPECT_EQ(toks[1].sep, ".._");
  EXPECT_EQ(toks[2].text, "2019");
  EXPECT_EQ(toks[2].sep, " ");
  EXPECT_TRUE(tokenizeStem("").empty());
  EXPECT_TRUE(tokenizeStem(" -._").empty());
}

TEST(StemTest, SplitDropsNoise) {
  struct Case {
    const char* stem;
    const char* core;
    const char* display;
    const char* sep;
    int64_t chars;
  };
  // A dropped token takes its separator with it, but the kept token after it keeps its own: in
  // "2019 Trip" the year goes and "Trip" still carries " ". charLen counts code points, not bytes,
  // so the two CJK tokens give 2 + 3 = 5 and "Show.S01E02" gives 4 + 6 = 10.
  for (const Case& c : std::to_array<Case>({
           {"Movie.2020.1080p.en", "[movie]", "[Movie]", "[]", 5},
           {"2019 Trip", "[trip]", "[Trip]", "[ ]", 4},
           {"Show.S01E02", "[show][s01e02]", "[Show][S01E02]", "[][.]", 10},
           {"WEB-DL x265 HEVC", "", "", "", 0},
           // Five digits are no year; upper-case noise is still noise.
           {"12345 BluRay", "[12345]", "[12345]", "[]", 5},
           {"電影 第一部", "[電影][第一部]", "[電影][第一部]", "[][ ]", 5},
           {"ÄRGER", "[ärger]", "[ÄRGER]", "[]", 5},
       })) {
    stemParts p = splitStem(c.stem);
    EXPECT_EQ(Join(p.core), c.core) << c.stem;
    EXPECT_EQ(Join(p.display), c.display) << c.stem;
    EXPECT_EQ(Join(p.sep), c.sep) << c.stem;
    EXPECT_EQ(p.charLen, c.chars) << c.stem;
  }
}

TEST(StemTest, Related) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  // Each pair is checked both ways at the end of the loop, since related must not depend on order.
  // In "Trip 2023 Part 1" the year drops out, leaving trip, part, 1 against trip, part, 2, and
  // neither run holds the other.
  for (const Case& c : std::to_array<Case>({
           {"Movie.2020.1080p", "Movie.2020.1080p.zh", true},
           {"Trip 2023 Part 1", "Trip 2023 Part 2", false},
           {"Show", "Show.S01E02", true},
           {"Show.S01E01", "Show.S01E02", false},
           {"a", "a b", false},  // one character is too short
           // One word binds only as the start of the other name.
           {"ab", "x ab y", false},
           {"left", "orientation-portrait-left-symbolic", false},
           {"print", "print preview", true},
           {"ab cd", "x ab cd y", true},
           // Numbers, versions, episode codes and camera prefixes name nothing.
           {"1.5.4", "1.5.4.7", false},
           {"IMG", "IMG_4112", false},
           {"IMG_4203", "IMG_4203-IMG_4207 Panorama", false},
           {"DSCF0042", "DSCF0042 edit", false},
           {"s01e02", "s01e02 recap", false},
           // Versions of one document belong together.
           {"report v1", "report v2 final", true},
           // Nor do words that only say how far along a file is.
           {"final", "final cut", false},
           {"brochure 0 final", "design v3 final", false},
           {"Brand Launch v2", "Brand Launch", true},
           {"ab c", "ab x c", false},  // the run must be contiguous
           {"Brand Launch", "brand launch brief", true},
           {"", "", false},
           {"2019", "2019 Trip", false},  // nothing left of the year
       })) {
    EXPECT_EQ(related(splitStem(c.a), splitStem(c.b)), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(related(splitStem(c.b), splitStem(c.a)), c.want) << c.b << " / " << c.a;
  }
}

TEST(StemTest, ClusterName) {
  struct Case {
    std::vector<std::string> stems;
    const char* want;
  };
  // In {"ab cd", "cd ab"} the reference is "ab cd", the first two-token member. Its one two-token
  // window is missing from "cd ab", so the search falls to one-token windows and takes the
  // leftmost, "ab". One-character words name nothing, so {"a b", "a b c"} gives an empty name.
  for (const Case& c : std::to_array<Case>({
           {{"2019 Trip", "2019 Trip cut"}, "Trip"},
           {{"2019.Trip", "2019.Trip.cut"}, "Trip"},
           {{"Movie.Name.2019", "Movie.Name.2019"}, "Movie.Name"},
           {{"Movie.2020.1080p", "Movie.2020.1080p.en", "Movie.2020.1080p.zh"}, "Movie"},
           {{"Brand Launch v2", "Brand Launch", "brand launch brief"}, "Brand Launch"},
           // The reference is the first member with the fewest tokens.
           {{"Ab Cd Ef", "ab cd", "Qz ab cd"}, "ab cd"},
           // Longest window first, then leftmost.
           {{"ab cd", "ab cd ef"}, "ab cd"},
           {{"ab cd", "cd ab"}, "ab"},
           {{"a b", "a b c"}, ""},
           {{"report v1", "report v2 final"}, "report"},
           {{"1.5.4", "1.5.4.7"}, ""},
           {{"IMG_5001", "IMG_5001 pano"}, ""},
           {{"Show S01E01 intro", "Show S01E01"}, "Show S01E01"},
           {{"ab cd", "ef"}, ""},
           {{"a", "a"}, ""},
       })) {
    // All parts are built before any pointer is taken, because pushing into the vector can
    // reallocate it and leave earlier pointers dangling.
    std::vector<stemParts> parts;
    for (const std::string& s : c.stems) parts.push_back(splitStem(s));
    std::vector<const stemParts*> ptrs;
    for (const stemParts& p : parts) ptrs.push_back(&p);
    EXPECT_EQ(clusterName(ptrs), c.want) << c.stems.front();
  }
}

TEST(StemTest, PathHelpers) {
  EXPECT_EQ(firstSegment("Videos/Movie/a.mkv"), "Videos");
  EXPECT_EQ(firstSegment("a.mkv"), "");
  EXPECT_EQ(normExt(".MKV", "x/y.srt"), ".mkv");
  EXPECT_EQ(normExt("", "x.y/Movie.SRT"), ".srt");
  // The dot in the folder "x.y" is ignored: the extension comes from the last element only, so
  // README has none.
  EXPECT_EQ(normExt("", "x.y/README"), "");
  EXPECT_EQ(stemOf("archive.tar.gz"), "archive.tar");
  // Everything from the last dot is cut, so a name whose only dot starts it leaves an empty stem.
  EXPECT_EQ(stemOf(".bashrc"), "");
  EXPECT_EQ(folderOf("a/b/c.txt"), "a/b");
  EXPECT_EQ(folderOf("c.txt"), "");
  // "a" counts one, and each of the three bytes after it, which form no complete code point,
  // counts one more.
  EXPECT_EQ(runeCount("a\xff\xe9\x9b"), 4);
  EXPECT_EQ(runeCount("電影"), 2);
}

}  // namespace
}  // namespace larkspur::engine
