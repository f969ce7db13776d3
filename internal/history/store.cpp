/*
 * Keeps a SQLite history of sorting runs: one row per task, one per file operation and one per
 * folder a run created. Open creates or migrates the tables, then settles what a killed process
 * left behind. During a run, Prepare writes an operation's row before the move and remembers its
 * rowid in prepared_rows_ under (task, operation id); Record or Flush later rewrites that same row
 * with the outcome. A task completion that cannot be written is held in unfinished_, retried
 * before later writes and shown by reads as if stored. Every public call takes life_mu_ shared;
 * Close takes it exclusively; write_mu_ serializes writers and guards the cached statements.
 */
#include "internal/history/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <set>

#include "internal/base/log.h"
#include "internal/base/timeutil.h"

namespace larkspur::history {
namespace {

// Runs on every open; IF NOT EXISTS makes it a no-op on an existing database, so columns that old
// databases lack are added through kAddedColumns instead.
constexpr char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS sorting_tasks (
  id TEXT PRIMARY KEY,
  source_root TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  completed_at INTEGER,
  status TEXT NOT NULL,
  ai_enabled INTEGER NOT NULL DEFAULT 0,
  total_files INTEGER NOT NULL DEFAULT 0,
  moved_files INTEGER NOT NULL DEFAULT 0,
  failed_files INTEGER NOT NULL DEFAULT 0,
  undo_status TEXT NOT NULL DEFAULT 'not_undone'
);
CREATE TABLE IF NOT EXISTS sorting_operations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id TEXT NOT NULL,
  operation_id TEXT NOT NULL,
  source_abs TEXT NOT NULL,
  target_abs TEXT NOT NULL,
  status TEXT NOT NULL,
  error TEXT NOT NULL DEFAULT '',
  recorded_at INTEGER NOT NULL,
  file_dev INTEGER,
  file_ino INTEGER,
  file_size INTEGER,
  file_mtime_ns INTEGER,
  trash_entry TEXT
);
CREATE INDEX IF NOT EXISTS idx_ops_task ON sorting_operations(task_id);
CREATE TABLE IF NOT EXISTS created_folders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id TEXT NOT NULL,
  path TEXT NOT NULL,
  recorded_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_folders_task ON created_folders(task_id);
)sql";

// Listed in the order scanTask reads by index, so a change here needs the same change there.
constexpr char kTaskColumns[] =
    "id, source_root, created_at, completed_at, status, ai_enabled, total_files, "
    "moved_files, failed_files, undo_status";

// Upsert: recording the same id again overwrites every column except created_at and completed_at,
// so the first creation time survives.
constexpr char kRecordTask[] =
    "INSERT INTO sorting_tasks (id, source_root, created_at, completed_at, status, "
    "ai_enabled, total_files, moved_files, failed_files, undo_status) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET source_root=excluded.source_root, "
    "status=excluded.status, ai_enabled=excluded.ai_enabled, "
    "total_files=excluded.total_files, moved_files=excluded.moved_files, "
    "failed_files=excluded.failed_files, undo_status=excluded.undo_status";
// Bind order is status, completed_at, moved, failed, id; CompleteTask and retryCompletionsLocked
// both bind it this way.
constexpr char kCompleteTask[] =
    "UPDATE sorting_tasks SET status=?, completed_at=?, moved_files=?, failed_files=? "
    "WHERE id=?";
constexpr char kSetUndoStatus[] = "UPDATE sorting_tasks SET undo_status=? WHERE id=?";
// The moved file's identity (device, inode, size, modification time in
// nanoseconds). Databases from before these columns get them added on open;
// their rows keep NULL there and are read without an identity.
// trash_entry is the Trash entry of a folder the run sent there whole, so
// that undo can bring it back; NULL for everything else.
constexpr const char* kAddedColumns[][2] = {{"file_dev", "INTEGER"},
                                            {"file_ino", "INTEGER"},
                                            {"file_size", "INTEGER"},
                                            {"file_mtime_ns", "INTEGER"},
                                            {"trash_entry", "TEXT"}};
// NULLIF stores an empty trash entry as NULL, which OperationsForTask reads as no TrashEntry.
constexpr char kRecord[] =
    "INSERT INTO sorting_operations (task_id, operation_id, source_abs, target_abs, "
    "status, error, recorded_at, file_dev, file_ino, file_size, file_mtime_ns, "
    "trash_entry) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULLIF(?, ''))";
// Ordering by id returns operations in the order their rows were first written, because Record
// completes a prepared row in place.
constexpr char kOperationsForTask[] =
    "SELECT operation_id, source_abs, target_abs, status, error, file_dev, file_ino, "
    "file_size, file_mtime_ns, trash_entry FROM sorting_operations WHERE task_id=? "
    "ORDER BY id";
