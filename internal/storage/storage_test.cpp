/*
 * Exercises the large-file finder against real temporary trees of sparse files: the category and
 * protection tables, size and age thresholds, links, the result limit, progress, cancellation and
 * event reporting. One test compares the threaded read-ahead walk with a plain recursive walk: the
 * files found, the progress calls, and what a walk stopped at each progress call has found. The
 * trash batch runs against a replaced trash implementation, and the quick roots run against a
 * temporary home folder.
 */
#include "internal/storage/storage.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>

#include "internal/testutil/testutil.h"
#include "internal/trash/trash.h"

namespace larkspur::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Creates a sparse file of the given size, so that big files cost no disk.
void MakeSized(const std::string& path, int64_t size) {
  // Nested relative paths such as "sub/Movie.MKV" need their folders made first.
  fs::create_directories(fs::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::ftruncate(fd, size) != 0)
    throw std::runtime_error("cannot size " + path);
  ::close(fd);
}

std::vector<std::string> Names(const std::vector<LargeFileItem>& items) {
  std::vector<std::string> names;
  for (const auto& i : items) names.push_back(i.Name);
  return names;
}

// A failed scan fails the test and yields an empty list, so callers can index the result without
// checking it.
std::vector<LargeFileItem> MustScan(const std::string& root, int64_t min_size,
                                    int age_days, int limit = 0,
                                    const ProgressFunc& progress = {},
                                    std::stop_token stop = {}) {
  auto r = Scanner().Scan(stop, root, min_size, age_days, limit, progress);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : std::vector<LargeFileItem>{};
}

// The match is exact after lowercasing only: "zip" without its dot and ".zip " with a trailing
// space both fall to "other".
TEST(CategoryOfTest, Table) {
  struct Case {
    const char* ext;
    const char* category;
  };
  for (const Case& c : std::to_array<Case>({
           {".zip", "archive"},
           {".7ZIP", "archive"},
           {".MKV", "video"},
           {".ts", "video"},
           {".prproj", "document"},
           {".Deb", "installer"},
           {".log", "virtual_disk"},
           {".dump", "virtual_disk"},
           {".qcow2", "virtual_disk"},
           {"", "other"},
           {".txt", "other"},
           {"zip", "other"},
           {".zip ", "other"},
       })) {
    EXPECT_EQ(CategoryOf(c.ext), c.category) << c.ext;
  }
}

// Paths are cleaned before a plain byte prefix test. "/home/u/../../etc/passwd" becomes
// "/etc/passwd" and is refused, while "/usr/../home/u" becomes "/home/u" and is allowed. A prefix
// only counts at the start, so "/home/u/Library" passes.
TEST(ProtectedPathTest, Table) {
  struct Case {
    const char* path;
    bool want;
  };
  for (const Case& c : std::to_array<Case>({
           {"/System/Applications", true},
           {"/usr", true},
           {"/usrlocal/x", true},  // a plain prefix comparison, as documented
           {"/usr/../home/u", false},
           {"/home/u/../../etc/passwd", true},
           {"//proc//1", true},
           {"/var/lib/apt", true},
           {"/var/tmp/x", false},
           {"/home/u/Library/Caches", false},
           {"/Volumes/x/.Trashes/501", true},
           {"/media/disk/.Spotlight-V100", true},
           {"/home/u/library", false},
           {"/home/u/Downloads/big.iso", false},
       })) {
    EXPECT_EQ(isSystemProtectedPath(c.path), c.want) << c.path;
  }
}

class ScanTest : public ::testing::Test {
 protected:
  std::string P(std::string_view rel) const { return dir_.Path(rel); }
  testutil::TempDir dir_;
};

