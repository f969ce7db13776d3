/*
 * These tests build small trees in temporary folders and check Scanner::Scan: walk order, skip
 * rules, in-use detection with reasons, protected folders, entry fields, link handling, errors and
 * cancellation. Most tests call Scan through the fixture's ScanPaths helper with a default
 * Scanner, so recheck and sniffing stay off. Reference is a plain single-threaded walk with the
 * same listing rules. The random-tree and large-folder tests compare Scan against it, which checks
 * that both the result and its order are unchanged.
 */
#include "internal/scanner/scanner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "internal/testutil/testutil.h"

namespace larkspur::scanner {
namespace {

using testutil::WriteFile;

// Keeps only RelativePath, in scan order, so one EXPECT_EQ checks membership and order together.
std::vector<std::string> Paths(const std::vector<domain::FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.RelativePath);
  return out;
}

class ScannerTest : public ::testing::Test {
 protected:
  // A default Scanner has a zero recent_window, so no file is rechecked. A failure is recorded by
  // EXPECT_TRUE and yields an empty list, so the calling test goes on to its next check.
  std::vector<std::string> ScanPaths(const std::string& root, bool recursive,
                                     bool hidden) {
    auto r = Scanner{}.Scan(std::stop_token{}, root, recursive, hidden);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? Paths(*r) : std::vector<std::string>{};
  }
  testutil::TempDir dir_;
};

TEST_F(ScannerTest, WalkOrderAndSkipRules) {
  // Mixes excluded folder names, hidden files and folders, clutter names in two letter cases, and
  // names with a space and a non-ASCII letter.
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
  // Order is depth-first by entry name, not by full path: in the root "a" sorts before "a b", so
  // all of "a/..." comes before "a b/é.txt" even though ' ' is a lower byte than '/'. Upper-case
  // "B.txt" and "Desktop.ini" lead because their bytes sort below lower case, and "Desktop.ini" is
  // listed because only the lower-case name counts as clutter.
  const auto kCases = std::to_array<Case>({
      {true,
       false,
       {"B.txt", "Desktop.ini", "a/2.txt", "a/z/deep.md", "a b/é.txt", "b/1.txt",
        "c.txt"}},
      {false, false, {"B.txt", "Desktop.ini", "c.txt"}},
      // Hidden files are listed on request, hidden folders never entered.
      {true,
       true,
       {".env", "B.txt", "Desktop.ini", "a/2.txt", "a/z/deep.md", "a b/é.txt", "b/1.txt",
        "c.txt"}},
      {false, true, {".env", "B.txt", "Desktop.ini", "c.txt"}},
  });
  for (const Case& c : kCases) {
    EXPECT_EQ(ScanPaths(dir_.path(), c.recursive, c.hidden), c.want)
        << "recursive=" << c.recursive << " hidden=" << c.hidden;
  }
}

TEST_F(ScannerTest, FilesInUseAreSkippedWithTheirReason) {
  struct Case {
    const char* name;
    const char* content;
    std::optional<SkipReason> reason;  // nullopt: listed
  };
  const auto kCases = std::to_array<Case>({
      {"ubuntu.iso.part", "data", SkipReason::kDownload},
      {"ubuntu.iso", "", SkipReason::kDownload},  // the empty placeholder
      {"setup.exe.crdownload", "d", SkipReason::kDownload},
      {"setup.exe", "", SkipReason::kDownload},
      {"Page.DOWNLOAD", "d", SkipReason::kDownload},
      {"a.opdownload", "d", SkipReason::kDownload},
      {"b.partial", "d", SkipReason::kDownload},
      {"film.mkv.!qB", "d", SkipReason::kDownload},
      {"disk.img", "preallocated", SkipReason::kDownload},
      {"disk.img.aria2", "c", SkipReason::kDownload},
      {"~$Thesis.docx", "l", SkipReason::kLock},
      {".~lock.Budget.ods#", "l", SkipReason::kLock},
      {".#notes.org", "l", SkipReason::kLock},
      {".notes.txt.swp", "l", SkipReason::kLock},
      // Same names without a download beside them, or not empty, are files.
      {"report.pdf", "", std::nullopt},
      {"movie.mkv", "full", std::nullopt},
      {"movie.mkv.part.txt", "x", std::nullopt},
      {"partial.pdf", "x", std::nullopt},
      {".part", "x", std::nullopt},
  });
  for (const Case& c : kCases) WriteFile(dir_.Path(c.name), c.content);
  // This extra file is skipped itself, hence the +1 in the count below. It does not hide
  // "movie.mkv", whose content is not empty, while the empty "ubuntu.iso" beside "ubuntu.iso.part"
  // is hidden. "disk.img" is skipped despite its content because a ".aria2" control file sits
  // beside it.
  WriteFile(dir_.Path("movie.mkv.part"), "half");
  std::vector<SkippedEntry> skipped;
  // Non-recursive with hidden files on, so the dot-named lock files reach the in-use check.
  auto r = Scanner{}.Scan(std::stop_token{}, dir_.path(), false, true, &skipped);
  ASSERT_TRUE(r.ok());
  std::set<std::string> listed;
  for (const auto& e : *r) listed.insert(e.RelativePath);
  std::map<std::string, SkipReason> reasons;
  for (const auto& e : skipped) reasons[e.RelativePath] = e.Reason;
  for (const Case& c : kCases) {
    EXPECT_EQ(listed.count(c.name), c.reason ? 0u : 1u) << c.name;
    if (c.reason) {
      auto it = reasons.find(c.name);
      ASSERT_NE(it, reasons.end()) << c.name;
      EXPECT_EQ(it->second, *c.reason) << c.name;
    }
  }
  // Every file is either listed or skipped.
  EXPECT_EQ(listed.size() + skipped.size(), kCases.size() + 1);
  // Without hidden files the hidden lock files are not even mentioned.
  skipped.clear();
  ASSERT_TRUE(
      Scanner{}.Scan(std::stop_token{}, dir_.path(), false, false, &skipped).ok());
  for (const auto& e : skipped) EXPECT_NE(e.RelativePath[0], '.') << e.RelativePath;
}

TEST_F(ScannerTest, FilesStillBeingWrittenAreInUse) {
  WriteFile(dir_.Path("old.mp3"), "x");
  // Written just now, so it falls inside the window, but it does not change during the pause, so
  // it is listed.
  WriteFile(dir_.Path("fresh.txt"), "written and closed");
  WriteFile(dir_.Path("sub/recording.wav"), "growing");
  testutil::SetMtime(dir_.Path("old.mp3"), 1700000000);
  std::atomic<bool> done{false};
  // Appends a byte every 2 ms, so during the 300 ms recheck pause the file grows many times and
  // the recheck sees a change.
  std::thread recorder([&] {
    std::ofstream out(dir_.Path("sub/recording.wav"), std::ios::app | std::ios::binary);
    while (!done) {
      out << 'x' << std::flush;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  Scanner scanner;
  scanner.recent_window = std::chrono::seconds(30);
  scanner.recheck_pause = std::chrono::milliseconds(300);
  std::vector<SkippedEntry> skipped;
  // Scan blocks for at least recheck_pause. done is set only after it returns, so the file keeps
  // growing for the whole recheck.
  auto r = scanner.Scan(std::stop_token{}, dir_.path(), true, false, &skipped);
  done = true;
  recorder.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Paths(*r), (std::vector<std::string>{"fresh.txt", "old.mp3"}));
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].RelativePath, "sub/recording.wav");
  EXPECT_EQ(skipped[0].Reason, SkipReason::kRecent);
}

TEST_F(ScannerTest, ProtectedFoldersAreNeverListed) {
  testutil::ScopedHome home;
  const std::string h = home.path();
  struct Env {
    const char* var;
    std::string old;
    bool had;
  };
  std::vector<Env> envs;
  // Each XDG variable is saved and unset, so the default locations under the home folder apply.
  // They are restored at the end of the test.
  for (const char* var :
       {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    const char* v = getenv(var);
    envs.push_back({var, v ? v : "", v != nullptr});
    unsetenv(var);
  }
  // A data home outside the hidden folders is still left alone.
  setenv("XDG_DATA_HOME", (h + "/Shared data").c_str(), 1);
  for (const char* f :
       {".bashrc", ".ssh/id_ed25519", ".config/app/x.conf", ".cache/t.png",
        ".local/share/Trash/files/a.txt", "Shared data/Trash/files/b.txt",
        "Shared data/app/c.db", "Docs/a.txt", "b.txt"}) {
    WriteFile(h + "/" + f, "x");
  }
  // ".bashrc" is a hidden file in the root, listed because hidden is on. ".ssh" is a hidden folder
  // and is never entered. "Shared data" is the data home, so its Trash and "app" are left out with
  // it.
  EXPECT_EQ(ScanPaths(h, true, true),
            (std::vector<std::string>{".bashrc", "Docs/a.txt", "b.txt"}));
  // Starting the scan inside a protected folder gives an empty list rather than an error, since
  // ScanPaths expects success.
  EXPECT_EQ(ScanPaths(h + "/Shared data/app", true, true), std::vector<std::string>{});
  EXPECT_EQ(ScanPaths(h + "/.config", true, true), std::vector<std::string>{});
  for (const Env& e : envs) {
    if (e.had) {
      setenv(e.var, e.old.c_str(), 1);
    } else {
      unsetenv(e.var);
    }
  }
}

TEST(InUseNameTest, SharedWithTheWatch) {
  struct Case {
    std::string_view name;
    std::optional<SkipReason> want;
  };
  // Suffix matching ignores case ("x.PART"). A bare "aria2" with no dot is not a control file, and
  // "#draft#" lacks the ".#" prefix of a lock file.
  constexpr auto kCases = std::to_array<Case>({
      {"x.PART", SkipReason::kDownload},
      {"x.aria2", SkipReason::kDownload},
      {"~$a.xlsx", SkipReason::kLock},
      {".#a.el", SkipReason::kLock},
      {"notes.txt", std::nullopt},
      {"aria2", std::nullopt},
      {"#draft#", std::nullopt},
  });
  for (const Case& c : kCases) EXPECT_EQ(InUseName(c.name), c.want) << c.name;
}

TEST_F(ScannerTest, EntryFields) {
  WriteFile(dir_.Path("x/Photo.JPG"), "12345");
  WriteFile(dir_.Path("x/.env"), "");
  testutil::SetMtime(dir_.Path("x/Photo.JPG"), 1700000000);
  // The root is written with a doubled slash, "..", and a trailing slash. It must be cleaned so
  // that relative paths start directly below x.
  auto r = Scanner{}.Scan(std::stop_token{}, dir_.path() + "//x/../x/", true, true);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  // ".env" comes first because the byte '.' sorts below 'P'.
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
  // Whole seconds come back as milliseconds: 1700000000 s gives 1700000000000.
  EXPECT_EQ(base::UnixMillis(*photo.ModifiedAt), 1700000000000);
  // IDs are 24 characters and differ between the two files.
  EXPECT_EQ(photo.ID.size(), 24u);
  EXPECT_NE(photo.ID, env.ID);
}

TEST(ExtensionTest, Rules) {
  struct Case {
    std::string_view name, want;
  };
  // Only the last dot counts ("archive.tar.gz" gives ".gz"), a name with only a leading dot has no
  // extension, and lower-casing also covers non-ASCII letters.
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
  // Fails because the root folder does not exist yet; WriteFile on the next line creates it.
  ASSERT_EQ(
      symlink(dir_.Path("real/file.txt").c_str(), dir_.Path("root/link.txt").c_str()),
      -1);  // root does not exist yet
  WriteFile(dir_.Path("root/own.txt"), "x");
  ASSERT_EQ(
      symlink(dir_.Path("real/file.txt").c_str(), dir_.Path("root/link.txt").c_str()), 0);
  ASSERT_EQ(symlink(dir_.Path("outside").c_str(), dir_.Path("root/dirlink").c_str()), 0);
  ASSERT_EQ(symlink("missing", dir_.Path("root/dangling").c_str()), 0);
  // The file link, the folder link and the dangling link are all left out silently, and none is
  // reported as skipped.
  EXPECT_EQ(ScanPaths(dir_.Path("root"), true, true),
            std::vector<std::string>{"own.txt"});

  // A root that is itself a link, or a regular file, lists nothing.
  ASSERT_EQ(symlink(dir_.Path("real").c_str(), dir_.Path("rootlink").c_str()), 0);
  // ScanPaths expects success, so a linked root and a file root give an empty result, not an
  // error.
  EXPECT_TRUE(ScanPaths(dir_.Path("rootlink"), true, true).empty());
  EXPECT_TRUE(ScanPaths(dir_.Path("real/file.txt"), true, true).empty());
}

TEST_F(ScannerTest, OtherFileTypesAreReportedLikeFiles) {
  WriteFile(dir_.Path("a.txt"), "x");
  // A FIFO is neither a folder nor a link, so it is listed after "a.txt" like an ordinary file.
  ASSERT_EQ(mkfifo(dir_.Path("pipe").c_str(), 0600), 0);
  EXPECT_EQ(ScanPaths(dir_.path(), true, false),
            (std::vector<std::string>{"a.txt", "pipe"}));
}

TEST_F(ScannerTest, Errors) {
  auto missing = Scanner{}.Scan(std::stop_token{}, dir_.Path("nope"), true, false);
  ASSERT_FALSE(missing.ok());
  // A missing root fails at the first lstat, and the message carries the system error text.
  EXPECT_EQ(missing.error().message(),
            "lstat " + dir_.Path("nope") + ": No such file or directory");

  // Permission bits do not stop the root user, so the locked-folder cases below could not fail for
  // that user.
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  WriteFile(dir_.Path("a/ok.txt"), "x");
  WriteFile(dir_.Path("b/locked/x.txt"), "x");
  ASSERT_EQ(chmod(dir_.Path("b/locked").c_str(), 0), 0);
  // A subfolder that cannot be read is left out and reported; the rest is
  // listed.
  std::vector<SkippedEntry> skipped;
  auto locked = Scanner{}.Scan(std::stop_token{}, dir_.path(), true, false, &skipped);
  // Permissions are restored before the assertions, so a failing ASSERT does not leave the folder
  // locked.
  chmod(dir_.Path("b/locked").c_str(), 0700);
  ASSERT_TRUE(locked.ok()) << locked.error().message();
  ASSERT_EQ(locked->size(), 1u);
  EXPECT_EQ(locked->front().RelativePath, "a/ok.txt");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].RelativePath, "b/locked");
  EXPECT_EQ(skipped[0].Reason, SkipReason::kUnreadable);
  // The folder being tidied itself cannot be left out.
  ASSERT_EQ(chmod(dir_.Path("b/locked").c_str(), 0), 0);
  // When the root itself cannot be opened, Scan returns an error instead of a skip entry.
  auto top = Scanner{}.Scan(std::stop_token{}, dir_.Path("b/locked"), true, false);
  chmod(dir_.Path("b/locked").c_str(), 0700);
  ASSERT_FALSE(top.ok());
  EXPECT_EQ(top.error().message(),
            "open " + dir_.Path("b/locked") + ": Permission denied");
  // Not entered without recursion, so no error then.
  ASSERT_EQ(chmod(dir_.Path("b/locked").c_str(), 0), 0);
  // The root holds only the folders a and b, so a non-recursive scan lists nothing and never opens
  // b/locked.
  EXPECT_EQ(ScanPaths(dir_.path(), false, false), std::vector<std::string>{});
  chmod(dir_.Path("b/locked").c_str(), 0700);
}