constexpr char kCountTasks[] = "SELECT COUNT(*) FROM sorting_tasks";

// A row written before a move and completed by Record carries this status
// in between; readers take it for "skipped" like any unknown word.
constexpr char kPreparedStatus[] = "prepared";
// trash_entry is not set here, so a prepared row starts with NULL there.
constexpr char kPrepareInsert[] =
    "INSERT INTO sorting_operations (task_id, operation_id, source_abs, target_abs, "
    "status, error, recorded_at, file_dev, file_ino, file_size, file_mtime_ns) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Preparing the same operation again changes only its target and time; status, source and identity
// stay as first written.
constexpr char kPrepareUpdate[] =
    "UPDATE sorting_operations SET target_abs=?, recorded_at=? WHERE id=?";
// COALESCE keeps the identity and trash entry written at prepare time when the outcome carries
// none (no identity, empty trash entry), and takes the outcome's values otherwise.
constexpr char kRecordUpdate[] =
    "UPDATE sorting_operations SET source_abs=?, target_abs=?, status=?, error=?, "
    "recorded_at=?, file_dev=COALESCE(?, file_dev), file_ino=COALESCE(?, file_ino), "
    "file_size=COALESCE(?, file_size), file_mtime_ns=COALESCE(?, file_mtime_ns), "
    "trash_entry=COALESCE(NULLIF(?, ''), trash_entry) WHERE id=?";
constexpr char kInterruptedError[] = "interrupted";
// Used by Flush for operations a batch abandons, so their intent rows vanish instead of being
// settled later.
constexpr char kDeletePrepared[] = "DELETE FROM sorting_operations WHERE id=?";
constexpr char kInsertFolder[] =
    "INSERT INTO created_folders (task_id, path, recorded_at) VALUES (?, ?, ?)";
constexpr char kFoldersForTask[] =
    "SELECT path FROM created_folders WHERE task_id=? ORDER BY id";

// The system's words for errno, as they read inside a sentence.
std::string lowerErrno(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = char(text[0] - 'A' + 'a');
  return text;
}

// The last error of the connection. A failure of the disk under the
// database reads as the system tells it ("no space left on device") rather
// than as SQLite words it.
base::Error sqlError(sqlite3* db) {
  // The mask reduces an extended result code to its primary code, so extended I/O errors still
  // match SQLITE_IOERR below.
  const int code = sqlite3_errcode(db) & 0xff;
  const int sys = sqlite3_system_errno(db);
  switch (code) {
    case SQLITE_FULL:
      return base::Error(lowerErrno(ENOSPC));
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
      // Without an errno from the OS, the message falls back to SQLite's own text below.
      if (sys != 0) return base::Error(lowerErrno(sys));
      break;
    default:
      break;
  }
  return base::Error(sqlite3_errmsg(db));
}

base::Error closedError() { return base::Error("history store is closed"); }

