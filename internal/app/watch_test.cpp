// Watch folders end to end in one process: real inotify on temp folders,
// the real tidy pipeline, the history and undo.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/app/app.h"
#include "internal/app/watch_service.h"
#include "internal/appevent/appevent.h"
#include "internal/base/quote.h"
#include "internal/notify/notify.h"
#include "internal/testutil/counts.h"
#include "internal/testutil/testutil.h"
#include "internal/watch/list.h"
#include "tests/cloud/cloudstub.h"

namespace larkspur::app {
namespace {

using namespace std::chrono_literals;
using testutil::Exists;
using testutil::ScopedHome;
using testutil::TempDir;

// Polls done every 25 ms until it returns true or the limit (20 s by default, about 800 polls)
// runs out. The watcher tidies on its own thread, so the tests must wait rather than check once.
template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit = 20s) {
  // The deadline uses the steady clock, so a change to the wall clock cannot cut the wait short or
  // stretch it.
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(25ms);
  }
  // One last check after the deadline, so a condition that becomes true during the final sleep
  // still counts.
  return done();
}

// Settle quickly: the setting, not a shortcut in the code.
void FastSettle() {
  // Writes SettleSeconds = 1 into the stored list, which every test here does before
  // StartWatching. An ASSERT inside a void helper only leaves the helper: the test is marked
  // failed but the caller keeps running.
  ASSERT_TRUE(watch::Edit([](watch::WatchList& l) {
                l.SettleSeconds = 1;
                return base::Ok();
              }).ok());
}

// Collects every "watch:changed" payload from the moment it is built. Emit calls sinks on the
// emitting thread, which can be the runner thread, so the vector is guarded by mu while the test
// thread reads it.
struct Events {
  std::mutex mu;
  std::vector<Json> changed;
  int handle = 0;
  Events() {
    handle = appevent::Attach([this](const std::string& name, const Json& data) {
      if (name != "watch:changed") return;
      std::lock_guard lock(mu);
      changed.push_back(data);
    });
  }
  // Detaching in the destructor keeps a sink that captures this from outliving the object.
  ~Events() { appevent::Detach(handle); }
  // Returns a copy of the newest payload, or a null Json when none has arrived yet, which is why
  // callers test is_object first.
  Json last() {
    std::lock_guard lock(mu);
    return changed.empty() ? Json() : changed.back();
  }
};

// Each run the watch made accounts for every operation it planned.
void RunsAddUp() {
  EXPECT_TRUE(
      testutil::RecordedRunsAddUp(std::string(getenv("HOME")) + "/.larkspur/history.db"));
}

// The one run recorded for root, with its operations.
std::vector<TidyOpHistoryItem> OnlyRun(App& app, std::string* task_id) {
  // Returns an empty list both on a failed query and when the history does not hold exactly one
  // run, so WaitFor keeps polling. A second, unwanted run therefore surfaces as a timeout or as an
  // empty list. task_id is only written when exactly one run exists.
  RunsAddUp();
  base::Result<TidyHistoryPage> page = app.TidyListHistory(1, 50);
  if (!page.ok() || page->Items.size() != 1) return {};
  *task_id = page->Items[0].ID;
  base::Result<std::vector<TidyOpHistoryItem>> ops = app.TidyListOperations(*task_id);
  return ops.ok() ? *ops : std::vector<TidyOpHistoryItem>{};
}

