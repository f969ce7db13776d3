#include "internal/engine/units.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include "internal/engine/stem.h"

namespace larkspur::engine {
namespace {

domain::FileEntry File(std::string rel) {
  domain::FileEntry f;
  f.ID = rel;
  f.Name = std::string(lastElement(rel));
  f.RelativePath = std::move(rel);
  size_t dot = f.Name.rfind('.');
  if (dot != std::string::npos && dot > 0) f.Extension = f.Name.substr(dot);
  return f;
}

using Lines = std::vector<std::string>;

// The units of a tree as "folder (kind)", companions after a "+".
Lines Units(const std::vector<std::string>& paths,
            const std::set<std::string>& vcs = {}) {
  std::vector<domain::FileEntry> files;
  for (const std::string& p : paths) files.push_back(File(p));
  const std::set<std::string, std::less<>> categories = {"Images", "Music", "Documents"};
  Lines out;
  for (const folderUnit& u : findFolderUnits(
           files, [&](std::string_view n) { return categories.contains(n); },
           [&](std::string_view f) { return vcs.contains(std::string(f)); })) {
    std::string line = u.folder + " (" + std::string(unitKindName(u.kind)) + ")";
    for (const std::string& c : u.companions) line += " + " + c;
    out.push_back(line);
  }
  return out;
}

TEST(FolderUnitsTest, Kinds) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    Lines want;
  };
  for (const Case& c : std::to_array<Case>({
           {"albums with covers, cue sheets and lyrics",
            {"Blue Hour/01 - Intro.flac", "Blue Hour/02 - Night.flac",
             "Blue Hour/cover.jpg", "Blue Hour/Blue Hour.cue", "Blue Hour/01 - Intro.lrc",
             "Other/01 - Intro.flac", "Other/02 - Rain.flac", "Other/cover.jpg"},
            {"Blue Hour (album)", "Other (album)"}},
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
    if (std::string(c.name).find("version-control") != std::string::npos) vcs = {"code"};
    EXPECT_EQ(Units(c.paths, vcs), c.want) << c.name;
  }
}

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
    plan.setTarget(item,
                   std::string(f.Extension == ".pdf" ? "Documents/" : "Other/") + f.Name);
  }
  std::vector<folderUnit> units = keepFolderUnits(plan, files, nullptr);
  Lines left;
  for (const planItem& item : plan.items) left.push_back(std::string(item.source));
  EXPECT_EQ(left, (Lines{"a.pdf", "stuff/b.pdf"}));
  EXPECT_EQ(units.size(), 2u);
}

}  // namespace
}  // namespace larkspur::engine