// One statement with positional parameters bound from 1 on.
class Stmt {
 public:
  // owned tells whether this wrapper finalizes the statement; an unowned one wraps a statement
  // cached by the Store, which outlives the wrapper.
  Stmt(sqlite3* db, sqlite3_stmt* stmt, bool owned)
      : db_(db), stmt_(stmt), owned_(owned) {}
  // A cached statement is reset and unbound instead of finalized, so its next user finds it fresh
  // and binds from position 1 again.
  ~Stmt() {
    if (stmt_ == nullptr) return;
    if (owned_) {
      sqlite3_finalize(stmt_);
    } else {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  static base::Result<std::unique_ptr<Stmt>> Prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    // On failure the handle may be partial or null; finalize accepts both.
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
      sqlite3_finalize(s);
      return sqlError(db);
    }
    return std::make_unique<Stmt>(db, s, true);
  }

  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may be destroyed before the
  // statement steps.
  Stmt& Text(const std::string& v) {
    // Each bind takes the next position (n_ is pre-incremented), so a chain of calls must follow
    // the order of the SQL's placeholders.
    sqlite3_bind_text(stmt_, ++n_, v.data(), static_cast<int>(v.size()),
                      SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Int(int64_t v) {
    sqlite3_bind_int64(stmt_, ++n_, v);
    return *this;
  }
  Stmt& Null() {
    sqlite3_bind_null(stmt_, ++n_);
    return *this;
  }
  // The four identity columns, or four NULLs.
  Stmt& Identity(const std::optional<domain::FileIdentity>& id) {
    // The four NULLs still advance n_, so binds after the identity land in the same positions
    // either way.
    if (!id) return Null().Null().Null().Null();
    // Dev and Ino pass through int64; OperationsForTask casts them back to uint64, so values above
    // the int64 range round-trip intact.
    return Int(static_cast<int64_t>(id->Dev))
        .Int(static_cast<int64_t>(id->Ino))
        .Int(id->Size)
        .Int(id->MtimeNs);
  }

  // Runs a statement that returns no rows.
  base::Status Exec() {
    int rc = sqlite3_step(stmt_);
    // A returned row also counts as success; only one step is taken.
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return sqlError(db_);
    return base::Ok();
  }
  // Steps to the next row: true on a row, false at the end, or the error.
  base::Result<bool> Next() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return sqlError(db_);
  }

  std::string ColText(int i) const {
    const unsigned char* p = sqlite3_column_text(stmt_, i);
    // NULL reads as the empty string, so this cannot tell NULL from ''; ColNull does.
    if (p == nullptr) return "";
    // The byte count gives the length, so the text is not cut at an embedded NUL.
    return std::string(reinterpret_cast<const char*>(p),
                       static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
  }
  int64_t ColInt(int i) const { return sqlite3_column_int64(stmt_, i); }
  bool ColNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool owned_;
  int n_ = 0;
};

// Reads the ten task columns, in the table's order, from the current row.
domain::SortingTask scanTask(const Stmt& row) {
  // CompletedAt stays unset when the column is NULL.
  domain::SortingTask t;
  t.ID = row.ColText(0);
  t.SourceRoot = row.ColText(1);
  t.CreatedAt = base::FromUnixMillis(row.ColInt(2));
  if (!row.ColNull(3)) t.CompletedAt = base::FromUnixMillis(row.ColInt(3));
  t.Status = row.ColText(4);
  t.AIEnabled = row.ColInt(5) != 0;
  t.TotalFiles = row.ColInt(6);
  t.MovedFiles = row.ColInt(7);
  t.FailedFiles = row.ColInt(8);
  t.UndoStatus = row.ColText(9);
  return t;
}

std::string storedStatus(const domain::OperationStatus& status) {
  // An empty status is stored as "skipped".
  return status.empty() ? std::string("skipped") : status;
}

bool present(const std::string& path) {
  // lstat does not follow links, so a dangling symbolic link still counts as present.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// The steps run in a fixed order: connection, journal mode, schema, added columns, then the two
// settling passes. Any failure before the last step closes the store and returns the error.
base::Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  sqlite3* db = nullptr;
  // The file name is passed as a plain path, not as a URI, so that no
  // character of the path can turn into a connection option.
  int rc = sqlite3_open_v2(
      path.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open may still hand back a handle carrying the message; without one, only the
    // code's text is available. close_v2 frees the handle and accepts null.
    base::Error err = db != nullptr ? sqlError(db) : base::Error(sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return err;
  }
  // The Store owns the handle from here on, so each failure below closes it through Close.
  std::unique_ptr<Store> store(new Store(db));
  // A step waits up to 3000 ms for a lock held by another connection before failing as busy.
  sqlite3_busy_timeout(db, 3000);
  // WAL with synchronous=NORMAL: a commit is durable once it is in the
  // log file, which survives the process being killed at any moment.
  if (sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr,
                   nullptr, nullptr) != SQLITE_OK) {
    base::Error err = sqlError(db);
    (void)store->Close();
    return err;
  }
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    base::Error err = base::Wrap("migrate", sqlError(db));
    (void)store->Close();
    return err;
  }
  if (base::Status st = store->addMissingColumns(); !st.ok()) {
    base::Error err = base::Wrap("migrate", st.error());
    (void)store->Close();
    return err;
  }
  // Unlike settleUnfinished below, a failure here fails the open. Running it first leaves no
  // prepared rows for settleUnfinished's count to exclude.
  if (base::Status st = store->settleInterrupted(); !st.ok()) {
    (void)store->Close();
    return st.error();
  }
  // The history stays readable when this cannot be written (a full disk):
  // the tasks are settled by a later open.
  if (base::Status st = store->settleUnfinished(); !st.ok()) {
    base::Logf("[history] runs left unfinished could not be settled: {}",
               st.error().message());
  }
  return store;
}

Store::~Store() { (void)Close(); }

// The exclusive life lock waits until no call holds the shared one, so no statement is in use
// while the connection closes. A second call finds db_ null and returns Ok.
base::Status Store::Close() {
  std::unique_lock life(life_mu_);
  std::lock_guard write(write_mu_);
  if (db_ == nullptr) return base::Ok();
  // The cached statements are dropped before the connection they belong to is closed.
  record_insert_.reset();
  record_update_.reset();
  prepare_insert_.reset();
  prepare_update_.reset();
  delete_prepared_.reset();
  insert_folder_.reset();
  int rc = sqlite3_close_v2(db_);
  // db_ is cleared even when closing fails, so later calls report the store as closed.
  db_ = nullptr;
  if (rc != SQLITE_OK) return base::Error(sqlite3_errstr(rc));
  return base::Ok();
}

// Prepares a statement once per slot and then hands back the same one; callers wrap it in an
// unowned Stmt so it is reset after each use. All callers hold write_mu_, which guards the slots.
base::Result<sqlite3_stmt*> Store::cached(StmtPtr& slot, const char* sql) {
  if (slot == nullptr) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
        SQLITE_OK) {
      sqlite3_finalize(s);
      return sqlError(db_);
    }
    slot.reset(s);
  }
  return slot.get();
}

