/*
 * Exercises the Executor that carries out validated move and trash plans inside a source root,
 * together with the collision helpers, CheckRoot, RemoveEmptyFolders and RollbackService. Most
 * tests go through ExecutorTest::Run, which validates a plan with PlanValidator, executes it and
 * checks that the result tallies match the operation count. The fake journals record intents
 * (Prepare) and outcomes (Record) and can be made to fail, so tests can check that an intent is
 * written before its move and that nothing moves after a failed write. executor_.test_hooks
 * injects races through before_move, sets the batch size and forces the hard-link fallback. One
 * temporary HOME is shared by the whole binary and holds the desktop Trash, which the fixture
 * empties before each test.
 */
#include "internal/engine/executor.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "internal/base/quote.h"
#include "internal/testutil/counts.h"
#include "internal/testutil/ops.h"
#include "internal/testutil/testutil.h"
#include "internal/trash/trash.h"

namespace larkspur::engine {
namespace {

using domain::Operation;
using domain::OperationPlan;
using domain::OperationResult;
using testutil::Exists;
using testutil::ReadFile;
using testutil::WriteFile;

using testutil::Move;

// A journal that remembers what it was told and can be made to fail.
class FakeJournal : public OperationJournal {
 public:
  // Appends the call before looking at fail_with, so a failing write is still listed in recorded;
  // a non-empty fail_with turns every call into an error carrying that text.
  base::Status Record(std::stop_token, const std::string& task_id, const Operation& op,
                      const OperationResult& r) override {
    recorded.push_back({task_id, op.ID, r});
    if (!fail_with.empty()) return base::Error(fail_with);
    return base::Ok();
  }
  // Always succeeds and keeps the intent, so a test can compare the target announced before a move
  // with the TargetAbs the move finally reports.
  base::Status Prepare(std::stop_token, const std::string&, const Operation&,
                       const OperationResult& intent) override {
    prepared.push_back(intent);
    return base::Ok();
  }
  struct Entry {
    std::string task_id, op_id;
    OperationResult result;
  };
  std::vector<Entry> recorded;
  std::vector<OperationResult> prepared;
  // Empty means every Record succeeds.
  std::string fail_with;
};

// GLib reads HOME once per process, so the whole binary shares one
// temporary home; the desktop trash that GIO uses lives inside it.
class TempHomeEnvironment : public ::testing::Environment {
 public:
  // With XDG_DATA_HOME unset, the freedesktop data folder, and with it the Trash, falls back to
  // HOME/.local/share, which is the layout TrashFile and TrashInfo build on.
  void SetUp() override {
    unsetenv("XDG_DATA_HOME");
    home = std::make_unique<testutil::ScopedHome>();
  }
  // Drops the temporary home once all tests have run.
  void TearDown() override { home.reset(); }
  static inline std::unique_ptr<testutil::ScopedHome> home;
};
// Registered at namespace scope so the environment exists before any test runs; gtest takes
// ownership of the object passed in.
const auto* const kTempHome =
    ::testing::AddGlobalTestEnvironment(new TempHomeEnvironment);

// Valid only between the environment's SetUp and TearDown; outside that window home is null.
std::string HomePath() { return TempHomeEnvironment::home->path(); }

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Trash is shared by every test in the binary, so each test starts with it empty and
    // lookups by name in TrashFile and TrashInfo see only this test's entries.
    std::filesystem::remove_all(HomePath() + "/.local/share/Trash");
  }

  std::string P(std::string_view rel) const { return root_.Path(rel); }
  // Trashed items sit under files/ with their own name, and their restore record under info/ as
  // name.trashinfo.
  std::string TrashFile(std::string_view name) const {
    return HomePath() + "/.local/share/Trash/files/" + std::string(name);
  }
  std::string TrashInfo(std::string_view name) const {
    return HomePath() + "/.local/share/Trash/info/" + std::string(name) + ".trashinfo";
  }

  // Defaults give an unjournaled, real, uncancellable run with auto_rename; tests override only
  // what they exercise.
  ExecuteOutput Run(std::vector<Operation> ops,
                    const CollisionPolicy& policy = "auto_rename",
                    OperationJournal* journal = nullptr, DryRun dry = DryRun::kNo,
                    std::stop_token token = {}, const ProgressFn& progress = nullptr) {
    // The plan is kept in the fixture because Validate receives its address, and the count check
    // below reads its operation count after Execute returns.
    plan_ = OperationPlan{"task-1", root_.path(), std::move(ops), {}};
    ValidatedPlan vp = PlanValidator{}.Validate(&plan_, {});
    // The streamed message is built only when the expectation fails, so Issues[0] is read only
    // when Issues is non-empty.
    EXPECT_TRUE(vp.Issues.empty()) << vp.Issues[0].Message;
    ExecuteOutput out = executor_.Execute(token, vp, policy, dry, progress, journal);
    // A cancelled run accounts only for the operations it reached.
    if (!out.error || !out.error->canceled()) {
      // Results of a cancelled run list only the operations it reached, so comparing them with the
      // full plan size would fail.
      EXPECT_TRUE(testutil::CountsAddUp(plan_.Operations.size(), out.result));
    }
    return out;
  }

  testutil::TempDir root_;
  testutil::TempDir outside_;
  OperationPlan plan_;
  Executor executor_;
};

