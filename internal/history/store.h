// The history of executed tidy runs and the outcome of each of their
// operations, kept in a SQLite database in the data directory. The store is
// also the executor's journal: each outcome is written the moment it is
// known, so an interrupted run still leaves a record of what it did.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/domain/domain.h"
#include "internal/engine/executor.h"

namespace larkspur::history {

// One page of tasks, newest first, and the number of all tasks.
struct TaskPage {
  std::vector<domain::SortingTask> Tasks;
  int64_t Total = 0;
};

class Store final : public engine::OperationJournal {
 public:
  // Opens (creating when missing) the database at path, in WAL mode with a
  // 3000 ms busy timeout, creates the tables that are missing, and settles
  // operations that a killed process left half done.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path);

  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the database; later calls fail. Closing twice is harmless.
  base::Status Close();

  // Inserts the task, or updates everything but its two times.
  base::Status RecordTask(const domain::SortingTask& task);
  // Sets the final status, the counts and the completion time (now). When
  // that cannot be written, the task still reads as completed from this
  // store, and the write is tried again on every later call until it
  // succeeds; a task left "pending" in the file is completed from its rows
  // by the next Open once every operation of the run is recorded.
  base::Status CompleteTask(const std::string& id, const domain::TaskStatus& status,
                            int64_t moved, int64_t failed);
  base::Status SetUndoStatus(const std::string& id, const domain::UndoStatus& status);

  // Appends the operation's outcome (an empty status is stored as
  // "skipped"). The token does not abort the write.
  base::Status Record(std::stop_token token, const std::string& task_id,
                      const domain::Operation& op,
                      const domain::OperationResult& result) override;

  // Writes down, before a file is moved, where it is about to go; Record
  // then completes the same row. A row left in this state by a killed
  // process is settled by the next Open from what is on disk.
  base::Status Prepare(std::stop_token token, const std::string& task_id,
                       const domain::Operation& op,
                       const domain::OperationResult& intent) override;

  // Writes a whole batch of the executor in one transaction: the outcomes,
  // the abandoned intents (their rows go), the created folders and the new
  // intents. On failure nothing of it is written.
  base::Status Flush(std::stop_token token, const std::string& task_id,
                     const engine::JournalBatch& batch) override;

  // The folders the task's runs created, in the order they were made.
  base::Result<std::vector<std::string>> CreatedFolders(const std::string& task_id);

  // The task's results in recording order; "skipped" reads back as empty.
  // A row whose outcome was never written reads as executed when its file
  // left the source for the target, so every move made stays undoable.
  base::Result<std::vector<domain::OperationResult>> OperationsForTask(
      const std::string& task_id);

  // Page counts from 1 (0 or less means the first); size 0 or less means 20.
  base::Result<TaskPage> ListTasks(int64_t page, int64_t size);

  // Fails when no task has the ID.
  base::Result<domain::SortingTask> GetTask(const std::string& id);

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  base::Status settleInterrupted();
  // Completes, from its rows, each "pending" task whose run recorded the
  // outcome of every operation but never its end.
  base::Status settleUnfinished();
  // Writes the status and counts the rows of the task give it, if it is
  // still pending. Inside a transaction.
  base::Status completeFromRows(const std::string& task);
  // Tries again the completions that could not be written; write_mu_ held.
  void retryCompletionsLocked();
  bool anyUnfinished();
  // Completions that could not be written, laid over what the file says.
  void overlayCompletion(domain::SortingTask& task);
  // Adds the columns newer versions write to a database made by an older one.
  base::Status addMissingColumns();
  base::Status exec(const char* sql);
  // The bodies of Prepare and Record; write_mu_ must be held.
  base::Status prepareLocked(const std::string& task_id,
                             const domain::OperationResult& intent);
  base::Status recordLocked(const std::string& task_id,
                            const domain::OperationResult& result);

  struct StmtDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;
  // Prepared once on first use, for the statements every operation runs.
  // Guarded by write_mu_.
  base::Result<sqlite3_stmt*> cached(StmtPtr& slot, const char* sql);

  sqlite3* db_;
  StmtPtr record_insert_, record_update_, prepare_insert_, prepare_update_,
      delete_prepared_, insert_folder_;
  // Held shared by every call and exclusively by Close, so the connection
  // cannot disappear under a running statement.
  std::shared_mutex life_mu_;
  // Serialises the writes.
  std::mutex write_mu_;
  // Rows written by Prepare that Record has not completed yet, by task ID
  // and operation ID. Guarded by write_mu_.
  std::map<std::pair<std::string, std::string>, int64_t> prepared_rows_;
  struct Completion {
    domain::TaskStatus status;
    int64_t at_ms = 0, moved = 0, failed = 0;
  };
  // Completions CompleteTask could not write, by task ID. Guarded by
  // unfinished_mu_ (taken after write_mu_ when both are held).
  std::mutex unfinished_mu_;
  std::map<std::string, Completion> unfinished_;
};

}  // namespace larkspur::history
