/*
 * Turns rule matches into a compact plan of moves: each matched file gets a target from its rule's
 * literal path, resolved folder key or sub-path, one operation per source path, and every target
 * is claimed so collisions get a " (n)" variant. Files named as followers skip that pass and are
 * then placed beside the target of the file they follow, which must come after the rule pass
 * because only rule operations can lead. Build converts the result into domain operations.
 */
#include "internal/engine/planner.h"

#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/base/path.h"

namespace larkspur::engine {
namespace {

// The extension keeps its dot and n counts from 1, so "docs/report.pdf" tries "docs/report
// (1).pdf", then "docs/report (2).pdf", until is_taken reports a free one.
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

}  // namespace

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

// An empty result means the rule gives no folder and callers skip the file. A literal path wins
// over a folder key; a sub-path is rendered with the file's name and time and joined below the
// resolved folder, its render error passed up.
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

namespace {

// Whether base::Join puts name after a folder as it is: a plain name.
bool PlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos;
}

// A folder a rule resolved to, kept for the files that follow.
struct ResolvedDir {
  std::string text;
  uint32_t id = kNoIndex;  // in the plan's folders, when text is plain
};

}  // namespace

// Operations keep the compact plan's order, each converted by planOperation; the creation time is
// taken when the plan is built.
base::Result<domain::OperationPlan> Planner::Build(const PlanInput& in) const {
  base::Result<leanPlan> lean = BuildLean(in);
  if (!lean.ok()) return lean.error();
  domain::OperationPlan plan;
  plan.TaskID = in.TaskID;
  plan.SourceRoot = in.SourceRoot;
  plan.CreatedAt = base::Clock::now();
  plan.Operations.reserve(lean->items.size());
  for (const planItem& item : lean->items) {
    plan.Operations.push_back(planOperation(*lean, item, in));
  }
  return plan;
}

base::Result<leanPlan> Planner::BuildLean(const PlanInput& in) const {
  if (in.SourceRoot.empty()) return base::Error("SourceRoot is required");

  // Files by ID (the first of an ID counts), packs by ID (the last counts).
  flatMap<std::string_view, uint32_t> file_index(in.Files.size());
  for (size_t i = 0; i < in.Files.size(); i++) {
    file_index.emplace(in.Files[i].ID, static_cast<uint32_t>(i));
  }
  std::map<std::string, size_t> packs_by_id;
  for (size_t i = 0; i < in.Packs.size(); i++) packs_by_id[in.Packs[i].ID] = i;
  // Followers are left out of the rule pass and placed later by appendFollowOps.
  flatMap<std::string_view, char> followers(in.Follow.size());
  for (const auto& [follower, leader] : in.Follow) followers.emplace(follower, 0);

  leanPlan plan;
  plan.items.reserve(in.Analysis.Matched.size());
  // used keeps one operation per relative path: the first match of a path wins, and later matches
  // of it and follow pairs naming it are skipped.
  flatMap<std::string_view, char> used(in.Files.size());
  targetClaims taken(in.Analysis.Matched.size());
  const domain::RulePack no_pack;
  // Folder names depend only on the pack and the key, so each is resolved
  // once per plan instead of once per file.
  std::vector<flatMap<std::string_view, uint32_t>> folder_cache(in.Packs.size() + 1);
  std::vector<ResolvedDir> resolved;
  std::string_view last_pack_id;
  size_t last_pack = in.Packs.size();
  // The flag forces the first lookup even when a match's pack ID is empty and so equal to the
  // default last_pack_id; later matches from the same pack as the one before reuse it.
  bool have_last_pack = false;
  for (size_t mi = 0; mi < in.Analysis.Matched.size(); mi++) {
    const domain::RuleMatch& m = in.Analysis.Matched[mi];
    const uint32_t* file_at = file_index.find(m.FileID);
    if (file_at == nullptr) continue;
    const domain::FileEntry& file = in.Files[*file_at];
    if (followers.size() != 0 && followers.find(file.ID) != nullptr) continue;
    if (!used.emplace(file.RelativePath, 0).second) continue;

    if (!have_last_pack || m.RulePackID != last_pack_id) {
      auto pack_it = packs_by_id.find(m.RulePackID);
      last_pack = pack_it == packs_by_id.end() ? in.Packs.size() : pack_it->second;
      last_pack_id = m.RulePackID;
      have_last_pack = true;
    }
    const domain::RulePack& pack = last_pack == in.Packs.size() ? no_pack : in.Packs[last_pack];

    planItem item;
    item.source = file.RelativePath;
    item.file = *file_at;
    item.origin = static_cast<uint32_t>(mi);
    const ResolvedDir* dir = nullptr;
    std::string dir_text;
    // Only a bare folder key depends on nothing but pack and key; literal paths and sub-paths are
    // rendered from each file's name and time, so they are resolved every time.
    if (m.LiteralPath.empty() && m.SubPath.empty() && !m.FolderKey.empty()) {
      flatMap<std::string_view, uint32_t>& cache = folder_cache[last_pack];
      uint32_t* cached = cache.find(m.FolderKey);
      if (cached == nullptr) {
        base::Result<std::string> got = targetDir(file, m, pack, in);
        if (!got.ok()) return base::Wrap("plan " + m.RuleID, got.error());
        ResolvedDir r;
        r.text = std::move(*got);
        // The folder gets a number only when base::Join leaves it as it is, so a plain name can
        // later be paired with that number without joining.
        if (!r.text.empty() && base::Join({r.text, "x"}) == r.text + "/x") {
          r.id = plan.folders.intern(r.text);
        }
        resolved.push_back(std::move(r));
        // The key's text lives in the match, which outlives the cache.
        cached = cache.emplace(m.FolderKey, static_cast<uint32_t>(resolved.size() - 1)).first;
      }
      dir = &resolved[*cached];
      // An empty folder is cached too, so every file of that key is skipped without resolving
      // again.
      if (dir->text.empty()) continue;
    } else {
      base::Result<std::string> got = targetDir(file, m, pack, in);
      if (!got.ok()) return base::Wrap("plan " + m.RuleID, got.error());
      if (got->empty()) continue;
      dir_text = std::move(*got);
    }

    // Here item.name views file.Name in the input, with no copy; otherwise the joined path is
    // copied into plan.text, since setTarget keeps a view of it.
    if (dir != nullptr && dir->id != kNoIndex && PlainName(file.Name)) {
      item.dir = dir->id;
      item.name = file.Name;
    } else {
      std::string target = base::Join({dir != nullptr ? dir->text : dir_text, file.Name});
      plan.setTarget(item, plan.text.add(target));
    }
    // A file already at its target gets no operation but stays in used, so no later match or
    // follow pair moves it.
    if (plan.targetIs(item, file.RelativePath)) continue;
    if (!taken.insert(item.dir, item.name)) claimFreeVariant(plan, item, taken);
    plan.items.push_back(item);
  }

  appendFollowOps(plan, file_index, used, taken, in);
  return plan;
}

