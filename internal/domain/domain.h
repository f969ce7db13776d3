// The plain records a tidy run hands from stage to stage, and the string
// enumerations they use. They carry no behaviour and no serialised form.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/timeutil.h"
#include "internal/domain/short_string.h"

namespace larkspur::domain {

using TimePoint = base::TimePoint;

// String enumerations: plain strings compared exactly; a value outside the
// listed ones passes through unchanged.
using OperationType = std::string;
inline constexpr std::string_view kOpMove = "move";
inline constexpr std::string_view kOpTrash = "trash";

using OperationStatus = std::string;
inline constexpr std::string_view kStatusPrepared = "prepared";
inline constexpr std::string_view kStatusExecuted = "executed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusSkipped = "";

using OperationSource = std::string;
inline constexpr std::string_view kSourceRule = "rule";
inline constexpr std::string_view kSourceAI = "ai";
inline constexpr std::string_view kSourceFallback = "fallback";
inline constexpr std::string_view kSourceDedup = "dedup";
inline constexpr std::string_view kSourceManual = "manual";

using MatchMode = std::string;
inline constexpr std::string_view kMatchAny = "any";
inline constexpr std::string_view kMatchAll = "all";

using TaskStatus = std::string;
inline constexpr std::string_view kTaskPending = "pending";
inline constexpr std::string_view kTaskDone = "done";
inline constexpr std::string_view kTaskPartial = "partial";
inline constexpr std::string_view kTaskFailed = "failed";
inline constexpr std::string_view kTaskCancelled = "cancelled";

using UndoStatus = std::string;
inline constexpr std::string_view kUndoNotUndone = "not_undone";
inline constexpr std::string_view kUndoUndone = "undone";
inline constexpr std::string_view kUndoFailed = "undo_failed";

// Names a logical destination folder, such as "images" or "invoices".
using FolderKey = std::string;

// One regular file found under a source root. A scan holds one per file, so
// the identifier and the name are kept inline where they fit.
struct FileEntry {
  ShortString ID;
  std::string RelativePath;
  ShortString Name;
  std::string Extension;
  int64_t Size = 0;
  bool IsDir = false;
  std::optional<TimePoint> CreatedAt;
  std::optional<TimePoint> ModifiedAt;
};

struct MatchCondition {
  MatchMode Mode;
  std::vector<std::string> Extensions;
  std::vector<std::string> NameContains;
  std::vector<std::string> NamePrefixes;
  std::vector<std::string> NameSuffixes;
  std::vector<std::string> NamePatterns;
  std::vector<std::string> NameRegex;
  int64_t MinSize = 0;
  int64_t MaxSize = 0;
  std::optional<TimePoint> ModifiedAfter;
  std::optional<TimePoint> ModifiedBefore;
};

struct ExcludeCondition {
  std::vector<std::string> Extensions;
  std::vector<std::string> NameContains;
  std::vector<std::string> Directories;
};

struct RuleAction {
  OperationType Type;
  domain::FolderKey FolderKey;
  std::string SubPath;
  std::string LiteralPath;
};

struct Rule {
  std::string ID;
  std::string Name;
  bool Enabled = false;
  int64_t Priority = 0;
  bool StopOnMatch = false;
  MatchCondition Match;
  ExcludeCondition Exclude;
  RuleAction Action;
};

struct RulePack {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Version;
  bool Enabled = false;
  int64_t Priority = 0;
  bool BuiltIn = false;
  std::map<FolderKey, std::string> FolderMap;
  std::vector<Rule> Rules;
  std::string SourceFile;
};

struct RuleMatch {
  std::string FileID;
  std::string RulePackID;
  std::string RuleID;
  domain::FolderKey FolderKey;
  std::string SubPath;
  std::string LiteralPath;
};

struct RuleAnalysis {
  std::vector<RuleMatch> Matched;
  std::vector<FileEntry> Unmatched;
};

struct Operation {
  std::string ID;
  OperationType Type;
  std::string SourceRel;
  std::string TargetRel;
  OperationSource SourceType;
  std::string RulePackID;
  std::string RuleID;
  double Confidence = 0;
  std::string Reason;
  bool Conflict = false;
  OperationStatus Status;
};

struct OperationPlan {
  std::string TaskID;
  std::string SourceRoot;
  std::vector<Operation> Operations;
  std::optional<TimePoint> CreatedAt;
};

// What tells one file from another where names do not: a rename keeps all
// four, a new file under the same name has another inode.
struct FileIdentity {
  uint64_t Dev = 0;
  uint64_t Ino = 0;
  int64_t Size = 0;
  int64_t MtimeNs = 0;
  bool operator==(const FileIdentity&) const = default;
};

inline FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{
      static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
      static_cast<int64_t>(st.st_size),
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

struct OperationResult {
  std::string OperationID;
  OperationStatus Status;
  std::string SourceAbs;
  std::string TargetAbs;
  std::string Error;
  // The moved file as it was when it left its source; absent for dry runs
  // and in history written before files were told apart this way.
  std::optional<FileIdentity> Identity = std::nullopt;
  // A folder sent to the Trash whole: its entry in the Trash's files
  // folder, for undo to bring it back. Empty for everything else.
  std::string TrashEntry = {};
};

struct ExecutionResult {
  std::string TaskID;
  int64_t Succeeded = 0;
  int64_t Failed = 0;
  int64_t Skipped = 0;
  std::vector<OperationResult> Operations;
};

struct SortingTask {
  std::string ID;
  std::string SourceRoot;
  std::optional<TimePoint> CreatedAt;
  std::optional<TimePoint> CompletedAt;
  TaskStatus Status;
  bool AIEnabled = false;
  int64_t TotalFiles = 0;
  int64_t MovedFiles = 0;
  int64_t FailedFiles = 0;
  domain::UndoStatus UndoStatus;
};

struct RollbackResult {
  std::string TaskID;
  int64_t Reverted = 0;
  int64_t Failed = 0;
  int64_t Remaining = 0;
};

// A new identifier: 24 lower-case hex digits from 12 bytes of the operating
// system's random source; if that source fails, the hex encoding of the local
// time as "HHMMSS.nnnnnnnnn" (32 digits). Never fails, takes no lock.
std::string NewID();

// Tests replace the random source to reach the time-based fallback. The
// function fills the buffer and returns false when the source fails. Passing
// nullptr restores the operating system's source.
using RandomSource = bool (*)(unsigned char* buf, size_t len);
void SetRandomSourceForTesting(RandomSource source);

}  // namespace larkspur::domain
