// The history store as the executor's journal, including a run that is
// killed at a random moment.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "internal/engine/executor.h"
#include "internal/history/store.h"
#include "internal/testutil/counts.h"
#include "internal/testutil/ops.h"
#include "internal/testutil/testutil.h"

namespace larkspur::history {
namespace {

using domain::Operation;
using domain::OperationPlan;
using domain::OperationResult;
using testutil::Exists;
using testutil::ReadFile;
using testutil::WriteFile;

using testutil::Move;

// A task row in its starting state for RecordTask: pending and not undone, with total as the file
// count (0 where the count does not matter).
domain::SortingTask PendingTask(const std::string& id, const std::string& root,
                                int64_t total) {
  domain::SortingTask t;
  t.ID = id;
  t.SourceRoot = root;
  t.Status = "pending";
  t.TotalFiles = total;
  t.UndoStatus = "not_undone";
  return t;
}

// Executes the plan in this (child) process with the store as journal and
// reports each finished operation on the pipe. Never returns.
[[noreturn]] void RunChild(const std::string& db_path, const OperationPlan& plan,
                           int out_fd) {
  auto store = Store::Open(db_path);
  // Exit codes 2 and 3 tell a failed open apart from a failed task row; the parent judges only the
  // database that survives.
  if (!store.ok()) _exit(2);
  if (!(*store)->RecordTask(PendingTask(plan.TaskID, plan.SourceRoot, 0)).ok()) _exit(3);
  engine::ValidatedPlan vp = engine::PlanValidator{}.Validate(&plan, {});
  engine::Executor executor;
  // After each finished operation, the progress callback writes the done count as a raw int64 to
  // the pipe, and a short write ends the child with code 4. The store is passed as the journal.
  engine::ExecuteOutput out = executor.Execute(
      {}, vp, "auto_rename", engine::DryRun::kNo,
      [out_fd](int64_t done, int64_t) {
        if (write(out_fd, &done, sizeof done) != sizeof done) _exit(4);
      },
      store->get());
  (void)(*store)->CompleteTask(plan.TaskID, "done", out.result.Succeeded,
                               out.result.Failed);
  // _exit ends the child without running static destructors or atexit handlers copied from the
  // parent.
  _exit(0);
}

// Kill -9 at a random moment must leave a database that opens, a row for
// every operation that finished, and every file at its source or at the
// target its row names; undo then brings every file back.
TEST(DurabilityTest, KilledAtARandomMoment) {
  // The seed goes into the trace, so a failing kill pattern can be replayed.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  constexpr int kFiles = 2000;

  // Each round uses fresh temporary folders and a new kill moment.
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE(fmt::format("round {}", round));
    testutil::TempDir root;
    testutil::TempDir data;
    const std::string db_path = data.Path("history.db");
    OperationPlan plan{"task-kill", root.path(), {}, {}};
    for (int i = 0; i < kFiles; i++) {
      // Each name doubles as the file's content, so the content shows which operation a file
      // belongs to.
      std::string name = fmt::format("f{:04}.txt", i);
      WriteFile(root.Path("in/" + name), name);
      // Targets spread over 20 folders; for example, i = 7 goes to out/d07/f0007.txt.
      std::string target = fmt::format("out/d{:02}/{}", i % 20, name);
      // Some targets are taken already, so those files land under a new
      // name that only the row knows.
      if (i % 50 == 7) WriteFile(root.Path(target), "occupant");
      plan.Operations.push_back(Move(fmt::format("op{:04}", i), "in/" + name, target));
    }

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // kill_after ranges from 0 to kFiles inclusive; 0 kills without waiting for any progress.
    const int kill_after = std::uniform_int_distribution<int>(0, kFiles)(rng);
    const auto extra_delay =
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 400)(rng));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      RunChild(db_path, plan, fds[1]);
    }
    close(fds[1]);
    int64_t done = 0;
    // Reads reports until the requested count is reached or the pipe gives no more, for example
    // when the child finished early.
    while (done < kill_after) {
      int64_t n = 0;
      if (read(fds[0], &n, sizeof n) != sizeof n) break;
      done = n;
    }
    std::this_thread::sleep_for(extra_delay);
    // SIGKILL gives the child no chance to clean up or complete the task.
    kill(pid, SIGKILL);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    // Whatever the child reported before it died counts as finished.
    for (int64_t n = 0; read(fds[0], &n, sizeof n) == sizeof n;) done = n;
    close(fds[0]);
    SCOPED_TRACE(fmt::format("killed after {} of {} (asked {}), status {}", done, kFiles,
                             kill_after, wstatus));

    auto store = Store::Open(db_path);
    ASSERT_TRUE(store.ok()) << store.error().message();
    base::Result<std::vector<OperationResult>> rows =
        (*store)->OperationsForTask(plan.TaskID);
    ASSERT_TRUE(rows.ok());
    // Every reported operation must have a row; there may be more rows, from operations that
    // finished but were not yet reported.
    ASSERT_GE(static_cast<int64_t>(rows->size()), done);
    std::map<std::string, OperationResult> by_op;
    for (const OperationResult& r : *rows) by_op[r.OperationID] = r;

    int64_t executed = 0;
    for (int i = 0; i < kFiles; i++) {
      const Operation& op = plan.Operations[i];
      const std::string content = fmt::format("f{:04}.txt", i);
      auto it = by_op.find(op.ID);
      // Operations the child reported as finished must have an executed row.
      if (i < done) {
        ASSERT_NE(it, by_op.end()) << op.ID << " finished but has no row";
        EXPECT_EQ(it->second.Status, "executed") << op.ID << ": " << it->second.Error;
      }
      // An executed row means the source is gone and the content sits at TargetAbs. For an
      // occupied target, the occupant stays and the row names a different path.
      if (it != by_op.end() && it->second.Status == "executed") {
        executed++;
        EXPECT_FALSE(Exists(root.Path(op.SourceRel))) << op.ID;
        EXPECT_EQ(ReadFile(it->second.TargetAbs), content) << op.ID;
        if (i % 50 == 7) {
          EXPECT_EQ(ReadFile(root.Path(op.TargetRel)), "occupant");
          EXPECT_NE(it->second.TargetAbs, root.Path(op.TargetRel));
        }
      } else {
        // With no row or a non-executed row, the file must still be at its source with its
        // content.
        EXPECT_EQ(ReadFile(root.Path(op.SourceRel)), content) << op.ID << " is lost";
      }
    }
    // Undo is attempted only if the tree checks all passed.
    ASSERT_FALSE(::testing::Test::HasFailure());

    engine::RollbackService rollback;
    // All rows are passed here, unfinished ones included, yet only executed rows may count as
    // Reverted.
    base::Result<OperationPlan> undo = rollback.BuildRollbackPlan(root.path(), *rows);
    ASSERT_TRUE(undo.ok()) << undo.error().message();
    base::Result<domain::RollbackResult> rr = rollback.ExecuteRollback(
        {}, *undo, "auto_rename", engine::DryRun::kNo, nullptr, nullptr);
    // When nothing executed, the undo must still succeed, with nothing to do.
    if (executed == 0) {
      ASSERT_TRUE(rr.ok());
      continue;
    }
    ASSERT_TRUE(rr.ok()) << rr.error().message();
    EXPECT_EQ(rr->Reverted, executed);
    EXPECT_EQ(rr->Failed, 0);
    // After the undo, every file is back at its source with its own content.
    for (int i = 0; i < kFiles; i++) {
      ASSERT_EQ(ReadFile(root.Path(plan.Operations[i].SourceRel)),
                fmt::format("f{:04}.txt", i))
          << plan.Operations[i].ID;
    }
  }
}

