/*
 * Checks how findFolderUnits groups a list of relative paths into units such as albums, projects,
 * saved web pages, media sets and hand-sorted trees. It also checks how keepFolderUnits takes kept
 * units out of a lean plan, how planUnitMoves picks homes and numbered names, and how
 * holdsOnlyFiles inspects a real directory. Paths become file entries through File, pass through
 * the engine call, and are flattened into text lines, so each table case compares one vector of
 * strings. Category names, version-control folders, taken names and partial folders all come in
 * through lambdas over local sets, so each case controls them without touching the disk.
 */
#include "internal/engine/units.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "internal/engine/stem.h"

namespace larkspur::engine {
namespace {

// Builds an entry whose ID and relative path are the given path and whose name is lastElement of
// it. The extension keeps its dot and starts at the last dot, so "IMG_2.CR2" gives ".CR2".
domain::FileEntry File(std::string rel) {
  domain::FileEntry f;
  f.ID = rel;
  f.Name = std::string(lastElement(rel));
  // rel is moved only after ID and Name were copied from it; moving it first would build both from
  // an emptied string.
  f.RelativePath = std::move(rel);
  size_t dot = f.Name.rfind('.');
  // A dot at position 0 is no extension, so a name like ".git" gets an empty Extension.
  if (dot != std::string::npos && dot > 0) f.Extension = f.Name.substr(dot);
  return f;
}

using Lines = std::vector<std::string>;

// The units of a tree as "folder (kind)", companions after a "+".
Lines Units(const std::vector<std::string>& paths,
            const std::set<std::string>& vcs = {}) {
  std::vector<domain::FileEntry> files;
  for (const std::string& p : paths) files.push_back(File(p));
  // Folders with these names are not reported as units themselves, though a unit may sit inside
  // one, as Music/Album does in the last Kinds case.
  const std::set<std::string, std::less<>> categories = {"Images", "Music", "Documents"};
  Lines out;
  // The first lambda tells whether a folder name is a category; the second tells whether a folder
  // holds version control, which is true only for names in vcs.
  for (const folderUnit& u : findFolderUnits(
           files, [&](std::string_view n) { return categories.contains(n); },
           [&](std::string_view f) { return vcs.contains(std::string(f)); })) {
    // For a saved page this yields "Recipe_files (web page) + Recipe.html", with the page's html
    // file listed as its companion.
    std::string line = u.folder + " (" + std::string(unitKindName(u.kind)) + ")";
    for (const std::string& c : u.companions) line += " + " + c;
    out.push_back(line);
  }
  return out;
}

// Each case gives a tree and the exact unit lines expected, in the order findFolderUnits returns
// them.
TEST(FolderUnitsTest, Kinds) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    Lines want;
  };
  // Covers, cue sheets and lyrics do not stop an album. Disc folders such as CD1 and Disc 2 join
  // one album, while two album subfolders make their parent sorted. Dump folders (stuff, mixed), a
  // folder with one file and a _files folder without its page are no units.
  for (const Case& c : std::to_array<Case>({
           {"albums with covers, cue sheets and lyrics",
            {"Blue Hour/01 - Intro.flac", "Blue Hour/02 - Night.flac",
             "Blue Hour/cover.jpg", "Blue Hour/Blue Hour.cue", "Blue Hour/01 - Intro.lrc",
             "Other/01 - Intro.flac", "Other/02 - Rain.flac", "Other/cover.jpg"},
            {"Blue Hour (album)", "Other (album)"}},
           {"an album of two discs; two albums side by side are no album",
            {"Live/cover.jpg", "Live/CD1/01 - Intro.flac", "Live/CD1/02 - Night.flac",
             "Live/Disc 2/01 - Rain.flac", "Live/Disc 2/02 - Sun.flac",
             "Shelf/notes.txt", "Shelf/Blue/1.mp3", "Shelf/Blue/2.mp3", "Shelf/Red/3.mp3",
             "Shelf/Red/4.mp3"},
            {"Live (album)", "Shelf (sorted)"}},
           {"a project with a build manifest, however deep",
            {"tool/Makefile", "tool/src/main.c", "tool/src/util/x.h", "tool/README.md"},
            {"tool (project)"}},
           {"a project found by its version-control folder",
            {"code/src/a.py", "code/notes.txt"},
            {"code (project)"}},
           {"a saved web page, also at the top",
            {"Recipe.html", "Recipe_files/a.png", "Recipe_files/b.css", "x/Page.htm",
             "x/Page_files/p.js", "x/other.pdf"},
            {"Recipe_files (web page) + Recipe.html",
             "x/Page_files (web page) + x/Page.htm"}},
           {"a photo set inside a dump folder",
            {"Photos/2023 Italy trip/IMG_1.jpg", "Photos/2023 Italy trip/IMG_2.CR2",
             "Photos/2023 Italy trip/IMG_2.xmp", "Photos/notes.txt"},
            {"Photos/2023 Italy trip (media set)"}},
           {"a tree sorted by hand",
            {"Taxes/2022/a.pdf", "Taxes/2023/b.pdf", "Taxes/summary.ods"},
            {"Taxes (sorted)"}},
           {"dump folders and category folders are no units",
            {"stuff/a.pdf", "stuff/b.jpg", "stuff/deep/c.zip", "Images/x.png",
             "Images/y.png", "Music/Album/1.mp3", "Music/Album/2.mp3",
             "Documents/2022/a.pdf", "Documents/2023/b.pdf", "one/song.mp3",
             "mixed/a.mp3", "mixed/b.mp3", "mixed/c.zip", "page_files/a.png"},
            {"Music/Album (album)"}},
       })) {
    std::set<std::string> vcs;
    // Only the version-control case gets a vcs set, picked by its name, so "code" counts as a
    // project without any manifest file in it.
    if (std::string(c.name).find("version-control") != std::string::npos) vcs = {"code"};
    EXPECT_EQ(Units(c.paths, vcs), c.want) << c.name;
  }
}