// One move of a.jpg onto an existing Images/a.jpg under each policy; an unknown policy fails the
// operation rather than the run, since out.error stays empty.
TEST_F(ExecutorTest, CollisionPolicies) {
  struct Case {
    std::string policy;
    std::string status;
    std::string target_rel;  // where the new file ends up; empty: stays
    std::string error;       // "$T" stands for the absolute target
    bool old_in_trash;
  };
  // Because Images/a (1).jpg is already taken, auto_rename, and the empty policy with it, must
  // land on a (2).jpg; skip leaves the status empty and counts as Skipped.
  const auto kCases = std::to_array<Case>({
      {"auto_rename", "executed", "Images/a (2).jpg", "", false},
      {"", "executed", "Images/a (2).jpg", "", false},
      {"skip", "", "", "", false},
      {"error", "failed", "", "target already exists: $T", false},
      {"overwrite", "executed", "Images/a.jpg", "", true},
      {"bogus", "failed", "", "unknown collision policy \"bogus\"", false},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE("policy " + c.policy);
    // Earlier cases moved or trashed files, so the whole folder is rebuilt and both sources
    // rewritten each time.
    std::filesystem::remove_all(root_.path() + "/Images");
    WriteFile(P("a.jpg"), "new");
    WriteFile(P("Images/a.jpg"), "old");
    WriteFile(P("Images/a (1).jpg"), "older");

    ExecuteOutput out = Run({Move("1", "a.jpg", "Images/a.jpg")}, c.policy);
    ASSERT_FALSE(out.error);
    ASSERT_EQ(out.result.Operations.size(), 1u);
    const OperationResult& r = out.result.Operations[0];
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.SourceAbs, P("a.jpg"));
    std::string err = c.error;
    // Replaces the first "$T" with the absolute target, e.g. "target already exists: " followed by
    // root/Images/a.jpg.
    if (size_t at = err.find("$T"); at != std::string::npos)
      err.replace(at, 2, P("Images/a.jpg"));
    EXPECT_EQ(r.Error, err);
    EXPECT_EQ(out.result.Succeeded + out.result.Failed + out.result.Skipped, 1);
    EXPECT_EQ(out.result.Skipped, c.status.empty() ? 1 : 0);
    if (c.target_rel.empty()) {
      EXPECT_EQ(ReadFile(P("a.jpg")), "new");
      EXPECT_EQ(ReadFile(P("Images/a.jpg")), "old");
    } else {
      EXPECT_EQ(r.TargetAbs, P(c.target_rel));
      EXPECT_FALSE(Exists(P("a.jpg")));
      EXPECT_EQ(ReadFile(P(c.target_rel)), "new");
    }
    // No policy may touch the unrelated numbered file.
    EXPECT_EQ(ReadFile(P("Images/a (1).jpg")), "older");
    if (c.old_in_trash) {
      EXPECT_EQ(ReadFile(TrashFile("a.jpg")), "old");
      // The .trashinfo entry is what lets the desktop put it back.
      EXPECT_NE(ReadFile(TrashInfo("a.jpg")).find("Path=" + P("Images/a.jpg")),
                std::string::npos);
    }
  }
}

TEST_F(ExecutorTest, OverwriteStopsWhenTheTrashRefuses) {
  // The replacement reports every trash attempt as failing with the given text; SetImplementation
  // hands back the previous implementation for restoring.
  trash::Implementation old = trash::SetImplementation(
      [](const std::string&) { return std::string("disk says no"); });
  WriteFile(P("a.jpg"), "new");
  WriteFile(P("Images/a.jpg"), "old");
  ExecuteOutput out = Run({Move("1", "a.jpg", "Images/a.jpg")}, "overwrite");
  // Restored straight after the run, before any ASSERT can return early and leave the failing
  // trash in place for later tests.
  trash::SetImplementation(old);
  ASSERT_EQ(out.result.Operations.size(), 1u);
  EXPECT_EQ(out.result.Operations[0].Status, "failed");
  // The trash's message comes back with a "trash: " prefix.
  EXPECT_EQ(out.result.Operations[0].Error, "trash: disk says no");
  // Overwrite moves nothing when the old file cannot be trashed: both files keep their contents.
  EXPECT_EQ(ReadFile(P("a.jpg")), "new");
  EXPECT_EQ(ReadFile(P("Images/a.jpg")), "old");
}

// A file that appears at the target after the last check must never be
// replaced; the policy settles it, with the kernel's no-replace rename and
// with the hard-link fallback for file systems that lack it.
TEST_F(ExecutorTest, TargetCreatedBetweenCheckAndMove) {
  // landed names the final place of the moved file; an empty landed means the source stayed put.
  struct Case {
    std::string policy;
    std::string status;
    std::string landed;  // where the moved file ends up; empty: not moved
    bool expect_error;
  };
  // The racing file takes Images/a.jpg, so auto_rename settles on a (1).jpg, while overwrite still
  // lands on a.jpg and sends the intruder to the Trash.
  const auto kCases = std::to_array<Case>({
      {"auto_rename", "executed", "Images/a (1).jpg", false},
      {"skip", "", "", false},
      {"error", "failed", "", true},
      {"overwrite", "executed", "Images/a.jpg", false},
  });
  // Every policy runs twice, once with the no-replace rename and once with
  // without_rename_noreplace forcing the hard-link path.
  for (bool fallback : {false, true}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.policy + (fallback ? " with link fallback" : ""));
      // Overwrite cases put the intruder in the Trash, so it is emptied per iteration to keep
      // TrashFile("a.jpg") pointing at this iteration's file.
      std::filesystem::remove_all(HomePath() + "/.local/share/Trash");
      std::filesystem::remove_all(root_.path() + "/Images");
      WriteFile(P("a.jpg"), "mine");
      // Only the first before_move call plants the file, so a second attempt, such as
      // auto_rename's try at a (1).jpg, finds its target free.
      int injected = 0;
      executor_.test_hooks.without_rename_noreplace = fallback;
      // before_move receives the target the executor is about to move onto.
      executor_.test_hooks.before_move = [&](const std::string& target) {
        if (injected++ == 0) WriteFile(target, "theirs");
      };
      FakeJournal journal;
      ExecuteOutput out = Run({Move("1", "a.jpg", "Images/a.jpg")}, c.policy, &journal);
      ASSERT_EQ(out.result.Operations.size(), 1u);
      const OperationResult& r = out.result.Operations[0];
      EXPECT_EQ(r.Status, c.status) << r.Error;
      if (c.expect_error) {
        EXPECT_EQ(r.Error, "target already exists: " + P("Images/a.jpg"));
      } else {
        EXPECT_EQ(r.Error, "");
      }
      if (c.landed.empty()) {
        EXPECT_EQ(ReadFile(P("a.jpg")), "mine");
        EXPECT_EQ(ReadFile(P("Images/a.jpg")), "theirs");
        continue;
      }
      EXPECT_FALSE(Exists(P("a.jpg")));
      EXPECT_EQ(r.TargetAbs, P(c.landed));
      EXPECT_EQ(ReadFile(P(c.landed)), "mine");
      // Overwrite trashed the intruder; every other landing left it at the original name.
      if (c.policy == "overwrite") {
        EXPECT_EQ(ReadFile(TrashFile("a.jpg")), "theirs");
      } else {
        EXPECT_EQ(ReadFile(P("Images/a.jpg")), "theirs");
      }
      // The journal heard of the final target before the move happened.
      ASSERT_FALSE(journal.prepared.empty());
      EXPECT_EQ(journal.prepared.back().TargetAbs, r.TargetAbs);
    }
  }
}

