/*
 * Drives Monitor against real temporary folders, with real waits. Each test starts a monitor with
 * shortened settle, batch and replace timings, calls Start before Add, changes files with plain
 * system calls, and then polls a Recorder until the expected batches or ended watches appear. The
 * Recorder collects what the monitor's callbacks deliver. Short sleeps prove that nothing was
 * taken too early, and a final sleep after Quiet gives a wrongly repeated file time to show up.
 */
#include "internal/watch/monitor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace larkspur::watch {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

// Records the batches and the ended watches; optionally moves each batch's
// files into "done/" like a run would.
struct Recorder {
  // Guards batches and ended: batchFn runs on the runner thread and endFn on the monitor's thread,
  // while the test thread reads both.
  std::mutex mu;
  std::vector<Batch> batches;
  std::map<std::string, std::string> ended;
  // When set, each batch's files are moved into done/ before the batch is recorded, so a test can
  // check that the move itself does not bring the file back.
  bool move = false;

  Monitor::BatchFn batchFn() {
    return [this](const Batch& b, std::stop_token) {
      if (move) {
        std::filesystem::create_directories(b.root + "/done");
        for (const std::string& rel : b.rels) {
          // filename() flattens a nested rel, so "sub/a.txt" lands at done/a.txt.
          std::filesystem::rename(b.root + "/" + rel, b.root + "/done/" +
                                                        std::filesystem::path(rel).filename().string());
        }
      }
      // The batch is recorded after the move, so once count() rises the files are already in
      // done/.
      std::lock_guard lock(mu);
      batches.push_back(b);
    };
  }
  Monitor::EndFn endFn() {
    return [this](const std::string& id, const std::string& why) {
      std::lock_guard lock(mu);
      ended[id] = why;
    };
  }
  // Flattens the rels in delivery order, so comparing the result checks both content and order
  // across batches.
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const Batch& b : batches) out.insert(out.end(), b.rels.begin(), b.rels.end());
    return out;
  }
  size_t count() {
    std::lock_guard lock(mu);
    return batches.size();
  }
};

// Polls every 20ms and checks once more after the deadline, so a condition that came true during
// the last sleep still counts. It returns false on timeout, which the ASSERT turns into a failure.
template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Default settle is 400ms with a 300ms batch window, so a file written once is delivered roughly
// 0.7s later.
MonitorOptions Fast(std::chrono::milliseconds settle = 400ms) {
  MonitorOptions o;
  o.settle = settle;
  o.batch = 300ms;
  o.replaced_within = 1s;
  return o;
}

TEST(Monitor, SlowWriteIsTakenOnlyAfterItSettles) {
  TempDir tmp;
  testutil::WriteFile(tmp.Path("old.txt"), "there before");
  Recorder rec;
  Monitor m(Fast(600ms), rec.batchFn(), rec.endFn());
  ASSERT_TRUE(m.Start().ok());
  ASSERT_TRUE(m.Add("w", tmp.path(), false).ok());

  // Six writes 250ms apart, each gap under the 600ms settle time, keep big.bin unsettled for about
  // 1.5s in all.
  int fd = ::open(tmp.Path("big.bin").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 6; i++) {
    ASSERT_EQ(::write(fd, "chunk", 5), 5);
    std::this_thread::sleep_for(250ms);  // each pause shorter than the settle time
    EXPECT_EQ(rec.count(), 0u) << "taken while still being written, after chunk " << i;
  }
  ::close(fd);
  ASSERT_TRUE(WaitFor([&] { return rec.count() == 1; }));
  EXPECT_EQ(rec.all(), std::vector<std::string>{"big.bin"});
  // Writing to a file that was there before the watch does not make it new.
  testutil::WriteFile(tmp.Path("old.txt"), "edited");
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(rec.count(), 1u);
  EXPECT_TRUE(m.Quiet());
}

TEST(Monitor, PartialDownloadRenamedIsTakenOnce) {
  TempDir tmp;
  Recorder rec;
  rec.move = true;
  Monitor m(Fast(), rec.batchFn(), rec.endFn());
  ASSERT_TRUE(m.Start().ok());
  ASSERT_TRUE(m.Add("w", tmp.path(), false).ok());
  testutil::WriteFile(tmp.Path("film.mkv.part"), "half");
  testutil::WriteFile(tmp.Path("~$draft.docx"), "lock");
  // 800ms is twice the 400ms settle time, so a file handled as a normal arrival would already have
  // been taken.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(rec.count(), 0u);
  testutil::WriteFile(tmp.Path("film.mkv.part"), "the whole film");
  ASSERT_EQ(::rename(tmp.Path("film.mkv.part").c_str(), tmp.Path("film.mkv").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return rec.count() >= 1 && m.Quiet(); }));
  // The extra wait after Quiet lets a duplicate delivery of film.mkv appear before the equality
  // check.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(rec.all(), std::vector<std::string>{"film.mkv"});
  EXPECT_TRUE(testutil::Exists(tmp.Path("done/film.mkv")));
}