// Forwards to the store and kills the process halfway through the moves of
// the second batch, after its intents were committed.
class KillInSecondBatch : public engine::OperationJournal {
 public:
  // store is not owned and must outlive the journal.
  explicit KillInSecondBatch(Store* store) : store_(store) {}
  base::Status Record(std::stop_token t, const std::string& task, const Operation& op,
                      const OperationResult& r) override {
    return store_->Record(t, task, op, r);
  }
  base::Status Prepare(std::stop_token t, const std::string& task, const Operation& op,
                       const OperationResult& r) override {
    return store_->Prepare(t, task, op, r);
  }
  // Only flushes that carry prepared intents count as batches; each one resets the move count for
  // the new batch.
  base::Status Flush(std::stop_token t, const std::string& task,
                     const engine::JournalBatch& b) override {
    if (!b.prepared.empty()) {
      batches_++;
      size_ = b.prepared.size();
      moved_ = 0;
    }
    return store_->Flush(t, task, b);
  }
  void AfterMove() {
    // In the second batch, the process kills itself once half its moves are done, e.g. on the 32nd
    // move of a batch of 64.
    if (batches_ == 2 && ++moved_ == size_ / 2) kill(getpid(), SIGKILL);
  }

 private:
  Store* store_;
  int batches_ = 0;
  size_t size_ = 0, moved_ = 0;
};