TEST_F(ExecutorTest, FailuresAreRecordedAndTheRunGoesOn) {
  // gone.txt is never written, and folder is a directory, so operations 1 and 3 fail while 2 and 4
  // move.
  WriteFile(P("b.txt"), "b");
  WriteFile(P("d.txt"), "d");
  std::filesystem::create_directories(P("folder/inner"));
  FakeJournal journal;
  std::vector<std::pair<int64_t, int64_t>> progress;
  ExecuteOutput out =
      Run({Move("1", "gone.txt", "x/gone.txt"), Move("2", "b.txt", "x/b.txt"),
           Move("3", "folder", "x/folder"), Move("4", "d.txt", "x/d.txt")},
          "auto_rename", &journal, DryRun::kNo, {},
          [&](int64_t done, int64_t total) { progress.emplace_back(done, total); });
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.result.TaskID, "task-1");
  ASSERT_EQ(out.result.Operations.size(), 4u);
  EXPECT_EQ(out.result.Operations[0].Status, "failed");
  EXPECT_EQ(out.result.Operations[0].Error, "source not found");
  EXPECT_EQ(out.result.Operations[1].Status, "executed");
  // A folder source is refused and left in place with its contents, as the Exists check below
  // shows.
  EXPECT_EQ(out.result.Operations[2].Error, "source is a folder");
  EXPECT_EQ(out.result.Operations[3].Status, "executed");
  EXPECT_EQ(out.result.Succeeded, 2);
  EXPECT_EQ(out.result.Failed, 2);
  EXPECT_EQ(ReadFile(P("x/b.txt")), "b");
  EXPECT_TRUE(Exists(P("folder/inner")));
  // Progress fires once per operation, failed ones included, with the total fixed at the plan
  // size.
  EXPECT_EQ(progress,
            (std::vector<std::pair<int64_t, int64_t>>{{1, 4}, {2, 4}, {3, 4}, {4, 4}}));
  // Every operation, failed or executed, reaches Record, in plan order.
  ASSERT_EQ(journal.recorded.size(), 4u);
  EXPECT_EQ(journal.recorded[1].task_id, "task-1");
  EXPECT_EQ(journal.recorded[1].op_id, "2");
  EXPECT_EQ(journal.recorded[1].result.TargetAbs, P("x/b.txt"));
}

// Operations 1 and 2 need folders named Images and Docs, which are files at first; all four can
// succeed only if operations 3 and 4 move those files away first.
TEST_F(ExecutorTest, FileInTheWayOfAFolderMovesFirst) {
  // A file named like the folder others go to, listed after them.
  for (const char* batch : {"0", "1"}) {
    SCOPED_TRACE(batch);
    std::filesystem::remove_all(root_.path());
    std::filesystem::create_directories(root_.path());
    WriteFile(P("photo.jpg"), "p");
    WriteFile(P("b/shot.png"), "s");
    WriteFile(P("Images"), "a file without extension");
    WriteFile(P("Docs"), "another");
    // Runs once with batch_size 0 and once with 1, where each operation forms its own batch and
    // the ordering must hold across batches.
    executor_.test_hooks.batch_size = batch[0] == '1' ? 1 : 0;
    ExecuteOutput out =
        Run({Move("1", "photo.jpg", "Images/photo.jpg"),
             Move("2", "b/shot.png", "Docs/Sub/shot.png"),
             Move("3", "Images", "Others/Images"), Move("4", "Docs", "Others/Docs")});
    ASSERT_FALSE(out.error);
    EXPECT_EQ(out.result.Succeeded, 4);
    for (const OperationResult& r : out.result.Operations) {
      EXPECT_EQ(r.Status, "executed") << r.OperationID << ": " << r.Error;
    }
    EXPECT_EQ(ReadFile(P("Images/photo.jpg")), "p");
    EXPECT_EQ(ReadFile(P("Docs/Sub/shot.png")), "s");
    EXPECT_EQ(ReadFile(P("Others/Images")), "a file without extension");
  }
  // Leaves the hook as the run before last set it back.
  executor_.test_hooks.batch_size = 0;
}

TEST_F(ExecutorTest, JournalFailureAfterTheLastMoveIsTheRunsError) {
  WriteFile(P("a.txt"), "a");
  FakeJournal journal;
  // Every Record fails; the first operation's move has already happened by then and stays executed
  // with no error.
  journal.fail_with = "database is locked";
  ExecuteOutput out = Run({Move("1", "a.txt", "x/a.txt"), Move("2", "gone", "x/gone")},
                          "auto_rename", &journal);
  ASSERT_EQ(out.result.Operations.size(), 2u);
  EXPECT_EQ(out.result.Operations[0].Status, "executed");
  EXPECT_EQ(out.result.Operations[0].Error, "");
  // The second operation is still looked at and fails on its own missing source.
  EXPECT_EQ(out.result.Operations[1].Error, "source not found");
  ASSERT_TRUE(out.error);
  // A journal failure is reported as the run's error, not as a cancellation, with a fixed prefix
  // before the journal's message.
  EXPECT_FALSE(out.error->canceled());
  EXPECT_EQ(out.error->message(), "the history could not be written: database is locked");
}

