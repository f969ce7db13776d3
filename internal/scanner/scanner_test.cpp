#include "internal/scanner/scanner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace larkspur::scanner {
namespace {

using testutil::WriteFile;

std::vector<std::string> Paths(const std::vector<domain::FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.RelativePath);
  return out;
}

class ScannerTest : public ::testing::Test {
 protected:
  std::vector<std::string> ScanPaths(const std::string& root, bool recursive, bool hidden) {
    auto r = Scanner{}.Scan(std::stop_token{}, root, recursive, hidden);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? Paths(*r) : std::vector<std::string>{};
  }
  testutil::TempDir dir_;
};

TEST_F(ScannerTest, WalkOrderAndSkipRules) {
  for (const char* f : {"b/1.txt", "a/2.txt", "c.txt", "B.txt", "a/z/deep.md",
                        "node_modules/x.js", ".git/config", "__pycache__/m.pyc",
                        ".cache/y", ".env", "a/.hidden/h.txt", ".DS_Store", "desktop.ini",
                        "Desktop.ini", "Thumbs.db", "sub/.Thumbs.db", "a b/é.txt"}) {
    WriteFile(dir_.Path(f), "x");
  }
  struct Case {
    bool recursive, hidden;
    std::vector<std::string> want;
  };
  const auto kCases = std::to_array<Case>({
      {true, false,
       {"B.txt", "Desktop.ini", "a/2.txt", "a/z/deep.md", "a b/é.txt", "b/1.txt", "c.txt"}},
      {false, false, {"B.txt", "Desktop.ini", "c.txt"}},
      {true, true,
       {".cache/y", ".env", "B.txt", "Desktop.ini", "a/.hidden/h.txt", "a/2.txt",
        "a/z/deep.md", "a b/é.txt", "b/1.txt", "c.txt"}},
      {false, true, {".env", "B.txt", "Desktop.ini", "c.txt"}},
  });
  for (const Case& c : kCases) {
    EXPECT_EQ(ScanPaths(dir_.path(), c.recursive, c.hidden), c.want)
        << "recursive=" << c.recursive << " hidden=" << c.hidden;
  }
}

TEST_F(ScannerTest, EntryFields) {
  WriteFile(dir_.Path("x/Photo.JPG"), "12345");
  WriteFile(dir_.Path("x/.env"), "");
  testutil::SetMtime(dir_.Path("x/Photo.JPG"), 1700000000);
  auto r = Scanner{}.Scan(std::stop_token{}, dir_.path() + "//x/../x/", true, true);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  const domain::FileEntry& env = (*r)[0];
  EXPECT_EQ(env.RelativePath, ".env");
  EXPECT_EQ(env.Extension, "");
  const domain::FileEntry& photo = (*r)[1];
  EXPECT_EQ(photo.RelativePath, "Photo.JPG");
  EXPECT_EQ(photo.Name, "Photo.JPG");
  EXPECT_EQ(photo.Extension, ".jpg");
  EXPECT_EQ(photo.Size, 5);
  EXPECT_FALSE(photo.IsDir);
  EXPECT_FALSE(photo.CreatedAt.has_value());
  ASSERT_TRUE(photo.ModifiedAt.has_value());
  EXPECT_EQ(base::UnixMillis(*photo.ModifiedAt), 1700000000000);
  EXPECT_EQ(photo.ID.size(), 24u);
  EXPECT_NE(photo.ID, env.ID);
}

TEST(ExtensionTest, Rules) {
  struct Case {
    std::string_view name, want;
  };
  constexpr auto kCases = std::to_array<Case>({
      {"Photo.JPG", ".jpg"},
      {"archive.tar.gz", ".gz"},
      {".bashrc", ""},
      {"notes.", "."},
      {"README", ""},
      {"ÉTÉ.ÄÖ", ".äö"},
  });
  for (const Case& c : kCases) EXPECT_EQ(ExtensionOf(c.name), c.want) << c.name;
}

TEST_F(ScannerTest, LinksAreNeverFollowedOrReported) {
  WriteFile(dir_.Path("real/file.txt"), "x");
  WriteFile(dir_.Path("outside/secret.txt"), "x");
  ASSERT_EQ(symlink(dir_.Path("real/file.txt").c_str(), dir_.Path("root/link.txt").c_str()),
            -1);  // root does not exist yet
  WriteFile(dir_.Path("root/own.txt"), "x");
  ASSERT_EQ(symlink(dir_.Path("real/file.txt").c_str(), dir_.Path("root/link.txt").c_str()), 0);
  ASSERT_EQ(symlink(dir_.Path("outside").c_str(), dir_.Path("root/dirlink").c_str()), 0);
  ASSERT_EQ(symlink("missing", dir_.Path("root/dangling").c_str()), 0);
  EXPECT_EQ(ScanPaths(dir_.Path("root"), true, true), std::vector<std::string>{"own.txt"});

  // A root that is itself a link, or a regular file, lists nothing.
  ASSERT_EQ(symlink(dir_.Path("real").c_str(), dir_.Path("rootlink").c_str()), 0);
  EXPECT_TRUE(ScanPaths(dir_.Path("rootlink"), true, true).empty());
  EXPECT_TRUE(ScanPaths(dir_.Path("real/file.txt"), true, true).empty());
}