// keepFolderUnits takes every item whose source lies in a kept unit out of the plan and returns
// those units. Here the saved page and the tool project are kept, while the loose pdf and the file
// in dump folder stuff stay planned.
TEST(FolderUnitsTest, KeptFilesLeaveThePlan) {
  std::vector<domain::FileEntry> files;
  for (const char* p : {"Recipe.html", "Recipe_files/a.png", "a.pdf", "tool/Makefile",
                        "tool/src/main.c", "stuff/b.pdf"}) {
    files.push_back(File(p));
  }
  leanPlan plan;
  for (const domain::FileEntry& f : files) {
    planItem& item = plan.items.emplace_back();
    item.source = f.RelativePath;
    // Where a file would go does not matter here; every file only needs to start in the plan with
    // a target.
    plan.setTarget(item,
                   std::string(f.Extension == ".pdf" ? "Documents/" : "Other/") + f.Name);
  }
  std::vector<folderUnit> units = keepFolderUnits(plan, files, nullptr);
  Lines left;
  for (const planItem& item : plan.items) left.push_back(std::string(item.source));
  // Only the top-level pdf and the one under stuff remain, still in plan order.
  EXPECT_EQ(left, (Lines{"a.pdf", "stuff/b.pdf"}));
  // The two units are the Recipe_files page and the tool project.
  EXPECT_EQ(units.size(), 2u);
}

// The moves of the units of a tree as "source -> target", with the albums'
// home "Audio", the photo sets' "Images", the pages' "Web Pages" and the
// projects' and sorted trees' the top.
Lines UnitMoves(const std::vector<std::string>& paths,
                const std::set<std::string>& taken = {},
                const std::set<std::string>& partial = {},
                const std::vector<std::string_view>& planned = {}) {
  std::vector<domain::FileEntry> files;
  for (const std::string& p : paths) files.push_back(File(p));
  // Here the music category is named "Audio", so an album's home is an existing category folder.
  const std::set<std::string, std::less<>> categories = {"Images", "Audio", "Documents"};
  auto isCategory = [&](std::string_view n) { return categories.contains(n); };
  std::vector<folderUnit> units = findFolderUnits(files, isCategory, nullptr);
  unitHomes homes;
  // Maps the key that unitFolderKey derives for a unit to a home folder. Any other key returns an
  // empty string, and the expectations show such units moving to the top, as dl/tool becomes tool.
  homes.home = [&](const folderUnit& u) -> std::optional<std::string> {
    std::string_view key = unitFolderKey(u, files);
    if (key == "audio") return "Audio";
    if (key == "images") return "Images";
    if (key == "videos") return "Videos";
    if (key == "web_pages") return "Web Pages";
    return "";
  };
  // A folder listed in partial is reported as not whole on disk, which makes its unit stay put.
  // The count argument is ignored.
  homes.wholeOnDisk = [&](std::string_view folder, size_t) {
    return !partial.contains(std::string(folder));
  };
  // Names listed in taken are reported as existing on disk; names the plan already uses arrive
  // separately through planned.
  homes.taken = [&](std::string_view p) { return taken.contains(std::string(p)); };
  Lines out;
  for (const unitMove& m : planUnitMoves(files, units, isCategory, homes, planned)) {
    // The reason shows which unit produced the move, e.g. "[unit:stuff/Blue Hour]".
    out.push_back(m.source + " -> " + m.target + " [" + m.reason + "]");
  }
  return out;
}