// Fails every write from the nth on, like a disk that filled up.
class FillingJournal : public OperationJournal {
 public:
  // Outcome writes count towards the same limit as intent writes.
  base::Status Record(std::stop_token, const std::string&, const Operation&,
                      const OperationResult&) override {
    return write();
  }
  base::Status Prepare(std::stop_token, const std::string&, const Operation& op,
                       const OperationResult& intent) override {
    // Once writes reaches fail_from, this and every later write fails, since writes only grows;
    // fail_from 0 never fails.
    base::Status st = write();
    // Only intents whose write succeeded are kept, so intents lists exactly what the journal
    // holds.
    if (st.ok()) intents[op.ID] = intent.TargetAbs;
    return st;
  }
  base::Status write() {
    ++writes;
    if (fail_from > 0 && writes >= fail_from) {
      failed = true;
      return base::Error("no space left on device");
    }
    return base::Ok();
  }
  int fail_from = 0;
  int writes = 0;
  bool failed = false;
  // Operation ID to the target of its last intent that was written.
  std::map<std::string, std::string> intents;
};

TEST_F(ExecutorTest, NoMoveAfterAFailedJournalWrite) {
  constexpr int kFiles = 10;
  const std::string kReason = "the history could not be written: no space left on device";
  // Batches of three: the writes run 1-3 (intents), 4-9, 10-15, 16-19 and
  // 20 (the last outcome).
  for (int fail_from : {1, 2, 3, 4, 5, 8, 13, 16, 17, 19, 20}) {
    SCOPED_TRACE(fail_from);
    std::vector<Operation> ops;
    for (int i = 0; i < kFiles; i++) {
      // Names carry fail_from because the fixture's root is not cleared between iterations.
      const std::string name = fmt::format("c{}-f{}.txt", fail_from, i);
      WriteFile(P(name), name);
      ops.push_back(Move(std::to_string(i), name, "x/" + name));
    }
    FillingJournal journal;
    journal.fail_from = fail_from;
    int moves_after_failure = 0;
    executor_.test_hooks.batch_size = 3;
    // Counts any move that starts after the journal has already refused a write.
    executor_.test_hooks.before_move = [&](const std::string&) {
      if (journal.failed) moves_after_failure++;
    };
    ExecuteOutput out = Run(ops, "auto_rename", &journal);
    EXPECT_EQ(moves_after_failure, 0);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), kReason);
    ASSERT_EQ(out.result.Operations.size(), static_cast<size_t>(kFiles));
    EXPECT_EQ(out.result.Succeeded + out.result.Failed + out.result.Skipped, kFiles);
    int moved = 0;
    for (int i = 0; i < kFiles; i++) {
      const OperationResult& r = out.result.Operations[static_cast<size_t>(i)];
      const std::string name = fmt::format("c{}-f{}.txt", fail_from, i);
      // A file still at its source was never moved; it must be marked skipped with the run's
      // reason after "not moved: ".
      if (Exists(P(name))) {
        EXPECT_EQ(r.Status, domain::kStatusSkipped) << name;
        EXPECT_EQ(r.Error, "not moved: " + kReason) << name;
        continue;
      }
      // Every file that moved had its intent written first.
      moved++;
      EXPECT_EQ(r.Status, "executed") << name;
      EXPECT_EQ(journal.intents[r.OperationID], P("x/" + name)) << name;
      EXPECT_EQ(ReadFile(P("x/" + name)), name);
    }
    // Succeeded counts exactly the files that left their source.
    EXPECT_EQ(out.result.Succeeded, moved);
  }
  executor_.test_hooks = {};
}

TEST_F(ExecutorTest, NoMoveWhenTheChangedTargetCannotBeWrittenDown) {
  WriteFile(P("a.txt"), "mine");
  WriteFile(P("b.txt"), "b");
  FillingJournal journal;
  // Fires only for a.txt: it occupies the target and makes the very next journal write fail, which
  // is the intent for the renamed target.
  executor_.test_hooks.before_move = [&](const std::string& target) {
    if (target != P("x/a.txt")) return;
    // Someone takes the name between the look and the move, and the disk
    // fills up: the new target cannot be written down.
    WriteFile(target, "theirs");
    // fail_from set to one past the current count means the failure starts at the next write.
    journal.fail_from = journal.writes + 1;
  };
  ExecuteOutput out = Run({Move("1", "a.txt", "x/a.txt"), Move("2", "b.txt", "x/b.txt")},
                          "auto_rename", &journal);
  executor_.test_hooks = {};
  ASSERT_TRUE(out.error);
  const std::string kReason = "the history could not be written: no space left on device";
  EXPECT_EQ(out.error->message(), kReason);
  ASSERT_EQ(out.result.Operations.size(), 2u);
  // The first operation fails with the journal's reason instead of moving to a name that was never
  // written down.
  EXPECT_EQ(out.result.Operations[0].Status, "failed");
  EXPECT_EQ(out.result.Operations[0].Error, kReason);
  // After the journal failure the second operation is skipped, not attempted.
  EXPECT_EQ(out.result.Operations[1].Status, domain::kStatusSkipped);
  EXPECT_EQ(ReadFile(P("a.txt")), "mine");
  EXPECT_EQ(ReadFile(P("b.txt")), "b");
  // No renamed copy exists, so no move to the new name took place.
  EXPECT_FALSE(Exists(P("x/a (1).txt")));
}

TEST_F(ExecutorTest, DryRunTouchesNothingButStillJournals) {
  WriteFile(P("a.txt"), "a");
  FakeJournal journal;
  // Uses the error policy and a missing source, yet a dry run counts both as succeeded and still
  // journals both.
  ExecuteOutput out = Run({Move("1", "a.txt", "x/a.txt"), Move("2", "gone", "x/gone")},
                          "error", &journal, DryRun::kYes);
  EXPECT_EQ(out.result.Succeeded, 2);
  EXPECT_EQ(journal.recorded.size(), 2u);
  EXPECT_TRUE(Exists(P("a.txt")));
  // Not even the target folder x is created.
  EXPECT_FALSE(Exists(P("x")));
}

