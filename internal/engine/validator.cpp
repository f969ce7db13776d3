/*
 * Checks an operation plan before anything runs. First the source root must be set and must not be
 * a filesystem root. Then each operation is checked alone by validateOp for its type, path syntax,
 * staying inside the root and avoiding protected paths. Finally the survivors are checked against
 * each other for shared targets and for targets that are another operation's source. Every
 * rejected operation becomes an error issue with its ID, and the rest keep plan order.
 * validateRelPath and within work lexically on strings and never look at the disk.
 */
#include "internal/engine/validator.h"

#include <map>

#include "internal/base/path.h"
#include "internal/base/quote.h"

namespace larkspur::engine {
namespace {

// root arrives cleaned, so only "/" itself or a three-character drive root qualifies; "C:/x" does
// not.
bool isFilesystemRoot(const std::string& root) {
  if (root == "/") return true;
  // A drive root such as "C:/" or "C:\" cannot come from this platform's
  // folder picker, but a plan from elsewhere could still carry one.
  return root.size() == 3 && root[1] == ':' && (root[2] == '/' || root[2] == '\\');
}

// Every issue is at error severity; an empty op_id marks an issue about the whole plan.
ValidationIssue issue(std::string op_id, std::string message) {
  return ValidationIssue{std::string(kSeverityError), std::move(op_id),
                         std::move(message)};
}

}  // namespace

// Splits only on "/", and every segment must be non-empty and neither "." nor "..". So "a//b",
// "a/" and "./b" fail, while "..." and backslash paths such as "a\..\b" pass as single harmless
// segments.
std::string validateRelPath(std::string_view path) {
  if (path.empty()) return "empty";
  if (path.front() == '/') return "absolute path not allowed";
  if (path.find('\0') != std::string_view::npos) return "NUL byte not allowed";
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    // When no slash remains, the rest of the path is the last segment, and the loop ends after
    // checking it.
    std::string_view seg = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return "traversal or empty segment";
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return "";
}

// A failure from base::Rel counts as outside, as for a relative path against an absolute base. A
// result of ".." or one starting "../" means path climbs out, while "..foo" is a name and stays
// inside.
bool within(std::string_view base, std::string_view path) {
  base::Result<std::string> rel = base::Rel(base, path);
  if (!rel.ok()) return false;
  return *rel != ".." && !rel->starts_with("../");
}

// The checks run in a fixed order and the first failure wins. Trash operations go through the same
// checks, so they also need a valid TargetRel.
std::string PlanValidator::validateOp(const std::string& root,
                                      const std::vector<std::string>& protected_paths,
                                      const domain::Operation& op) const {
  if (op.Type != domain::kOpMove && op.Type != domain::kOpTrash) {
    return "unsupported operation type " + base::Quote(op.Type);
  }
  if (std::string reason = validateRelPath(op.SourceRel); !reason.empty()) {
    return "invalid SourceRel: " + reason;
  }
  if (std::string reason = validateRelPath(op.TargetRel); !reason.empty()) {
    return "invalid TargetRel: " + reason;
  }
  if (op.SourceRel == op.TargetRel) return "source equals target";
  // Containment is checked on the joined paths, so it still holds when a caller passes a root that
  // was never cleaned.
  const std::string source = base::Join({root, op.SourceRel});
  const std::string target = base::Join({root, op.TargetRel});
  if (!within(root, source) || !within(root, target)) {
    return "operation escapes SourceRoot";
  }
  for (const std::string& p : protected_paths) {
    // Empty entries are skipped rather than handed to within.
    if (p.empty()) continue;
    // The protected path is the base: for example, root /Applications/Tool with protected
    // /Applications refuses every operation.
    if (within(p, source) || within(p, target)) {
      return "operation touches protected path " + base::Quote(p);
    }
  }
  return "";
}

ValidatedPlan PlanValidator::Validate(
    const domain::OperationPlan* plan,
    const std::vector<std::string>& protected_paths) const {
  ValidatedPlan out;
  out.Plan = plan;
  out.ProtectedPaths = protected_paths;
  // A null plan or an empty root gives one plan-wide issue and no operations, while Plan still
  // points at what was given.
  if (plan == nullptr || plan->SourceRoot.empty()) {
    out.Issues.push_back(issue("", "plan has no SourceRoot"));
    return out;
  }
  // The root is cleaned before the filesystem-root test, so roots such as "//" or "/tmp/.." are
  // caught by it.
  const std::string root = base::Clean(plan->SourceRoot);
  if (isFilesystemRoot(root)) {
    out.Issues.push_back(issue("", "SourceRoot is a filesystem root"));
    return out;
  }

  // This first pass keeps rejected operations out of the collision checks, so they claim no target
  // and own no source.
  std::vector<domain::Operation> candidates;
  candidates.reserve(plan->Operations.size());
  for (const domain::Operation& op : plan->Operations) {
    std::string problem = validateOp(root, protected_paths, op);
    if (!problem.empty()) {
      out.Issues.push_back(issue(op.ID, std::move(problem)));
      continue;
    }
    candidates.push_back(op);
  }

  // Sources are mapped over all surviving operations first, so a move onto a
  // file that another operation moves away is refused whichever comes first.
  std::map<std::string, std::string> source_owner;
  // If two operations share a source, the later one's ID is kept in the map.
  for (const domain::Operation& op : candidates) source_owner[op.SourceRel] = op.ID;

  std::map<std::string, std::string> claimed;
  out.Operations.reserve(candidates.size());
  for (domain::Operation& op : candidates) {
    // A trash operation skips both collision checks and claims nothing, so a move may still use
    // the same path as a trash op's TargetRel.
    if (op.Type == domain::kOpTrash) {
      out.Operations.push_back(std::move(op));
      continue;
    }
    // The first operation keeps a target; any later one with the same target is dropped, and its
    // issue names the holder's ID.
    if (auto it = claimed.find(op.TargetRel); it != claimed.end()) {
      out.Issues.push_back(
          issue(op.ID, "duplicate target " + op.TargetRel + " (op " + it->second + ")"));
      continue;
    }
    // The ID comparison keeps an operation from matching its own source entry.
    if (auto it = source_owner.find(op.TargetRel);
        it != source_owner.end() && it->second != op.ID) {
      out.Issues.push_back(issue(
          op.ID, "target overwrites another operation's source (op " + it->second + ")"));
      continue;
    }
    // A target is claimed only after both checks pass, so a dropped operation blocks no one.
    claimed.emplace(op.TargetRel, op.ID);
    out.Operations.push_back(std::move(op));
  }
  return out;
}

}  // namespace larkspur::engine
