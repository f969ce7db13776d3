#include "internal/engine/dupfolders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/testutil/testutil.h"

namespace larkspur::engine {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Builds a tree from lines "path=content" (a file), "path/" (a folder) and
// "path->target" (a symbolic link), then gives every entry the same time so
// that the kept copy follows from names alone.
void Build(const std::string& root, const Lines& spec) {
  for (const std::string& line : spec) {
    if (size_t arrow = line.find("->"); arrow != std::string::npos) {
      std::string link = root + "/" + line.substr(0, arrow);
      fs::create_directories(fs::path(link).parent_path());
      fs::create_symlink(line.substr(arrow + 2), link);
    } else if (line.ends_with("/")) {
      fs::create_directories(root + "/" + line);
    } else {
      size_t eq = line.find('=');
      ASSERT_NE(eq, std::string::npos) << line;
      testutil::WriteFile(root + "/" + line.substr(0, eq), line.substr(eq + 1));
    }
  }
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_symlink()) testutil::SetMtime(e.path().string(), 1000);
  }
}

// "folder A | B" or "file A/x | B/x" per set, copies relative to root in
// the order given (kept first).
Lines Sets(const DuplicateResult& r, const std::string& root) {
  Lines out;
  auto add = [&](const DuplicateSet& s) {
    std::string line = s.Folder ? "folder " : "file ";
    for (size_t k = 0; k < s.Copies.size(); k++) {
      if (k > 0) line += " | ";
      line += s.Copies[k].Path.substr(root.size() + 1);
    }
    out.push_back(line);
  };
  for (const DuplicateSet& s : r.Folders) add(s);
  for (const DuplicateSet& s : r.Files) add(s);
  return out;
}

DuplicateResult Find(const std::string& root, DuplicateOptions o = {}) {
  if (o.Roots.empty()) o.Roots = {root};
  base::Result<DuplicateResult> r = FindDuplicates(o);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : DuplicateResult{};
}

// A's content; each case writes B (and more) beside it.
const Lines kOriginal = {
    "A/a.txt=hello", "A/sub/b.txt=world", "A/sub/deep/c.bin=0123456789",
    "A/empty.txt=",  "A/hollow/",         "A/link->a.txt"};

Lines CopyOf(const std::string& to) {
  Lines out;
  for (const std::string& line : kOriginal) out.push_back(to + line.substr(1));
  return out;
}

