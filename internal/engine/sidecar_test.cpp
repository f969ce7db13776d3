/*
 * Tests sidecar pairing and soft stems with fixed cases, then with random folders checked against
 * a plain every-pair reimplementation. File turns a relative path into an entry whose ID is that
 * path, so every expected follow map is written in paths. Each Pairs case gives the folder
 * contents and the complete follow map, and the random test builds its names from tag words,
 * separators and mixed-case extensions so that the soft stem, whole-name, camera-shot and chain
 * rules all come up.
 */
#include "internal/engine/sidecar.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/engine/stem.h"

namespace larkspur::engine {
namespace {

// The ID is the path itself, so two entries with the same path would collide as keys in the follow
// map.
domain::FileEntry File(std::string rel) {
  domain::FileEntry f;
  f.ID = rel;
  f.Name = std::string(lastElement(rel));
  f.RelativePath = std::move(rel);
  size_t dot = f.Name.rfind('.');
  // A leading dot is no extension: ".mkv" keeps Extension empty, normExt then falls back to the
  // path and still yields ".mkv", while stemOf gives an empty stem, which is what the "empty
  // stems" case pairs on.
  if (dot != std::string::npos && dot > 0) f.Extension = f.Name.substr(dot);
  return f;
}

std::vector<domain::FileEntry> Files(const std::vector<std::string>& rels) {
  std::vector<domain::FileEntry> out;
  for (const std::string& r : rels) out.push_back(File(r));
  return out;
}

using Follow = std::map<std::string, std::string>;

TEST(SidecarTest, SoftStem) {
  struct Case {
    const char* stem;
    const char* want;
  };
  for (const Case& c : std::to_array<Case>({
           {"Movie.2020.1080p.en", "movie.2020"},
           {"Movie 2020 CHS", "movie.2020"},
           {"Show S01E01 1080p", "show.s01e01"},
           {"zh-CN", "cn"},  // "-" splits the stem, so the tag zh-cn never matches
           {"1080p.EN", "1080p.en"},  // only tags: the whole stem
           {"__a--b..", "a.b"},
           {"", ""},
       })) {
    EXPECT_EQ(softStem(c.stem), c.want) << c.stem;
  }
}

TEST(SidecarTest, Pairs) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    Follow want;
  };
  // Cases worth tracing: in "two leaders" both Movie.mkv and Movie.mp4 match Movie.srt, so it
  // stays out; in "the whole-name match settles two candidates" the stem "img1.nef" equals only
  // IMG1.NEF's lower-cased name; in "two photos of one stem lead nothing" the .jpg and .jpeg share
  // the photo kind, so the shot has no leader at all.
  for (const Case& c : std::to_array<Case>({
           {"release tags",
            {"Movie.2020.1080p.mkv", "Movie.2020.1080p.en.srt", "Movie.2020.chs.ass"},
            {{"Movie.2020.1080p.en.srt", "Movie.2020.1080p.mkv"},
             {"Movie.2020.chs.ass", "Movie.2020.1080p.mkv"}}},
           {"sidecar stem begins with the main soft stem and a dot",
            {"Show S01E01 1080p.mkv", "show.s01e01.german.srt"},
            {{"show.s01e01.german.srt", "Show S01E01 1080p.mkv"}}},
           {"main stem begins with the sidecar soft stem and a dot",
            {"Clip.part.mp4", "clip en.vtt"},
            {{"clip en.vtt", "Clip.part.mp4"}}},
           {"raw photo",
            {"IMG_1234.CR2", "IMG_1234.xmp"},
            {{"IMG_1234.xmp", "IMG_1234.CR2"}}},
           {"a JPEG is no main file", {"IMG_1234.jpg", "IMG_1234.xmp"}, {}},
           {"song and lyrics", {"Song.mp3", "Song.lrc"}, {{"Song.lrc", "Song.mp3"}}},
           {"audio accepts only lyrics", {"Song.mp3", "Song.srt"}, {}},
           {"two leaders", {"Movie.srt", "Movie.mkv", "Movie.mp4"}, {}},
           {"subfolder", {"Movie.mkv", "subs/Movie.srt"}, {}},
           {"case-insensitive extensions",
            {"MOVIE.MKV", "movie.SRT"},
            {{"movie.SRT", "MOVIE.MKV"}}},
           {"a main of another family does not count as a second leader",
            {"Song.mp3", "Song.mkv", "Song.lrc"},
            {{"Song.lrc", "Song.mp3"}}},
           {"unrelated names", {"Alpha.mkv", "Beta.srt", "alphabet.srt"}, {}},
           {"empty stems", {".mkv", ".srt"}, {{".srt", ".mkv"}}},
           {"sidecar named after the whole file name",
            {"DSC_0042.NEF", "DSC_0042.NEF.xmp", "DSC_0043.nef", "dsc_0043.NEF.XMP"},
            {{"DSC_0042.NEF.xmp", "DSC_0042.NEF"}, {"dsc_0043.NEF.XMP", "DSC_0043.nef"}}},
           {"the whole-name match settles two candidates",
            {"IMG1.NEF", "IMG1.CR2", "IMG1.nef.xmp"},
            {{"IMG1.nef.xmp", "IMG1.NEF"}}},
           // One camera shot is one item, led by its raw file, else its photo.
           {"raw and JPEG with their edit record",
            {"IMG_5001.CR2", "IMG_5001.JPG", "IMG_5001.xmp"},
            {{"IMG_5001.JPG", "IMG_5001.CR2"}, {"IMG_5001.xmp", "IMG_5001.CR2"}}},
           {"live photo",
            {"IMG_4112.HEIC", "IMG_4112.MOV", "IMG_4112.AAE", "IMG_4113.MOV"},
            {{"IMG_4112.MOV", "IMG_4112.HEIC"}, {"IMG_4112.AAE", "IMG_4112.HEIC"}}},
           {"live photo with a raw file",
            {"IMG_1.DNG", "IMG_1.jpg", "IMG_1.mov"},
            {{"IMG_1.jpg", "IMG_1.DNG"}, {"IMG_1.mov", "IMG_1.DNG"}}},
           {"camera thumbnail of a clip",
            {"MVI_0042.MP4", "MVI_0042.THM"},
            {{"MVI_0042.THM", "MVI_0042.MP4"}}},
           {"a clip's subtitles follow the shot it follows",
            {"Trip.jpg", "Trip.mp4", "Trip.srt"},
            {{"Trip.mp4", "Trip.jpg"}, {"Trip.srt", "Trip.jpg"}}},
           {"two photos of one stem lead nothing",
            {"IMG_7.jpg", "IMG_7.jpeg", "IMG_7.mov"},
            {}},
           {"other folders and other stems stay apart",
            {"IMG_8.jpg", "d/IMG_8.mov", "IMG_8 (1).mov"},
            {}},
       })) {
    // The whole map is compared, so a missing pair and an extra pair both fail the case.
    EXPECT_EQ(PairSidecars(Files(c.files)), c.want) << c.name;
  }
}