void Planner::appendFollowOps(leanPlan& plan,
                              const flatMap<std::string_view, uint32_t>& files_by_id,
                              flatMap<std::string_view, char>& used_sources,
                              targetClaims& taken, const PlanInput& in) const {
  if (in.Follow.empty()) return;
  auto file_of = [&](std::string_view id) -> const domain::FileEntry* {
    const uint32_t* at = files_by_id.find(id);
    return at == nullptr ? nullptr : &in.Files[*at];
  };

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
  for (size_t i = 0; i < plan.items.size(); i++) {
    auto it = leader_by_path.find(plan.items[i].source);
    if (it != leader_by_path.end()) leader_op[it->second] = i;
  }

  // Pairs go in input order: a follower is skipped if unknown, if it already has an operation
  // (from a rule or an earlier pair, so its first pair wins), or if its leader is unknown or has
  // no operation.
  for (const auto& [follower_id, leader_id] : in.Follow) {
    const domain::FileEntry* follower = file_of(follower_id);
    if (follower == nullptr) continue;
    if (used_sources.find(follower->RelativePath) != nullptr) continue;
    auto op_it = leader_op.find(leader_id);
    if (op_it == leader_op.end()) continue;
    const domain::FileEntry* leader = file_of(leader_id);
    if (leader == nullptr) continue;

    planItem item;
    item.source = follower->RelativePath;
    item.file = static_cast<uint32_t>(follower - in.Files.data());
    {
      const planItem& lead = plan.items[op_it->second];
      item.origin = lead.origin;
      std::string target = base::Join({base::Dir(plan.target(lead)), follower->Name});
      if (target == follower->RelativePath) {
        used_sources.emplace(follower->RelativePath, 0);
        continue;
      }
      plan.setTarget(item, plan.text.add(target));
    }
    if (!taken.insert(item.dir, item.name)) claimFreeVariant(plan, item, taken);
    item.reason = plan.reasons.intern("follow:" + leader->Name);
    used_sources.emplace(follower->RelativePath, 0);
    plan.items.push_back(item);
  }
}

}  // namespace larkspur::engine
