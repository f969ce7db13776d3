// Undo in one process against the real history: it tells the file a run
// moved from another file that took its name since.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/app/app.h"
#include "internal/testutil/counts.h"
#include "internal/testutil/testutil.h"

namespace larkspur::app {
namespace {

using testutil::Exists;
using testutil::ReadFile;
using testutil::ScopedHome;
using testutil::TempDir;
using testutil::WriteFile;

TidyPlan MovePlan(const std::string& task, const std::string& root,
                  const std::vector<std::pair<std::string, std::string>>& moves) {
  TidyPlan plan;
  plan.TaskID = task;
  plan.SourceRoot = root;
  for (const auto& [from, to] : moves) {
    TidyOp op;
    op.ID = task + ":" + from;
    op.Type = "move";
    op.SourceRel = from;
    op.TargetRel = to;
    op.SourceType = "rule";
    plan.Operations.push_back(op);
  }
  return plan;
}

void Exec(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
      << (err != nullptr ? err : "");
  sqlite3_free(err);
  sqlite3_close(h);
}

// After a run moved a.txt to Docs/a.txt, the user changes things; undo
// must neither count another file as the restored one nor restore over it.
TEST(UndoTest, TellsTheMovedFileFromAnotherUnderItsName) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> change;
    int64_t reverted, failed;
    std::vector<std::string> failure_paths;
    // Contents afterwards, relative to the root; "" means absent.
    std::vector<std::pair<std::string, std::string>> after;
  };
  const std::vector<Case> cases = {
      {"the moved file is gone and a new a.txt was saved",
       [](const TempDir& d) {
         std::filesystem::remove(d.Path("Downloads/Docs/a.txt"));
         WriteFile(d.Path("Downloads/a.txt"), "new a");
       },
       0,
       1,
       {"Docs/a.txt"},
       {{"a.txt", "new a"}, {"a (1).txt", ""}}},
      {"the moved file is back and a new one arrived where the run put it",
       [](const TempDir& d) {
         std::filesystem::rename(d.Path("Downloads/Docs/a.txt"),
                                 d.Path("Downloads/a.txt"));
         WriteFile(d.Path("Downloads/Docs/a.txt"), "newer a");
       },
       1,
       0,
       {},
       {{"a.txt", "old a"}, {"Docs/a.txt", "newer a"}, {"a (1).txt", ""}}},
      {"an earlier undo put the moved file back beside a new a.txt",
       [](const TempDir& d) {
         WriteFile(d.Path("Downloads/a.txt"), "new a");
         std::filesystem::rename(d.Path("Downloads/Docs/a.txt"),
                                 d.Path("Downloads/a (1).txt"));
       },
       1,
       0,
       {},
       {{"a.txt", "new a"}, {"a (1).txt", "old a"}, {"a (2).txt", ""}}},
      {"the moved file is back under its name",
       [](const TempDir& d) {
         std::filesystem::rename(d.Path("Downloads/Docs/a.txt"),
                                 d.Path("Downloads/a.txt"));
       },
       1,
       0,
       {},
       {{"a.txt", "old a"}, {"Docs/a.txt", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedHome home;
    TempDir work;
    const std::string root = work.Path("Downloads");
    WriteFile(root + "/a.txt", "old a");
    App app;
    base::Result<TidyExecuteResult> run =
        app.TidyExecute(MovePlan("t1", root, {{"a.txt", "Docs/a.txt"}}), false);
    ASSERT_TRUE(run.ok()) << run.error().message();
    ASSERT_EQ(run->Succeeded, 1);
    EXPECT_TRUE(testutil::RecordedRunAddsUp(home.path() + "/.larkspur/history.db", "t1",
                                            run->Succeeded, run->Failed, run->Skipped));
    c.change(work);

    base::Result<TidyUndoResult> undo = app.TidyUndo("t1");
    ASSERT_TRUE(undo.ok()) << undo.error().message();
    EXPECT_EQ(undo->Reverted, c.reverted);
    EXPECT_EQ(undo->Failed, c.failed);
    std::vector<std::string> paths;
    for (const TidyUndoFailure& f : undo->Failures) {
      paths.push_back(f.Path);
      EXPECT_NE(f.Error.find("a.txt is now a different file"), std::string::npos)
          << f.Error;
    }
    EXPECT_EQ(paths, c.failure_paths);
    EXPECT_TRUE(undo->Notes.empty());
    for (const auto& [rel, content] : c.after) {
      if (content.empty()) {
        EXPECT_FALSE(Exists(root + "/" + rel)) << rel;
      } else {
        EXPECT_EQ(ReadFile(root + "/" + rel), content) << rel;
      }
    }
    app.ServiceShutdown();
  }
}

// A history written before files were told apart by identity: its rows are
// read and undone as they always were, and new runs in the same database
// are recorded with identity.
TEST(UndoTest, HistoryFromAnOlderVersion) {
  ScopedHome home;
  TempDir work;
  const std::string root = work.Path("Downloads");
  const std::string data = home.path() + "/.larkspur";
  std::filesystem::create_directories(data);
  const std::string db = data + "/history.db";
  Exec(db, R"sql(
CREATE TABLE sorting_tasks (
  id TEXT PRIMARY KEY, source_root TEXT NOT NULL, created_at INTEGER NOT NULL,
  completed_at INTEGER, status TEXT NOT NULL, ai_enabled INTEGER NOT NULL DEFAULT 0,
  total_files INTEGER NOT NULL DEFAULT 0, moved_files INTEGER NOT NULL DEFAULT 0,
  failed_files INTEGER NOT NULL DEFAULT 0,
  undo_status TEXT NOT NULL DEFAULT 'not_undone');
CREATE TABLE sorting_operations (
  id INTEGER PRIMARY KEY AUTOINCREMENT, task_id TEXT NOT NULL,
  operation_id TEXT NOT NULL, source_abs TEXT NOT NULL, target_abs TEXT NOT NULL,
  status TEXT NOT NULL, error TEXT NOT NULL DEFAULT '', recorded_at INTEGER NOT NULL);
CREATE INDEX idx_ops_task ON sorting_operations(task_id);
)sql");
  Exec(db, "INSERT INTO sorting_tasks VALUES ('old', '" + root +
               "', 1000, 2000, 'done', 0, 2, 2, 0, 'not_undone');"
               "INSERT INTO sorting_operations (task_id, operation_id, source_abs, "
               "target_abs, status, recorded_at) VALUES "
               "('old', '1', '" +
               root + "/x.txt', '" + root +
               "/Docs/x.txt', 'executed', 1500),"
               "('old', '2', '" +
               root + "/y.txt', '" + root + "/Docs/y.txt', 'executed', 1600);");
  // x.txt is still where the old run put it; y.txt is gone from there and
  // something is under its old name, which old rows count as restored.
  WriteFile(root + "/Docs/x.txt", "x");
  WriteFile(root + "/y.txt", "some y");
  // A new run in the same database, then the file it moved is swapped.
  WriteFile(root + "/z.txt", "z");

  App app;
  base::Result<TidyHistoryPage> page = app.TidyListHistory(1, 20);
  ASSERT_TRUE(page.ok()) << page.error().message();
  ASSERT_EQ(page->Total, 1);
  base::Result<std::vector<TidyOpHistoryItem>> ops = app.TidyListOperations("old");
  ASSERT_TRUE(ops.ok()) << ops.error().message();
  ASSERT_EQ(ops->size(), 2u);
  EXPECT_EQ((*ops)[0].TargetRel, "Docs/x.txt");

  base::Result<TidyExecuteResult> run =
      app.TidyExecute(MovePlan("new", root, {{"z.txt", "Other/z.txt"}}), false);
  ASSERT_TRUE(run.ok()) << run.error().message();
  ASSERT_EQ(run->Succeeded, 1);
  EXPECT_TRUE(
      testutil::RecordedRunAddsUp(db, "new", run->Succeeded, run->Failed, run->Skipped));
  std::filesystem::remove(root + "/Other/z.txt");
  WriteFile(root + "/z.txt", "another z");

  base::Result<TidyUndoResult> undo = app.TidyUndo("old");
  ASSERT_TRUE(undo.ok()) << undo.error().message();
  EXPECT_EQ(undo->Reverted, 2);
  EXPECT_EQ(undo->Failed, 0);
  EXPECT_EQ(ReadFile(root + "/x.txt"), "x");
  EXPECT_EQ(ReadFile(root + "/y.txt"), "some y");

  undo = app.TidyUndo("new");
  ASSERT_TRUE(undo.ok()) << undo.error().message();
  EXPECT_EQ(undo->Reverted, 0);
  EXPECT_EQ(undo->Failed, 1);
  EXPECT_EQ(ReadFile(root + "/z.txt"), "another z");
  app.ServiceShutdown();
}

// A run whose end cannot be written (the disk filled up right then) says
// so, and its task reads as ended from its rows, not as "pending".
TEST(UndoTest, RunWhoseEndCannotBeWritten) {
  ScopedHome home;
  TempDir work;
  const std::string root = work.Path("Downloads");
  WriteFile(root + "/a.txt", "a");
  WriteFile(root + "/b.txt", "b");
  App app;
  ASSERT_TRUE(app.TidyListHistory(1, 20).ok());  // the history exists
  const std::string db = home.path() + "/.larkspur/history.db";
  Exec(db,
       "CREATE TRIGGER no_end BEFORE UPDATE OF completed_at ON sorting_tasks "
       "BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END;");

  base::Result<TidyExecuteResult> run = app.TidyExecute(
      MovePlan("t1", root, {{"a.txt", "Docs/a.txt"}, {"b.txt", "Docs/b.txt"}}), false);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().message(),
            "2 moved, 0 failed, 0 skipped, but the history could not be finalised: "
            "database or disk is full");
  base::Result<TidyHistoryPage> page = app.TidyListHistory(1, 20);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->Items.size(), 1u);
  EXPECT_EQ(page->Items[0].Status, "done");
  EXPECT_EQ(page->Items[0].MovedFiles, 2);
  EXPECT_TRUE(page->Items[0].CompletedAtMs.has_value());
  app.ServiceShutdown();

  // The next start finds the task as the rows left it, and it undoes.
  Exec(db, "DROP TRIGGER no_end");
  App again;
  page = again.TidyListHistory(1, 20);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->Items[0].Status, "done");
  EXPECT_TRUE(testutil::RecordedRunsAddUp(db));
  base::Result<TidyUndoResult> undo = again.TidyUndo("t1");
  ASSERT_TRUE(undo.ok()) << undo.error().message();
  EXPECT_EQ(undo->Reverted, 2);
  EXPECT_EQ(ReadFile(root + "/a.txt"), "a");
  again.ServiceShutdown();
}

}  // namespace
}  // namespace larkspur::app