// A .mkv entry marked as a directory is no main file, so the subtitle has nothing to follow.
TEST(SidecarTest, DirectoriesAreIgnored) {
  std::vector<domain::FileEntry> files = Files({"Movie.mkv", "Movie.srt"});
  files[0].IsDir = true;
  EXPECT_TRUE(PairSidecars(files).empty());
}

// Pairing written the plain way: every candidate against every main file.
Follow ReferencePairs(const std::vector<domain::FileEntry>& files) {
  // Files are grouped by folder because pairing never crosses folders; directories take no part.
  std::map<std::string, std::vector<const domain::FileEntry*>> buckets;
  for (const domain::FileEntry& f : files) {
    if (!f.IsDir) buckets[std::string(folderOf(f.RelativePath))].push_back(&f);
  }
  Follow out;
  for (auto& [dir, list] : buckets) {
    for (const domain::FileEntry* c : list) {
      std::string cext = normExt(c->Extension, c->RelativePath);
      if (!isSidecarExt(cext)) continue;
      std::string_view cstem = stemOf(c->Name);
      // Only mains whose family accepts the candidate's extension count, and a set collapses
      // repeats, so two distinct whole-name matches leave the choice to the stem rules below.
      std::set<std::string> exact;
      for (const domain::FileEntry* m : list) {
        const auto& accepted = acceptedSidecars(normExt(m->Extension, m->RelativePath));
        if (std::find(accepted.begin(), accepted.end(), cext) == accepted.end()) continue;
        if (base::ToLower(m->Name) == base::ToLower(cstem)) exact.insert(m->ID);
      }
      if (exact.size() == 1) {
        out[c->ID] = *exact.begin();
        continue;
      }
      std::set<std::string> leaders;
      for (const domain::FileEntry* m : list) {
        const auto& accepted = acceptedSidecars(normExt(m->Extension, m->RelativePath));
        if (std::find(accepted.begin(), accepted.end(), cext) == accepted.end()) continue;
        std::string_view mstem = stemOf(m->Name);
        // Every accepted main is tried with stemsMatch, the soft stems computed here from the raw
        // stems.
        if (stemsMatch(mstem, cstem, softStem(mstem), softStem(cstem)))
          leaders.insert(m->ID);
      }
      // Zero or several matching mains leave the sidecar unpaired.
      if (leaders.size() == 1) out[c->ID] = *leaders.begin();
    }
    // The files of one camera shot: the raw file leads, else the photo, else
    // the clip, when there is exactly one of that kind.
    const std::vector<std::vector<std::string>> kinds = {
        {".cr2", ".cr3", ".nef", ".arw", ".dng", ".raf", ".orf", ".rw2", ".pef", ".srw"},
        {".jpg", ".jpeg", ".heic", ".heif"},
        {".mov", ".mp4"},
        {".thm", ".aae"}};
    // The index of the kind list holding the extension, or -1; the list order is the order of
    // leadership.
    auto kind_of = [&](const domain::FileEntry* f) {
      std::string ext = normExt(f->Extension, f->RelativePath);
      for (size_t k = 0; k < kinds.size(); k++) {
        if (std::find(kinds[k].begin(), kinds[k].end(), ext) != kinds[k].end())
          return int(k);
      }
      return -1;
    };
    for (const domain::FileEntry* f : list) {
      if (kind_of(f) < 0) continue;
      std::string stem = base::ToLower(stemOf(f->Name));
      const domain::FileEntry* leader = nullptr;
      // Only the first three kinds can lead, and only the first kind present with exactly one file
      // of the stem does; two of that kind stop the search with no leader.
      for (int k = 0; k < 3 && leader == nullptr; k++) {
        std::vector<const domain::FileEntry*> of_kind;
        for (const domain::FileEntry* m : list) {
          if (kind_of(m) == k && base::ToLower(stemOf(m->Name)) == stem)
            of_kind.push_back(m);
        }
        if (of_kind.size() > 1) break;
        if (of_kind.size() == 1) leader = of_kind.front();
      }
      // emplace keeps a pair already set; the leader itself gets no entry.
      if (leader != nullptr && leader != f) out.emplace(f->ID, leader->ID);
    }
  }
  // One hop of chain resolution: in Trip.jpg, Trip.mp4 and Trip.srt the subtitle first follows the
  // clip and the clip follows the photo, so the subtitle is moved to the photo, unless the hop
  // would point back at the follower.
  for (auto& [follower, leader] : out) {
    if (auto up = out.find(leader); up != out.end() && up->second != follower) {
      leader = up->second;
    }
  }
  // Drops any entry left pointing at its own key.
  std::erase_if(out, [](const auto& kv) { return kv.first == kv.second; });
  return out;
}