// A process killed between writing a prepared row and completing it leaves
// the row behind. The file itself tells what happened: if it left its
// source for the named target, the operation was done; otherwise it was not.
// The run of such a row ended with the kill, so its task, still "pending",
// is completed with the status its rows give.
base::Status Store::settleInterrupted() {
  struct Pending {
    int64_t id;
    std::string task, source, target;
  };
  std::vector<Pending> rows;
  {
    auto q = Stmt::Prepare(db_,
                           "SELECT id, task_id, source_abs, target_abs FROM "
                           "sorting_operations WHERE status=?");
    if (!q.ok()) return q.error();
    (*q)->Text(kPreparedStatus);
    while (true) {
      base::Result<bool> more = (*q)->Next();
      if (!more.ok()) return more.error();
      if (!*more) break;
      rows.push_back(
          {(*q)->ColInt(0), (*q)->ColText(1), (*q)->ColText(2), (*q)->ColText(3)});
    }
  }
  if (rows.empty()) return base::Ok();
  // IMMEDIATE takes the write lock at the start, so every row update and task completion commits
  // together or is rolled back together.
  LARKSPUR_RETURN_IF_ERROR(exec("BEGIN IMMEDIATE"));
  base::Status st = [&]() -> base::Status {
    std::set<std::string> tasks;
    for (const Pending& p : rows) {
      const bool left_source = !present(p.source);
      // Source gone and target present (or no target) means the move happened: executed. Source
      // still there means failed with "interrupted". A source gone with a named target also gone
      // counts as failed.
      const bool done = left_source && (p.target.empty() || present(p.target));
      auto u = Stmt::Prepare(
          db_, "UPDATE sorting_operations SET status=?, error=? WHERE id=?");
      if (!u.ok()) return u.error();
      (*u)->Text(std::string(done ? domain::kStatusExecuted : domain::kStatusFailed))
          .Text(done ? "" : kInterruptedError)
          .Int(p.id);
      LARKSPUR_RETURN_IF_ERROR((*u)->Exec());
      // The set makes each task complete once, however many of its rows were settled.
      tasks.insert(p.task);
    }
    for (const std::string& task : tasks) {
      LARKSPUR_RETURN_IF_ERROR(completeFromRows(task));
    }
    return base::Ok();
  }();
  if (!st.ok()) {
    (void)exec("ROLLBACK");
    return st;
  }
  return exec("COMMIT");
}

// Derives a task's end from its rows. For example, with total_files 4: four rows with no failure
// give done; three moved and one failed give partial; none moved and two failed give failed; no
// moved or failed rows give cancelled.
base::Status Store::completeFromRows(const std::string& task) {
  auto c = Stmt::Prepare(db_,
                         "SELECT COUNT(*), COALESCE(SUM(status='executed'), 0), "
                         "COALESCE(SUM(status='failed'), 0), "
                         "(SELECT total_files FROM sorting_tasks WHERE id=?1) "
                         "FROM sorting_operations WHERE task_id=?1");
  if (!c.ok()) return c.error();
  (*c)->Text(task);
  base::Result<bool> row = (*c)->Next();
  if (!row.ok()) return row.error();
  if (!*row) return base::Ok();
  const int64_t all = (*c)->ColInt(0), moved = (*c)->ColInt(1), failed = (*c)->ColInt(2),
                total = (*c)->ColInt(3);
  std::string status(domain::kTaskCancelled);
  if (failed == 0 && all >= total && total > 0) {
    status = std::string(domain::kTaskDone);
  } else if (moved > 0) {
    status = std::string(domain::kTaskPartial);
  } else if (failed > 0) {
    status = std::string(domain::kTaskFailed);
  }
  auto u = Stmt::Prepare(db_,
                         "UPDATE sorting_tasks SET status=?, completed_at=?, "
                         "moved_files=?, failed_files=? WHERE id=? AND status=?");
  if (!u.ok()) return u.error();
  (*u)->Text(status)
      .Int(base::NowMillis())
      .Int(moved)
      .Int(failed)
      .Text(task)
      .Text(std::string(domain::kTaskPending));
  LARKSPUR_RETURN_IF_ERROR((*u)->Exec());
  return base::Ok();
}

