// The executor carries out a validated plan one operation at a time and
// reports every outcome to a journal; the rollback service turns recorded
// results back into a plan of reverse moves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/domain/domain.h"
#include "internal/engine/validator.h"

namespace larkspur::engine {

// What to do when a target already exists on disk. Empty means auto_rename.
using CollisionPolicy = std::string;
inline constexpr std::string_view kPolicyAutoRename = "auto_rename";
inline constexpr std::string_view kPolicySkip = "skip";
inline constexpr std::string_view kPolicyError = "error";
inline constexpr std::string_view kPolicyOverwrite = "overwrite";

struct JournalBatch;

// Receives each operation's outcome the moment it is known.
class OperationJournal {
 public:
  virtual ~OperationJournal() = default;

  virtual base::Status Record(std::stop_token token, const std::string& task_id,
                              const domain::Operation& op,
                              const domain::OperationResult& result) = 0;

  // Called right before a file leaves its place, with the result as it will
  // read once the move succeeds (TargetAbs is the final path; empty for a
  // move to the Trash). It may be called again for the same operation when
  // the target has to change. A journal that writes this down durably can
  // tell, after the process was killed mid-move, where the file went. The
  // default does nothing.
  virtual base::Status Prepare(std::stop_token /*token*/, const std::string& /*task_id*/,
                               const domain::Operation& /*op*/,
                               const domain::OperationResult& /*intent*/) {
    return base::Ok();
  }

  // The executor works in batches: before the moves of a batch it hands
  // over, in one call, the outcomes of the previous batch, the intents of
  // the coming one and the folders the run created meanwhile. A journal
  // that can write all of it at once (one transaction) overrides this; the
  // default calls Record and Prepare for each entry and ignores folders.
  // Returns the first failure.
  virtual base::Status Flush(std::stop_token token, const std::string& task_id,
                             const JournalBatch& batch);
};

// One call of OperationJournal::Flush.
struct JournalBatch {
  struct Entry {
    const domain::Operation* op = nullptr;
    domain::OperationResult result;
  };
  // Outcomes of finished operations, in order.
  std::vector<Entry> finished;
  // Intents of the batch's operations (see Prepare), in plan order. An
  // operation already settled without a move (a failure found while
  // looking, a skip) comes with its outcome instead, which Record repeats.
  std::vector<Entry> prepared;
  // Operation IDs that were prepared earlier but will never run because
  // the run was cancelled; their intents are void.
  std::vector<std::string> abandoned;
  // Absolute paths of folders the batch's moves are about to create,
  // parents first, written down before they exist.
  std::vector<std::string> created_folders;
};

class NopJournal final : public OperationJournal {
 public:
  base::Status Record(std::stop_token, const std::string&, const domain::Operation&,
                      const domain::OperationResult&) override {
    return base::Ok();
  }
};

// Called after each operation with (operations finished, operations in total).
using ProgressFn = std::function<void(int64_t done, int64_t total)>;

enum class DryRun : bool { kNo = false, kYes = true };

// The outcome of Execute: on cancellation both the partial result and the
// cancellation error are set. When the journal fails, no file moves after
// that; the operations that never ran are skipped with the reason and the
// error reads "the history could not be written: ...".
struct ExecuteOutput {
  domain::ExecutionResult result;
  std::optional<base::Error> error;
};

// Where a move may go after looking at the disk: a path, or skip.
struct Resolution {
  std::string path;
  bool skip = false;
};

class Executor {
 public:
  ExecuteOutput Execute(std::stop_token token, const ValidatedPlan& plan,
                        const CollisionPolicy& policy, DryRun dry_run,
                        const ProgressFn& progress, OperationJournal* journal) const;

  // Seams for tests that need to act between the last collision check and
  // the move, or to run the fallback for file systems that cannot refuse to
  // replace a target.
  // after_move runs after every operation of the move phase (tests kill
  // or cancel there).
  struct TestHooks {
    std::function<void(const std::string& target_abs)> before_move;
    std::function<void()> after_move;
    bool without_rename_noreplace = false;
    // Operations per batch instead of the timed sizing, when above 0.
    int batch_size = 0;
  };
  TestHooks test_hooks;

  // Operations per journal batch: at most this many, and about as many as
  // kBatchMoveTime of moving covers.
  static constexpr int kMaxBatch = 256;
  static constexpr std::chrono::milliseconds kBatchMoveTime{20};
};

// Opens the source root the way Execute does (without following a link in
// its last segment) and checks its resolved location against the protected
// paths: "source root is a symbolic link", "source root is inside protected
// path %q", or the system's error.
base::Status CheckRoot(const std::string& root,
                       const std::vector<std::string>& protected_paths);

// Removes, deepest first, those of the given folders (absolute paths under
// root) that are empty, never following a link below root. Folders that
// hold anything, or that are gone, stay as they are. Returns how many were
// removed.
int RemoveEmptyFolders(const std::string& root, std::vector<std::string> folders);

// Moves the item at path to the Trash when something (even a dangling link)
// is there. The executor itself trashes by folder descriptor.
base::Status trashIfExists(const std::string& path);

// Looks at the target on disk (following links) and settles an existing one
// by the policy: skip, "target already exists: %s", or the next free name.
base::Result<Resolution> resolveCollision(const std::string& target,
                                          const CollisionPolicy& policy);

// Like resolveCollision, but a dangling symbolic link counts as present.
base::Result<Resolution> recheckCollision(const std::string& target,
                                          const CollisionPolicy& policy);

// The first "name (n).ext" beside target that does not exist. Gives up with
// "no free name for %s" after kMaxNameCandidates candidates.
inline constexpr int kMaxNameCandidates = 10000;
base::Result<std::string> findAvailableName(const std::string& target);

// What became of a folder that a run sent to the Trash whole when undo
// brings it back.
struct TrashRestore {
  enum class Outcome {
    kRestored,     // moved back; path is where (a numbered name when taken)
    kAlreadyBack,  // already restored to its place from the file manager
    kGone,         // no longer in the Trash: emptied, or restored elsewhere
    kFailed,       // error says why; the entry stays in the Trash
  };
  Outcome outcome = Outcome::kFailed;
  std::string path;
  std::string error;
};

// Moves the folder of an executed trash result with a TrashEntry back to its
// source (creating the folders above it under source_root, never following
// a link), under "name (n)" when something else has that name now, and
// removes its restore record from the Trash.
TrashRestore RestoreFromTrash(const std::string& source_root,
                              const domain::OperationResult& r);

class RollbackService {
 public:
  // Reverse moves for the executed results that left a file somewhere (a
  // completed trash has no target and is never restored), newest first.
  base::Result<domain::OperationPlan> BuildRollbackPlan(
      const std::string& source_root,
      const std::vector<domain::OperationResult>& results) const;

  // Validates the plan without protected paths and executes what survives.
  // With outcomes, the result of each reverse move is handed back too.
  base::Result<domain::RollbackResult> ExecuteRollback(
      std::stop_token token, const domain::OperationPlan& plan,
      const CollisionPolicy& policy, DryRun dry_run, const ProgressFn& progress,
      OperationJournal* journal,
      std::vector<domain::OperationResult>* outcomes = nullptr) const;

  PlanValidator validator;
  Executor executor;
};

}  // namespace larkspur::engine