// Scanned with min_size 0, so the 50 MiB default applies. exact.bin (exactly m) is kept because
// the test is at-least, and short.bin (m - 1) is dropped. The file under .Trashes (m + 9) is never
// listed. The expected order is by size, largest first: big.iso m+8, Movie.MKV m+3, README m+2,
// backup.tar.gz m+1, exact.bin m.
TEST_F(ScanTest, ThresholdNamesAgeAndLinks) {
  const int64_t m = kDefaultMinSize;
  MakeSized(P("exact.bin"), m);
  MakeSized(P("short.bin"), m - 1);
  MakeSized(P("sub/Movie.MKV"), m + 3);
  MakeSized(P("sub/README"), m + 2);
  MakeSized(P("backup.tar.gz"), m + 1);
  MakeSized(P("vol/.Trashes/hidden.iso"), m + 9);
  MakeSized(P("outside/big.iso"), m + 8);
  // Links are not followed: neither the link to a big file nor the one to a folder.
  fs::create_symlink(P("outside/big.iso"), P("link.iso"));
  fs::create_directory_symlink(P("outside"), P("linkdir"));
  const long now = static_cast<long>(std::time(nullptr));
  for (auto rel : {"exact.bin", "sub/Movie.MKV", "sub/README", "outside/big.iso"}) {
    testutil::SetMtime(P(rel), now - 31 * 86400);
  }
  testutil::SetMtime(P("backup.tar.gz"), now - 86400);

  // The trailing slash is cleaned away, so paths come out as the temporary folder joined with each
  // name.
  auto items = MustScan(dir_.path() + "/", 0, 0);
  EXPECT_THAT(Names(items), ElementsAre("big.iso", "Movie.MKV", "README", "backup.tar.gz",
                                        "exact.bin"));
  ASSERT_EQ(items.size(), 5u);
  // big.iso appears once, under its real folder; link.iso and linkdir add nothing.
  EXPECT_EQ(items[0].Path, P("outside/big.iso"));
  EXPECT_EQ(items[1].Extension, ".MKV");
  EXPECT_EQ(items[1].Category, "video");
  EXPECT_EQ(items[2].Extension, "");
  EXPECT_EQ(items[2].Category, "other");
  // Only the last dot counts, so backup.tar.gz is labelled ".gz" and therefore "archive".
  EXPECT_EQ(items[3].Extension, ".gz");
  EXPECT_EQ(items[3].Category, "archive");
  EXPECT_EQ(items[4].Size, m);

  // Thirty days: the file touched yesterday drops out, the month-old ones stay.
  EXPECT_THAT(Names(MustScan(dir_.path(), 0, 30)),
              ElementsAre("big.iso", "Movie.MKV", "README", "exact.bin"));
}

TEST_F(ScanTest, RootFailuresAndLinkedRoot) {
  // A protected root fails before any walk starts. A missing root is not an error: its lstat fails
  // and the list comes back empty.
  auto denied = Scanner().Scan({}, "/usr/share", 0, 0, 0);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().message(), "permission denied");
  EXPECT_TRUE(MustScan(P("missing"), 0, 0).empty());

  MakeSized(P("real/big.bin"), kDefaultMinSize);
  fs::create_directory_symlink(P("real"), P("picked"));
  // A root that is a link to a folder is followed, but the result keeps the path through the link,
  // not the target's.
  auto items = MustScan(P("picked"), 0, 0);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Path, P("picked/big.bin"));
}

TEST_F(ScanTest, LimitKeepsTheLargest) {
  // The sizes run from 1000 to 1699, so every file meets the 1000-byte minimum. The default limit
  // keeps the 500 largest, 1699 down to 1200.
  for (int i = 0; i < 700; i++) MakeSized(P(fmt::format("f{:03}", i)), 1000 + i);
  auto items = MustScan(dir_.path(), 1000, 0);
  ASSERT_EQ(items.size(), 500u);
  for (size_t i = 0; i < items.size(); i++) EXPECT_EQ(items[i].Size, 1699 - int64_t(i));
  EXPECT_EQ(MustScan(dir_.path(), 1000, 0, 10).size(), 10u);
}