// A run whose end could not be written (the disk was full) and whose
// process went away leaves its task "pending" for good. Every operation of
// it has its outcome recorded, so the rows tell how it ended. A run still
// going in another process has rows to come, or intents not yet settled.
base::Status Store::settleUnfinished() {
  // A pending task qualifies once its rows, not counting prepared ones, reach total_files. For
  // example, total 10 with 10 such rows is settled; with 9, the run may still be going and the
  // task is left as is.
  std::vector<std::string> tasks;
  {
    auto q = Stmt::Prepare(
        db_,
        "SELECT t.id FROM sorting_tasks t WHERE t.status=? AND t.total_files > 0 AND "
        "(SELECT COUNT(*) FROM sorting_operations o WHERE o.task_id=t.id AND "
        "o.status<>?) >= t.total_files");
    if (!q.ok()) return q.error();
    (*q)->Text(std::string(domain::kTaskPending)).Text(kPreparedStatus);
    while (true) {
      base::Result<bool> more = (*q)->Next();
      if (!more.ok()) return more.error();
      if (!*more) break;
      tasks.push_back((*q)->ColText(0));
    }
  }
  if (tasks.empty()) return base::Ok();
  // All qualifying tasks are completed in one transaction; any failure rolls every one of them
  // back.
  LARKSPUR_RETURN_IF_ERROR(exec("BEGIN IMMEDIATE"));
  base::Status st = base::Ok();
  for (const std::string& task : tasks) {
    st = completeFromRows(task);
    if (!st.ok()) break;
  }
  if (!st.ok()) {
    (void)exec("ROLLBACK");
    return st;
  }
  return exec("COMMIT");
}

// Collects the existing column names of sorting_operations (column 1 of table_info is the name)
// and adds each listed column that is missing. Rows already present get NULL in the new columns.
base::Status Store::addMissingColumns() {
  std::set<std::string> have;
  {
    auto q = Stmt::Prepare(db_, "PRAGMA table_info(sorting_operations)");
    if (!q.ok()) return q.error();
    while (true) {
      base::Result<bool> more = (*q)->Next();
      if (!more.ok()) return more.error();
      if (!*more) break;
      have.insert((*q)->ColText(1));
    }
  }
  for (const auto& [name, type] : kAddedColumns) {
    if (have.count(name) != 0) continue;
    LARKSPUR_RETURN_IF_ERROR(exec(
        (std::string("ALTER TABLE sorting_operations ADD COLUMN ") + name + " " + type)
            .c_str()));
  }
  return base::Ok();
}

// sqlite3_exec runs every statement in the string, so one call may carry several.
base::Status Store::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    return sqlError(db_);
  return base::Ok();
}

// Completions still held in memory are written first, before this write. A task without a creation
// time gets the current time; an empty undo status is stored as not_undone.
base::Status Store::RecordTask(const domain::SortingTask& task) {
  std::shared_lock life(life_mu_);
  std::lock_guard write(write_mu_);
  if (db_ == nullptr) return closedError();
  retryCompletionsLocked();
  auto s = Stmt::Prepare(db_, kRecordTask);
  if (!s.ok()) return s.error();
  Stmt& st = **s;
  st.Text(task.ID).Text(task.SourceRoot);
  st.Int(base::UnixMillis(task.CreatedAt.value_or(base::Clock::now())));
  if (task.CompletedAt) {
    st.Int(base::UnixMillis(*task.CompletedAt));
  } else {
    st.Null();
  }
  st.Text(task.Status).Int(task.AIEnabled ? 1 : 0);
  st.Int(task.TotalFiles).Int(task.MovedFiles).Int(task.FailedFiles);
  st.Text(task.UndoStatus.empty() ? std::string(domain::kUndoNotUndone)
                                  : task.UndoStatus);
  return st.Exec();
}

base::Status Store::CompleteTask(const std::string& id, const domain::TaskStatus& status,
                                 int64_t moved, int64_t failed) {
  std::shared_lock life(life_mu_);
  std::lock_guard write(write_mu_);
  if (db_ == nullptr) return closedError();
  // The completion time is taken once, so a later retry writes the time the run ended, not the
  // time of the retry.
  const Completion done{status, base::NowMillis(), moved, failed};
  base::Status st = [&]() -> base::Status {
    auto s = Stmt::Prepare(db_, kCompleteTask);
    if (!s.ok()) return s.error();
    (*s)->Text(done.status).Int(done.at_ms).Int(done.moved).Int(done.failed).Text(id);
    return (*s)->Exec();
  }();
  // unfinished_ has its own mutex because readers consult it without write_mu_.
  std::lock_guard lock(unfinished_mu_);
  if (st.ok()) {
    // Success also drops an older held completion for this id, which the overlay would otherwise
    // show.
    unfinished_.erase(id);
  } else {
    // A newer failed completion replaces any older one held for the same id.
    unfinished_[id] = done;
  }
  return st;
}

