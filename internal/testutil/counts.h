// Every operation a run was given must come out of it exactly once, as
// moved, failed or skipped. Tests that apply plans check it with these, so
// a run that loses an operation from its counts fails the suite wherever it
// happens.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "internal/domain/domain.h"

namespace larkspur::testutil {

// planned = moved + failed + skipped.
::testing::AssertionResult CountsAddUp(int64_t planned, int64_t moved, int64_t failed,
                                       int64_t skipped);

// The same for an executor's result, whose outcomes must also be one per
// operation and agree with its counts.
inline ::testing::AssertionResult CountsAddUp(size_t planned,
                                              const domain::ExecutionResult& r) {
  int64_t moved = 0, failed = 0, skipped = 0;
  for (const domain::OperationResult& o : r.Operations) {
    if (o.Status == domain::kStatusExecuted) {
      moved++;
    } else if (o.Status == domain::kStatusFailed) {
      failed++;
    } else {
      skipped++;
    }
  }
  if (moved != r.Succeeded || failed != r.Failed || skipped != r.Skipped) {
    return ::testing::AssertionFailure()
           << "the outcomes (" << moved << " moved, " << failed << " failed, " << skipped
           << " skipped) disagree with the counts (" << r.Succeeded << ", " << r.Failed
           << ", " << r.Skipped << ")";
  }
  return CountsAddUp(static_cast<int64_t>(planned), r.Succeeded, r.Failed, r.Skipped);
}

// The run as the history database at db_path holds it: its task's
// planned operations each have one row, and its moved and failed counts
// are those of its rows. A run that is still going (or whose end could not
// be written) is not checked.
::testing::AssertionResult RecordedRunAddsUp(const std::string& db_path,
                                             const std::string& task_id);

// RecordedRunAddsUp, and the counts the run reported (by the command line,
// say) are those of its planned operations.
::testing::AssertionResult RecordedRunAddsUp(const std::string& db_path,
                                             const std::string& task_id, int64_t moved,
                                             int64_t failed, int64_t skipped);

// RecordedRunAddsUp for every run in the database.
::testing::AssertionResult RecordedRunsAddUp(const std::string& db_path);

}  // namespace larkspur::testutil