// already-here.pdf is written before watching starts and must survive: only files that arrive
// after the start get tidied.
TEST(WatchFolders, ArrivalIsTidiedRecordedUndoableAndNotTakenAgain) {
  ScopedHome home;
  TempDir dl;
  testutil::WriteFile(dl.Path("already-here.pdf"), "old");
  FastSettle();
  Events events;
  // The notification follows the run's record from the runner thread.
  std::atomic<int> notified = 0;
  std::mutex body_mu;
  std::string body;
  // SetActionSender returns the previous sender, which the end of the test restores.
  notify::ActionSender prev = notify::SetActionSender(
      [&](const std::string&, const std::string& b, const std::string& label,
          std::function<void()>) {
        std::lock_guard lock(body_mu);
        body = b + "|" + label;
        notified++;
        return base::Ok();
      });
  App app;
  base::Result<WatchInfo> added = app.WatchAdd(dl.path(), false, false);
  ASSERT_TRUE(added.ok()) << added.error().message();
  base::Result<std::vector<std::string>> started = app.StartWatching({});
  ASSERT_TRUE(started.ok()) << started.error().message();
  // An empty list means no folder was refused on start.
  EXPECT_TRUE(started->empty());
  base::Result<WatchListResult> listed = app.WatchList();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->Watches.size(), 1u);
  EXPECT_EQ(listed->Watches[0].State, "watching");

  testutil::WriteFile(dl.Path("report.pdf"), "%PDF-1.4 new");
  std::string task;
  std::vector<TidyOpHistoryItem> ops;
  ASSERT_TRUE(WaitFor([&] {
    ops = OnlyRun(app, &task);
    return !ops.empty();
  }));
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].SourceRel, "report.pdf");
  EXPECT_EQ(ops[0].Status, "executed");
  EXPECT_TRUE(Exists(dl.Path(ops[0].TargetRel)));
  EXPECT_FALSE(Exists(dl.Path("report.pdf")));
  EXPECT_TRUE(Exists(dl.Path("already-here.pdf")));  // was there before: left alone
  // lastRun shows up in a later "watch:changed" event than the one the history write may trigger,
  // so this waits a second time.
  ASSERT_TRUE(WaitFor([&] {
    Json last = events.last();
    return last.is_object() && !last["watches"][0]["lastRun"].is_null();
  }));
  Json run = events.last()["watches"][0]["lastRun"];
  EXPECT_EQ(run["taskId"], task);
  EXPECT_EQ(run["moved"], 1);
  ASSERT_TRUE(WaitFor([&] { return notified.load() >= 1; }));
  // Exactly one notification: each run sends one, and only one run took place.
  EXPECT_EQ(notified.load(), 1);
  {
    std::lock_guard body_lock(body_mu);
    EXPECT_NE(
        body.find("1 file tidied in " + std::filesystem::path(dl.path()).filename().string()),
        std::string::npos)
        << body;
  }

  // Undo puts it back; the watcher sees it arrive and leaves it there.
  base::Result<TidyUndoResult> undone = app.TidyUndo(task);
  ASSERT_TRUE(undone.ok()) << undone.error().message();
  EXPECT_EQ(undone->Reverted, 1);
  ASSERT_TRUE(Exists(dl.Path("report.pdf")));
  // 2.5 s is longer than the 1 s settle, giving the watcher time to react to the restored file.
  // The history total staying at 1 shows it started no second run.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(Exists(dl.Path("report.pdf")));
  base::Result<TidyHistoryPage> page = app.TidyListHistory(1, 50);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->Total, 1);
  RunsAddUp();
  app.ServiceShutdown();
  notify::SetActionSender(prev);
}