// An editor saving through a temporary file renamed over the original.
void SaveAsEditorsDo(const std::string& dir, const std::string& name, const std::string& text) {
  // The temporary name starts with a dot, and hidden files are excluded by default.
  const std::string tmp = dir + "/.goutputstream-" + name;
  testutil::WriteFile(tmp, text);
  ASSERT_EQ(::rename(tmp.c_str(), (dir + "/" + name).c_str()), 0);
}

TEST(Monitor, SavingOverAKnownNameIsNoArrival) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.Path("sub"));
  testutil::WriteFile(tmp.Path("notes.txt"), "there before");
  testutil::WriteFile(tmp.Path("sub/deep.txt"), "there before");
  Recorder rec;
  Monitor m(Fast(), rec.batchFn(), rec.endFn());
  ASSERT_TRUE(m.Start().ok());
  ASSERT_TRUE(m.Add("w", tmp.path(), true).ok());

  SaveAsEditorsDo(tmp.path(), "notes.txt", "edited");
  SaveAsEditorsDo(tmp.Path("sub"), "deep.txt", "edited");
  // Others rename the original to a backup and write the name anew.
  ASSERT_EQ(::rename(tmp.Path("notes.txt").c_str(), tmp.Path("notes.txt~").c_str()), 0);
  testutil::WriteFile(tmp.Path("notes.txt"), "edited again");
  std::filesystem::remove(tmp.Path("notes.txt~"));
  // A file that arrived, was looked at and stayed is not new when saved.
  testutil::WriteFile(tmp.Path("kept.txt"), "arrived");
  ASSERT_TRUE(WaitFor([&] { return rec.count() == 1 && m.Quiet(); }));
  EXPECT_EQ(rec.all(), std::vector<std::string>{"kept.txt"});
  SaveAsEditorsDo(tmp.path(), "kept.txt", "edited");
  // A name that is new to the folder still arrives, by rename as by write.
  SaveAsEditorsDo(tmp.path(), "fresh.txt", "new");
  ASSERT_TRUE(WaitFor([&] { return rec.count() == 2 && m.Quiet(); }));
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(rec.all(), (std::vector<std::string>{"kept.txt", "fresh.txt"}));

  // Saved by writing a new file, deleting the original and renaming the
  // new one into its place: the file was replaced, it did not arrive.
  testutil::WriteFile(tmp.Path("notes.txt.tmp"), "saved again");
  std::filesystem::remove(tmp.Path("notes.txt"));
  ASSERT_EQ(::rename(tmp.Path("notes.txt.tmp").c_str(), tmp.Path("notes.txt").c_str()),
            0);
  // Deleted, and a while later written anew, a name is an arrival again.
  std::this_thread::sleep_for(2s);
  std::filesystem::remove(tmp.Path("notes.txt"));
  std::this_thread::sleep_for(2s);
  SaveAsEditorsDo(tmp.path(), "notes.txt", "a new file of that name");
  ASSERT_TRUE(WaitFor([&] { return rec.count() >= 3 && m.Quiet(); }));
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(rec.all(), (std::vector<std::string>{"kept.txt", "fresh.txt", "notes.txt"}));
}

TEST(Monitor, DownloadPlaceholderWaitsForTheDownload) {
  // A browser writes an empty file of the final name beside the partial
  // download and renames the download over it when done.
  TempDir tmp;
  Recorder rec;
  Monitor m(Fast(), rec.batchFn(), rec.endFn());
  ASSERT_TRUE(m.Start().ok());
  ASSERT_TRUE(m.Add("w", tmp.path(), false).ok());
  // The empty file and the partial download both exist for three settle times, and neither is
  // taken.
  testutil::WriteFile(tmp.Path("paper.pdf"), "");
  testutil::WriteFile(tmp.Path("paper.pdf.part"), "half");
  std::this_thread::sleep_for(1200ms);  // three settle times
  EXPECT_EQ(rec.count(), 0u);
  testutil::WriteFile(tmp.Path("paper.pdf.part"), "%PDF whole");
  ASSERT_EQ(::rename(tmp.Path("paper.pdf.part").c_str(), tmp.Path("paper.pdf").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return rec.count() >= 1 && m.Quiet(); }));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(rec.all(), std::vector<std::string>{"paper.pdf"});
  // The content check shows that the delivered paper.pdf is the renamed download, not the empty
  // placeholder.
  EXPECT_EQ(testutil::ReadFile(tmp.Path("paper.pdf")), "%PDF whole");
}