TEST_F(ExecutorTest, CancellationStopsBeforeTheNextOperation) {
  std::vector<Operation> ops;
  for (int i = 0; i < 10; i++) {
    std::string name = "f" + std::to_string(i);
    WriteFile(P(name), name);
    ops.push_back(Move(std::to_string(i), name, "x/" + name));
  }
  std::stop_source stop;
  // No journal here; the progress callback asks for a stop once three operations are done.
  ExecuteOutput out = Run(ops, "auto_rename", nullptr, DryRun::kNo, stop.get_token(),
                          [&](int64_t done, int64_t) {
                            if (done == 3) stop.request_stop();
                          });
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->canceled());
  // Only the three finished operations appear in the result; the fourth is never reached.
  EXPECT_EQ(out.result.Operations.size(), 3u);
  EXPECT_EQ(out.result.Succeeded, 3);
  EXPECT_TRUE(Exists(P("x/f2")));
  // f3, the first unreached file, stays at its source.
  EXPECT_TRUE(Exists(P("f3")));
}

TEST_F(ExecutorTest, NilPlan) {
  // A default ValidatedPlan carries no plan, and Execute refuses it with the "nil plan" error.
  ExecuteOutput out =
      executor_.Execute({}, ValidatedPlan{}, "", DryRun::kNo, nullptr, nullptr);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "nil plan");
}

TEST_F(ExecutorTest, TrashOperations) {
  WriteFile(P("dup.jpg"), "dup");
  FakeJournal journal;
  Operation op = Move("1", "dup.jpg", "Images/dup.jpg");
  // A trash operation ignores its target: the source goes to the desktop Trash.
  op.Type = "trash";
  Operation gone = op;
  gone.ID = "2";
  gone.SourceRel = "gone.jpg";
  ExecuteOutput out = Run({op, gone}, "auto_rename", &journal);
  ASSERT_EQ(out.result.Operations.size(), 2u);
  EXPECT_EQ(out.result.Operations[0].Status, "executed");
  // On success a trash operation reports no target.
  EXPECT_EQ(out.result.Operations[0].TargetAbs, "");
  EXPECT_EQ(ReadFile(TrashFile("dup.jpg")), "dup");
  // The .trashinfo records the original path of the trashed file.
  EXPECT_NE(ReadFile(TrashInfo("dup.jpg")).find("Path=" + P("dup.jpg")),
            std::string::npos);
  EXPECT_EQ(out.result.Operations[1].Error, "source not found");
  // A failed trash operation still reports the target copied from its plan entry.
  EXPECT_EQ(out.result.Operations[1].TargetAbs, P("Images/dup.jpg"));
}

// A folder of the plan that turns into a link to somewhere else after
// planning must not lead any write, or any move to the Trash, out of the root.
TEST_F(ExecutorTest, SymlinkedFoldersNeverLeadOutsideTheRoot) {
  WriteFile(P("a.jpg"), "a");
  WriteFile(outside_.Path("Images/a.jpg"), "outside");
  WriteFile(outside_.Path("victim.txt"), "keep me");
  // Images and sub become links to folders outside the root after the files are written; the plan
  // still passes validation, so the refusal has to come from the executor.
  ASSERT_EQ(symlink(outside_.Path("Images").c_str(), P("Images").c_str()), 0);
  ASSERT_EQ(symlink(outside_.path().c_str(), P("sub").c_str()), 0);
  // Three paths through links: a move target, a move source and a trash source.
  Operation trash = Move("3", "sub/victim.txt", "x/victim.txt");
  trash.Type = "trash";

  for (std::string policy : {"auto_rename", "overwrite"}) {
    SCOPED_TRACE(policy);
    ExecuteOutput out = Run({Move("1", "a.jpg", "Images/a.jpg"),
                             Move("2", "sub/victim.txt", "stolen.txt"), trash},
                            policy);
    ASSERT_EQ(out.result.Operations.size(), 3u);
    for (const OperationResult& r : out.result.Operations) {
      // Every operation fails with an error that mentions a symbolic link.
      EXPECT_EQ(r.Status, "failed");
      EXPECT_NE(r.Error.find("symbolic link"), std::string::npos) << r.Error;
    }
    EXPECT_EQ(ReadFile(P("a.jpg")), "a");
    EXPECT_EQ(ReadFile(outside_.Path("victim.txt")), "keep me");
    EXPECT_EQ(ReadFile(outside_.Path("Images/a.jpg")), "outside");
    // Nothing was written next to the outside file, including a renamed copy.
    EXPECT_FALSE(Exists(outside_.Path("Images/a (1).jpg")));
    EXPECT_FALSE(Exists(P("stolen.txt")));
  }
}

// The folder is swapped for a link after it was opened: the move still
// lands in the real folder, which stayed inside the root.
TEST_F(ExecutorTest, FolderSwappedForALinkJustBeforeTheMove) {
  WriteFile(P("a.jpg"), "a");
  std::filesystem::create_directories(P("Images"));
  // Runs just before the move: the real folder is renamed to Images.real and a link to the outside
  // folder takes its name.
  executor_.test_hooks.before_move = [&](const std::string&) {
    std::filesystem::rename(P("Images"), P("Images.real"));
    ASSERT_EQ(symlink(outside_.path().c_str(), P("Images").c_str()), 0);
  };
  ExecuteOutput out = Run({Move("1", "a.jpg", "Images/a.jpg")});
  ASSERT_EQ(out.result.Operations.size(), 1u);
  EXPECT_EQ(out.result.Operations[0].Status, "executed");
  // The file lands in the renamed real folder, and nothing reaches the outside folder.
  EXPECT_EQ(ReadFile(P("Images.real/a.jpg")), "a");
  EXPECT_FALSE(Exists(outside_.Path("a.jpg")));
}