TEST_F(ScanTest, ProgressAndCancellation) {
  // 2,999 files plus the root: progress at 1,000, 2,000 and 3,000 entries.
  for (int i = 0; i < 2999; i++) {
    // The i / 500 split puts the files in d0 to d5, with 499 in d5. Every tenth file is 5000 + i
    // bytes, so 300 files reach the 5000-byte minimum and the rest are 1 byte.
    MakeSized(P(fmt::format("d{}/f{:04}", i / 500, i)), i % 10 == 0 ? 5000 + i : 1);
  }
  std::vector<std::pair<int64_t, int64_t>> calls;
  auto all = MustScan(dir_.path(), 5000, 0, 0,
                      [&](int64_t s, int64_t f) { calls.emplace_back(s, f); });
  EXPECT_EQ(all.size(), 300u);
  // Folders d0..d5 are entries too: six of them among the first 3,005 entries.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].first, 1000);
  EXPECT_EQ(calls[2].first, 3000);
  EXPECT_LT(calls[0].second, calls[1].second);

  std::stop_source stop;
  // The first progress call, at entry 1,000, requests the stop. By then d0's 50 big files are
  // found and d1 is part-way through, which gives the 50 to 150 bounds. The partial result is
  // still sorted.
  auto part = MustScan(
      dir_.path(), 5000, 0, 0, [&](int64_t, int64_t) { stop.request_stop(); },
      stop.get_token());
  EXPECT_GT(part.size(), 50u);
  EXPECT_LT(part.size(), 150u);
  EXPECT_TRUE(std::is_sorted(part.begin(), part.end(), [](const auto& a, const auto& b) {
    return a.Size > b.Size;
  }));
}

// The plain sequential walk the finder's read-ahead walk replaces: entries in
// name order, depth first, every entry counted except protected ones, links
// never entered. Returns the (scanned, found) pairs of the progress calls and
// fills found; stopped_found[k] is what a walk stopped at call k has found
// (the entry being counted is still looked at).
std::vector<std::pair<int64_t, int64_t>> ReferenceWalk(const std::string& root, int64_t min_size,
                                                       std::vector<std::string>& found,
                                                       std::vector<int64_t>& stopped_found) {
  std::vector<std::pair<int64_t, int64_t>> calls;
  int64_t count = 0;
  // This mirrors the finder's Count: it reports on each 1,000th entry with the number found before
  // that entry is looked at.
  auto counted = [&] {
    if (++count % kProgressEvery != 0) return false;
    calls.emplace_back(count, int64_t(found.size()));
    return true;
  };
  std::function<void(const fs::path&)> walk = [&](const fs::path& dir) {
    std::vector<std::string> names;
    // The names are sorted as plain byte strings, so that the entries are visited in the same
    // order as the finder's sorted listing.
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      fs::path path = dir / name;
      // A protected entry is skipped before counting, so it moves no progress numbers; nothing
      // below it is visited.
      if (isSystemProtectedPath(path.string())) continue;
      bool call = counted();
      fs::file_status st = fs::symlink_status(path);
      // symlink_status does not follow links, so a link to a folder is counted but never entered.
      if (fs::is_directory(st)) {
        // A walk stopped on a folder's entry stops before reading anything inside it, so the count
        // is taken before recursing.
        if (call) stopped_found.push_back(int64_t(found.size()));
        walk(path);
        continue;
      }
      if (fs::is_regular_file(st) && int64_t(fs::file_size(path)) >= min_size) {
        found.push_back(path.string());
      }
      if (call) stopped_found.push_back(int64_t(found.size()));
    }
  };
  // The root itself is the first counted entry, as in the finder.
  counted();
  walk(root);
  return calls;
}