// After a restart the watch knows the files its runs moved by identity,
// from the history: a new download under a tidied file's name is tidied,
// and the tidied file put back by undo stays where the user wanted it.
TEST(WatchFolders, AfterARestartMovedFilesAreKnownByIdentity) {
  // The first App lives in its own scope, so its shutdown lets go of the watcher before the second
  // App starts. That App adds no watch and relies on the stored list.
  ScopedHome home;
  TempDir dl;
  FastSettle();
  std::string first_task, first_target;
  {
    App app;
    ASSERT_TRUE(app.WatchAdd(dl.path(), false, false).ok());
    ASSERT_TRUE(app.StartWatching({}).ok());
    testutil::WriteFile(dl.Path("document.pdf"), "%PDF-1.4 first");
    std::vector<TidyOpHistoryItem> ops;
    ASSERT_TRUE(WaitFor([&] {
      ops = OnlyRun(app, &first_task);
      return !ops.empty();
    }));
    ASSERT_EQ(ops[0].Status, "executed");
    first_target = ops[0].TargetRel;
    RunsAddUp();
    app.ServiceShutdown();
  }
  App app;
  ASSERT_TRUE(app.StartWatching({}).ok());
  // Same name and new content. Both the extra run (Total == 2) and the file leaving its arrival
  // spot are needed to show it was tidied.
  testutil::WriteFile(dl.Path("document.pdf"), "%PDF-1.4 a new download");
  ASSERT_TRUE(WaitFor([&] {
    base::Result<TidyHistoryPage> page = app.TidyListHistory(1, 50);
    return page.ok() && page->Total == 2 && !Exists(dl.Path("document.pdf"));
  })) << "the new download was left where it arrived";
  // The first run's target still holds the first content, so the new download did not land on top
  // of it.
  EXPECT_EQ(testutil::ReadFile(dl.Path(first_target)), "%PDF-1.4 first");

  // Undo puts "first" back under document.pdf. After 2.5 s it is still there and the total is
  // still 2, so the watcher recognised the file as one its own run had moved and did not take it
  // again.
  base::Result<TidyUndoResult> undone = app.TidyUndo(first_task);
  ASSERT_TRUE(undone.ok()) << undone.error().message();
  EXPECT_EQ(undone->Reverted, 1);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(testutil::ReadFile(dl.Path("document.pdf")), "%PDF-1.4 first");
  base::Result<TidyHistoryPage> page = app.TidyListHistory(1, 50);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->Total, 2);
  RunsAddUp();
  app.ServiceShutdown();
}

TEST(WatchFolders, RecursiveWatchLeavesCategoryFoldersAlone) {
  ScopedHome home;
  TempDir dl;
  FastSettle();
  App app;
  ASSERT_TRUE(app.WatchAdd(dl.path(), true, false).ok());
  ASSERT_TRUE(app.StartWatching({}).ok());
  // std::set is ordered, so begin() is the first category name alphabetically. The file below
  // lands inside that category folder.
  std::set<std::string> names = categoryFolderNames(config::Load().config);
  ASSERT_FALSE(names.empty());
  const std::string category = *names.begin();
  std::filesystem::create_directories(dl.Path("project"));
  // The folder is created, then 200 ms pass before files are written into it, giving the recursive
  // watch time to take in the new subfolder.
  std::this_thread::sleep_for(200ms);
  testutil::WriteFile(dl.Path(category + "/placed-by-hand.pdf"), "mine");
  testutil::WriteFile(dl.Path("project/notes.pdf"), "%PDF new");
  std::string task;
  std::vector<TidyOpHistoryItem> ops;
  ASSERT_TRUE(WaitFor([&] {
    ops = OnlyRun(app, &task);
    return !ops.empty();
  }));
  ASSERT_EQ(ops.size(), 1u);
  // Only project/notes.pdf was tidied; the file placed by hand inside a category folder was not.
  EXPECT_EQ(ops[0].SourceRel, "project/notes.pdf");
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(Exists(dl.Path(category + "/placed-by-hand.pdf")));
  // After 1.5 s the run's own target is still in place and the history still holds one run, so the
  // watch did not pick up what it had just filed.
  EXPECT_TRUE(Exists(dl.Path(ops[0].TargetRel)));  // the run's own result is not taken again
  base::Result<TidyHistoryPage> page = app.TidyListHistory(1, 50);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->Total, 1);
  RunsAddUp();
  app.ServiceShutdown();
}

