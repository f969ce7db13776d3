#include "internal/engine/planner.h"

#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/base/path.h"

namespace larkspur::engine {
namespace {

template <typename IsTaken>
std::string firstFreeVariant(const std::string& target, IsTaken is_taken) {
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (int n = 1;; ++n) {
    std::string candidate = base::Join({dir, fmt::format("{} ({}){}", stem, n, ext)});
    if (!is_taken(candidate)) return candidate;
  }
}

domain::Operation ruleMove(std::string source, std::string target, bool conflict) {
  domain::Operation op;
  op.ID = domain::NewID();
  op.Type = std::string(domain::kOpMove);
  op.SourceRel = std::move(source);
  op.TargetRel = std::move(target);
  op.SourceType = std::string(domain::kSourceRule);
  op.Confidence = 1.0;
  op.Conflict = conflict;
  op.Status = std::string(domain::kStatusPrepared);
  return op;
}

}  // namespace

// Targets claimed so far while building one plan, hashed for speed.
using TakenSet = std::unordered_set<std::string>;

std::string nextAvailableTarget(const std::string& target, const TakenTargets& taken) {
  return firstFreeVariant(target,
                          [&](const std::string& c) { return taken.contains(c); });
}

std::string nextAvailableTarget(const std::string& target,
                                const std::set<std::string>& taken) {
  return firstFreeVariant(target,
                          [&](const std::string& c) { return taken.contains(c); });
}

std::string nextAvailableTarget(const std::string& target,
                                const std::function<bool(std::string_view)>& is_taken) {
  return firstFreeVariant(target, [&](const std::string& c) { return is_taken(c); });
}

base::Result<std::string> Planner::targetDir(const domain::FileEntry& file,
                                             const domain::RuleMatch& match,
                                             const domain::RulePack& pack,
                                             const PlanInput& in) const {
  if (!match.LiteralPath.empty()) {
    return rules::RenderTemplate(match.LiteralPath, file.Name, file.ModifiedAt);
  }
  if (match.FolderKey.empty()) return std::string();
  rules::ResolveOptions opts;
  opts.Locale = in.Locale;
  opts.UserOverrides = in.FolderOverrides;
  opts.PackFolderMap = pack.FolderMap;
  std::string folder = resolver_->Resolve(match.FolderKey, opts);
  if (match.SubPath.empty()) return folder;
  base::Result<std::string> sub =
      rules::RenderTemplate(match.SubPath, file.Name, file.ModifiedAt);
  if (!sub.ok()) return sub.error();
  return base::Join({folder, *sub});
}

base::Result<domain::OperationPlan> Planner::Build(const PlanInput& in) const {
  if (in.SourceRoot.empty()) return base::Error("SourceRoot is required");

  std::unordered_map<std::string_view, const domain::FileEntry*> file_index;
  file_index.reserve(in.Files.size());
  for (const domain::FileEntry& f : in.Files) file_index.emplace(f.ID, &f);
  std::map<std::string, const domain::RulePack*> packs_by_id;
  for (const domain::RulePack& p : in.Packs) packs_by_id[p.ID] = &p;

  domain::OperationPlan plan;
  plan.TaskID = in.TaskID;
  plan.SourceRoot = in.SourceRoot;
  plan.CreatedAt = base::Clock::now();
  plan.Operations.reserve(in.Analysis.Matched.size());

  std::unordered_set<std::string_view> used;
  used.reserve(in.Files.size());
  TakenSet taken_set;
  taken_set.reserve(in.Analysis.Matched.size());
  const domain::RulePack no_pack;
  // Folder names depend only on the pack and the key, so each is resolved
  // once per plan instead of once per file.
  std::map<std::pair<const domain::RulePack*, std::string>, std::string> folder_cache;
  for (const domain::RuleMatch& m : in.Analysis.Matched) {
    auto file_it = file_index.find(m.FileID);
    if (file_it == file_index.end()) continue;
    const domain::FileEntry& file = *file_it->second;
    if (in.Follow.contains(file.ID) || used.contains(file.RelativePath)) continue;
    used.insert(file.RelativePath);

    auto pack_it = packs_by_id.find(m.RulePackID);
    const domain::RulePack& pack =
        pack_it == packs_by_id.end() ? no_pack : *pack_it->second;
    base::Result<std::string> dir = std::string();
    if (m.LiteralPath.empty() && m.SubPath.empty() && !m.FolderKey.empty()) {
      auto key = std::make_pair(&pack, m.FolderKey);
      auto cached = folder_cache.find(key);
      if (cached == folder_cache.end()) {
        dir = targetDir(file, m, pack, in);
        if (!dir.ok()) return base::Wrap("plan " + m.RuleID, dir.error());
        cached = folder_cache.emplace(key, *dir).first;
      }
      dir = cached->second;
    } else {
      dir = targetDir(file, m, pack, in);
    }
    if (!dir.ok()) return base::Wrap("plan " + m.RuleID, dir.error());
    if (dir->empty()) continue;

    std::string target = base::Join({*dir, file.Name});
    if (target == file.RelativePath) continue;
    bool conflict = false;
    if (taken_set.contains(target)) {
      target = firstFreeVariant(target,
                                [&](const std::string& c) { return taken_set.contains(c); });
      conflict = true;
    }
    domain::Operation op = ruleMove(file.RelativePath, target, conflict);
    op.RulePackID = m.RulePackID;
    op.RuleID = m.RuleID;
    taken_set.insert(target);
    plan.Operations.push_back(std::move(op));
  }

  appendFollowOps(plan, file_index, used, taken_set, in);
  return plan;
}

void Planner::appendFollowOps(
    domain::OperationPlan& plan,
    const std::unordered_map<std::string_view, const domain::FileEntry*>& files_by_id,
    std::unordered_set<std::string_view>& used_sources, std::unordered_set<std::string>& taken,
    const PlanInput& in) const {
  if (in.Follow.empty()) return;

  // Only files that others follow can lead; index just those.
  std::unordered_set<std::string_view> leaders;
  for (const auto& [follower, leader] : in.Follow) leaders.insert(leader);
  std::unordered_map<std::string_view, std::string_view> leader_by_path;
  for (const domain::FileEntry& f : in.Files) {
    if (leaders.contains(f.ID)) leader_by_path[f.RelativePath] = f.ID;
  }
  // Only the rule operations planned so far lead, so a follower never leads
  // another follower. Indexes stay valid while follow operations are added.
  std::unordered_map<std::string_view, size_t> leader_op;
  for (size_t i = 0; i < plan.Operations.size(); ++i) {
    auto it = leader_by_path.find(plan.Operations[i].SourceRel);
    if (it != leader_by_path.end()) leader_op[it->second] = i;
  }

  for (const auto& [follower_id, leader_id] : in.Follow) {
    auto follower_it = files_by_id.find(follower_id);
    if (follower_it == files_by_id.end()) continue;
    const domain::FileEntry& follower = *follower_it->second;
    if (used_sources.contains(follower.RelativePath)) continue;
    auto op_it = leader_op.find(leader_id);
    if (op_it == leader_op.end()) continue;
    auto leader_it = files_by_id.find(leader_id);
    if (leader_it == files_by_id.end()) continue;
    const domain::FileEntry& leader = *leader_it->second;
    const domain::Operation& lead = plan.Operations[op_it->second];

    std::string target = base::Join({base::Dir(lead.TargetRel), follower.Name});
    if (target == follower.RelativePath) {
      used_sources.insert(follower.RelativePath);
      continue;
    }
    bool conflict = false;
    if (taken.contains(target)) {
      target = firstFreeVariant(target, [&](const std::string& c) { return taken.contains(c); });
      conflict = true;
    }
    domain::Operation op = ruleMove(follower.RelativePath, target, conflict);
    op.RulePackID = lead.RulePackID;
    op.RuleID = lead.RuleID;
    op.Reason = "follow:" + leader.Name;
    used_sources.insert(follower.RelativePath);
    taken.insert(target);
    plan.Operations.push_back(std::move(op));
  }
}

}  // namespace larkspur::engine
