// The records the tidy methods exchange with the interface, and their
// conversions from and to the domain records.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/domain/domain.h"
#include "internal/shell/jsonstream.h"

namespace larkspur::app {

using Json = nlohmann::ordered_json;

struct TidyFile {
  std::string ID, RelativePath, Name, Extension;
  int64_t Size = 0;
  bool IsDir = false;
  int64_t ModifiedAtMs = 0;
};

struct TidyOp {
  std::string ID, Type, SourceRel, TargetRel, SourceType, RulePackID, RuleID;
  double Confidence = 0;
  std::string Reason;
  bool Conflict = false;
};

struct TidyPlan {
  std::string TaskID, SourceRoot;
  std::vector<TidyOp> Operations;
};

// A file the scan found in use (a download in progress, a lock file, a file
// being written) and left out of the plan.
struct TidyInUse {
  std::string RelativePath, Reason;
};

struct TidyScanResult {
  std::string Root;
  std::optional<std::vector<TidyFile>> Files;  // null only for a cancelled scan
  int64_t Unmatched = 0;
  std::vector<std::string> UnmatchedFiles;
  bool Cancelled = false;
  std::optional<TidyPlan> Plan;
  int64_t AICount = 0;
  std::string AIError;
  std::vector<TidyInUse> InUse;
};

// A scan answer for the window: the plan in columns (see WriteJSON) and the
// number of files instead of their list. The plan is shared with the copy the
// program keeps for executing it by reference.
struct TidyCompactScan {
  std::string Root;
  int64_t FileCount = 0;
  int64_t Unmatched = 0;
  std::vector<std::string> UnmatchedFiles;
  bool Cancelled = false;
  std::shared_ptr<const TidyPlan> Plan;
  std::vector<TidyInUse> InUse;
};

struct TidyOpResult {
  std::string OperationID, Status, SourceAbs, TargetAbs, Error;
};

struct TidyExecuteResult {
  std::string TaskID;
  int64_t Succeeded = 0, Failed = 0, Skipped = 0;
  bool Cancelled = false;
  std::vector<TidyOpResult> Operations;
};

struct TidyUndoFailure {
  std::string Path, Error;
};

struct TidyUndoResult {
  std::string TaskID;
  int64_t Reverted = 0, Failed = 0, Remaining = 0;
  // Each file that could not be put back (where it is now, relative to the
  // root) and why.
  std::vector<TidyUndoFailure> Failures;
  // Files put back under another name because theirs was taken, as
  // "a.txt was taken; restored as a (1).txt".
  std::vector<std::string> Notes;
  // Duplicate files the run sent to the Trash, which stay there (a copied
  // folder comes back). Told on the command line, not over the bridge.
  int64_t InTrash = 0;
};

struct TidyHistoryItem {
  std::string ID, SourceRoot;
  int64_t CreatedAtMs = 0;
  std::optional<int64_t> CompletedAtMs;
  std::string Status;
  int64_t TotalFiles = 0, MovedFiles = 0, FailedFiles = 0;
  std::string UndoStatus;
};

struct TidyHistoryPage {
  std::vector<TidyHistoryItem> Items;
  int64_t Total = 0;
};

struct TidyOpHistoryItem {
  std::string OperationID, SourceRel, TargetRel, Status, Error;
};

struct TidyRule {
  std::string ID, Name;
  bool Enabled = false;
  int64_t Priority = 0;
  bool StopOnMatch = false;
  std::string Action;
};

struct TidyRulePack {
  std::string ID, Name, Description, Version;
  bool Enabled = false;
  int64_t Priority = 0;
  bool BuiltIn = false;
  std::string File;
  std::vector<TidyRule> Rules;
};

struct TidyPackProblem {
  std::string File, Error;
  bool BuiltIn = false;
};

struct TidyRulePacksResult {
  std::vector<TidyRulePack> Packs;
  std::vector<TidyPackProblem> Problems;
};

struct TidySaveUserPackResult {
  std::optional<TidyRulePack> Pack;
  std::string Error;
};

struct TidyFolderOption {
  std::string Key, DefaultName;
};

Json ToJSON(const TidyFile& v);
Json ToJSON(const TidyOp& v);
Json ToJSON(const TidyPlan& v);
Json ToJSON(const TidyScanResult& v);
Json ToJSON(const TidyCompactScan& v);
Json ToJSON(const TidyOpResult& v);
Json ToJSON(const TidyExecuteResult& v);
Json ToJSON(const TidyUndoResult& v);
Json ToJSON(const TidyHistoryItem& v);
Json ToJSON(const TidyHistoryPage& v);
Json ToJSON(const TidyOpHistoryItem& v);
Json ToJSON(const TidyRule& v);
Json ToJSON(const TidyRulePack& v);
Json ToJSON(const TidyPackProblem& v);
Json ToJSON(const TidyRulePacksResult& v);
Json ToJSON(const TidySaveUserPackResult& v);
Json ToJSON(const TidyFolderOption& v);

// The large records written straight to a stream, the same text as ToJSON's
// value would give, without holding that value in memory. A scan result
// written with an execute result adds it under "execute".
void WriteJSON(shell::JsonStream& out, const TidyScanResult& v,
               const TidyExecuteResult* execute = nullptr);
void WriteJSON(shell::JsonStream& out, const TidyExecuteResult& v);
// The compact scan answer:
//   {"root", "fileCount", "unmatched", ["unmatchedFiles"], ["cancelled"],
//    ["inUse"], "plan": null | {"taskId", "sourceRoot", "count",
//      "ids": the ids joined by "/" (an array when one holds a "/"),
//      "dirs": every folder of a source or target ("" for the root),
//      "source", "target": per operation the index of its folder in dirs,
//      "sourceNames": the source names joined by "/",
//      "targetNames": the target names joined by "/", empty where the
//        target keeps the source's name,
//      "kinds": the distinct {"type", "sourceType", "rulePackId", "ruleId",
//        "confidence", "reason"} of the operations (empty fields left out),
//      "kind": per operation the index of its kind,
//      "conflicts": the indexes of the operations marked as conflicts}}
// File names hold no "/", so the joined names split back exactly.
void WriteJSON(shell::JsonStream& out, const TidyCompactScan& v);

// Decoders for what the interface sends (the plan it confirmed).
base::Status FromJSON(const Json& j, TidyOp& out);
base::Status FromJSON(const Json& j, TidyPlan& out);

// Conversions.
std::vector<TidyFile> toTidyFiles(const std::vector<domain::FileEntry>& files);
// The same, taking over the strings of the records instead of copying them.
std::vector<TidyFile> toTidyFiles(std::vector<domain::FileEntry>&& files);
TidyPlan toTidyPlan(const domain::OperationPlan& plan);
TidyPlan toTidyPlan(domain::OperationPlan&& plan);
base::Result<domain::OperationPlan> toDomainPlan(const std::string& task_id,
                                                 const std::string& source_root,
                                                 const std::vector<TidyOp>& ops);
TidyRulePack toTidyRulePack(const domain::RulePack& pack, bool enabled);
// The path shortened relative to root for display, or unchanged when it is
// not under root.
std::string relTo(const std::string& root, const std::string& path);
// An empty operation status reads "skipped".
std::string statusText(const std::string& status);

}  // namespace larkspur::app