TEST_F(ScannerTest, CancellationReturnsPartialListWithoutError) {
  for (int i = 0; i < 50; i++) WriteFile(dir_.Path("d/f" + std::to_string(i)), "x");
  std::stop_source source;
  // The stop is requested before Scan starts, so nothing has been collected yet: the result is
  // empty but still a success.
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
  // std::sort on std::string compares characters as unsigned bytes, which gives the scanner's
  // byte-wise name order.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    // This check comes before the type check, so with hidden off, hidden folders are dropped here
    // too. With hidden on, the check on the directory branch below still keeps them closed.
    if (!hidden && n[0] == '.') continue;
    std::string p = abs + "/" + n;
    std::string r = rel.empty() ? n : rel + "/" + n;
    // symlink_status does not follow links, so a link to a folder is not is_directory and falls
    // through to the link check.
    auto st = std::filesystem::symlink_status(p);
    if (std::filesystem::is_directory(st)) {
      if (n[0] != '.' && n != "node_modules" && n != "__pycache__") {
        Reference(p, r, hidden, out);
      }
      continue;
    }
    if (std::filesystem::is_symlink(st)) continue;
    // Exact-case names, matching the scanner's list; "Desktop.ini" passes.
    if (n == ".DS_Store" || n == "Thumbs.db" || n == ".Thumbs.db" || n == "desktop.ini") {
      continue;
    }
    out.push_back(r);
  }
}