Lines Plus(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(FindDuplicatesTest, FolderCopiesAndNearMisses) {
  struct Case {
    const char* name;
    Lines extra;                    // written after the original and its copy B
    std::vector<std::string> drop;  // paths of B removed first
    Lines want;
  };
  const std::vector<Case> cases = {
      {"exact copy", {}, {}, {"folder A | B"}},
      {"one byte differs",
       {"B/sub/deep/c.bin=0123456788"},
       {"B/sub/deep/c.bin"},
       {"file A/a.txt | B/a.txt", "file A/sub/b.txt | B/sub/b.txt"}},
      {"one extra file",
       {"B/sub/extra.txt=x"},
       {},
       {"folder A/sub/deep | B/sub/deep", "file A/a.txt | B/a.txt",
        "file A/sub/b.txt | B/sub/b.txt"}},
      {"renamed file",
       {"B/sub/renamed.txt=world"},
       {"B/sub/b.txt"},
       {"folder A/sub/deep | B/sub/deep", "file A/a.txt | B/a.txt",
        "file A/sub/b.txt | B/sub/renamed.txt"}},
      {"link in place of a file",
       {"B/a.txt->sub/b.txt"},
       {"B/a.txt"},
       {"folder A/sub | B/sub"}},
      {"link to another target",
       {"B/link->sub/b.txt"},
       {"B/link"},
       {"folder A/sub | B/sub", "file A/a.txt | B/a.txt"}},
      {"extra empty folder",
       {"B/sub/deep/more/"},
       {},
       {"file A/sub/deep/c.bin | B/sub/deep/c.bin", "file A/a.txt | B/a.txt",
        "file A/sub/b.txt | B/sub/b.txt"}},
      {"empty file renamed",
       {"B/other.txt="},
       {"B/empty.txt"},
       {"folder A/sub | B/sub", "file A/a.txt | B/a.txt"}},
      {"empty folder renamed",
       {"B/void/"},
       {"B/hollow"},
       {"folder A/sub | B/sub", "file A/a.txt | B/a.txt"}},
      {"nested copy",
       {"X/Y/sub/b.txt=world", "X/Y/sub/deep/c.bin=0123456789"},
       {},
       {"folder A | B", "folder A/sub | X/Y/sub"}},
      {"copies of copies",
       Plus(CopyOf("C"), CopyOf("D/E")),
       {},
       {"folder A | B | C | D/E"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    Lines spec = Plus(kOriginal, CopyOf("B"));
    Build(dir.path(), spec);
    for (const std::string& d : c.drop) fs::remove_all(dir.Path(d));
    Build(dir.path(), c.extra);
    EXPECT_EQ(Sets(Find(dir.path()), dir.path()), c.want);
  }
}

TEST(FindDuplicatesTest, SizesAndCounts) {
  testutil::TempDir dir;
  Build(dir.path(), Plus(kOriginal, CopyOf("B")));
  DuplicateResult r = Find(dir.path());
  ASSERT_EQ(r.Folders.size(), 1u);
  // Three files and the five bytes of the link's target.
  EXPECT_EQ(r.Folders[0].Size, 5 + 5 + 10 + 5);
  // a.txt, b.txt, c.bin, empty.txt and the link.
  EXPECT_EQ(r.Folders[0].Files, 5);
  EXPECT_EQ(r.Folders[0].Reclaimable(), 25);
  EXPECT_EQ(r.Folders[0].Copies[1].RelativePath, "B");
  EXPECT_TRUE(r.Files.empty());
}

TEST(FindDuplicatesTest, NothingButEmptyEntriesIsNoDuplicate) {
  testutil::TempDir dir;
  Build(dir.path(), {"A/e.txt=", "A/f/", "B/e.txt=", "B/f/",
                     "C/x.txt=", "D/x.txt=", "L/to->somewhere", "M/to->somewhere"});
  // Links are something: the folders holding the same one are copies.
  EXPECT_EQ(Sets(Find(dir.path()), dir.path()), Lines{"folder L | M"});
}

TEST(FindDuplicatesTest, KeptCopy) {
  struct Case {
    const char* keep;
    Lines want;
  };
  // The copy is the newer one, as a plain copy command leaves it. A folder's
  // time is when the copy was made, so its copy-marked name loses anyway.
  const std::vector<Case> cases = {
      {"newest", {"folder Photos | Photos (copy)", "file b (1).txt | b.txt"}},
      {"clean_name", {"folder Photos | Photos (copy)", "file b.txt | b (1).txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    testutil::TempDir dir;
    Build(dir.path(), {"Photos/p.jpg=pixels", "Photos (copy)/p.jpg=pixels", "b.txt=bb",
                       "b (1).txt=bb"});
    testutil::SetMtime(dir.Path("Photos (copy)"), 2000);
    testutil::SetMtime(dir.Path("b (1).txt"), 2000);
    DuplicateOptions o;
    o.Keep = c.keep;
    EXPECT_EQ(Sets(Find(dir.path(), o), dir.path()), c.want);
  }
}

TEST(FindDuplicatesTest, TwinOfAKeptSubfolderKeepsTheKeptFolderWhole) {
  testutil::TempDir dir;
  // C/sub is newer than anything in A or B: only the kept folder's own
  // subfolder must come first anyway, or keeping every first copy would
  // empty the kept folder A of its sub while trashing B.
  Build(dir.path(), Plus(Plus(kOriginal, CopyOf("B")),
                         {"C/sub/b.txt=world", "C/sub/deep/c.bin=0123456789"}));
  testutil::SetMtime(dir.Path("C/sub"), 5000);
  EXPECT_EQ(Sets(Find(dir.path()), dir.path()),
            (Lines{"folder A | B", "folder A/sub | C/sub"}));
}

TEST(FindDuplicatesTest, MinSizeFiltersSetsNotIdentity) {
  testutil::TempDir dir;
  // The small files still tell the folders apart.
  Build(dir.path(), {"A/big.bin=0123456789", "A/s.txt=a", "B/big.bin=0123456789",
                     "B/s.txt=b", "C/t.txt=z", "D/t.txt=z"});
  DuplicateOptions o;
  o.MinSize = 5;
  EXPECT_EQ(Sets(Find(dir.path(), o), dir.path()), Lines{"file A/big.bin | B/big.bin"});
}

TEST(FindDuplicatesTest, Roots) {
  testutil::TempDir dir;
  Build(dir.path(), Plus(kOriginal, CopyOf("B")));
  DuplicateOptions o;
  // Two roots that are copies; one of them also given again from inside.
  o.Roots = {dir.Path("B"), dir.Path("A"), dir.Path("A/sub"), dir.Path("A") + "/."};
  DuplicateResult r = Find(dir.path(), o);
  ASSERT_EQ(Sets(r, dir.path()), Lines{"folder A | B"});
  EXPECT_EQ(r.Folders[0].Copies[0].RelativePath, "");
  EXPECT_EQ(r.Folders[0].Copies[0].Root, 1u);
  EXPECT_EQ(r.Folders[0].Copies[1].Root, 0u);

  for (const std::string& bad :
       {dir.Path("missing"), dir.Path("A/a.txt"), std::string()}) {
    DuplicateOptions b;
    b.Roots = {bad};
    EXPECT_FALSE(FindDuplicates(b).ok()) << bad;
  }
}

TEST(FindDuplicatesTest, FolderNotReadWholeIsNoCopy) {
  testutil::TempDir dir;
  Build(dir.path(), Plus(kOriginal, CopyOf("B")));
  // A folder never entered may hold anything.
  DuplicateOptions o;
  o.Skip = {dir.Path("B/sub/deep")};
  EXPECT_EQ(Sets(Find(dir.path(), o), dir.path()),
            (Lines{"file A/a.txt | B/a.txt", "file A/sub/b.txt | B/sub/b.txt"}));
  if (geteuid() != 0) {
    chmod(dir.Path("B/sub").c_str(), 0);
    DuplicateResult r = Find(dir.path());
    chmod(dir.Path("B/sub").c_str(), 0755);
    EXPECT_EQ(Sets(r, dir.path()), Lines{"file A/a.txt | B/a.txt"});
    EXPECT_EQ(r.Unreadable, Lines{dir.Path("B/sub")});
  }
}

TEST(FindDuplicatesTest, FolderMountedTwiceIsNoCopyOfItself) {
  testutil::TempDir dir;
  Build(dir.path(), {"A/a.txt=hello", "A/sub/b.txt=world", "B/"});
  const std::string a = dir.Path("A"), b = dir.Path("B");
  const int code = testutil::InOwnMounts(
      [&] { return mount(a.c_str(), b.c_str(), nullptr, MS_BIND, nullptr) == 0; },
      [&]() -> int {
        DuplicateOptions o;
        o.Roots = {dir.path()};
        base::Result<DuplicateResult> r = FindDuplicates(o);
        return !r.ok() ? 2 : r->Folders.empty() && r->Files.empty() ? 0 : 1;
      });
  if (code == testutil::kNoMount) GTEST_SKIP() << "no user or mount namespace here";
  // B shows A itself: trashing B as a copy would take A's files with it.
  EXPECT_EQ(code, 0);
}

TEST(FindDuplicatesTest, CancelAndProgress) {
  testutil::TempDir dir;
  Build(dir.path(), Plus(kOriginal, CopyOf("B")));
  DuplicateOptions o;
  o.Roots = {dir.path()};
  std::vector<std::string> phases;
  int64_t total = -1, done = -1;
  o.Progress = [&](const DuplicateProgress& p) {
    if (phases.empty() || phases.back() != p.Phase) phases.emplace_back(p.Phase);
    if (p.Phase == "compare") total = p.Total, done = p.Done;
  };
  ASSERT_TRUE(FindDuplicates(o).ok());
  EXPECT_EQ(phases, (Lines{"walk", "compare"}));
  // a.txt, b.txt and c.bin of both copies.
  EXPECT_EQ(total, 6);
  EXPECT_EQ(done, 6);

  std::stop_source stop;
  stop.request_stop();
  o.Stop = stop.get_token();
  base::Result<DuplicateResult> r = FindDuplicates(o);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().canceled());
}

}  // namespace
}  // namespace larkspur::engine

namespace larkspur::engine {
namespace {

TEST(DropFolderCopiesTest, CopiesGoWholeAndTheirFilesLeaveTheTidy) {
  testutil::TempDir dir;
  Build(dir.path(),
        {"Photos/a.jpg=aaa", "Photos/trip/b.jpg=bbb", "Photos (copy)/a.jpg=aaa",
         "Photos (copy)/trip/b.jpg=bbb", "Old/Photos/a.jpg=aaa",
         "Old/Photos/trip/b.jpg=bbb", ".cache/Photos/a.jpg=aaa",
         ".cache/Photos/trip/b.jpg=bbb", "web/node_modules/x/a.jpg=aaa",
         "web/node_modules/x/trip/b.jpg=bbb", "loose.jpg=aaa"});
  // Old/ holds nothing but its Photos: it is a copy of no folder.
  std::vector<domain::FileEntry> files;
  domain::RuleAnalysis analysis;
  for (const char* rel :
       {"Photos/a.jpg", "Photos/trip/b.jpg", "Photos (copy)/a.jpg",
        "Photos (copy)/trip/b.jpg", "Old/Photos/a.jpg", "Old/Photos/trip/b.jpg",
        "Photos (copyedit).txt", "loose.jpg"}) {
    domain::FileEntry f;
    f.ID = std::string("id:") + rel;
    f.RelativePath = rel;
    files.push_back(f);
    if (std::string_view(rel).ends_with(".jpg")) {
      analysis.Matched.push_back(domain::RuleMatch{f.ID, "pack", "images", {}, {}, {}});
    } else {
      analysis.Unmatched.push_back(f);
    }
  }
  DuplicateOptions o;
  o.Roots = {dir.path()};
  o.Keep = "clean_name";
  base::Result<std::vector<domain::Operation>> ops = dropFolderCopies(o, files, analysis);
  ASSERT_TRUE(ops.ok()) << ops.error().message();
  Lines got;
  for (const domain::Operation& op : *ops) {
    EXPECT_EQ(op.Type, "trash");
    EXPECT_EQ(op.SourceType, "dedup");
    got.push_back(op.SourceRel + " -> " + op.TargetRel + " [" + op.Reason + "]");
  }
  // The hidden and the tool's copies are not the tidy's to trash.
  EXPECT_EQ(got, (Lines{"Old/Photos -> Photos [duplicate:Photos/]",
                        "Photos (copy) -> Photos [duplicate:Photos/]"}));
  Lines left;
  for (const domain::FileEntry& f : files) left.push_back(f.RelativePath);
  EXPECT_EQ(left, (Lines{"Photos/a.jpg", "Photos/trip/b.jpg", "Photos (copyedit).txt",
                         "loose.jpg"}));
  Lines matched;
  for (const domain::RuleMatch& m : analysis.Matched) matched.push_back(m.FileID);
  EXPECT_EQ(matched, (Lines{"id:Photos/a.jpg", "id:Photos/trip/b.jpg", "id:loose.jpg"}));
  ASSERT_EQ(analysis.Unmatched.size(), 1u);
  EXPECT_EQ(analysis.Unmatched[0].RelativePath, "Photos (copyedit).txt");
}

}  // namespace
}  // namespace larkspur::engine