// Callers hold write_mu_. The map is copied so the database work runs without unfinished_mu_. Each
// success removes its entry; the first failure stops the loop silently, and the rest wait for the
// next writer or reader.
void Store::retryCompletionsLocked() {
  std::map<std::string, Completion> todo;
  {
    std::lock_guard lock(unfinished_mu_);
    if (unfinished_.empty()) return;
    todo = unfinished_;
  }
  for (const auto& [id, done] : todo) {
    auto s = Stmt::Prepare(db_, kCompleteTask);
    if (!s.ok()) return;
    (*s)->Text(done.status).Int(done.at_ms).Int(done.moved).Int(done.failed).Text(id);
    if (!(*s)->Exec().ok()) return;
    std::lock_guard lock(unfinished_mu_);
    unfinished_.erase(id);
  }
}

bool Store::anyUnfinished() {
  std::lock_guard lock(unfinished_mu_);
  return !unfinished_.empty();
}

// A read shows a held completion as if it had been written: status, end time and counts.
void Store::overlayCompletion(domain::SortingTask& task) {
  std::lock_guard lock(unfinished_mu_);
  auto it = unfinished_.find(task.ID);
  if (it == unfinished_.end()) return;
  task.Status = it->second.status;
  task.CompletedAt = base::FromUnixMillis(it->second.at_ms);
  task.MovedFiles = it->second.moved;
  task.FailedFiles = it->second.failed;
}

base::Status Store::SetUndoStatus(const std::string& id,
                                  const domain::UndoStatus& status) {
  std::shared_lock life(life_mu_);
  std::lock_guard write(write_mu_);
  if (db_ == nullptr) return closedError();
  retryCompletionsLocked();
  auto s = Stmt::Prepare(db_, kSetUndoStatus);
  if (!s.ok()) return s.error();
  (*s)->Text(status).Text(id);
  return (*s)->Exec();
}

// The stop token and the operation are not used here; only the task id and the intent reach the
// row.
base::Status Store::Prepare(std::stop_token, const std::string& task_id,
                            const domain::Operation&,
                            const domain::OperationResult& intent) {
  std::shared_lock life(life_mu_);
  std::lock_guard write(write_mu_);
  if (db_ == nullptr) return closedError();
  return prepareLocked(task_id, intent);
}

base::Status Store::prepareLocked(const std::string& task_id,
                                  const domain::OperationResult& intent) {
  const auto key = std::make_pair(task_id, intent.OperationID);
  // A second Prepare for the same operation only refreshes the existing row, so there is never
  // more than one row per remembered key.
  if (auto it = prepared_rows_.find(key); it != prepared_rows_.end()) {
    base::Result<sqlite3_stmt*> s = cached(prepare_update_, kPrepareUpdate);
    if (!s.ok()) return s.error();
    Stmt st(db_, *s, false);
    st.Text(intent.TargetAbs).Int(base::NowMillis()).Int(it->second);
    return st.Exec();
  }
  base::Result<sqlite3_stmt*> s = cached(prepare_insert_, kPrepareInsert);
  if (!s.ok()) return s.error();
  Stmt st(db_, *s, false);
  st.Text(task_id).Text(intent.OperationID).Text(intent.SourceAbs).Text(intent.TargetAbs);
  // An operation that ends without moving anything comes with its outcome,
  // which needs no settling after a kill.
  if (intent.Status == domain::kStatusExecuted) {
    // An executed intent is stored as "prepared" until its outcome arrives; Open settles it from
    // the file system if that never happens.
    st.Text(kPreparedStatus).Text("");
  } else {
    st.Text(storedStatus(intent.Status)).Text(intent.Error);
  }
  st.Int(base::NowMillis()).Identity(intent.Identity);
  LARKSPUR_RETURN_IF_ERROR(st.Exec());
  // Every inserted row is remembered, outcome rows included, so a later Record for the same
  // operation updates that row instead of adding a second one.
  prepared_rows_[key] = sqlite3_last_insert_rowid(db_);
  return base::Ok();
}

base::Status Store::Record(std::stop_token, const std::string& task_id,
                           const domain::Operation&,
                           const domain::OperationResult& result) {
  std::shared_lock life(life_mu_);
  std::lock_guard write(write_mu_);
  if (db_ == nullptr) return closedError();
  return recordLocked(task_id, result);
}