TEST(WatchFolders, RecursiveWatchLeavesAnAlbumArrivingWhole) {
  ScopedHome home;
  TempDir dl;
  FastSettle();
  App app;
  ASSERT_TRUE(app.WatchAdd(dl.path(), true, false).ok());
  ASSERT_TRUE(app.StartWatching({}).ok());
  std::filesystem::create_directories(dl.Path("Blue Hour"));
  std::this_thread::sleep_for(200ms);
  for (const char* rel : {"Blue Hour/01 - Intro.flac", "Blue Hour/02 - Night.flac",
                          "Blue Hour/cover.jpg"}) {
    testutil::WriteFile(dl.Path(rel), rel);
  }
  testutil::WriteFile(dl.Path("notes.pdf"), "%PDF new");
  std::string task;
  std::vector<TidyOpHistoryItem> ops;
  ASSERT_TRUE(WaitFor([&] {
    ops = OnlyRun(app, &task);
    return !ops.empty();
  }));
  std::this_thread::sleep_for(1500ms);
  // The ops are read again after 1.5 s: had a later run taken the album, OnlyRun would find two
  // runs and return an empty list, and the size check would fail.
  ops = OnlyRun(app, &task);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].SourceRel, "notes.pdf");
  for (const char* rel : {"Blue Hour/01 - Intro.flac", "Blue Hour/02 - Night.flac",
                          "Blue Hour/cover.jpg"}) {
    EXPECT_TRUE(Exists(dl.Path(rel))) << rel;
  }
  app.ServiceShutdown();
}

TEST(WatchFolders, MethodsRefuseUnsafeFoldersAndReportState) {
  ScopedHome home;
  TempDir dl;
  App app;
  shell::Registry r;
  app.Bind(r);
  Events events;

  // Each unsafe path is paired with a fragment of the error text it must produce. The home folder
  // itself is refused as a data folder because it contains .larkspur.
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"", "choose a folder"},
      {"/usr/share", "system folder"},
      {home.path() + "/.larkspur", "data folder"},
      {home.path(), "data folder"},
      {dl.Path("nope"), "does not exist"},
  };
  // .larkspur is created before the calls, so the data-folder checks see it existing.
  std::filesystem::create_directories(home.path() + "/.larkspur");
  for (const Case& c : cases) {
    base::Result<WatchInfo> got = app.WatchAdd(c.path, false, false);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
  }

  // A typed folder is taken byte for byte: blanks around it name another
  // folder, never this one trimmed.
  const std::string photos = dl.Path("Photos");
  std::filesystem::create_directories(photos);
  std::filesystem::create_directories(photos + " ");
  // Photos and "Photos " both exist. Leading blanks, a trailing newline or tab, and "/ " must not
  // be trimmed down to either of them, so each of these variants is refused.
  for (const std::string& other : {"  " + photos, photos + "\n", photos + "\t", photos + "/ "}) {
    base::Result<WatchInfo> got = app.WatchAdd(other, false, false);
    EXPECT_FALSE(got.ok()) << base::Quote(other) << " watched as " << got->Path;
  }
  base::Result<WatchInfo> spaced = app.WatchAdd(photos + " ", false, false);
  ASSERT_TRUE(spaced.ok()) << spaced.error().message();
  EXPECT_EQ(spaced->Path, photos + " ");
  ASSERT_TRUE(app.WatchRemove(spaced->ID).ok());

  // A trailing slash is removed, so Path equals dl.path(). The third argument turns AI on, and the
  // state is "stopped" because nothing was started.
  base::Result<WatchInfo> added = app.WatchAdd(dl.path() + "/", false, true);
  ASSERT_TRUE(added.ok()) << added.error().message();
  EXPECT_EQ(added->Path, dl.path());
  EXPECT_TRUE(added->AI);
  EXPECT_EQ(added->State, "stopped");  // nothing started the watcher here
  // Adding the same folder a second time is refused.
  EXPECT_FALSE(app.WatchAdd(dl.path(), false, false).ok());

  base::Result<WatchInfo> paused = app.WatchUpdate(added->ID, true, false, true);
  ASSERT_TRUE(paused.ok());
  EXPECT_EQ(paused->State, "paused");
  EXPECT_TRUE(paused->Recursive);
  // Updating an unknown ID fails rather than creating a watch.
  EXPECT_FALSE(app.WatchUpdate("missing", false, false, false).ok());

  ASSERT_TRUE(app.WatchPauseAll(true).ok());
  base::Result<watch::WatchList> stored = watch::Load();
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->Paused);
  struct stat st {};
  ASSERT_EQ(::stat((home.path() + "/.larkspur/watch.toml").c_str(), &st), 0);
  // watch.toml is stored readable and writable by its owner only (0600).
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Through the bridge, by short name, as the interface calls them.
  shell::CallResult listed = r.Call(*r.Find("app.App.WatchList"), Json::array());
  ASSERT_EQ(listed.kind, shell::CallResult::Kind::kOk);
  EXPECT_EQ(listed.value["paused"], true);
  EXPECT_EQ(listed.value["watches"][0]["path"], dl.path());
  EXPECT_TRUE(listed.value["watches"][0]["lastRun"].is_null());
  shell::CallResult removed =
      r.Call(*r.Find("app.App.WatchRemove"), Json::array({added->ID}));
  ASSERT_EQ(removed.kind, shell::CallResult::Kind::kOk);
  // Removing the watch emits "watch:changed" with an empty list.
  EXPECT_TRUE(events.last()["watches"].empty());
  EXPECT_FALSE(app.WatchRemove(added->ID).ok());
}