// A thread keeps exchanging root/d with root/dlink (a link to a folder
// outside the root) while the run trashes, or overwrites, d/fN. Whatever
// the timing, no file from outside may move: each operation either finds
// the real folder or refuses the link.
TEST_F(ExecutorTest, FolderExchangedWithALinkDuringTheRun) {
  // Many operations give the swapping thread many chances to hit the window between a look and a
  // move.
  constexpr int kFiles = 2000;
  const std::string trash_files = HomePath() + "/.local/share/Trash/files";
  // The "trash" pass runs trash operations under auto_rename; the "overwrite" pass moves new/fN
  // onto the existing d/fN, so each old file is trashed.
  for (std::string policy : {"trash", "overwrite"}) {
    SCOPED_TRACE(policy);
    // Fresh roots per pass, separate from the fixture's, so each pass starts with clean d and
    // outside folders.
    testutil::TempDir root, outside;
    std::filesystem::remove_all(HomePath() + "/.local/share/Trash");
    std::vector<Operation> ops;
    for (int i = 0; i < kFiles; i++) {
      const std::string f = "f" + std::to_string(i);
      WriteFile(root.Path("d/" + f), "in-" + f);
      WriteFile(outside.Path(f), "out-" + f);
      if (policy == "trash") {
        Operation op = Move(std::to_string(i), "d/" + f, "gone/" + f);
        op.Type = "trash";
        ops.push_back(op);
      } else {
        WriteFile(root.Path("new/" + f), "new-" + f);
        ops.push_back(Move(std::to_string(i), "new/" + f, "d/" + f));
      }
    }
    ASSERT_EQ(symlink(outside.path().c_str(), root.Path("dlink").c_str()), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
      while (!stop.load()) {
        // RENAME_EXCHANGE swaps the two names atomically, so at every moment d is either the real
        // folder or the link to outside.
        if (renameat2(AT_FDCWD, root.Path("d").c_str(), AT_FDCWD,
                      root.Path("dlink").c_str(), RENAME_EXCHANGE) == 0) {
          swaps++;
        }
        std::this_thread::yield();
      }
    });
    // Built and validated here rather than through Run, since the root and the plan are local to
    // the pass.
    OperationPlan plan{"task-x", root.path(), ops, {}};
    ValidatedPlan vp = PlanValidator{}.Validate(&plan, {});
    ASSERT_EQ(vp.Operations.size(), static_cast<size_t>(kFiles));
    ExecuteOutput out =
        executor_.Execute({}, vp, policy == "trash" ? "auto_rename" : policy, DryRun::kNo,
                          nullptr, nullptr);
    // Stopped only after Execute returns, so the swapping covers the whole run.
    stop = true;
    swapper.join();
    EXPECT_TRUE(testutil::CountsAddUp(vp.Operations.size(), out.result));
    // At least one swap must have happened, or the race was never exercised.
    EXPECT_GT(swaps.load(), 0);
    // How many operations found the real folder depends on the timing;
    // the rest refused the link. Either way every operation ran.
    EXPECT_EQ(out.result.Succeeded + out.result.Failed, kFiles);

    for (int i = 0; i < kFiles; i++) {
      const std::string f = "f" + std::to_string(i);
      ASSERT_EQ(ReadFile(outside.Path(f)), "out-" + f) << "an outside file moved";
    }
    int entries = 0;
    // An extra entry in the outside folder would mean a write landed outside the root.
    for (const auto& e : std::filesystem::directory_iterator(outside.path())) {
      (void)e;
      entries++;
    }
    EXPECT_EQ(entries, kFiles) << "something landed outside the root";
    if (std::filesystem::exists(trash_files)) {
      for (const auto& e : std::filesystem::directory_iterator(trash_files)) {
        // rfind with position 0 is a prefix check: every trashed file must hold root content
        // starting with "in-".
        ASSERT_EQ(ReadFile(e.path().string()).rfind("in-", 0), 0u)
            << e.path() << " came from outside";
      }
    }
  }
}