// One batch is one transaction, applied in order: finished outcomes, removal of abandoned intents,
// created folders, then new intents.
base::Status Store::Flush(std::stop_token, const std::string& task_id,
                          const engine::JournalBatch& batch) {
  std::shared_lock life(life_mu_);
  std::lock_guard write(write_mu_);
  if (db_ == nullptr) return closedError();
  // On failure nothing of the batch was written, so the map of prepared
  // rows must read as before.
  const auto saved = prepared_rows_;
  LARKSPUR_RETURN_IF_ERROR(exec("BEGIN IMMEDIATE"));
  base::Status st = [&]() -> base::Status {
    for (const engine::JournalBatch::Entry& e : batch.finished) {
      LARKSPUR_RETURN_IF_ERROR(recordLocked(task_id, e.result));
    }
    for (const std::string& op_id : batch.abandoned) {
      auto it = prepared_rows_.find({task_id, op_id});
      // An abandoned operation without a remembered row has nothing to delete and is skipped.
      if (it == prepared_rows_.end()) continue;
      base::Result<sqlite3_stmt*> s = cached(delete_prepared_, kDeletePrepared);
      if (!s.ok()) return s.error();
      Stmt del(db_, *s, false);
      del.Int(it->second);
      LARKSPUR_RETURN_IF_ERROR(del.Exec());
      prepared_rows_.erase(it);
    }
    // Every folder of the batch gets the same recorded time.
    const int64_t now = base::NowMillis();
    for (const std::string& path : batch.created_folders) {
      base::Result<sqlite3_stmt*> s = cached(insert_folder_, kInsertFolder);
      if (!s.ok()) return s.error();
      Stmt ins(db_, *s, false);
      ins.Text(task_id).Text(path).Int(now);
      LARKSPUR_RETURN_IF_ERROR(ins.Exec());
    }
    for (const engine::JournalBatch::Entry& e : batch.prepared) {
      LARKSPUR_RETURN_IF_ERROR(prepareLocked(task_id, e.result));
    }
    return base::Ok();
  }();
  // A failed COMMIT also rolls back and restores the map, just like a failed step.
  if (st.ok()) st = exec("COMMIT");
  if (!st.ok()) {
    (void)exec("ROLLBACK");
    prepared_rows_ = saved;
  }
  return st;
}

// Reads take only the shared life lock; the connection is opened with FULLMUTEX, so SQLite
// serializes it against writers. Folders come back in the order they were recorded.
base::Result<std::vector<std::string>> Store::CreatedFolders(const std::string& task_id) {
  std::shared_lock life(life_mu_);
  if (db_ == nullptr) return closedError();
  auto s = Stmt::Prepare(db_, kFoldersForTask);
  if (!s.ok()) return s.error();
  (*s)->Text(task_id);
  std::vector<std::string> out;
  while (true) {
    base::Result<bool> more = (*s)->Next();
    if (!more.ok()) return more.error();
    if (!*more) break;
    out.push_back((*s)->ColText(0));
  }
  return out;
}

// The map entry is removed before the update runs. Under Flush, a failure restores the map from
// its copy; a failure in a lone Record leaves it removed.
base::Status Store::recordLocked(const std::string& task_id,
                                 const domain::OperationResult& result) {
  const std::string status = storedStatus(result.Status);
  if (auto it = prepared_rows_.find({task_id, result.OperationID});
      it != prepared_rows_.end()) {
    const int64_t row = it->second;
    prepared_rows_.erase(it);
    base::Result<sqlite3_stmt*> s = cached(record_update_, kRecordUpdate);
    if (!s.ok()) return s.error();
    Stmt st(db_, *s, false);
    st.Text(result.SourceAbs).Text(result.TargetAbs).Text(status).Text(result.Error);
    st.Int(base::NowMillis()).Identity(result.Identity).Text(result.TrashEntry).Int(row);
    LARKSPUR_RETURN_IF_ERROR(st.Exec());
    // Zero changed rows means the remembered row matched nothing.
    if (sqlite3_changes(db_) > 0) return base::Ok();
    // The prepared row is gone (it should never be); fall through and add
    // the outcome as a row of its own.
  }
  base::Result<sqlite3_stmt*> s = cached(record_insert_, kRecord);
  if (!s.ok()) return s.error();
  Stmt st(db_, *s, false);
  st.Text(task_id).Text(result.OperationID).Text(result.SourceAbs).Text(result.TargetAbs);
  st.Text(status).Text(result.Error).Int(base::NowMillis()).Identity(result.Identity);
  st.Text(result.TrashEntry);
  return st.Exec();
}