TEST_F(ScannerTest, SameResultAsSequentialWalkOnRandomTrees) {
  // The fixed seed makes every run build the same five trees.
  std::mt19937 rng(7);
  const char* kNames[] = {"a", "B",  ".h", "node_modules", "x y",   "z.TXT",
                          "é", "10", "9",  "desktop.ini",  "a.b.c", "_"};
  for (int tree = 0; tree < 5; tree++) {
    testutil::TempDir root;
    std::vector<std::string> dirs = {""};
    for (int i = 0; i < 400; i++) {
      // Each name is a kNames entry plus a digit from 0 to 3. Pairs such as "100" and "92" check
      // byte order against numeric order.
      const std::string& parent = dirs[rng() % dirs.size()];
      std::string name =
          std::string(kNames[rng() % std::size(kNames)]) + std::to_string(rng() % 4);
      std::string rel = parent.empty() ? name : parent + "/" + name;
      // Names already taken are skipped, so no file is overwritten and no folder is created twice.
      if (testutil::Exists(root.Path(rel))) continue;
      switch (rng() % 5) {
        case 0:
          std::filesystem::create_directories(root.Path(rel));
          dirs.push_back(rel);
          break;
        case 1:
          // Every link points at the tree's own root, so a walk that followed links would loop.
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
    // Multiplying by 7919 modulo 10007 makes creation order differ from name order, and every
    // seventh name is hidden.
    std::string name =
        (i % 7 == 0 ? "." : "") + std::to_string(i * 7919 % 10007) + ".dat";
    if (i % 11 == 0) {
      // Every eleventh entry is a dangling relative link, which must drop out without disturbing
      // the order of the rest.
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