// The root itself is opened once without following a link, and where it
// really is decides whether it is protected.
TEST_F(ExecutorTest, RootLinksAndProtectedPaths) {
  WriteFile(P("real/a.txt"), "a");
  WriteFile(P("real/data/config.toml"), "cfg");
  WriteFile(outside_.Path("prot/inner/b.txt"), "b");
  // link points into the root, via points at the protected outside folder, and data-alias is a
  // protected name that only leads into the root.
  ASSERT_EQ(symlink(P("real").c_str(), P("link").c_str()), 0);
  ASSERT_EQ(symlink(outside_.Path("prot").c_str(), P("via").c_str()), 0);
  // The data folder is protected under a name that only leads to it.
  ASSERT_EQ(symlink(P("real/data").c_str(), outside_.Path("data-alias").c_str()), 0);
  const std::vector<std::string> protected_paths = {outside_.Path("prot"),
                                                    outside_.Path("data-alias")};
  struct Case {
    std::string root;
    std::vector<Operation> ops;
    std::string error;
  };
  // In each case validation accepts the single operation, and the executor then fails it with the
  // given message.
  const auto kCases = std::to_array<Case>({
      {P("link"), {Move("1", "a.txt", "x/a.txt")}, "source root is a symbolic link"},
      {P("via/inner"),
       {Move("1", "b.txt", "x/b.txt")},
       "source root is inside protected path " + base::Quote(outside_.Path("prot"))},
      {P("real"),
       {Move("1", "data/config.toml", "x/config.toml")},
       "operation touches protected path " + base::Quote(outside_.Path("data-alias"))},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.root);
    OperationPlan plan{"t", c.root, c.ops, {}};
    ValidatedPlan vp = PlanValidator{}.Validate(&plan, protected_paths);
    ASSERT_EQ(vp.Operations.size(), 1u);
    ExecuteOutput out =
        executor_.Execute({}, vp, "auto_rename", DryRun::kNo, nullptr, nullptr);
    EXPECT_TRUE(testutil::CountsAddUp(vp.Operations.size(), out.result));
    ASSERT_EQ(out.result.Operations.size(), 1u);
    EXPECT_EQ(out.result.Operations[0].Status, "failed");
    EXPECT_EQ(out.result.Operations[0].Error, c.error);
    // Only the root-level refusals come from the root alone, so CheckRoot must give the same
    // message; the protected-path case depends on the operation.
    if (c.error.starts_with("source root")) {
      base::Status st = CheckRoot(c.root, protected_paths);
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  EXPECT_EQ(ReadFile(P("real/a.txt")), "a");
  EXPECT_EQ(ReadFile(P("real/data/config.toml")), "cfg");
  EXPECT_EQ(ReadFile(outside_.Path("prot/inner/b.txt")), "b");
  // The real folder as root is acceptable because data is refused per operation, not for the whole
  // root.
  EXPECT_TRUE(CheckRoot(P("real"), protected_paths).ok());

  // A home folder that lives inside a protected tree is still the user's.
  WriteFile(outside_.Path("prot/home/Downloads/c.txt"), "c");
  const std::string old_home = HomePath();
  // HOME is moved into the protected tree only for the two CheckRoot calls and restored before any
  // expectation.
  setenv("HOME", outside_.Path("prot/home").c_str(), 1);
  base::Status in_home = CheckRoot(P("via/home/Downloads"), protected_paths);
  // A sibling of that home inside the same protected tree is still refused.
  base::Status beside = CheckRoot(P("via/inner"), protected_paths);
  setenv("HOME", old_home.c_str(), 1);
  EXPECT_TRUE(in_home.ok()) << in_home.error().message();
  EXPECT_FALSE(beside.ok());
}

// A journal that sees the batches as they are flushed.
class BatchJournal : public FakeJournal {
 public:
  // Keeps a copy of each batch, then hands it to the base Flush so the journal's normal handling
  // still runs.
  base::Status Flush(std::stop_token token, const std::string& task_id,
                     const JournalBatch& batch) override {
    batches.push_back(batch);
    return OperationJournal::Flush(token, task_id, batch);
  }
  std::vector<JournalBatch> batches;
};

// Every intent of a batch reaches the journal before the first of its files
// moves; the folders the run made are reported, parents first; a cancelled
// batch gives up the intents of what never ran.
TEST_F(ExecutorTest, BatchesReachTheJournalBeforeTheMoves) {
  std::vector<Operation> ops;
  // 40 files in batches of 8 cover five batches; all targets share new/deep, and only new exists
  // beforehand.
  for (int i = 0; i < 40; i++) {
    std::string name = "f" + std::to_string(i);
    WriteFile(P(name), name);
    ops.push_back(Move(std::to_string(i), name, "new/deep/" + name));
  }
  std::filesystem::create_directories(P("new"));
  BatchJournal journal;
  executor_.test_hooks.batch_size = 8;
  // Each move's target must already be among the prepared intents when the move starts.
  executor_.test_hooks.before_move = [&](const std::string& target) {
    bool known = false;
    for (const OperationResult& r : journal.prepared) known |= r.TargetAbs == target;
    EXPECT_TRUE(known) << target << " moved before its intent was written";
  };
  std::stop_source stop;
  ExecuteOutput out = Run(ops, "auto_rename", &journal, DryRun::kNo, stop.get_token(),
                          [&](int64_t done, int64_t) {
                            // Stopping after 20 finished operations lands inside the third batch.
                            if (done == 20) stop.request_stop();
                          });
  ASSERT_TRUE(out.error && out.error->canceled());
  ASSERT_EQ(out.result.Succeeded, 20);
  std::vector<std::string> created, abandoned;
  size_t finished = 0;
  for (const JournalBatch& b : journal.batches) {
    created.insert(created.end(), b.created_folders.begin(), b.created_folders.end());
    abandoned.insert(abandoned.end(), b.abandoned.begin(), b.abandoned.end());
    finished += b.finished.size();
  }
  // Only new/deep was created by the run, since new existed already.
  EXPECT_EQ(created, (std::vector<std::string>{P("new/deep")}));
  EXPECT_EQ(finished, 20u);
  // The cancel falls inside the third batch (16 to 23): its unstarted
  // operations are abandoned, and nothing else is.
  EXPECT_EQ(abandoned, (std::vector<std::string>{"20", "21", "22", "23"}));
  // 24 intents: the 20 that moved plus the 4 that were abandoned.
  EXPECT_EQ(journal.prepared.size(), 20 + abandoned.size());
  // f20, the first abandoned operation, never moved.
  EXPECT_TRUE(Exists(P("f20")));
}

TEST_F(ExecutorTest, RemoveEmptyFoldersKeepsWhatHoldsAnything) {
  std::filesystem::create_directories(P("made/empty/deeper"));
  WriteFile(P("made/full/keep.txt"), "k");
  std::filesystem::create_directories(outside_.Path("victim"));
  ASSERT_EQ(symlink(outside_.path().c_str(), P("made/link").c_str()), 0);
  // Candidates include a folder with a file, a path through a link leading outside, a missing path
  // and a folder outside the root.
  int removed = RemoveEmptyFolders(
      root_.path(), {P("made"), P("made/empty"), P("made/empty/deeper"), P("made/full"),
                     P("made/link/victim"), P("made/gone"), outside_.Path("victim")});
  // Only made/empty/deeper and made/empty go; made/empty is listed before its child and is still
  // removed.
  EXPECT_EQ(removed, 2);
  EXPECT_FALSE(Exists(P("made/empty")));
  EXPECT_TRUE(Exists(P("made/full/keep.txt")));
  EXPECT_TRUE(Exists(outside_.Path("victim")));
}

TEST(FindAvailableNameTest, Candidates) {
  testutil::TempDir dir;
  WriteFile(dir.Path("a.jpg"), "");
  WriteFile(dir.Path("a (1).jpg"), "");
  // A dangling link is a taken name.
  ASSERT_EQ(symlink("nowhere", dir.Path("a (2).jpg").c_str()), 0);
  struct Case {
    std::string target, want;
  };
  // The number goes before the last extension, and numbering starts at (1) even for names that do
  // not exist yet; for ".env" the whole name counts as extension, which leaves an empty stem.
  const auto kCases = std::to_array<Case>({
      {"a.jpg", "a (3).jpg"},
      {".env", " (1).env"},
      {"archive.tar.gz", "archive.tar (1).gz"},
      {"README", "README (1)"},
  });
  for (const Case& c : kCases) {
    base::Result<std::string> got = findAvailableName(dir.Path(c.target));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, dir.Path(c.want));
  }
}

TEST(FindAvailableNameTest, GivesUpAfterTheCandidateLimit) {
  testutil::TempDir dir;
  // Every numbered variant of a name this long exceeds the file system's
  // name limit, so no probe can report it missing.
  std::string target = dir.Path(std::string(250, 'n') + ".txt");
  base::Result<std::string> got = findAvailableName(target);
  ASSERT_FALSE(got.ok());
  // Once the candidates run out the error names the original target.
  EXPECT_EQ(got.error().message(), "no free name for " + target);
}

TEST(CollisionTest, RecheckCountsDanglingLinks) {
  testutil::TempDir dir;
  ASSERT_EQ(symlink("nowhere", dir.Path("link").c_str()), 0);
  // Under the error policy the dangling link is not treated as a collision: the resolution keeps
  // the path itself.
  base::Result<Resolution> first = resolveCollision(dir.Path("link"), "error");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->path, dir.Path("link"));
  base::Result<Resolution> skip = recheckCollision(dir.Path("link"), "skip");
  ASSERT_TRUE(skip.ok());
  // The dangling link is present for the recheck, but the follow-up look
  // through resolveCollision finds nothing behind it.
  EXPECT_FALSE(skip->skip);
}

