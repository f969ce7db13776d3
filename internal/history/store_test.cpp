/*
 * Tests the SQLite history store through its public calls and also by reading the database file on
 * a second, read-only connection, so each check sees what was committed rather than only what the
 * store reports. A fixture opens a fresh store in a temporary directory for each test. Several
 * tests drop the store with reset and call Open again to act as a later process, which is how
 * prepared rows and unfinished tasks get settled. One test builds a database of the earlier schema
 * by hand, and another blocks one kind of write with a trigger added from a separate connection.
 */
#include "internal/history/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <chrono>

#include "internal/testutil/testutil.h"

namespace larkspur::history {
namespace {

using domain::OperationResult;
using domain::SortingTask;
using std::chrono::milliseconds;

// Runs one query on a separate connection and returns the first column of
// every row, joined by ",".
std::string Query(const std::string& db_path, const std::string& sql) {
  // Query opens its own read-only connection, so it reads what is in the file, apart from the
  // store's connection and its cached statements.
  sqlite3* db = nullptr;
  // EXPECT is used rather than ASSERT because gtest's ASSERT macros only compile in functions that
  // return void, and this one returns a string.
  EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  std::string out;
  while (sqlite3_step(s) == SQLITE_ROW) {
    if (!out.empty()) out += ",";
    const unsigned char* t = sqlite3_column_text(s, 0);
    // A NULL column reads back as the text "NULL", so a test can tell a missing value from an
    // empty string.
    out += t == nullptr ? "NULL" : reinterpret_cast<const char*>(t);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

// Each task made here has the same source root, three files, status "pending" and "not_undone";
// tests change only the fields they check.
SortingTask Task(std::string id, int64_t created_ms) {
  SortingTask t;
  t.ID = std::move(id);
  t.SourceRoot = "/home/u/Downloads";
  t.CreatedAt = base::FromUnixMillis(created_ms);
  t.Status = "pending";
  t.TotalFiles = 3;
  t.UndoStatus = "not_undone";
  return t;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Open(path_);
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = std::move(*s);
  }
  testutil::TempDir dir_;
  // path_ is declared after dir_, and members are initialised in declaration order, so the
  // temporary directory exists before its Path is taken.
  std::string path_ = dir_.Path("history.db");
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, OpenCreatesTheSchemaOnceInWalMode) {
  // Names starting with sqlite_ belong to SQLite itself, such as the table AUTOINCREMENT creates,
  // so they are left out and only the store's own schema is compared.
  const std::string kObjects =
      "SELECT type || ':' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
      "ORDER BY name";
  EXPECT_EQ(Query(path_, kObjects),
            "table:created_folders,index:idx_folders_task,index:idx_ops_task,"
            "table:sorting_operations,table:sorting_tasks");
  EXPECT_EQ(Query(path_, "SELECT name FROM pragma_table_info('sorting_tasks')"),
            "id,source_root,created_at,completed_at,status,ai_enabled,total_files,"
            "moved_files,failed_files,undo_status");
  EXPECT_EQ(Query(path_, "SELECT name FROM pragma_table_info('sorting_operations')"),
            "id,task_id,operation_id,source_abs,target_abs,status,error,recorded_at,"
            "file_dev,file_ino,file_size,file_mtime_ns,trash_entry");
  // WAL mode is kept in the database file, so this second connection reports "wal" only because
  // Open set it on the file.
  EXPECT_EQ(Query(path_, "PRAGMA journal_mode"), "wal");
  ASSERT_TRUE(store_->RecordTask(Task("t1", 1000)).ok());

  // A second Open of the same file, with the first store still open, must neither duplicate nor
  // drop anything: the objects match and task t1 is still there.
  auto again = Store::Open(path_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Query(path_, kObjects),
            "table:created_folders,index:idx_folders_task,index:idx_ops_task,"
            "table:sorting_operations,table:sorting_tasks");
  EXPECT_EQ(Query(path_, "SELECT id FROM sorting_tasks"), "t1");
}

TEST_F(StoreTest, OpenFailures) {
  // SQLite does not create missing parent directories, so Open fails here.
  auto missing_dir = Store::Open(dir_.Path("no/such/dir/history.db"));
  EXPECT_FALSE(missing_dir.ok());

  const std::string bad = dir_.Path("bad.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(bad.c_str(), &db), SQLITE_OK);
  // With a view holding the operations table's name, the store's index has nothing it may index,
  // so Open fails and passes on SQLite's message behind a "migrate:" prefix.
  ASSERT_EQ(sqlite3_exec(db, "CREATE VIEW sorting_operations AS SELECT 1 AS task_id",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  auto s = Store::Open(bad);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "migrate: views may not be indexed");
}

TEST_F(StoreTest, TaskLifecycle) {
  SortingTask first = Task("t1", 1'700'000'000'123);
  ASSERT_TRUE(store_->RecordTask(first).ok());
  // Recording the same task again keeps its creation time and takes the
  // rest from the new record.
  SortingTask second = Task("t1", 1'800'000'000'000);
  second.Status = "done";
  second.AIEnabled = true;
  second.MovedFiles = 2;
  second.FailedFiles = 1;
  ASSERT_TRUE(store_->RecordTask(second).ok());

  base::Result<SortingTask> got = store_->GetTask("t1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(base::UnixMillis(*got->CreatedAt), 1'700'000'000'123);
  // Neither record set a completion time, and RecordTask does not write one, so it stays empty
  // until CompleteTask.
  EXPECT_FALSE(got->CompletedAt.has_value());
  EXPECT_EQ(got->Status, "done");
  EXPECT_TRUE(got->AIEnabled);
  EXPECT_EQ(got->TotalFiles, 3);
  EXPECT_EQ(got->MovedFiles, 2);
  EXPECT_EQ(got->FailedFiles, 1);
  EXPECT_EQ(got->UndoStatus, "not_undone");

  // before is taken just ahead of the call, so the completion time CompleteTask stamps as now must
  // be at least before.
  const int64_t before = base::NowMillis();
  ASSERT_TRUE(store_->CompleteTask("t1", "partial", 5, 4).ok());
  ASSERT_TRUE(store_->SetUndoStatus("t1", "undo_failed").ok());
  got = store_->GetTask("t1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Status, "partial");
  EXPECT_EQ(got->MovedFiles, 5);
  EXPECT_EQ(got->FailedFiles, 4);
  ASSERT_TRUE(got->CompletedAt.has_value());
  EXPECT_GE(base::UnixMillis(*got->CompletedAt), before);
  EXPECT_EQ(got->UndoStatus, "undo_failed");

  // Updates of a task that is not there change nothing and do not fail.
  EXPECT_TRUE(store_->SetUndoStatus("nope", "undone").ok());
  EXPECT_TRUE(store_->CompleteTask("nope", "done", 1, 0).ok());
  base::Result<SortingTask> none = store_->GetTask("nope");
  ASSERT_FALSE(none.ok());
  // An unknown ID reads as a not_found error, and the table still has one row, so the updates
  // above inserted nothing.
  EXPECT_TRUE(none.error().not_found());
  EXPECT_EQ(Query(path_, "SELECT COUNT(*) FROM sorting_tasks"), "1");
}

TEST_F(StoreTest, TimesKeepMillisecondsOnly) {
  SortingTask t = Task("t1", 0);
  // Worked example: 1'712'345'678'901 ms plus 999 µs reads back as exactly ...901 ms, so the part
  // below a millisecond is dropped, not rounded up to 902.
  t.CreatedAt = base::FromUnixMillis(1'712'345'678'901) + std::chrono::microseconds(999);
  t.CompletedAt = base::FromUnixMillis(1'712'345'679'000);
  ASSERT_TRUE(store_->RecordTask(t).ok());
  base::Result<SortingTask> got = store_->GetTask("t1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got->CreatedAt, base::FromUnixMillis(1'712'345'678'901));
  EXPECT_EQ(base::UnixMillis(*got->CompletedAt), 1'712'345'679'000);
  // The column holds whole milliseconds since the Unix epoch as an integer.
  EXPECT_EQ(Query(path_, "SELECT created_at FROM sorting_tasks"), "1712345678901");
}

TEST_F(StoreTest, ListTasksPages) {
  // Creation times 1000+i make t24 the newest, so newest-first pages start at t24.
  for (int i = 0; i < 25; i++) {
    ASSERT_TRUE(store_->RecordTask(Task("t" + std::to_string(i), 1000 + i)).ok());
  }
  struct Case {
    int64_t page, size;
    std::string first, last;
    size_t count;
  };
  // Size 0 means 20, so page 1 holds t24 down to t5. Page 2 of size 10 skips ten and holds t14 to
  // t5. Page 0 and negative pages mean the first page. Page 3 holds the last five, t4 to t0, and
  // page 4 is past the end. The largest int64 page must give an empty page, not an error, and
  // Total stays 25 in every case.
  const auto kCases = std::to_array<Case>({
      {1, 0, "t24", "t5", 20},
      {2, 10, "t14", "t5", 10},
      {0, 10, "t24", "t15", 10},
      {-3, -1, "t24", "t5", 20},
      {3, 10, "t4", "t0", 5},
      {4, 10, "", "", 0},
      {std::numeric_limits<int64_t>::max(), 1000, "", "", 0},
  });
  for (const Case& c : kCases) {
    base::Result<TaskPage> page = store_->ListTasks(c.page, c.size);
    ASSERT_TRUE(page.ok()) << page.error().message();
    EXPECT_EQ(page->Total, 25);
    ASSERT_EQ(page->Tasks.size(), c.count) << c.page << "/" << c.size;
    if (c.count == 0) continue;
    EXPECT_EQ(page->Tasks.front().ID, c.first);
    EXPECT_EQ(page->Tasks.back().ID, c.last);
  }
}

TEST_F(StoreTest, OperationRowsInRecordingOrder) {
  domain::Operation op;
  std::vector<OperationResult> results = {
      {"o1", "executed", "/r/a", "/r/x/a", ""},
      {"o2", "", "/r/b", "/r/x/b", ""},
      {"o3", "failed", "/r/c", "/r/x/c", "source not found"},
  };
  for (const OperationResult& r : results)
    ASSERT_TRUE(store_->Record({}, "t1", op, r).ok());
  // A row for task t2 shows that OperationsForTask filters by task: the file holds four rows, and
  // t1 reads back three.
  ASSERT_TRUE(store_->Record({}, "t2", op, results[0]).ok());

  // o2's empty status is stored as "skipped", and the loop below expects it back as empty.
  EXPECT_EQ(Query(path_, "SELECT status FROM sorting_operations ORDER BY id"),
            "executed,skipped,failed,executed");
  base::Result<std::vector<OperationResult>> got = store_->OperationsForTask("t1");
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 3u);
  for (size_t i = 0; i < results.size(); i++) {
    EXPECT_EQ((*got)[i].OperationID, results[i].OperationID);
    EXPECT_EQ((*got)[i].Status, results[i].Status);
    EXPECT_EQ((*got)[i].SourceAbs, results[i].SourceAbs);
    EXPECT_EQ((*got)[i].TargetAbs, results[i].TargetAbs);
    EXPECT_EQ((*got)[i].Error, results[i].Error);
  }
}

// A prepared row is completed in place by Record, so every operation has one
// row however often its target changed before the move.
TEST_F(StoreTest, PreparedRowsAreCompletedInPlace) {
  domain::Operation op;
  OperationResult intent{"o1", "executed", "/r/a", "/r/x/a", ""};
  ASSERT_TRUE(store_->Prepare({}, "t1", op, intent).ok());
  // Preparing again with a new target rewrites the same row instead of adding one, as the single
  // row in the query shows.
  intent.TargetAbs = "/r/x/a (1)";
  ASSERT_TRUE(store_->Prepare({}, "t1", op, intent).ok());
  EXPECT_EQ(Query(path_, "SELECT status || ' ' || target_abs FROM sorting_operations"),
            "prepared /r/x/a (1)");
  ASSERT_TRUE(store_->Record({}, "t1", op, intent).ok());
  // o2 was never prepared, so Record inserts a new row for it, with its empty status stored as
  // "skipped".
  ASSERT_TRUE(store_->Record({}, "t1", op, {"o2", "", "/r/b", "/r/x/b", ""}).ok());
  EXPECT_EQ(Query(path_,
                  "SELECT operation_id || ' ' || status || ' ' || target_abs FROM "
                  "sorting_operations ORDER BY id"),
            "o1 executed /r/x/a (1),o2 skipped /r/x/b");
}

// Rows a killed process left prepared are settled on the next open from
// where the files are.
TEST_F(StoreTest, OpenSettlesInterruptedOperations) {
  // moved.txt exists only at its target and stayed.txt only at its source. trashed.txt is never
  // written and has no target.
  testutil::TempDir root;
  testutil::WriteFile(root.Path("x/moved.txt"), "m");
  testutil::WriteFile(root.Path("stayed.txt"), "s");
  domain::Operation op;
  const auto kIntents = std::to_array<OperationResult>({
      {"moved", "executed", root.Path("moved.txt"), root.Path("x/moved.txt"), ""},
      {"stayed", "executed", root.Path("stayed.txt"), root.Path("x/stayed.txt"), ""},
      {"trashed", "executed", root.Path("trashed.txt"), "", ""},
  });
  for (const OperationResult& r : kIntents)
    ASSERT_TRUE(store_->Prepare({}, "t1", op, r).ok());
  // Dropping the store leaves all three rows prepared, as a killed process would, so the next Open
  // must settle them.
  store_.reset();

  auto reopened = Store::Open(path_);
  ASSERT_TRUE(reopened.ok());
  base::Result<std::vector<OperationResult>> got = (*reopened)->OperationsForTask("t1");
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 3u);
  // Each row is settled from the disk. The file found at its target reads as executed. The file
  // still at its source reads as failed with "interrupted". The trash intent, whose source is gone
  // and which has no target, reads as executed.
  EXPECT_EQ((*got)[0].Status, "executed");
  EXPECT_EQ((*got)[0].TargetAbs, root.Path("x/moved.txt"));
  EXPECT_EQ((*got)[1].Status, "failed");
  EXPECT_EQ((*got)[1].Error, "interrupted");
  EXPECT_EQ((*got)[2].Status, "executed");
}

// The run a kill interrupted is completed too, with the status its rows
// give; a task without leftover rows, or one that already ended, is left
// alone.
TEST_F(StoreTest, OpenCompletesTheInterruptedTask) {
  testutil::TempDir root;
  testutil::WriteFile(root.Path("x/moved.txt"), "m");
  testutil::WriteFile(root.Path("stayed.txt"), "s");
  const OperationResult moved{"m", "executed", root.Path("moved.txt"),
                              root.Path("x/moved.txt"), ""};
  const OperationResult stayed{"s", "executed", root.Path("stayed.txt"),
                               root.Path("x/stayed.txt"), ""};
  struct Case {
    std::string id;
    std::vector<OperationResult> intents;
    std::string status;
    int64_t moved, failed;
  };
  const auto kCases = std::to_array<Case>({
      {"partial", {moved, stayed}, "partial", 1, 1},
      {"failed", {stayed}, "failed", 0, 1},
      {"whole", {moved}, "done", 1, 0},
  });
  domain::Operation op;
  for (const Case& c : kCases) {
    SortingTask t = Task(c.id, 1000);
    // TotalFiles equals the number of intents, so every operation of the run has a row, which
    // settling needs before it completes a task.
    t.TotalFiles = static_cast<int64_t>(c.intents.size());
    ASSERT_TRUE(store_->RecordTask(t).ok());
    for (OperationResult r : c.intents) {
      // Prefixing with the case ID gives each task's rows operation IDs of their own.
      r.OperationID = c.id + r.OperationID;
      ASSERT_TRUE(store_->Prepare({}, c.id, op, r).ok());
    }
  }
  // "untouched" counts three files but has no rows, so the next Open must leave it pending.
  ASSERT_TRUE(store_->RecordTask(Task("untouched", 1000)).ok());
  store_.reset();

  auto reopened = Store::Open(path_);
  ASSERT_TRUE(reopened.ok());
  for (const Case& c : kCases) {
    base::Result<SortingTask> t = (*reopened)->GetTask(c.id);
    ASSERT_TRUE(t.ok());
    // The counts come from the settled rows. One move and one failure give "partial", only
    // failures give "failed", and only moves give "done".
    EXPECT_EQ(t->Status, c.status) << c.id;
    EXPECT_EQ(t->MovedFiles, c.moved) << c.id;
    EXPECT_EQ(t->FailedFiles, c.failed) << c.id;
    EXPECT_TRUE(t->CompletedAt.has_value()) << c.id;
  }
  base::Result<SortingTask> untouched = (*reopened)->GetTask("untouched");
  ASSERT_TRUE(untouched.ok());
  EXPECT_EQ(untouched->Status, "pending");
}

// A batch is one transaction: outcomes, abandoned intents, created folders
// and new intents all land together.
TEST_F(StoreTest, FlushWritesABatch) {
  domain::Operation op;
  engine::JournalBatch first;
  // The first batch holds only new intents, so both rows are written in the prepared state.
  first.prepared = {{&op, {"a", "executed", "/r/a", "/r/x/a", ""}},
                    {&op, {"b", "executed", "/r/b", "/r/x/b", ""}}};
  ASSERT_TRUE(store_->Flush({}, "t1", first).ok());
  EXPECT_EQ(Query(path_, "SELECT status FROM sorting_operations ORDER BY id"),
            "prepared,prepared");
  engine::JournalBatch second;
  second.finished = {{&op, {"a", "executed", "/r/a", "/r/x/a", ""}}};
  // In this batch, "a" finishes and completes its prepared row, while abandoned "b" loses its row.
  // That leaves only "a executed", and the folders read back in the order given.
  second.abandoned = {"b"};
  second.created_folders = {"/r/x", "/r/x/y"};
  ASSERT_TRUE(store_->Flush({}, "t1", second).ok());
  EXPECT_EQ(Query(path_, "SELECT operation_id || ' ' || status FROM sorting_operations"),
            "a executed");
  base::Result<std::vector<std::string>> folders = store_->CreatedFolders("t1");
  ASSERT_TRUE(folders.ok());
  EXPECT_EQ(*folders, (std::vector<std::string>{"/r/x", "/r/x/y"}));
  // A task with no folders gives an empty list, not an error.
  base::Result<std::vector<std::string>> none = store_->CreatedFolders("t2");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// A database written before folders were recorded opens, keeps its rows and
// gains the new table.
TEST(StoreSchemaTest, OpensADatabaseOfTheEarlierSchema) {
  testutil::TempDir dir;
  const std::string path = dir.Path("history.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // This schema has no identity or trash columns in sorting_operations, and no created_folders
  // table or its index, so Open must add them without losing the rows inserted below.
  const char* kOld = R"sql(
CREATE TABLE sorting_tasks (id TEXT PRIMARY KEY, source_root TEXT NOT NULL,
  created_at INTEGER NOT NULL, completed_at INTEGER, status TEXT NOT NULL,
  ai_enabled INTEGER NOT NULL DEFAULT 0, total_files INTEGER NOT NULL DEFAULT 0,
  moved_files INTEGER NOT NULL DEFAULT 0, failed_files INTEGER NOT NULL DEFAULT 0,
  undo_status TEXT NOT NULL DEFAULT 'not_undone');
CREATE TABLE sorting_operations (id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id TEXT NOT NULL, operation_id TEXT NOT NULL, source_abs TEXT NOT NULL,
  target_abs TEXT NOT NULL, status TEXT NOT NULL, error TEXT NOT NULL DEFAULT '',
  recorded_at INTEGER NOT NULL);
CREATE INDEX idx_ops_task ON sorting_operations(task_id);
INSERT INTO sorting_tasks VALUES ('old', '/r', 5, 6, 'done', 0, 1, 1, 0, 'not_undone');
INSERT INTO sorting_operations (task_id, operation_id, source_abs, target_abs, status,
  recorded_at) VALUES ('old', 'o1', '/r/a', '/r/x/a', 'executed', 6);
)sql";
  ASSERT_EQ(sqlite3_exec(db, kOld, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  auto store = Store::Open(path);
  ASSERT_TRUE(store.ok()) << store.error().message();
  base::Result<SortingTask> t = (*store)->GetTask("old");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->Status, "done");
  base::Result<std::vector<OperationResult>> ops = (*store)->OperationsForTask("old");
  ASSERT_TRUE(ops.ok());
  ASSERT_EQ(ops->size(), 1u);
  EXPECT_EQ((*ops)[0].TargetAbs, "/r/x/a");
  // The old row has no identity because its new columns were added empty.
  EXPECT_FALSE((*ops)[0].Identity.has_value());
  // New rows in the old database carry the moved file's identity.
  OperationResult moved{"o2", "executed", "/r/b", "/r/x/b", ""};
  // The whole identity is compared after reading back, so each of its fields must land in the
  // added columns.
  moved.Identity = domain::FileIdentity{64769, 1234567, 42, 1700000000123456789};
  ASSERT_TRUE((*store)->Record({}, "new", {}, moved).ok());
  // and a folder sent to the Trash, where it went.
  OperationResult trashed{"o3", "executed", "/r/c (copy)", "", ""};
  trashed.TrashEntry = "/home/u/.local/share/Trash/files/c (copy)";
  ASSERT_TRUE((*store)->Record({}, "new", {}, trashed).ok());
  ops = (*store)->OperationsForTask("new");
  ASSERT_TRUE(ops.ok());
  ASSERT_EQ(ops->size(), 2u);
  EXPECT_EQ((*ops)[0].Identity, moved.Identity);
  EXPECT_EQ((*ops)[0].TrashEntry, "");
  EXPECT_EQ((*ops)[1].TrashEntry, trashed.TrashEntry);
  base::Result<std::vector<std::string>> folders = (*store)->CreatedFolders("old");
  ASSERT_TRUE(folders.ok());
  EXPECT_TRUE(folders->empty());
  // Flush writes into the created_folders table that Open added to the old file.
  engine::JournalBatch b;
  b.created_folders = {"/r/x"};
  ASSERT_TRUE((*store)->Flush({}, "new", b).ok());
  EXPECT_EQ(*(*store)->CreatedFolders("new"), (std::vector<std::string>{"/r/x"}));
}

// The identity of a moved file survives its row being prepared, completed
// and read back.
TEST_F(StoreTest, RowsKeepTheMovedFilesIdentity) {
  domain::Operation op;
  OperationResult intent{"o1", "executed", "/r/a", "/r/x/a", ""};
  // The identity includes the largest 64-bit unsigned value and a negative number, to check that
  // both survive the integer columns unchanged.
  intent.Identity = domain::FileIdentity{1, 18446744073709551615u, 0, -5};
  ASSERT_TRUE(store_->Prepare({}, "t1", op, intent).ok());
  OperationResult outcome = intent;
  // The outcome carries no identity, yet the row keeps the one Prepare wrote, as checked below.
  outcome.Identity.reset();
  ASSERT_TRUE(store_->Record({}, "t1", op, outcome).ok());
  // o2 is recorded without a prepare and carries no identity, so its row reads back without one.
  ASSERT_TRUE(store_->Record({}, "t1", op, {"o2", "failed", "/r/b", "/r/x/b", "x"}).ok());
  // A folder's Trash entry is known only once it went there.
  OperationResult trash_intent{"o3", "executed", "/r/c", "", ""};
  ASSERT_TRUE(store_->Prepare({}, "t1", op, trash_intent).ok());
  OperationResult trashed = trash_intent;
  trashed.TrashEntry = "/t/files/c.2";
  ASSERT_TRUE(store_->Record({}, "t1", op, trashed).ok());
  base::Result<std::vector<OperationResult>> got = store_->OperationsForTask("t1");
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Identity, intent.Identity);
  EXPECT_FALSE((*got)[1].Identity.has_value());
  EXPECT_EQ((*got)[0].TrashEntry, "");
  EXPECT_EQ((*got)[2].TrashEntry, "/t/files/c.2");
}

// When the end of a run cannot be written (a full disk), the task reads as
// ended at once, the write is tried again, and a task left "pending" in the
// file is completed from its rows by the next open.
TEST_F(StoreTest, AnEndThatCannotBeWrittenIsSettled) {
  domain::Operation op;
  for (const char* id : {"t1", "t2"}) {
    SortingTask t = Task(id, 1000);
    t.TotalFiles = 2;
    ASSERT_TRUE(store_->RecordTask(t).ok());
    ASSERT_TRUE(store_->Record({}, id, op, {"a", "executed", "/r/a", "/r/x/a", ""}).ok());
    ASSERT_TRUE(store_->Record({}, id, op, {"b", "", "/r/b", "/r/x/b", ""}).ok());
  }
  // A run still going elsewhere: one of its two operations recorded.
  SortingTask going = Task("going", 1000);
  going.TotalFiles = 2;
  ASSERT_TRUE(store_->RecordTask(going).ok());
  ASSERT_TRUE(
      store_->Record({}, "going", op, {"a", "executed", "/r/c", "/r/x/c", ""}).ok());

  // block adds or drops, from a separate connection, a trigger that aborts any update of
  // completed_at. This makes CompleteTask's write fail while other writes still go through.
  auto block = [&](bool on) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    const char* sql = on ? "CREATE TRIGGER no_end BEFORE UPDATE OF completed_at ON "
                           "sorting_tasks BEGIN SELECT RAISE(ABORT, 'disk is full'); END;"
                         : "DROP TRIGGER no_end";
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  block(true);
  for (const char* id : {"t1", "t2"}) {
    // CompleteTask returns an error, yet GetTask shows the new status, count and completion time,
    // taken from the completions kept in memory.
    EXPECT_FALSE(store_->CompleteTask(id, "done", 1, 0).ok()) << id;
    base::Result<SortingTask> t = store_->GetTask(id);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->Status, "done") << id;
    EXPECT_EQ(t->MovedFiles, 1) << id;
    EXPECT_TRUE(t->CompletedAt.has_value()) << id;
  }
  base::Result<TaskPage> page = store_->ListTasks(1, 10);
  ASSERT_TRUE(page.ok());
  for (const SortingTask& t : page->Tasks) {
    // ListTasks lays the same completions over the file, while "going", never completed, still
    // reads as pending.
    EXPECT_EQ(t.Status, t.ID == "going" ? "pending" : "done") << t.ID;
  }
  // The file itself still has all three tasks pending.
  EXPECT_EQ(Query(path_, "SELECT status FROM sorting_tasks ORDER BY id"),
            "pending,pending,pending");

  // Once it can be written, the next call writes it.
  block(false);
  // Any later call, here a read, tries the unwritten completions again now that the trigger is
  // gone. t1 and t2 become done in the file, and "going" is left as it was.
  ASSERT_TRUE(store_->GetTask("going").ok());
  EXPECT_EQ(Query(path_, "SELECT id || ' ' || status FROM sorting_tasks ORDER BY id"),
            "going pending,t1 done,t2 done");

  // A process that could not write the end and went away: the next open
  // completes the task from its rows.
  block(true);
  EXPECT_FALSE(store_->CompleteTask("going", "done", 1, 0).ok());
  // Dropping the store loses the completion it held only in memory, so the file keeps "going"
  // pending.
  store_.reset();
  block(false);
  ASSERT_TRUE(Query(path_, "SELECT status FROM sorting_tasks WHERE id='going'") ==
              "pending");
  {
    // This Open finds only one of the two operations recorded and leaves the task alone. The
    // second Record then completes the run's rows, and the scope closes this store before the next
    // Open.
    auto s = Store::Open(path_);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(
        (*s)->Record({}, "going", op, {"b", "executed", "/r/d", "/r/x/d", ""}).ok());
  }
  auto reopened = Store::Open(path_);
  ASSERT_TRUE(reopened.ok());
  // With both operations executed, the next Open completes the task from its rows as "done" with
  // two moves, not with the counts CompleteTask tried to write (1 and 0).
  base::Result<SortingTask> t = (*reopened)->GetTask("going");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->Status, "done");
  EXPECT_EQ(t->MovedFiles, 2);
  EXPECT_TRUE(t->CompletedAt.has_value());
}

TEST_F(StoreTest, ClosedStoreFails) {
  ASSERT_TRUE(store_->Close().ok());
  // Closing a second time succeeds, but every later call fails, and RecordTask reports the store
  // as closed.
  EXPECT_TRUE(store_->Close().ok());
  EXPECT_EQ(store_->RecordTask(Task("t", 1)).error().message(),
            "history store is closed");
  EXPECT_FALSE(store_->ListTasks(1, 10).ok());
  EXPECT_FALSE(store_->Record({}, "t", {}, {}).ok());
}

}  // namespace
}  // namespace larkspur::history