TEST(WatchFolders, CommandLineFoldersAreCheckedAndNotStored) {
  ScopedHome home;
  TempDir dl;
  App app;
  // dl is accepted; /etc and the missing folder come back as two problems instead of failing the
  // start.
  base::Result<std::vector<std::string>> started =
      app.StartWatching({dl.path(), "/etc", dl.Path("missing")});
  ASSERT_TRUE(started.ok()) << started.error().message();
  ASSERT_EQ(started->size(), 2u);
  base::Result<WatchListResult> listed = app.WatchList();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->Watches.size(), 1u);
  // A folder from the command line is watched as Temporary and never written to the stored list.
  EXPECT_TRUE(listed->Watches[0].Temporary);
  EXPECT_EQ(listed->Watches[0].State, "watching");
  base::Result<watch::WatchList> stored = watch::Load();
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->Watches.empty());

  // A second watcher of the same user waits for the first.
  App other;
  // The second App starts without error, but the first still holds the per-user watcher lock, so
  // its watch reports "elsewhere" instead of "watching".
  ASSERT_TRUE(other.StartWatching({dl.path()}).ok());
  base::Result<WatchListResult> theirs = other.WatchList();
  ASSERT_TRUE(theirs.ok());
  ASSERT_EQ(theirs->Watches.size(), 1u);
  EXPECT_EQ(theirs->Watches[0].State, "elsewhere");
  RunsAddUp();
  app.ServiceShutdown();
  other.ServiceShutdown();
}

// ---- AI per watch -----------------------------------------------------------------

constexpr const char* kGatewayKey = "sk-watch-gateway";

// A watch with AI on over dl, the settings pointing at the cloud stand-in.
void WatchWithAI(App& app, const TempDir& dl, const cloudstub::CloudStub& stub,
                 const std::string& key) {
  // The config is saved with the AI URL and key before the watch is added and started. An empty
  // key leaves AI unconfigured.
  config::Config cfg = config::Defaults();
  cfg.Locale = "en";
  cfg.LarkAPIURL = stub.BaseURL();
  cfg.LarkAPIKey = key;
  ASSERT_TRUE(config::Save(cfg).ok());
  FastSettle();
  ASSERT_TRUE(app.WatchAdd(dl.path(), false, true).ok());
  ASSERT_TRUE(app.StartWatching({}).ok());
}

// Returns a null Json while there is no list, no watch, or no finished run, so tests can wait on
// is_null().
Json StoredLastRun(App& app) {
  base::Result<WatchListResult> listed = app.WatchList();
  if (!listed.ok() || listed->Watches.empty() || !listed->Watches[0].LastRun) return Json();
  return ToJSON(*listed->Watches[0].LastRun);
}