// A kill inside a batch: every file is at its source or where its row
// says, the task reads "partial", and undo restores the tree exactly,
// without the folders the run made.
// Runs body in a child process that has a tmpfs of the given size mounted
// at dir (in a mount namespace of its own). The child exits 0 on success,
// kNoMount when mounting is not allowed here, or another code after
// printing what went wrong.
constexpr int kNoMount = 77;
int InChildWithSmallDisk(const std::string& dir, const char* size,
                         const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // uid and gid are read before unshare, because inside a new user namespace they read as
    // unmapped until the maps are written.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    // Any namespace or mapping failure becomes kNoMount, so the test skips instead of failing.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(kNoMount);
    auto put = [](const char* file, const std::string& text) {
      int fd = open(file, O_WRONLY | O_CLOEXEC);
      if (fd < 0) return false;
      bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      close(fd);
      return ok;
    };
    // setgroups must be denied before an unprivileged process may write gid_map. Each map makes
    // the caller id 0 inside the namespace, for a single id.
    if (!put("/proc/self/setgroups", "deny") ||
        !put("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
        !put("/proc/self/gid_map", fmt::format("0 {} 1", gid))) {
      _exit(kNoMount);
    }
    const std::string opts = std::string("size=") + size;
    // The tmpfs is visible only inside this child's mount namespace, so it hides dir from nobody
    // else.
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) _exit(kNoMount);
    // The body's return value becomes the child's exit code.
    _exit(body());
  }
  int status = 0;
  // A failed wait or a child killed by a signal gives -1; otherwise the child's exit code is
  // returned.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Fills the file system under dir up to keep bytes.
bool FillUpTo(const std::string& dir, int64_t keep) {
  // Writes 4 KiB chunks until a write fails because the disk is full, then shrinks the filler by
  // keep bytes. With keep = 48 * 1024, exactly 48 KiB become free.
  std::string chunk(4096, 'x');
  {
    int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    close(fd);
  }
  // Frees what the run may use.
  return truncate((dir + "/filler").c_str(),
                  std::filesystem::file_size(dir + "/filler") - keep) == 0;
}

