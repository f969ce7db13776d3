/*
 * Checks that a sorting run accounts for each of its planned operations as moved, failed or
 * skipped, using either counts a test passes in or the rows a run left in a SQLite history
 * database. CountsAddUp compares the three outcomes with the plan. checkRun reads one task's
 * totals and its per-status row counts in a single query, then feeds both reported and recorded
 * numbers to CountsAddUp. Each public entry point opens the database read-only, waits on locks for
 * up to five seconds, and hands the handle to checkRun for one task or for every task in turn.
 */
#include "internal/testutil/counts.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <vector>

namespace larkspur::testutil {

::testing::AssertionResult CountsAddUp(int64_t planned, int64_t moved, int64_t failed,
                                       int64_t skipped) {
  // For example, 10 planned with 6 moved, 1 failed and 3 skipped succeeds; with 2 skipped the
  // message reads "10 planned, but 6 moved + 1 failed + 2 skipped = 9".
  if (moved + failed + skipped == planned) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << planned << " planned, but " << moved << " moved + " << failed << " failed + "
         << skipped << " skipped = " << moved + failed + skipped;
}

namespace {

// Closes the handle on every return path, including after a failed open, which can still leave a
// handle to release.
struct Db {
  sqlite3* h = nullptr;
  ~Db() { sqlite3_close(h); }
};

// The run's task row and its rows, or a failure naming what is wrong. With
// reported, those counts must add up to the run's planned operations too.
::testing::AssertionResult checkRun(sqlite3* db, const std::string& task_id,
                                    const int64_t* reported = nullptr) {
  // Columns 4 to 6 count all of the task's operation rows, its executed rows and its failed rows,
  // in the order the reads below expect.
  const char* kSql =
      "SELECT t.status, t.total_files, t.moved_files, t.failed_files, "
      "(SELECT COUNT(*) FROM sorting_operations o WHERE o.task_id=t.id), "
      "(SELECT COUNT(*) FROM sorting_operations o WHERE o.task_id=t.id AND "
      "o.status='executed'), "
      "(SELECT COUNT(*) FROM sorting_operations o WHERE o.task_id=t.id AND "
      "o.status='failed') FROM sorting_tasks t WHERE t.id=?";
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, kSql, -1, &s, nullptr) != SQLITE_OK) {
    return ::testing::AssertionFailure() << "history: " << sqlite3_errmsg(db);
  }
  sqlite3_bind_text(s, 1, task_id.c_str(), -1, SQLITE_TRANSIENT);
  // No row means no task with that id.
  if (sqlite3_step(s) != SQLITE_ROW) {
    sqlite3_finalize(s);
    return ::testing::AssertionFailure() << "history: no run " << task_id;
  }
  // The status text is copied here because its pointer becomes invalid once the statement is
  // finalized.
  const std::string status = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  const int64_t planned = sqlite3_column_int64(s, 1), moved = sqlite3_column_int64(s, 2),
                failed = sqlite3_column_int64(s, 3), rows = sqlite3_column_int64(s, 4),
                rows_moved = sqlite3_column_int64(s, 5),
                rows_failed = sqlite3_column_int64(s, 6);
  sqlite3_finalize(s);
  if (reported != nullptr) {
    ::testing::AssertionResult r =
        CountsAddUp(planned, reported[0], reported[1], reported[2]);
    if (!r) return r << " (as reported by run " << task_id << ")";
  }
  // A pending run is not compared with its rows at all.
  if (status == "pending") return ::testing::AssertionSuccess();
  // A cancelled run never reached the rest of its operations.
  if (status != "cancelled" && rows != planned) {
    return ::testing::AssertionFailure()
           << "run " << task_id << " (" << status << "): " << planned << " planned, "
           << rows << " recorded";
  }
  // This applies to cancelled runs too: the recorded moved and failed totals must equal their
  // executed and failed rows.
  if (moved != rows_moved || failed != rows_failed) {
    return ::testing::AssertionFailure()
           << "run " << task_id << " (" << status << ") counts " << moved << " moved and "
           << failed << " failed, its rows say " << rows_moved << " and " << rows_failed;
  }
  if (status == "cancelled") return ::testing::AssertionSuccess();
  // Rows that are neither executed nor failed count as skipped; for example, planned 5 and 5 rows
  // with 3 executed and 1 failed gives 1 skipped, and 3 + 1 + 1 = 5.
  return CountsAddUp(planned, moved, failed, rows - rows_moved - rows_failed);
}

}  // namespace

::testing::AssertionResult RecordedRunAddsUp(const std::string& db_path,
                                             const std::string& task_id) {
  Db db;
  if (sqlite3_open_v2(db_path.c_str(), &db.h, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    return ::testing::AssertionFailure() << "cannot open " << db_path;
  }
  // Waits up to 5000 ms for a lock held by a writer instead of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(db.h, 5000);
  return checkRun(db.h, task_id);
}

::testing::AssertionResult RecordedRunAddsUp(const std::string& db_path,
                                             const std::string& task_id, int64_t moved,
                                             int64_t failed, int64_t skipped) {
  Db db;
  if (sqlite3_open_v2(db_path.c_str(), &db.h, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    return ::testing::AssertionFailure() << "cannot open " << db_path;
  }
  sqlite3_busy_timeout(db.h, 5000);
  // The order moved, failed, skipped matches how checkRun reads reported[0..2].
  const int64_t reported[3] = {moved, failed, skipped};
  return checkRun(db.h, task_id, reported);
}

::testing::AssertionResult RecordedRunsAddUp(const std::string& db_path) {
  struct stat st {};
  // A missing database file means no run was ever recorded, which passes.
  if (::stat(db_path.c_str(), &st) != 0) return ::testing::AssertionSuccess();
  Db db;
  if (sqlite3_open_v2(db_path.c_str(), &db.h, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    return ::testing::AssertionFailure() << "cannot open " << db_path;
  }
  sqlite3_busy_timeout(db.h, 5000);
  std::vector<std::string> ids;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db.h, "SELECT id FROM sorting_tasks", -1, &s, nullptr) !=
      SQLITE_OK) {
    // A history made before any run has no tables yet.
    return ::testing::AssertionSuccess();
  }
  // All ids are collected and the statement is finalized before checkRun prepares its own
  // statements on the same handle.
  while (sqlite3_step(s) == SQLITE_ROW) {
    ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  }
  sqlite3_finalize(s);
  for (const std::string& id : ids) {
    ::testing::AssertionResult r = checkRun(db.h, id);
    // Stops at the first run that fails and returns its message.
    if (!r) return r;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace larkspur::testutil