// The stand-in's reply placing the files named with their folders.
cloudstub::AIReply Suggestions(const std::vector<std::pair<std::string, std::string>>& items) {
  // Builds a chat reply with no groups and one suggestion per name, each with confidence 0.95 and
  // the folder it should go into.
  Json list = Json::array();
  for (const auto& [name, folder] : items) {
    list.push_back({{"fileId", "{{id:" + name + "}}"},
                    {"folder", folder},
                    {"confidence", 0.95},
                    {"reason", "looks like it"}});
  }
  cloudstub::AIReply r;
  r.text = Json{{"groups", Json::array()}, {"suggestions", list}}.dump();
  return r;
}

TEST(WatchFoldersAI, AdviceTidiesOnlyTheNewFiles) {
  ScopedHome home;
  TempDir dl;
  cloudstub::CloudStub stub;
  ASSERT_GT(stub.Start(), 0);
  stub.AddGatewayKey(kGatewayKey);
  // older.qqq is already present and the reply also suggests a folder for it; because it did not
  // arrive after the start, it must stay put.
  testutil::WriteFile(dl.Path("older.qqq"), "was here before");
  stub.AddChatReply(Suggestions({{"budget.qqq", "Documents"}, {"older.qqq", "Documents"}}));
  App app;
  WatchWithAI(app, dl, stub, kGatewayKey);

  testutil::WriteFile(dl.Path("budget.qqq"), "numbers");
  testutil::WriteFile(dl.Path("mystery.zzz"), "no one knows");
  testutil::WriteFile(dl.Path("report.pdf"), "%PDF-1.4 new");
  std::string task;
  std::vector<TidyOpHistoryItem> ops;
  ASSERT_TRUE(WaitFor([&] {
    ops = OnlyRun(app, &task);
    // The operations and the watch's last run are recorded separately, so the test waits for both.
    return !ops.empty() && !StoredLastRun(app).is_null();
  }));
  std::map<std::string, TidyOpHistoryItem> by_source;
  for (const TidyOpHistoryItem& op : ops) by_source[op.SourceRel] = op;
  ASSERT_EQ(by_source.size(), 2u);
  EXPECT_EQ(by_source["budget.qqq"].TargetRel, "Documents/budget.qqq");
  EXPECT_EQ(by_source["report.pdf"].Status, "executed");  // by its rule
  EXPECT_TRUE(Exists(dl.Path("Documents/budget.qqq")));
  // Placed by neither: stays where it arrived, no "unsorted" folder.
  EXPECT_TRUE(Exists(dl.Path("mystery.zzz")));
  EXPECT_TRUE(Exists(dl.Path("older.qqq")));
  Json last = StoredLastRun(app);
  // moved is 2: budget.qqq placed by AI and report.pdf placed by its rule. mystery.zzz was placed
  // by neither and is not counted.
  EXPECT_EQ(last["moved"], 2);
  EXPECT_FALSE(last.contains("aiFallback")) << last.dump();

  // The model heard of the arrivals only.
  ASSERT_EQ(stub.Count("POST", "/v1/chat/completions"), 1);
  for (const cloudstub::Seen& s : stub.Requests()) {
    if (s.path != "/v1/chat/completions") continue;
    EXPECT_NE(s.body.find("budget.qqq"), std::string::npos);
    EXPECT_NE(s.body.find("mystery.zzz"), std::string::npos);
    EXPECT_EQ(s.body.find("older.qqq"), std::string::npos);
  }
  // Undone like any run.
  base::Result<TidyUndoResult> undone = app.TidyUndo(task);
  ASSERT_TRUE(undone.ok()) << undone.error().message();
  // Undo reverts both moves, the one advised by AI as well as the one made by the rule.
  EXPECT_EQ(undone->Reverted, 2);
  EXPECT_TRUE(Exists(dl.Path("budget.qqq")));
  RunsAddUp();
  app.ServiceShutdown();
}