// Failures inside the forked child do not reach the parent's gtest, so the macro prints the failed
// condition and returns a distinct code. do/while(0) makes it act as one statement.
#define CHILD_CHECK(cond, code)                          \
  do {                                                   \
    if (!(cond)) {                                       \
      std::fprintf(stderr, "check failed: %s\n", #cond); \
      return code;                                       \
    }                                                    \
  } while (0)

// The history's disk fills up in the middle of a run: the run stops with
// the reason, and every file it moved can be put back.
TEST(DurabilityTest, HistoryDiskFillsUpMidRun) {
  testutil::TempDir root;
  testutil::TempDir data;
  constexpr int kFiles = 1500;
  OperationPlan plan;
  plan.TaskID = "task-full";
  plan.SourceRoot = root.path();
  // Every file starts at the top with its own name as content and is planned into Documents.
  for (int i = 0; i < kFiles; i++) {
    const std::string name = fmt::format("f{:04}.txt", i);
    WriteFile(root.Path(name), name);
    plan.Operations.push_back(Move(std::to_string(i), name, "Documents/" + name));
  }
  // The history database lives on a 1 MiB tmpfs, while the files being sorted stay on the normal
  // disk.
  const int code = InChildWithSmallDisk(data.path(), "1m", [&]() -> int {
    auto store = Store::Open(data.path() + "/history.db");
    CHILD_CHECK(store.ok(), 10);
    CHILD_CHECK(
        (*store)->RecordTask(PendingTask(plan.TaskID, plan.SourceRoot, kFiles)).ok(), 11);
    // Only 48 KiB stay free once the store and the task row exist, so the journal runs out of
    // space while moves are under way.
    CHILD_CHECK(FillUpTo(data.path(), 48 * 1024), 12);
    engine::ValidatedPlan vp = engine::PlanValidator{}.Validate(&plan, {});
    engine::ExecuteOutput out = engine::Executor{}.Execute(
        {}, vp, "auto_rename", engine::DryRun::kNo, nullptr, store->get());
    CHILD_CHECK(out.error.has_value(), 13);
    // The error must carry both the history context and the system's reason.
    CHILD_CHECK(out.error->message() ==
                    "the history could not be written: no space left on device",
                14);
    int moved = 0;
    for (const domain::Operation& op : plan.Operations) {
      if (!Exists(root.Path(op.SourceRel))) moved++;
    }
    // Some files, but not all, must have moved before the stop.
    CHILD_CHECK(moved > 0 && moved < kFiles, 15);
    CHILD_CHECK(out.result.Succeeded == moved, 16);
    // Every planned operation is counted exactly once as succeeded, failed or skipped.
    CHILD_CHECK(out.result.Succeeded + out.result.Failed + out.result.Skipped == kFiles,
                17);
    // Still on the full disk: every moved file is in the history, and
    // undo brings each one back.
    auto rows = (*store)->OperationsForTask(plan.TaskID);
    CHILD_CHECK(rows.ok(), 18);
    std::vector<OperationResult> executed;
    for (const OperationResult& r : *rows) {
      if (r.Status == "executed") executed.push_back(r);
    }
    // Even on the full disk, every moved file has an executed row.
    CHILD_CHECK(static_cast<int>(executed.size()) == moved, 19);
    engine::RollbackService rollback;
    auto undo = rollback.BuildRollbackPlan(root.path(), executed);
    CHILD_CHECK(undo.ok(), 20);
    auto rr = rollback.ExecuteRollback({}, *undo, "auto_rename", engine::DryRun::kNo,
                                       nullptr, nullptr);
    CHILD_CHECK(rr.ok() && rr->Reverted == moved && rr->Failed == 0, 21);
    for (const domain::Operation& op : plan.Operations) {
      // Here SourceRel equals the file name, which is also the file's content.
      CHILD_CHECK(ReadFile(root.Path(op.SourceRel)) == op.SourceRel, 22);
    }
    return 0;
  });
  if (code == kNoMount) {
    // Without user or mount namespaces the test skips instead of failing.
    GTEST_SKIP() << "cannot mount a small file system here (no user or mount namespace)";
  }
  EXPECT_EQ(code, 0);
}

TEST(DurabilityTest, KilledInsideABatchThenUndone) {
  constexpr int kFiles = 600;
  testutil::TempDir root;
  testutil::TempDir data;
  const std::string db_path = data.Path("history.db");
  OperationPlan plan{"task-batch", root.path(), {}, {}};
  for (int i = 0; i < kFiles; i++) {
    std::string name = fmt::format("f{:04}.txt", i);
    WriteFile(root.Path("in/" + name), name);
    plan.Operations.push_back(Move(fmt::format("op{:04}", i), "in/" + name,
                                   fmt::format("out/d{:02}/{}", i % 40, name)));
  }
  // out exists before the run, so the folders the run creates are only out/dNN, and removing them
  // leaves out itself.
  std::filesystem::create_directories(root.Path("out"));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto store = Store::Open(db_path);
    if (!store.ok()) _exit(2);
    if (!(*store)->RecordTask(PendingTask(plan.TaskID, plan.SourceRoot, kFiles)).ok())
      _exit(3);
    KillInSecondBatch journal(store->get());
    engine::Executor executor;
    // After each move the hook lets the journal decide whether to kill the process.
    executor.test_hooks.after_move = [&journal] { journal.AfterMove(); };
    // With batches of 64, the kill lands in the second batch of prepared intents.
    executor.test_hooks.batch_size = 64;
    engine::ValidatedPlan vp = engine::PlanValidator{}.Validate(&plan, {});
    (void)executor.Execute({}, vp, "auto_rename", engine::DryRun::kNo, nullptr, &journal);
    _exit(0);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  // The child must die from SIGKILL, which proves that the kill happened inside the run.
  ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL) << wstatus;

  auto store = Store::Open(db_path);
  ASSERT_TRUE(store.ok()) << store.error().message();
  base::Result<domain::SortingTask> task = (*store)->GetTask(plan.TaskID);
  ASSERT_TRUE(task.ok());
  // Reopening the store is expected to show the interrupted task as partial with a completion
  // time, although the child never completed it.
  EXPECT_EQ(task->Status, "partial");
  EXPECT_TRUE(task->CompletedAt.has_value());
  base::Result<std::vector<OperationResult>> rows =
      (*store)->OperationsForTask(plan.TaskID);
  ASSERT_TRUE(rows.ok());
  int64_t executed = 0;
  for (const OperationResult& r : *rows) {
    if (r.Status == "executed") {
      executed++;
      EXPECT_FALSE(Exists(r.SourceAbs)) << r.OperationID;
      EXPECT_TRUE(Exists(r.TargetAbs)) << r.OperationID;
    } else {
      EXPECT_TRUE(Exists(r.SourceAbs)) << r.OperationID << " is lost";
    }
  }
  EXPECT_GT(executed, 0);
  EXPECT_LT(executed, kFiles);
  // The task's moved count must match the executed rows.
  EXPECT_EQ(task->MovedFiles, executed);

  std::vector<OperationResult> done;
  for (const OperationResult& r : *rows) {
    if (r.Status == "executed") done.push_back(r);
  }
  engine::RollbackService rollback;
  base::Result<OperationPlan> undo = rollback.BuildRollbackPlan(root.path(), done);
  ASSERT_TRUE(undo.ok());
  base::Result<domain::RollbackResult> rr = rollback.ExecuteRollback(
      {}, *undo, "auto_rename", engine::DryRun::kNo, nullptr, nullptr);
  ASSERT_TRUE(rr.ok());
  EXPECT_EQ(rr->Reverted, executed);
  // The run must have recorded the folders it created, so they can be removed after undo.
  base::Result<std::vector<std::string>> folders = (*store)->CreatedFolders(plan.TaskID);
  ASSERT_TRUE(folders.ok());
  EXPECT_FALSE(folders->empty());
  engine::RemoveEmptyFolders(root.path(), *folders);
  for (int i = 0; i < kFiles; i++) {
    const std::string name = fmt::format("f{:04}.txt", i);
    ASSERT_EQ(ReadFile(root.Path("in/" + name)), name);
  }
  // "out" was there before the run and stays; nothing the run made does.
  EXPECT_TRUE(std::filesystem::is_empty(root.Path("out")));
}