TEST_F(ScannerTest, OtherFileTypesAreReportedLikeFiles) {
  WriteFile(dir_.Path("a.txt"), "x");
  ASSERT_EQ(mkfifo(dir_.Path("pipe").c_str(), 0600), 0);
  EXPECT_EQ(ScanPaths(dir_.path(), true, false), (std::vector<std::string>{"a.txt", "pipe"}));
}

TEST_F(ScannerTest, Errors) {
  auto missing = Scanner{}.Scan(std::stop_token{}, dir_.Path("nope"), true, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "lstat " + dir_.Path("nope") + ": No such file or directory");

  if (geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  WriteFile(dir_.Path("a/ok.txt"), "x");
  WriteFile(dir_.Path("b/locked/x.txt"), "x");
  ASSERT_EQ(chmod(dir_.Path("b/locked").c_str(), 0), 0);
  auto locked = Scanner{}.Scan(std::stop_token{}, dir_.path(), true, false);
  chmod(dir_.Path("b/locked").c_str(), 0700);
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().message(), "open " + dir_.Path("b/locked") + ": Permission denied");
  // Not entered without recursion, so no error then.
  ASSERT_EQ(chmod(dir_.Path("b/locked").c_str(), 0), 0);
  EXPECT_EQ(ScanPaths(dir_.path(), false, false), std::vector<std::string>{});
  chmod(dir_.Path("b/locked").c_str(), 0700);
}

TEST_F(ScannerTest, CancellationReturnsPartialListWithoutError) {
  for (int i = 0; i < 50; i++) WriteFile(dir_.Path("d/f" + std::to_string(i)), "x");
  std::stop_source source;
  source.request_stop();
  auto r = Scanner{}.Scan(source.get_token(), dir_.path(), true, false);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

// A plain sequential walk with the same rules, to check that reading folders
// ahead on several threads changes nothing in the result or its order.
void Reference(const std::string& abs, const std::string& rel, bool hidden,
               std::vector<std::string>& out) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(abs)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (!hidden && n[0] == '.') continue;
    std::string p = abs + "/" + n;
    std::string r = rel.empty() ? n : rel + "/" + n;
    auto st = std::filesystem::symlink_status(p);
    if (std::filesystem::is_directory(st)) {
      if (n != ".git" && n != "node_modules" && n != "__pycache__") {
        Reference(p, r, hidden, out);
      }
      continue;
    }
    if (std::filesystem::is_symlink(st)) continue;
    if (n == ".DS_Store" || n == "Thumbs.db" || n == ".Thumbs.db" || n == "desktop.ini") {
      continue;
    }
    out.push_back(r);
  }
}

TEST_F(ScannerTest, SameResultAsSequentialWalkOnRandomTrees) {
  std::mt19937 rng(7);
  const char* kNames[] = {"a", "B", ".h", "node_modules", "x y", "z.TXT", "é", "10", "9",
                          "desktop.ini", "a.b.c", "_"};
  for (int tree = 0; tree < 5; tree++) {
    testutil::TempDir root;
    std::vector<std::string> dirs = {""};
    for (int i = 0; i < 400; i++) {
      const std::string& parent = dirs[rng() % dirs.size()];
      std::string name = std::string(kNames[rng() % std::size(kNames)]) + std::to_string(rng() % 4);
      std::string rel = parent.empty() ? name : parent + "/" + name;
      if (testutil::Exists(root.Path(rel))) continue;
      switch (rng() % 5) {
        case 0:
          std::filesystem::create_directories(root.Path(rel));
          dirs.push_back(rel);
          break;
        case 1:
          std::filesystem::create_symlink(root.path(), root.Path(rel));
          break;
        default:
          WriteFile(root.Path(rel), "x");
      }
    }
    for (bool hidden : {false, true}) {
      std::vector<std::string> want;
      Reference(root.path(), "", hidden, want);
      EXPECT_EQ(ScanPaths(root.path(), true, hidden), want) << "tree " << tree;
    }
  }
}

TEST_F(ScannerTest, LargeFolderReadOnTwoThreadsKeepsOrder) {
  // Big enough that the folder's metadata is read by two threads.
  for (int i = 0; i < 5000; i++) {
    std::string name = (i % 7 == 0 ? "." : "") + std::to_string(i * 7919 % 10007) + ".dat";
    if (i % 11 == 0) {
      std::filesystem::create_symlink("target", dir_.Path(name));
    } else {
      WriteFile(dir_.Path(name), "x");
    }
  }
  for (bool hidden : {false, true}) {
    std::vector<std::string> want;
    Reference(dir_.path(), "", hidden, want);
    EXPECT_EQ(ScanPaths(dir_.path(), true, hidden), want);
  }
}

}  // namespace
}  // namespace larkspur::scanner
