// The planner turns the rule matches of a scan into a plan of moves: one per
// matched file, into the folder its rule names, with every target unique
// within the plan. It reads nothing from disk.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/domain/domain.h"
#include "internal/engine/leanplan.h"
#include "internal/rules/folders.h"

namespace larkspur::engine {

struct PlanInput {
  std::string TaskID;
  // Absolute path of the folder being tidied; required.
  std::string SourceRoot;
  std::vector<domain::FileEntry> Files;
  // The packs the analysis used, looked up by ID.
  std::vector<domain::RulePack> Packs;
  domain::RuleAnalysis Analysis;
  // Folder language for the folder names.
  std::string Locale;
  std::map<domain::FolderKey, std::string> FolderOverrides;
  // Follower file ID to leader file ID: files that go wherever another goes.
  std::map<std::string, std::string> Follow;
};

// Target path to the ID of the operation that claimed it.
using TakenTargets = std::map<std::string, std::string>;

class Planner {
 public:
  explicit Planner(const rules::FolderNameResolver& resolver = rules::DefaultResolver())
      : resolver_(&resolver) {}

  // Fails with "SourceRoot is required", or with "plan %s: %w" (the rule's
  // ID) when a rule's folder template cannot be rendered for some file.
  base::Result<domain::OperationPlan> Build(const PlanInput& in) const;

  // The same plan in compact form: every item's origin is its match in
  // in.Analysis.Matched and its file its entry in in.Files, so in must
  // outlive the plan. Turn it into records with planOperation.
  base::Result<leanPlan> BuildLean(const PlanInput& in) const;

  // The destination folder of one match, relative to the root; empty when
  // the rule names none.
  base::Result<std::string> targetDir(const domain::FileEntry& file,
                                      const domain::RuleMatch& match,
                                      const domain::RulePack& pack,
                                      const PlanInput& in) const;

 private:
  // Appends a move for every follower whose leader is moved by the plan.
  void appendFollowOps(leanPlan& plan, const flatMap<std::string_view, uint32_t>& files_by_id,
                       flatMap<std::string_view, char>& used_sources, targetClaims& taken,
                       const PlanInput& in) const;

  const rules::FolderNameResolver* resolver_;
};

// The record of an item of a plan that BuildLean made from in: a
// domain::Operation, or a record with its fields but the status.
template <typename Op = domain::Operation>
Op planRecord(const leanPlan& plan, const planItem& item, const PlanInput& in) {
  Op op;
  op.ID = domain::NewID();
  op.Type = std::string(domain::kOpMove);
  op.SourceRel = std::string(item.source);
  op.TargetRel = plan.target(item);
  op.SourceType = std::string(domain::kSourceRule);
  const domain::RuleMatch& m = in.Analysis.Matched[item.origin];
  op.RulePackID = m.RulePackID;
  op.RuleID = m.RuleID;
  op.Confidence = 1.0;
  op.Reason = std::string(plan.reason(item, {}));
  op.Conflict = (item.flags & kItemConflict) != 0;
  if constexpr (requires { op.Status; }) op.Status = std::string(domain::kStatusPrepared);
  return op;
}

inline domain::Operation planOperation(const leanPlan& plan, const planItem& item,
                                       const PlanInput& in) {
  return planRecord(plan, item, in);
}

// The first "stem (n).ext" variant of target that is not taken.
std::string nextAvailableTarget(const std::string& target, const TakenTargets& taken);
std::string nextAvailableTarget(const std::string& target,
                                const std::set<std::string>& taken);
// The same, asking is_taken about each candidate.
std::string nextAvailableTarget(const std::string& target,
                                const std::function<bool(std::string_view)>& is_taken);

}  // namespace larkspur::engine