TEST(SidecarTest, MatchesPairwiseReference) {
  static const std::array<const char*, 16> kWords = {
      "Movie",  "show", "s01e01", "1080p", "en",   "zh",   "chs", "2020",
      "german", "IMG",  "x",      "",      "電影", "\xff", "mkv", "NEF"};
  static const std::array<const char*, 4> kSeps = {".", " ", "_", "-"};
  // The empty extension makes the stem's last word the extension, so a stem like "x.mkv" becomes a
  // main file itself, and the words "mkv" and "NEF" also produce names like "x.NEF.xmp" for the
  // whole-name rule.
  static const std::array<const char*, 16> kExts = {
      ".mkv", ".MP4", ".srt", ".ass", ".lrc", ".mp3",  ".cr2", ".xmp",
      ".jpg", ".SRT", "",     ".nef", ".MOV", ".HEIC", ".AAE", ".THM"};
  // A fixed seed makes the 300 rounds the same on every run, so a failing round can be reproduced.
  std::mt19937 rng(5);
  for (int round = 0; round < 300; round++) {
    std::vector<domain::FileEntry> files;
    std::set<std::string> seen;
    int n = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; i++) {
      std::string stem;
      // Zero to three words per stem; zero words or the empty word yield empty stems and doubled
      // separators.
      for (int t = 0, k = static_cast<int>(rng() % 4); t < k; t++) {
        stem += (t ? kSeps[rng() % kSeps.size()] : "");
        stem += kWords[rng() % kWords.size()];
      }
      // About one file in four lands in a subfolder, testing that folders stay apart.
      std::string rel = (rng() % 4 == 0 ? "d/" : "") + stem + kExts[rng() % kExts.size()];
      // A repeated path is skipped, since paths are the IDs.
      if (seen.insert(rel).second) files.push_back(File(rel));
    }
    ASSERT_EQ(PairSidecars(files), ReferencePairs(files)) << "round " << round;
  }
}

}  // namespace
}  // namespace larkspur::engine