// Seeded trees of nested folders: the same files, the same progress calls
// and, stopped at every progress call in turn, the same files found so far.
TEST_F(ScanTest, MatchesSequentialReference) {
  for (unsigned seed : {1u, 2u}) {
    testutil::TempDir dir;
    std::mt19937 rng(seed);
    std::vector<std::string> folders = {""};
    for (int i = 0; i < 3000; i++) {
      std::string parent = folders[rng() % folders.size()];
      // The leading characters "abAB._-" give names whose byte order differs from a case-blind or
      // dot-aware order. The 12-bit hex part makes name clashes rare, and a clash is skipped.
      std::string name = fmt::format("{}{:x}", "abAB._-"[rng() % 7], rng() % 4096);
      bool is_protected = rng() % 12 == 0;
      // Both suffixes contain a protected name, so the entry is hidden whether it becomes a file
      // or a folder.
      if (is_protected) name += rng() % 2 ? ".Trashes" : "x.Spotlight-V100";
      std::string rel = parent.empty() ? name : parent + "/" + name;
      if (fs::exists(dir.Path(rel))) continue;
      if (rng() % 6 == 0) {
        fs::create_directories(dir.Path(rel));
        // Whatever lies below a protected folder is never seen.
        if (!is_protected) folders.push_back(rel);
      } else if (rng() % 40 == 0) {
        // Half of the links point back at the root, which would loop forever if links were
        // followed; the rest dangle.
        fs::create_symlink(rng() % 2 ? dir.path() : dir.Path("missing"), dir.Path(rel));
      } else {
        // Sizes of 0 to 2999 bytes against the 2000-byte minimum leave roughly a third of the
        // files found.
        MakeSized(dir.Path(rel), int64_t(rng() % 3000));
      }
    }
    SCOPED_TRACE(seed);
    std::vector<std::string> want;
    std::vector<int64_t> stopped_found;
    auto want_calls = ReferenceWalk(dir.path(), 2000, want, stopped_found);
    ASSERT_EQ(stopped_found.size(), want_calls.size());
    std::sort(want.begin(), want.end());
    ASSERT_GE(want_calls.size(), 2u);

    std::vector<std::pair<int64_t, int64_t>> calls;
    // The limit of 100,000 is far above any file count here, so no found file is cut from the
    // comparison.
    auto items = MustScan(dir.path(), 2000, 0, 100000,
                          [&](int64_t s, int64_t f) { calls.emplace_back(s, f); });
    std::vector<std::string> got;
    for (const auto& i : items) got.push_back(i.Path);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(calls, want_calls);

    for (size_t k = 0; k < want_calls.size(); k++) {
      std::stop_source stop;
      size_t seen = 0;
      // Stopping at call k must yield exactly what the reference had found at that entry,
      // including the file being counted when it stopped.
      auto part = MustScan(
          dir.path(), 2000, 0, 100000,
          [&](int64_t, int64_t) {
            if (seen++ == k) stop.request_stop();
          },
          stop.get_token());
      EXPECT_EQ(int64_t(part.size()), stopped_found[k]) << "stopped at call " << k;
    }
  }
}

TEST_F(ScanTest, RunScanEventsAndCancel) {
  // Three files of 2 MiB and 1,497 files of 1 byte, against a 1 MiB minimum.
  for (int i = 0; i < 1500; i++)
    MakeSized(P(fmt::format("f{:04}", i)), i < 3 ? 2 << 20 : 1);
  std::vector<std::string> events;
  std::vector<nlohmann::ordered_json> payloads;
  EventSink sink = [&](std::string_view name, const nlohmann::ordered_json& payload) {
    events.emplace_back(name);
    payloads.push_back(payload);
  };
  auto items = RunScan(sink, dir_.path(), 1, 0);
  ASSERT_TRUE(items.ok());
  EXPECT_EQ(items->size(), 3u);
  EXPECT_THAT(events, ElementsAre("storage:scan:start", "storage:scan:progress",
                                  "storage:scan:done"));
  EXPECT_EQ(payloads[0].dump(), fmt::format(R"({{"root":"{}"}})", dir_.path()));
  // The root plus 1,500 files are 1,501 entries, so there is a single progress call, at 1,000,
  // after the three big files f0000 to f0002.
  EXPECT_EQ(payloads[1].dump(), R"({"scanned":1000,"found":3})");
  EXPECT_EQ(payloads[2].dump(), fmt::format(R"({{"root":"{}","count":3}})", dir_.path()));

  // Cancelling from another call ends the walk; the scan still reports done.
  events.clear();
  payloads.clear();
  EventSink cancelling = [&](std::string_view name,
                             const nlohmann::ordered_json& payload) {
    sink(name, payload);
    if (name == "storage:scan:progress") CancelScan();
  };
  // zz-late sorts after every f-name, and the cancel at entry 1,000 ends the walk long before it.
  MakeSized(P("zz-late"), 2 << 20);
  items = RunScan(cancelling, dir_.path(), 1, 0);
  ASSERT_TRUE(items.ok());
  EXPECT_EQ(items->size(), 3u);  // zz-late comes after the 1,000th entry
  // A cancelled walk still returns success with what it found, so "done" follows rather than
  // "error".
  EXPECT_EQ(events.back(), "storage:scan:done");

  events.clear();
  payloads.clear();
  // A protected root still sends "start" first, then "error" with the refusal message.
  EXPECT_FALSE(RunScan(sink, "/proc", 0, 0).ok());
  EXPECT_THAT(events, ElementsAre("storage:scan:start", "storage:scan:error"));
  EXPECT_EQ(payloads[1].dump(), R"({"error":"permission denied"})");
}