// Rollback tests reuse the executor fixture to make real results to undo.
class RollbackTest : public ExecutorTest {
 protected:
  RollbackService rollback_;
};

TEST_F(RollbackTest, UndoesNewestFirstAndLeavesTrashAlone) {
  WriteFile(P("a.txt"), "a");
  WriteFile(P("b.txt"), "b");
  WriteFile(P("dup.txt"), "dup");
  Operation trash = Move("3", "dup.txt", "x/dup.txt");
  trash.Type = "trash";
  // Two moves and one trash operation, all succeeding.
  ExecuteOutput out =
      Run({Move("1", "a.txt", "x/a.txt"), Move("2", "b.txt", "x/b.txt"), trash});
  ASSERT_EQ(out.result.Succeeded, 3);

  base::Result<OperationPlan> plan =
      rollback_.BuildRollbackPlan(root_.path(), out.result.Operations);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->TaskID, "");
  EXPECT_EQ(plan->SourceRoot, root_.path());
  ASSERT_TRUE(plan->CreatedAt.has_value());
  // Only the two moves are reversed, newest first; the trash operation gets no undo step.
  ASSERT_EQ(plan->Operations.size(), 2u);
  EXPECT_EQ(plan->Operations[0].SourceRel, "x/b.txt");
  EXPECT_EQ(plan->Operations[0].TargetRel, "b.txt");
  EXPECT_EQ(plan->Operations[1].SourceRel, "x/a.txt");
  EXPECT_EQ(plan->Operations[0].SourceType, "manual");
  EXPECT_EQ(plan->Operations[0].Status, "prepared");
  // Each step gets a generated 24-character ID; the plan's TaskID stays empty until the caller
  // sets one.
  EXPECT_EQ(plan->Operations[0].ID.size(), 24u);

  // a.txt's old place is taken meanwhile: it comes back under a free name.
  WriteFile(P("a.txt"), "newcomer");
  // The caller supplies the task ID that the rollback result carries.
  plan->TaskID = "task-1";
  base::Result<domain::RollbackResult> rr =
      rollback_.ExecuteRollback({}, *plan, "auto_rename", DryRun::kNo, nullptr, nullptr);
  ASSERT_TRUE(rr.ok()) << rr.error().message();
  EXPECT_EQ(rr->TaskID, "task-1");
  EXPECT_EQ(rr->Reverted, 2);
  EXPECT_EQ(rr->Failed, 0);
  EXPECT_EQ(ReadFile(P("b.txt")), "b");
  EXPECT_EQ(ReadFile(P("a (1).txt")), "a");
  EXPECT_EQ(ReadFile(P("a.txt")), "newcomer");
  // The trashed file stays in the Trash after the rollback.
  EXPECT_FALSE(Exists(P("dup.txt")));

  // Undoing again: every step is already reversed and fails.
  base::Result<domain::RollbackResult> again =
      rollback_.ExecuteRollback({}, *plan, "auto_rename", DryRun::kNo, nullptr, nullptr);
  ASSERT_TRUE(again.ok());
  // With every source already moved back, both steps fail rather than the call itself.
  EXPECT_EQ(again->Failed, 2);
  EXPECT_EQ(again->Reverted, 0);
}

TEST_F(RollbackTest, EmptyInvalidAndUnrelatedResults) {
  auto executed = [](std::string src, std::string dst) {
    // The recorded target becomes the rollback source and the recorded source its target.
    return OperationResult{"op", "executed", std::move(src), std::move(dst), ""};
  };
  // Failed results and results with an empty status produce no undo step, and a plan with no steps
  // runs with every tally at zero.
  base::Result<OperationPlan> empty = rollback_.BuildRollbackPlan(
      "/r", {OperationResult{"op", "failed", "/r/a", "/r/b", "x"},
             OperationResult{"op", "", "/r/a", "/r/b", ""}});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Operations.empty());
  base::Result<domain::RollbackResult> zero =
      rollback_.ExecuteRollback({}, *empty, "auto_rename", DryRun::kNo, nullptr, nullptr);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->Reverted + zero->Failed + zero->Remaining, 0);

  base::Result<OperationPlan> bad =
      rollback_.BuildRollbackPlan("/r", {executed("/r/a", "relative/b")});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "rollback source \"relative/b\" not under \"/r\": Rel: can't make relative/b "
            "relative to /r");
  bad = rollback_.BuildRollbackPlan("/r", {executed("a", "/r/b")});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("rollback target \"a\" not under \"/r\": ", 0),
            0u);

  // A recorded path outside the root yields a step the validator rejects.
  base::Result<OperationPlan> outside =
      rollback_.BuildRollbackPlan("/r", {executed("/elsewhere/a", "/r/b")});
  ASSERT_TRUE(outside.ok());
  base::Result<domain::RollbackResult> rejected = rollback_.ExecuteRollback(
      {}, *outside, "auto_rename", DryRun::kNo, nullptr, nullptr);
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error().message(),
            "rollback plan invalid: invalid TargetRel: traversal or empty segment");
}

}  // namespace
}  // namespace larkspur::engine