// Each test gets its own root, data folder and store; plan_ is a member because the validated plan
// points at it and must outlive it.
class StoreJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Open(data_.Path("history.db"));
    ASSERT_TRUE(s.ok());
    store_ = std::move(*s);
  }

  engine::ExecuteOutput Run(std::vector<Operation> ops) {
    plan_ = OperationPlan{"task-1", root_.path(), std::move(ops), {}};
    // The task row is recorded on every Run under the same ID.
    EXPECT_TRUE(store_->RecordTask(PendingTask("task-1", root_.path(), 0)).ok());
    engine::ValidatedPlan vp = engine::PlanValidator{}.Validate(&plan_, {});
    engine::ExecuteOutput out = engine::Executor{}.Execute(
        {}, vp, "auto_rename", engine::DryRun::kNo, nullptr, store_.get());
    EXPECT_TRUE(testutil::CountsAddUp(plan_.Operations.size(), out.result));
    return out;
  }

  // Only executed rows are undone, and the undo plan carries the task's ID.
  base::Result<domain::RollbackResult> Undo() {
    base::Result<std::vector<OperationResult>> rows = store_->OperationsForTask("task-1");
    EXPECT_TRUE(rows.ok());
    std::vector<OperationResult> executed;
    for (const OperationResult& r : *rows) {
      if (r.Status == "executed") executed.push_back(r);
    }
    engine::RollbackService rollback;
    base::Result<OperationPlan> plan = rollback.BuildRollbackPlan(root_.path(), executed);
    if (!plan.ok()) return plan.error();
    plan->TaskID = "task-1";
    return rollback.ExecuteRollback({}, *plan, "auto_rename", engine::DryRun::kNo,
                                    nullptr, nullptr);
  }

  testutil::TempDir root_;
  testutil::TempDir data_;
  OperationPlan plan_;
  std::unique_ptr<Store> store_;
};