TEST(TrashBatchTest, SkipsBlanksAndRefusesProtected) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.Path("old.iso"), "x");
  std::vector<std::string> trashed;
  // The fake records every path handed to the trash and fails only gone.iso. The previous
  // implementation is kept and restored afterwards.
  auto old = trash::SetImplementation([&](const std::string& p) {
    trashed.push_back(p);
    return p.ends_with("gone.iso") ? std::string("no such file") : std::string();
  });
  TrashResult r = MoveToTrashBatch(
      {"", "  ", "/usr/local/big.iso", dir.Path("old.iso"), dir.Path("gone.iso")});
  trash::SetImplementation(old);
  EXPECT_EQ(r.Succeeded, 1);
  EXPECT_EQ(r.Failed, 2);
  EXPECT_THAT(r.Errors, ElementsAre("禁止删除受保护的系统文件: /usr/local/big.iso",
                                    "trash: no such file"));
  EXPECT_THAT(trashed, ElementsAre(dir.Path("old.iso"), dir.Path("gone.iso")));
  EXPECT_EQ(nlohmann::ordered_json(TrashResult{}).dump(),
            R"({"succeeded":0,"failed":0,"errors":[]})");
}

TEST(QuickRootsTest, HomeFirstAndUserDirs) {
  testutil::ScopedHome home;
  unsetenv("XDG_CONFIG_HOME");
  for (auto sub : {"Downloads", "Desktop", "Documents"}) {
    fs::create_directories(home.path() + "/" + sub);
  }
  // With no user-dirs.dirs, the fallback names are used. Videos does not exist, so the list is the
  // home folder plus three subfolders.
  auto roots = GetQuickRoots();
  ASSERT_EQ(roots.size(), 4u);
  EXPECT_EQ(roots[0].Path, home.path());
  EXPECT_EQ(roots[0].Label, "用户主目录（全量）");
  EXPECT_EQ(roots[1].Path, home.path() + "/Downloads");
  EXPECT_EQ(roots[3].Type, "documents");
  EXPECT_EQ(nlohmann::ordered_json(roots[2]).dump(),
            fmt::format(R"({{"label":"桌面","path":"{}/Desktop","type":"desktop"}})",
                        home.path()));

  // A localized desktop names its folders in user-dirs.dirs.
  fs::create_directories(home.path() + "/下载");
  fs::create_directories(home.path() + "/视频");
  // The comment line does not start with a key and is ignored. "$HOME/" cleans to the home folder
  // itself, which switches the desktop off. Documents has no line and falls back to its default
  // folder, which exists.
  testutil::WriteFile(home.path() + "/.config/user-dirs.dirs",
                      "# written by xdg-user-dirs-update\n"
                      "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n"
                      "XDG_DESKTOP_DIR=\"$HOME/\"\n"
                      "XDG_VIDEOS_DIR=\"" +
                          home.path() + "/视频\"\n");
  roots = GetQuickRoots();
  ASSERT_EQ(roots.size(), 4u);
  EXPECT_EQ(roots[1].Path, home.path() + "/下载");
  EXPECT_EQ(roots[2].Type, "documents");  // the switched-off desktop is left out
  EXPECT_EQ(roots[3].Path, home.path() + "/视频");
  EXPECT_EQ(roots[3].Label, "影片");
  EXPECT_EQ(roots[3].Type, "movies");
}

TEST(LargeFileItemTest, Json) {
  LargeFileItem item{"/d/a.mp4", "a.mp4", ".mp4", 7, base::FromUnixMillis(1700000000123),
                     "video"};
  auto j = nlohmann::ordered_json(item);
  EXPECT_EQ(j.dump(),
            fmt::format(R"({{"path":"/d/a.mp4","name":"a.mp4","extension":".mp4",)"
                        R"("size":7,"modifiedAt":"{}","category":"video"}})",
                        base::FormatRFC3339Local(item.ModifiedAt)));
  // The local RFC 3339 time keeps the milliseconds of the stored time point.
  EXPECT_NE(j["modifiedAt"].get<std::string>().find(".123"), std::string::npos);
}

}  // namespace
}  // namespace larkspur::storage
