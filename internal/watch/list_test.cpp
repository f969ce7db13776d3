/*
 * Tests the watch-list file, the transient-name filter, CheckWatchable and RecentMoves. The store
 * tests run under a ScopedHome, so Load and Save use a fresh data directory below it, and the
 * tests inspect the written file there directly. CheckWatchable runs against a temporary tree
 * holding two watches, a data directory, a plain file and a symbolic link to /etc. Each refusal
 * case is matched by a fragment of its error sentence.
 */
#include "internal/watch/list.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/quote.h"
#include "internal/testutil/testutil.h"
#include "internal/watch/recent.h"

namespace larkspur::watch {
namespace {

using testutil::ScopedHome;
using testutil::TempDir;

// Checks the defaults when nothing is saved, then a save of two watches, file mode 0600 with no
// leftover temporary file, and a full read-back.
TEST(WatchList, SavesAtomicallyPrivateAndReadsBack) {
  ScopedHome home;
  base::Result<WatchList> empty = Load();
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(empty->SettleSeconds, kDefaultSettleSeconds);
  EXPECT_TRUE(empty->Watches.empty());

  WatchList list;
  list.SettleSeconds = 2;
  list.Paused = true;
  Watch w;
  w.ID = "abc";
  w.Path = "/tmp/some \"quoted\" folder";
  w.Recursive = true;
  // Aggregate order follows LastRun's fields: AtMs, TaskID, Moved, Failed, Error, AIFallback.
  w.Last = {1700000000000, "task1", 3, 1, "one failed", "AI_INVALID_KEY"};
  list.Watches.push_back(w);
  Watch plain;
  plain.ID = "def";
  plain.Path = "/tmp/other";
  plain.AI = true;
  list.Watches.push_back(plain);
  ASSERT_TRUE(Save(list).ok());

  struct stat st {};
  ASSERT_EQ(::stat((home.path() + "/.larkspur/watch.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(testutil::Exists(home.path() + "/.larkspur/watch.toml.tmp"));

  base::Result<WatchList> back = Load();
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->SettleSeconds, 2);
  EXPECT_TRUE(back->Paused);
  ASSERT_EQ(back->Watches.size(), 2u);
  EXPECT_EQ(back->Watches[0].Path, w.Path);
  EXPECT_TRUE(back->Watches[0].Recursive);
  EXPECT_EQ(back->Watches[0].Last.TaskID, "task1");
  EXPECT_EQ(back->Watches[0].Last.Moved, 3);
  EXPECT_EQ(back->Watches[0].Last.Error, "one failed");
  EXPECT_EQ(back->Watches[0].Last.AIFallback, "AI_INVALID_KEY");
  EXPECT_TRUE(back->Watches[1].AI);
  // The second watch never ran, so no last_* keys were written and AtMs reads back as 0.
  EXPECT_EQ(back->Watches[1].Last.AtMs, 0);
}

// Folder names that are not UTF-8 are kept byte for byte.
TEST(WatchList, UndecodableNamesRoundTrip) {
  // Paths that fail base::ValidUTF8 gain a path_bytes key. Either way, each path must come back
  // identical, and the file text must stay valid UTF-8.
  ScopedHome home;
  const std::string kPaths[] = {"/tmp/odd\xff", "/tmp/caf\xe9/\x80\x81", "/tmp/ok \xc3\xa9",
                                "/tmp/odd\xc3\xbf"};
  WatchList list;
  for (const std::string& p : kPaths) {
    Watch w;
    // IDs id0 to id3 are taken from the current size, so each is unique and Parse keeps it.
    w.ID = "id" + std::to_string(list.Watches.size());
    w.Path = p;
    list.Watches.push_back(w);
  }
  ASSERT_TRUE(Save(list).ok());
  const std::string text = testutil::ReadFile(home.path() + "/.larkspur/watch.toml");
  EXPECT_TRUE(base::ValidUTF8(text)) << text;
  base::Result<WatchList> back = Load();
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_EQ(back->Watches.size(), std::size(kPaths));
  for (size_t i = 0; i < std::size(kPaths); i++) EXPECT_EQ(back->Watches[i].Path, kPaths[i]);
}

// Trace: -3 clamps to 0. "/x/y/" is cleaned and kept under "a". "/x/z" is kept, but "a" is taken,
// so it gets a new ID. The second "/x/y" is a duplicate path and goes. "relative" is not absolute
// and goes.
TEST(WatchList, ParseRepairsAndRefusesBrokenFiles) {
  base::Result<WatchList> r = Parse(
      "settle_seconds = -3\n"
      "[[watch]]\nid = \"a\"\npath = \"/x/y/\"\n"
      "[[watch]]\nid = \"a\"\npath = \"/x/z\"\n"
      "[[watch]]\nid = \"b\"\npath = \"/x/y\"\n"
      "[[watch]]\nid = \"c\"\npath = \"relative\"\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->SettleSeconds, 0);
  ASSERT_EQ(r->Watches.size(), 2u);  // the duplicate path and the relative one go
  EXPECT_EQ(r->Watches[0].Path, "/x/y");
  EXPECT_EQ(r->Watches[1].Path, "/x/z");
  EXPECT_NE(r->Watches[1].ID, "a");  // a repeated ID gets a fresh one
  // Broken TOML must be an error rather than an empty list.
  EXPECT_FALSE(Parse("[[watch]\npath=").ok());
}

// Only suffixes and exact names count: "partial.pdf" and "tmp" stay, and "Desktop.ini" differs
// from the case-sensitive skip entry. Names not matched by IsTransientName's own rules depend on
// scanner::InUseName.
TEST(WatchList, TransientNames) {
  struct Case {
    const char* name;
    bool transient;
  } cases[] = {
      {"movie.mkv.part", true},   {"setup.exe.crdownload", true}, {"a.download", true},
      {"x.tmp", true},            {"film.!qB", true},             {"~$report.docx", true},
      {".~lock.sheet.ods#", true}, {"notes.txt~", true},          {".DS_Store", true},
      {"desktop.ini", true},      {"report.pdf", false},          {"partial.pdf", false},
      {"Desktop.ini", false},     {"tmp", false},                 {"iso.aria2", true},
      {".#notes.org", true},      {"x.opdownload", true},         {"y.partial", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsTransientName(c.name), c.transient) << c.name;
}

// dl is watched without subfolders, tree with them, and dl/Images is where dl files its arrivals
// (targets[0]); tree has no targets.
TEST(WatchList, CheckWatchableRefusals) {
  TempDir tmp;
  testutil::WriteFile(tmp.Path("dl/keep.txt"), "x");
  testutil::WriteFile(tmp.Path("docs/a.txt"), "x");
  testutil::WriteFile(tmp.Path("tree/sub/a.txt"), "x");
  testutil::WriteFile(tmp.Path("data/config.toml"), "");
  testutil::WriteFile(tmp.Path("file.txt"), "x");
  ::mkdir(tmp.Path("dl/Images").c_str(), 0755);
  ::symlink("/etc", tmp.Path("etc-link").c_str());

  // Watch aggregate order: ID, Path, Recursive, AI, Paused, Last.
  WatchList list;
  list.Watches.push_back(Watch{"dl", tmp.Path("dl"), false, false, false, {}});
  list.Watches.push_back(Watch{"tree", tmp.Path("tree"), true, false, false, {}});
  std::vector<std::vector<std::string>> targets = {{tmp.Path("dl/Images")}, {}};

  struct Case {
    std::string path;
    bool recursive;
    std::string want;  // part of the error; empty: allowed
  } cases[] = {
      {tmp.Path("docs"), false, ""},
      {tmp.Path("docs"), true, ""},
      {"", false, "choose a folder"},
      {"relative/dir", false, "absolute path"},
      {tmp.Path("missing"), false, "does not exist"},
      {tmp.Path("file.txt"), false, "is not a folder"},
      {"/", false, "root of the file system"},
      {"/etc", false, "system folder"},
      {tmp.Path("etc-link"), false, "system folder"},
      {tmp.Path("data"), false, "own data folder"},
      {tmp.path(), false, "own data folder"},
      {tmp.Path("dl"), false, "already watched"},
      {tmp.Path("dl/"), false, "already watched"},
      {tmp.Path("tree/sub"), false, "already watched with its subfolders"},
      {tmp.Path("dl/Images"), false, "a second time"},
  };
  // Every case gets the same protected roots and data directory. tmp.path() itself is refused
  // because it holds the data directory, and docs is allowed with or without subfolders because it
  // holds no watch.
  for (const Case& c : cases) {
    CheckInput in;
    in.path = c.path;
    in.recursive = c.recursive;
    in.protected_roots = {"/etc", "/usr"};
    in.data_dir = tmp.Path("data");
    base::Status st = CheckWatchable(in, list, targets);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.path << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.path;
      EXPECT_NE(st.error().message().find(c.want), std::string::npos)
          << c.path << ": " << st.error().message();
    }
  }
  // A recursive watch may not hold another watch; updating a watch does
  // not collide with itself.
  CheckInput holder;
  // With no data directory or protected roots set, the temporary root is refused only because,
  // with subfolders, it would hold dl and tree.
  holder.path = tmp.path();
  holder.recursive = true;
  EXPECT_FALSE(CheckWatchable(holder, list, targets).ok());
  // The same path as dl is accepted when dl's own entry is excluded, as happens when a watch is
  // updated.
  CheckInput self;
  self.path = tmp.Path("dl");
  self.skip_id = "dl";
  EXPECT_TRUE(CheckWatchable(self, list, targets).ok());
}

// Note records a move of a.jpg into Images. PutBack stays false while nothing is back at the
// original place, and Placed stays true while the file is where it was moved. After a move back by
// hand, PutBack is true an hour later and false after 25 hours.
TEST(RecentMoves, PutBackByUndoOrHandWithinTheWindow) {
  TempDir tmp;
  using namespace std::chrono;
  const auto now = system_clock::now();
  RecentMoves recent;
  testutil::WriteFile(tmp.Path("Images/a.jpg"), "photo");
  recent.Note(tmp.Path("a.jpg"), tmp.Path("Images/a.jpg"), now);
  EXPECT_FALSE(recent.PutBack(tmp.Path("a.jpg"), now));  // nothing there yet
  EXPECT_TRUE(recent.Placed(tmp.Path("Images/a.jpg"), now));
  ASSERT_EQ(::rename(tmp.Path("Images/a.jpg").c_str(), tmp.Path("a.jpg").c_str()), 0);
  EXPECT_FALSE(recent.Placed(tmp.Path("Images/a.jpg"), now));
  EXPECT_TRUE(recent.PutBack(tmp.Path("a.jpg"), now + hours(1)));
  EXPECT_FALSE(recent.PutBack(tmp.Path("a.jpg"), now + hours(25)));

  // A different file of the same name is a new arrival.
  testutil::WriteFile(tmp.Path("Docs/r.pdf"), "old");
  recent.Note(tmp.Path("r.pdf"), tmp.Path("Docs/r.pdf"), now);
  testutil::WriteFile(tmp.Path("r.pdf"), "a new download");
  EXPECT_FALSE(recent.PutBack(tmp.Path("r.pdf"), now));

  // NotePath alone is enough for PutBack to report the path.
  recent.NotePath(tmp.Path("b.txt"), now);
  EXPECT_TRUE(recent.PutBack(tmp.Path("b.txt"), now));
}

}  // namespace
}  // namespace larkspur::watch