// Rebuilds each operation from its row. Statuses other than executed and failed leave Status at
// its default, except a prepared row whose file is seen to have moved.
base::Result<std::vector<domain::OperationResult>> Store::OperationsForTask(
    const std::string& task_id) {
  std::shared_lock life(life_mu_);
  if (db_ == nullptr) return closedError();
  auto s = Stmt::Prepare(db_, kOperationsForTask);
  if (!s.ok()) return s.error();
  (*s)->Text(task_id);
  std::vector<domain::OperationResult> out;
  while (true) {
    base::Result<bool> more = (*s)->Next();
    if (!more.ok()) return more.error();
    if (!*more) break;
    domain::OperationResult r;
    r.OperationID = (*s)->ColText(0);
    r.SourceAbs = (*s)->ColText(1);
    r.TargetAbs = (*s)->ColText(2);
    std::string status = (*s)->ColText(3);
    if (status == domain::kStatusExecuted || status == domain::kStatusFailed) {
      r.Status = std::move(status);
    } else if (status == kPreparedStatus && !present(r.SourceAbs) &&
               (r.TargetAbs.empty() || present(r.TargetAbs))) {
      // The run could not write the outcome (the disk filled up, or it is
      // still going); the file itself tells that it moved.
      r.Status = std::string(domain::kStatusExecuted);
    }
    r.Error = (*s)->ColText(4);
    // The identity is read only when the inode column is not NULL; old rows and rows without
    // identity come back without one.
    if (!(*s)->ColNull(6)) {
      r.Identity = domain::FileIdentity{static_cast<uint64_t>((*s)->ColInt(5)),
                                        static_cast<uint64_t>((*s)->ColInt(6)),
                                        (*s)->ColInt(7), (*s)->ColInt(8)};
    }
    // A NULL trash entry leaves TrashEntry unset.
    if (!(*s)->ColNull(9)) r.TrashEntry = (*s)->ColText(9);
    out.push_back(std::move(r));
  }
  return out;
}

base::Result<TaskPage> Store::ListTasks(int64_t page, int64_t size) {
  std::shared_lock life(life_mu_);
  if (db_ == nullptr) return closedError();
  // anyUnfinished is checked first, so write_mu_ is taken only when a held completion exists.
  if (anyUnfinished()) {
    std::lock_guard write(write_mu_);
    retryCompletionsLocked();
  }
  TaskPage out;
  {
    auto c = Stmt::Prepare(db_, kCountTasks);
    if (!c.ok()) return c.error();
    base::Result<bool> row = (*c)->Next();
    if (!row.ok()) return row.error();
    out.Total = *row ? (*c)->ColInt(0) : 0;
  }
  // A size of zero or less means 20.
  if (size <= 0) size = 20;
  int64_t offset = 0;
  // A page of zero or less reads as the first page. Otherwise offset is (page-1)*size; page 3 with
  // size 20 skips 40 tasks. An overflowing product becomes the largest offset, which yields an
  // empty page.
  if (page > 0 && __builtin_mul_overflow(page - 1, size, &offset)) {
    offset = std::numeric_limits<int64_t>::max();
  }
  auto s =
      Stmt::Prepare(db_, (std::string("SELECT ") + kTaskColumns +
                          " FROM sorting_tasks ORDER BY created_at DESC LIMIT ? OFFSET ?")
                             .c_str());
  if (!s.ok()) return s.error();
  (*s)->Int(size).Int(offset);
  while (true) {
    base::Result<bool> more = (*s)->Next();
    if (!more.ok()) return more.error();
    if (!*more) break;
    out.Tasks.push_back(scanTask(**s));
    // Each listed task shows any completion still held in memory.
    overlayCompletion(out.Tasks.back());
  }
  return out;
}

base::Result<domain::SortingTask> Store::GetTask(const std::string& id) {
  std::shared_lock life(life_mu_);
  if (db_ == nullptr) return closedError();
  if (anyUnfinished()) {
    std::lock_guard write(write_mu_);
    retryCompletionsLocked();
  }
  auto s = Stmt::Prepare(
      db_,
      (std::string("SELECT ") + kTaskColumns + " FROM sorting_tasks WHERE id=?").c_str());
  if (!s.ok()) return s.error();
  (*s)->Text(id);
  base::Result<bool> row = (*s)->Next();
  if (!row.ok()) return row.error();
  // A missing id is reported with kind kNotFound, so callers can tell it from a database error.
  if (!*row) return base::Error("task not found: " + id, base::ErrorKind::kNotFound);
  domain::SortingTask task = scanTask(**s);
  overlayCompletion(task);
  return task;
}

}  // namespace larkspur::history
