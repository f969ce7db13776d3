// The plan validator: the last check before a plan touches the disk. Plans
// may have travelled through the interface, so nothing in them is trusted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/domain.h"

namespace larkspur::engine {

using Severity = std::string;
inline constexpr std::string_view kSeverityError = "error";

struct ValidationIssue {
  engine::Severity Severity;
  // Empty for an issue about the plan as a whole.
  std::string OperationID;
  std::string Message;
};

struct ValidatedPlan {
  // The plan given to Validate, unchanged; it must outlive this record.
  const domain::OperationPlan* Plan = nullptr;
  // The operations that may run, in plan order.
  std::vector<domain::Operation> Operations;
  std::vector<ValidationIssue> Issues;
  // The protected paths the plan was checked against; the executor checks
  // them again against the root's resolved location.
  std::vector<std::string> ProtectedPaths;
};

class PlanValidator {
 public:
  // Keeps the operations that stay inside the source root, avoid the
  // protected paths and do not collide with each other; every dropped
  // operation gets an issue. Never fails; a null plan gives one issue.
  ValidatedPlan Validate(const domain::OperationPlan* plan,
                         const std::vector<std::string>& protected_paths) const;

  // The issue for one operation, or an empty message when it may run.
  // root must already be cleaned.
  std::string validateOp(const std::string& root,
                         const std::vector<std::string>& protected_paths,
                         const domain::Operation& op) const;
};

// Why a plan-relative path is unacceptable, or empty text when it is fine.
std::string validateRelPath(std::string_view path);

// True when path lies lexically inside base (or is base itself).
bool within(std::string_view base, std::string_view path);

}  // namespace larkspur::engine