TEST(WatchFoldersAI, WithoutAIRulesStillRunAndTheWatchSaysWhy) {
  struct Case {
    const char* name;
    std::string key;                     // empty: no key and no account
    std::optional<cloudstub::Fault> fault;
    std::optional<cloudstub::AIReply> reply;
    const char* code;
  };
  cloudstub::Fault no_catalogue;
  no_catalogue.path = "/v1/models";
  no_catalogue.status = 503;
  no_catalogue.body = R"({"error":"down"})";
  no_catalogue.times = -1;
  cloudstub::AIReply denied;
  denied.status = 401;
  denied.body = R"({"error":"bad key"})";
  // Empty key gives AI_NOT_CONFIGURED, a 401 from the model gives AI_INVALID_KEY, and a catalogue
  // answering 503 only has to yield some non-empty code.
  const auto cases = std::to_array<Case>({
      {"not set up", "", std::nullopt, std::nullopt, "AI_NOT_CONFIGURED"},
      {"model refuses the key", kGatewayKey, std::nullopt, denied, "AI_INVALID_KEY"},
      {"catalogue down", kGatewayKey, no_catalogue, std::nullopt, nullptr},
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own home, folder, stub and App, so no stored list, history or lock
    // carries over to the next case.
    ScopedHome home;
    TempDir dl;
    cloudstub::CloudStub stub;
    ASSERT_GT(stub.Start(), 0);
    stub.AddGatewayKey(kGatewayKey);
    if (c.fault) stub.AddFault(*c.fault);
    if (c.reply) stub.AddChatReply(*c.reply);
    App app;
    WatchWithAI(app, dl, stub, c.key);
    testutil::WriteFile(dl.Path("report.pdf"), "%PDF-1.4 new");
    testutil::WriteFile(dl.Path("mystery.zzz"), "no one knows");
    std::string task;
    std::vector<TidyOpHistoryItem> ops;
    ASSERT_TRUE(WaitFor([&] {
      ops = OnlyRun(app, &task);
      return !ops.empty() && !StoredLastRun(app).is_null();
    }));
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].SourceRel, "report.pdf");
    EXPECT_EQ(ops[0].Status, "executed");
    EXPECT_TRUE(Exists(dl.Path(ops[0].TargetRel)));
    EXPECT_TRUE(Exists(dl.Path("mystery.zzz")));
    Json last = StoredLastRun(app);
    EXPECT_EQ(last["moved"], 1);
    ASSERT_TRUE(last.contains("aiFallback")) << last.dump();
    if (c.code != nullptr) {
      EXPECT_EQ(last["aiFallback"], c.code);
    } else {
      EXPECT_FALSE(last["aiFallback"].get<std::string>().empty());
    }
    if (c.key.empty()) {
      // With no key, the stub receives no request of any kind.
      EXPECT_TRUE(stub.Requests().empty());
    }
    // Stored with the watch, so the settings show it after a restart too.
    base::Result<watch::WatchList> stored = watch::Load();
    ASSERT_TRUE(stored.ok());
    // The fallback code stored in the watch's Last record matches what WatchList reports.
    EXPECT_EQ(stored->Watches.at(0).Last.AIFallback, last["aiFallback"].get<std::string>());
    RunsAddUp();
    app.ServiceShutdown();
  }
}

// The only arrival has no rule and AI is not set up: the watch still records a run with moved 0
// and the reason, while the history stays empty (Total 0).
TEST(WatchFoldersAI, NothingToTidyStillRecordsWhyAIWasNotAsked) {
  ScopedHome home;
  TempDir dl;
  cloudstub::CloudStub stub;
  ASSERT_GT(stub.Start(), 0);
  App app;
  WatchWithAI(app, dl, stub, "");
  testutil::WriteFile(dl.Path("mystery.zzz"), "no one knows");
  ASSERT_TRUE(WaitFor([&] { return !StoredLastRun(app).is_null(); }));
  Json last = StoredLastRun(app);
  EXPECT_EQ(last["moved"], 0);
  EXPECT_EQ(last["aiFallback"], "AI_NOT_CONFIGURED");
  EXPECT_TRUE(Exists(dl.Path("mystery.zzz")));
  base::Result<TidyHistoryPage> page = app.TidyListHistory(1, 50);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->Total, 0);
  RunsAddUp();
  app.ServiceShutdown();
}

}  // namespace
}  // namespace larkspur::app