TEST(FolderUnitsTest, UnitsInsideDumpFoldersMoveWhole) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::set<std::string> taken, partial;
    std::vector<std::string_view> planned;
    Lines want;
  };
  // The shared tree is an album folder inside stuff, next to a loose notes.txt.
  const std::vector<std::string> album = {"stuff/Blue Hour/01 - Intro.flac",
                                          "stuff/Blue Hour/02 - Night.flac",
                                          "stuff/Blue Hour/cover.jpg", "stuff/notes.txt"};
  // In the second case Audio/Blue Hour is taken on disk and the plan already uses Blue Hour (1),
  // so the first free name is Blue Hour (2). A saved page whose target name is taken produces no
  // moves at all. Clips plus a jpg go to Videos. Units at the top or inside a category folder
  // produce no moves.
  for (const Case& c : std::to_array<Case>({
           {"an album in a dump folder goes to the music folder, paths kept",
            album,
            {},
            {},
            {},
            {"stuff/Blue Hour/01 - Intro.flac -> Audio/Blue Hour/01 - Intro.flac "
             "[unit:stuff/Blue Hour]",
             "stuff/Blue Hour/02 - Night.flac -> Audio/Blue Hour/02 - Night.flac "
             "[unit:stuff/Blue Hour]",
             "stuff/Blue Hour/cover.jpg -> Audio/Blue Hour/cover.jpg [unit:stuff/Blue "
             "Hour]"}},
           {"a name already taken on disk or by the plan gets a number",
            album,
            {"Audio/Blue Hour"},
            {},
            {"Audio/Blue Hour (1)/x.mp3"},
            {"stuff/Blue Hour/01 - Intro.flac -> Audio/Blue Hour (2)/01 - Intro.flac "
             "[unit:stuff/Blue Hour]",
             "stuff/Blue Hour/02 - Night.flac -> Audio/Blue Hour (2)/02 - Night.flac "
             "[unit:stuff/Blue Hour]",
             "stuff/Blue Hour/cover.jpg -> Audio/Blue Hour (2)/cover.jpg "
             "[unit:stuff/Blue Hour]"}},
           {"a unit holding what the scan did not list stays",
            album,
            {},
            {"stuff/Blue Hour"},
            {},
            {}},
           {"units at the top or inside a category folder stay",
            {"Blue Hour/01.flac", "Blue Hour/02.flac", "Images/misc/Trip/a.jpg",
             "Images/misc/Trip/b.jpg", "Images/misc/x.pdf"},
            {},
            {},
            {},
            {}},
           {"a project goes to the top with its subfolders, a saved page with its page",
            {"dl/tool/Makefile", "dl/tool/src/main.c", "dl/x.pdf", "web/Recipe.html",
             "web/Recipe_files/a.png", "web/y.pdf"},
            {},
            {},
            {},
            {"dl/tool/Makefile -> tool/Makefile [unit:dl/tool]",
             "dl/tool/src/main.c -> tool/src/main.c [unit:dl/tool]",
             "web/Recipe_files/a.png -> Web Pages/Recipe_files/a.png "
             "[unit:web/Recipe_files]",
             "web/Recipe.html -> Web Pages/Recipe.html [unit:web/Recipe_files]"}},
           {"a saved page whose name is taken stays, as renaming breaks its links",
            {"dl/Recipe.html", "dl/Recipe_files/a.png", "dl/x.pdf"},
            {"Web Pages/Recipe.html"},
            {},
            {},
            {}},
           {"a set of clips goes to the videos folder",
            {"d/Ski/a.MP4", "d/Ski/b.mp4", "d/Ski/c.jpg", "d/y.txt"},
            {},
            {},
            {},
            {"d/Ski/a.MP4 -> Videos/Ski/a.MP4 [unit:d/Ski]",
             "d/Ski/b.mp4 -> Videos/Ski/b.mp4 [unit:d/Ski]",
             "d/Ski/c.jpg -> Videos/Ski/c.jpg [unit:d/Ski]"}},
       })) {
    // The case name is streamed so a failing row can be told apart.
    EXPECT_EQ(UnitMoves(c.paths, c.taken, c.partial, c.planned), c.want) << c.name;
  }
}

// holdsOnlyFiles is expected to be true only when the folder holds exactly the given number of
// regular files, counted through subfolders. A hidden entry, an empty subfolder, a symlink, a
// different count or a missing folder each make it false.
TEST(FolderUnitsTest, HoldsOnlyFiles) {
  const std::filesystem::path root =
      std::filesystem::path(::testing::TempDir()) / "units-holds";
  // Leftovers from an earlier run are removed first, as they would change the counts.
  std::filesystem::remove_all(root);
  auto put = [&](const std::string& rel) {
    std::filesystem::create_directories((root / rel).parent_path());
    // create_directories makes the parent folder first; each file holds one byte.
    std::ofstream(root / rel) << "x";
  };
  put("whole/a.flac");
  put("whole/sub/b.flac");
  put("hidden/a.flac");
  put("hidden/.git/config");
  put("empty/a.flac");
  std::filesystem::create_directories(root / "empty/nothing");
  put("link/a.flac");
  // The link target "a.flac" is relative, so it resolves to the real file beside the link.
  std::filesystem::create_symlink("a.flac", root / "link/b.flac");
  EXPECT_TRUE(holdsOnlyFiles(root.string(), "whole", 2));
  // whole holds two files in total, so a count of 1 fails.
  EXPECT_FALSE(holdsOnlyFiles(root.string(), "whole", 1));
  EXPECT_FALSE(holdsOnlyFiles(root.string(), "hidden", 1));
  EXPECT_FALSE(holdsOnlyFiles(root.string(), "empty", 1));
  EXPECT_FALSE(holdsOnlyFiles(root.string(), "link", 1));
  // A folder that does not exist is false even with a count of 0.
  EXPECT_FALSE(holdsOnlyFiles(root.string(), "missing", 0));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace larkspur::engine