TEST(Monitor, ThousandFilesBecomeAFewBatchesNoneLostOrTwice) {
  TempDir tmp;
  Recorder rec;
  rec.move = true;
  Monitor m(Fast(), rec.batchFn(), rec.endFn());
  ASSERT_TRUE(m.Start().ok());
  ASSERT_TRUE(m.Add("w", tmp.path(), false).ok());
  // The files arrive within a few batch windows, so they should group into at most five batches.
  for (int i = 0; i < 1000; i++) {
    testutil::WriteFile(tmp.Path("f" + std::to_string(i) + ".txt"), "x");
  }
  ASSERT_TRUE(WaitFor([&] { return rec.all().size() >= 1000 && m.Quiet(); }));
  std::vector<std::string> got = rec.all();
  // Comparing the set size with the list size shows that no file was delivered twice.
  std::set<std::string> unique(got.begin(), got.end());
  EXPECT_EQ(got.size(), 1000u);
  EXPECT_EQ(unique.size(), 1000u);
  EXPECT_LE(rec.count(), 5u);
  for (int i = 0; i < 1000; i++) {
    EXPECT_TRUE(testutil::Exists(tmp.Path("done/f" + std::to_string(i) + ".txt")));
  }
}

TEST(Monitor, RecursiveWatchFollowsNewSubfoldersAndSkipsTargets) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.Path("Images"));
  Recorder rec;
  Monitor m(Fast(), rec.batchFn(), rec.endFn());
  ASSERT_TRUE(m.Start().ok());
  ASSERT_TRUE(
      m.Add("w", tmp.path(), true, [](const std::string& rel) { return rel == "Images"; }).ok());
  std::filesystem::create_directories(tmp.Path("new/deeper"));
  // The pause gives the monitor time to see new and new/deeper before a file is written into them.
  std::this_thread::sleep_for(100ms);
  testutil::WriteFile(tmp.Path("new/deeper/a.txt"), "a");
  testutil::WriteFile(tmp.Path("Images/b.jpg"), "b");
  // Neither b.jpg nor c.js is among the expected results.
  testutil::WriteFile(tmp.Path("node_modules/c.js"), "c");
  // A folder moved in whole brings its files along.
  TempDir other;
  testutil::WriteFile(other.Path("album/d.jpg"), "d");
  // The rename moves album and its existing d.jpg into the watched tree at once.
  ASSERT_EQ(::rename(other.Path("album").c_str(), tmp.Path("album").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return rec.all().size() >= 2 && m.Quiet(); }));
  std::this_thread::sleep_for(600ms);
  std::vector<std::string> got = rec.all();
  // Sorting makes the check independent of the order in which the folders settled.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"album/d.jpg", "new/deeper/a.txt"}));
}

TEST(Monitor, WatchedFolderDeletedEndsTheWatch) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.Path("dl"));
  Recorder rec;
  Monitor m(Fast(), rec.batchFn(), rec.endFn());
  ASSERT_TRUE(m.Start().ok());
  ASSERT_TRUE(m.Add("w", tmp.Path("dl"), true).ok());
  testutil::WriteFile(tmp.Path("dl/pending.txt"), "x");
  // pending.txt is still waiting to settle when its folder disappears, so it must be dropped
  // rather than delivered.
  std::filesystem::remove_all(tmp.Path("dl"));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(rec.mu);
    return rec.ended.count("w") != 0;
  }));
  EXPECT_NE(rec.ended["w"].find("was removed"), std::string::npos) << rec.ended["w"];
  EXPECT_FALSE(m.Watching("w"));
  // Quiet shows that the ended watch left no candidate or pending batch behind.
  EXPECT_TRUE(m.Quiet());
  EXPECT_EQ(rec.count(), 0u);
  // The monitor goes on serving other watches.
  std::filesystem::create_directories(tmp.Path("dl2"));
  // A second watch added after the first one ended must still be served.
  ASSERT_TRUE(m.Add("v", tmp.Path("dl2"), false).ok());
  testutil::WriteFile(tmp.Path("dl2/x.txt"), "x");
  ASSERT_TRUE(WaitFor([&] { return rec.count() == 1; }));
}

TEST(Monitor, AddRefusesWhatCannotBeWatched) {
  TempDir tmp;
  Recorder rec;
  Monitor m(Fast(), rec.batchFn(), rec.endFn());
  ASSERT_TRUE(m.Start().ok());
  base::Status st = m.Add("w", tmp.Path("missing"), false);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("does not exist"), std::string::npos);
  EXPECT_FALSE(m.Watching("w"));
  // The watch-limit sentence is checked directly through AddWatchError rather than by exhausting
  // the system limit.
  EXPECT_NE(AddWatchError("/x", ENOSPC).find("limit of watched folders"), std::string::npos);
}

TEST(Monitor, IdleMonitorDoesNotWakeUp) {
  TempDir tmp;
  Recorder rec;
  Monitor m(Fast(), rec.batchFn(), rec.endFn());
  ASSERT_TRUE(m.Start().ok());
  ASSERT_TRUE(m.Add("w", tmp.path(), true).ok());
  // The short pause lets the wakeups from Start and Add pass before the count is sampled.
  std::this_thread::sleep_for(100ms);
  int64_t before = m.Wakeups();
  std::this_thread::sleep_for(1500ms);
  // With nothing arriving, the count must stay unchanged across 1.5s, which shows that the idle
  // monitor runs no timer.
  EXPECT_EQ(m.Wakeups(), before);
}

}  // namespace
}  // namespace larkspur::watch