// Executing a task ID a second time appends a second set of rows; undo
// reverses every executed row of both runs, newest first.
TEST_F(StoreJournalTest, SameTaskExecutedTwiceThenUndone) {
  WriteFile(root_.Path("a.txt"), "a");
  WriteFile(root_.Path("b.txt"), "b");
  WriteFile(root_.Path("c.txt"), "c");
  ASSERT_EQ(Run({Move("1", "a.txt", "x/a.txt"), Move("2", "b.txt", "x/b.txt")})
                .result.Succeeded,
            2);
  engine::ExecuteOutput second =
      Run({Move("1", "a.txt", "x/a.txt"), Move("3", "c.txt", "y/c.txt")});
  // The second run's op 1 fails because a.txt already moved; op 3 succeeds.
  EXPECT_EQ(second.result.Failed, 1);
  EXPECT_EQ(second.result.Succeeded, 1);

  base::Result<std::vector<OperationResult>> rows = store_->OperationsForTask("task-1");
  ASSERT_TRUE(rows.ok());
  // There are two rows per run; row 2 is the failed op 1 of the second run.
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[2].Error, "source not found");
  base::Result<TaskPage> page = store_->ListTasks(1, 10);
  ASSERT_TRUE(page.ok());
  // Running the same ID twice still lists a single task.
  EXPECT_EQ(page->Total, 1);

  base::Result<domain::RollbackResult> rr = Undo();
  ASSERT_TRUE(rr.ok()) << rr.error().message();
  // The three executed rows are reversed: a and b from the first run, c from the second.
  EXPECT_EQ(rr->Reverted, 3);
  EXPECT_EQ(ReadFile(root_.Path("a.txt")), "a");
  EXPECT_EQ(ReadFile(root_.Path("b.txt")), "b");
  EXPECT_EQ(ReadFile(root_.Path("c.txt")), "c");
}

// An undo that failed part-way can be run again: the steps it already
// reversed fail with "source not found", the others go through.
TEST_F(StoreJournalTest, UndoAfterAFailedUndo) {
  WriteFile(root_.Path("a.txt"), "a");
  WriteFile(root_.Path("b.txt"), "b");
  ASSERT_EQ(Run({Move("1", "a.txt", "x/a.txt"), Move("2", "b.txt", "x/b.txt")})
                .result.Succeeded,
            2);
  // b is taken away by the user, so its undo step fails.
  std::filesystem::rename(root_.Path("x/b.txt"), root_.Path("elsewhere.txt"));
  // a's step goes through, while b's step fails because the file is not at its target.
  base::Result<domain::RollbackResult> first = Undo();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Reverted, 1);
  EXPECT_EQ(first->Failed, 1);

  std::filesystem::rename(root_.Path("elsewhere.txt"), root_.Path("x/b.txt"));
  // a's step now fails because a.txt was already put back, while b's step goes through.
  base::Result<domain::RollbackResult> second = Undo();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->Reverted, 1);
  EXPECT_EQ(second->Failed, 1);
  EXPECT_EQ(ReadFile(root_.Path("a.txt")), "a");
  EXPECT_EQ(ReadFile(root_.Path("b.txt")), "b");
}

}  // namespace
}  // namespace larkspur::history
