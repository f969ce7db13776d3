// The tidy methods of App: scan to plan, execute with history, undo, history
// listing, rule packs and the folder catalogue.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "internal/app/app.h"
#include "internal/app/tidy.h"
#include "internal/appevent/appevent.h"
#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/engine/dedup.h"
#include "internal/engine/dupfolders.h"
#include "internal/engine/executor.h"
#include "internal/engine/group.h"
#include "internal/engine/planner.h"
#include "internal/engine/project.h"
#include "internal/engine/sidecar.h"
#include "internal/engine/units.h"
#include "internal/engine/validator.h"
#include "internal/rules/folders.h"
#include "internal/rules/store.h"
#include "internal/scanner/scanner.h"

namespace larkspur::app {

using domain::Operation;
using domain::OperationPlan;

// Public entry point for a full scan: passing a null count makes tidyScan return the whole list of
// scanned files with the result.
base::Result<TidyScanResult> App::TidyScan(const std::string& root, bool recursive) {
  return tidyScan(root, recursive, nullptr);
}

// Builds the plan in stages: analysis, folder copies bound for the Trash, the compact plan refined
// into units, projects and groups, duplicate handling, conversion to TidyOp records, whole-folder
// moves, a filter for invalid moves, project joins, and the list of files left unmatched. When
// file_count is not null, only the number of scanned files is written there and out.Files stays
// empty.
base::Result<TidyScanResult> App::tidyScan(const std::string& root, bool recursive,
                                           int64_t* file_count) {
  base::Logf("[scan] TidyScan called root={} recursive={}", root, recursive);
  // An empty root is an error and never reaches the analysis.
  if (root.empty()) return base::Error("root is required");
  base::Result<std::optional<scanAnalysis>> analyzed = scanForTidy(tidySvc(), root, recursive);
  if (!analyzed.ok()) return analyzed.error();
  // A stopped analysis is not an error: the caller gets an ordinary result marked as cancelled for
  // this root.
  if (!analyzed->has_value()) return cancelledScan(root);
  scanAnalysis& a = **analyzed;

  // A copy of a whole folder goes to the Trash as one folder; its files take
  // no part in the rest of the tidy.
  std::vector<Operation> folder_copies;
  // Whole-folder copies are only looked for in recursive scans with duplicate handling on.
  if (recursive && a.cfg.DedupActive()) {
    engine::DuplicateOptions o;
    o.Roots = {root};
    o.Keep = a.cfg.DuplicateKeep;
    o.Skip = scanner::ProtectedFolders();
    // Cancelling the scan also stops this step of it.
    std::stop_source source = tidySvc().scan.Set();
    o.Stop = source.get_token();
    base::Result<std::vector<Operation>> copies =
        engine::dropFolderCopies(std::move(o), a.files, a.analysis);
    tidySvc().scan.Clear(source);
    // A stop requested during the step turns the whole scan into a cancelled result. Other
    // failures of dropFolderCopies are only logged, and the scan goes on with no folder copies.
    if (source.stop_requested()) return cancelledScan(root);
    if (copies.ok()) {
      folder_copies = std::move(*copies);
    } else {
      base::Logf("[scan] folder copies of {}: {}", root, copies.error().message());
    }
  }

  // in.Follow maps a sidecar's file ID to the ID of the file it belongs to. The scanned files and
  // analysis are moved into in, so from here on only in's copies hold them.
  engine::PlanInput in;
  in.Follow = engine::PairSidecars(a.files);
  in.TaskID = domain::NewID();
  in.SourceRoot = root;
  in.Packs = a.packs;
  in.Analysis = std::move(a.analysis);
  in.Locale = folderLocale(a.cfg);
  in.FolderOverrides = folderOverrides(a.cfg);
  in.Files = std::move(a.files);
  // Views into in.Files, used by the lambdas below; in.Files is only released at the very end.
  const std::vector<domain::FileEntry>& files = in.Files;
  // Tells whether root/folder holds a version-control directory; keepFolderUnits receives it when
  // it decides which folders stay whole.
  auto hasVcs = [&](std::string_view folder) {
    std::error_code ec;
    for (const char* vcs : {".git", ".hg", ".svn", ".bzr"}) {
      if (std::filesystem::exists(base::Join({root, folder, vcs}), ec)) return true;
    }
    return false;
  };
  std::vector<engine::folderUnit> units;
  std::set<std::string, std::less<>> categories;
  // The plan stays in its compact form through the refinement steps; its
  // items view the scanned entries and the rule matches of in.
  auto refined = [&]() -> base::Result<engine::leanPlan> {
    base::Result<engine::leanPlan> built = engine::Planner().BuildLean(in);
    if (!built.ok()) return built.error();
    // Folders that hold one thing stay whole.
    if (recursive) {
      units = engine::keepFolderUnits(*built, files, hasVcs, &categories);
    } else {
      // A saved page stays beside its "X_files" folder, which a tidy of this
      // folder alone does not move.
      for (const domain::FileEntry& f : files) {
        if (f.IsDir) continue;
        const std::string_view name(f.RelativePath);
        std::string lower = base::ToLower(name);
        // For example, "Page.HTML" lowers to "page.html", so cut is 5 and the folder looked for is
        // "Page_files". A bare ".html" (size equal to cut) is skipped.
        size_t cut = lower.ends_with(".html") ? 5 : lower.ends_with(".htm") ? 4 : 0;
        if (cut == 0 || name.size() == cut) continue;
        const std::string folder = std::string(name.substr(0, name.size() - cut)) + "_files";
        std::error_code ec;
        if (!std::filesystem::is_directory(base::Join({root, folder}), ec)) continue;
        // The saved page and its folder form a web-page unit, which the compact plan then keeps
        // together.
        units.push_back({folder, engine::unitKind::kWebPage, {f.RelativePath}});
      }
      if (!units.empty()) engine::keepFolderUnits(*built, units);
    }
    // Outside type_first mode, and only with at least two items, sources are reduced to one item
    // each and project clustering runs.
    if (a.cfg.TidyMode != "type_first" && built->items.size() >= 2) {
      engine::leanOnePerSource(*built);
      engine::clusterProjectsLean(*built, files, 2, 14, 6);
    }
    engine::groupLean(*built);
    return built;
  };

  // Duplicates are detected before the plan is built, so the keep choice below can look at where
  // the plan sends each copy.
  engine::DuplicateReport dups;
  if (a.cfg.DedupActive()) {
    dups = engine::DetectDuplicates(root, files, a.cfg.DuplicateDetect, a.cfg.DuplicateKeep);
  }
  base::Result<engine::leanPlan> built = refined();
  if (!built.ok()) return built.error();
  // IDs of every extra copy across all duplicate groups. An empty set means the plan is used
  // exactly as first built.
  std::set<std::string_view> extras;
  for (const engine::DedupGroup& g : dups.Groups) {
    for (const domain::FileEntry& e : g.Extras) extras.insert(e.ID);
  }
  if (!extras.empty()) {
    // Of copies the keep rule cannot tell apart (same time, equally clean
    // names), the one already where a tidy puts it stays, so that a second
    // tidy does not swap the kept copy for one left in place.
    std::set<std::string_view> moving, unmatched;
    // moving holds the sources the plan relocates, and unmatched holds the paths no rule matched.
    for (const engine::planItem& item : built->items) moving.insert(item.source);
    for (const domain::FileEntry& f : in.Analysis.Unmatched) unmatched.insert(f.RelativePath);
    rules::ResolveOptions opts{in.Locale, in.FolderOverrides, {}};
    // The unsorted folder's name in the folder language, matching what the planner would produce.
    const std::string unsorted = rules::DefaultResolver().Resolve("unsorted", opts);
    // A copy is settled when the plan leaves it where it is and it is either rule-matched (it is
    // already in place) or lies directly in the unsorted folder.
    auto settled = [&](const domain::FileEntry& f) {
      if (moving.count(f.RelativePath) != 0) return false;
      return unmatched.count(f.RelativePath) == 0 ||
             base::Dir(f.RelativePath) == unsorted;
    };
    const bool clean = a.cfg.DuplicateKeep == engine::kKeepCleanName;
    // For each group whose kept copy would move, the extras are tried in order. The search stops
    // at the first extra with a different modification time, or, under the clean-name keep rule,
    // with a different name score.
    for (engine::DedupGroup& g : dups.Groups) {
      if (settled(g.Keep)) continue;
      for (domain::FileEntry& e : g.Extras) {
        if (e.ModifiedAt != g.Keep.ModifiedAt ||
            (clean && engine::nameDirt(e.Name) != engine::nameDirt(g.Keep.Name))) {
          break;
        }
        if (settled(e)) {
          // The settled extra becomes the kept copy and the old kept copy becomes an extra; only
          // one swap is made per group.
          std::swap(g.Keep, e);
          break;
        }
      }
    }
    // The swaps changed which entries are extras, so the ID set is built again from the groups as
    // they now stand.
    extras.clear();
    for (const engine::DedupGroup& g : dups.Groups) {
      for (const domain::FileEntry& e : g.Extras) extras.insert(e.ID);
    }
    // The extra copies take no part in planning: they neither claim a name
    // (pushing the kept copy to "x (1)") nor shape projects and clusters.
    // They only get their trash operations.
    std::erase_if(in.Analysis.Matched, [&](const domain::RuleMatch& m) {
      return extras.count(m.FileID) != 0;
    });
    built = refined();
    if (!built.ok()) return built.error();
  }

  // The plan sent to the window: same task ID and root as the planner input, with operations
  // filled in below.
  TidyPlan sent{in.TaskID, root, {}};
  // Moves an engine Operation into a TidyOp record; an empty type becomes a plain move.
  auto add = [&](Operation&& op) {
    sent.Operations.push_back(TidyOp{std::move(op.ID),
                                     op.Type.empty() ? std::string(domain::kOpMove)
                                                     : std::move(op.Type),
                                     std::move(op.SourceRel), std::move(op.TargetRel),
                                     std::move(op.SourceType), std::move(op.RulePackID),
                                     std::move(op.RuleID), op.Confidence, std::move(op.Reason),
                                     op.Conflict});
  };
  // With no duplicate groups, records are built straight from the compact items. Otherwise the
  // full Operation form is needed so ApplyDedup can add trash operations and compact the duplicate
  // markers.
  if (dups.Groups.empty()) {
    // Without duplicates the records are made once, straight from the
    // compact plan.
    sent.Operations.reserve(built->items.size());
    for (const engine::planItem& item : built->items) {
      sent.Operations.push_back(engine::planRecord<TidyOp>(*built, item, in));
    }
  } else {
    std::vector<Operation> ops;
    ops.reserve(built->items.size());
    for (const engine::planItem& item : built->items) {
      ops.push_back(engine::planOperation(*built, item, in));
    }
    ops = engine::CompactDedupMarkers(engine::ApplyDedup(std::move(ops), dups.Groups, true));
    sent.Operations.reserve(ops.size());
    for (Operation& op : ops) add(std::move(op));
  }
  *built = engine::leanPlan{};
  // Whole-folder moves only come from recursive scans; the non-recursive web-page units only stay
  // in place.
  if (recursive && !units.empty()) {
    // Kept folders inside folders the tidy empties move as a whole.
    std::vector<std::string_view> targets;
    targets.reserve(sent.Operations.size());
    for (const TidyOp& op : sent.Operations) targets.push_back(op.TargetRel);
    const rules::ResolveOptions opts{in.Locale, in.FolderOverrides, {}};
    const bool type_first = a.cfg.TidyMode == "type_first";
    // The homes of units are category folders even when no file goes there.
    for (const char* key : {"audio", "images", "videos", "web_pages", "source_code"}) {
      categories.insert(rules::DefaultResolver().Resolve(key, opts));
    }
    engine::unitHomes homes;
    // The home folder of a unit comes from its folder key. No key, or source code outside
    // type_first mode, yields an empty string.
    homes.home = [&](const engine::folderUnit& u) -> std::optional<std::string> {
      std::string_view key = engine::unitFolderKey(u, files);
      if (key.empty() || (key == "source_code" && !type_first)) return std::string();
      return rules::DefaultResolver().Resolve(std::string(key), opts);
    };
    // Reports whether the folder on disk holds only the listed number of files.
    homes.wholeOnDisk = [&](std::string_view folder, size_t listed) {
      return engine::holdsOnlyFiles(root, folder, listed);
    };
    // A target counts as taken when anything is there, including a dangling symlink, since
    // symlink_status does not follow links. A path that cannot be examined gets a type other than
    // not_found, so it also counts as taken.
    homes.taken = [&](std::string_view rel) {
      std::error_code ec;
      return std::filesystem::symlink_status(base::Join({root, rel}), ec).type() !=
             std::filesystem::file_type::not_found;
    };
    for (engine::unitMove& m : engine::planUnitMoves(
             files, units, [&](std::string_view n) { return categories.contains(n); },
             homes, targets)) {
      // Each unit move is recorded as a rule move with full confidence and the reason
      // planUnitMoves gives.
      sent.Operations.push_back(TidyOp{domain::NewID(), std::string(domain::kOpMove),
                                       std::move(m.source), std::move(m.target),
                                       std::string(domain::kSourceRule), "", "", 1.0,
                                       std::move(m.reason), false});
    }
  }
  // A folder copy stays when anything is planned to go into it.
  for (Operation& op : folder_copies) {
    // A folder copy is trashed only when no planned target lies inside it; otherwise it is dropped
    // from the plan.
    const std::vector<std::string> folder = {op.SourceRel};
    if (std::none_of(sent.Operations.begin(), sent.Operations.end(), [&](const TidyOp& o) {
          return engine::insideAnyFolder(o.TargetRel, folder);
        })) {
      add(std::move(op));
    }
  }
  // The preview never shows a move the validator would refuse (a name
  // template that renders as ".."): such a file stays where it is.
  std::vector<std::string> refused;
  // Removes moves whose source or target fails validateRelPath, and moves whose source and target
  // are the same. Their sources are kept in refused and reported as unmatched.
  std::erase_if(sent.Operations, [&](TidyOp& op) {
    if (engine::validateRelPath(op.SourceRel).empty() &&
        engine::validateRelPath(op.TargetRel).empty() && op.SourceRel != op.TargetRel) {
      return false;
    }
    base::Logf("[scan] {} left in place: cannot move it to {}", op.SourceRel, op.TargetRel);
    refused.push_back(std::move(op.SourceRel));
    return true;
  });

  // Project joins only happen outside type_first mode, mirroring the clustering step above.
  if (a.cfg.TidyMode != "type_first") {
    // A file no rule knows whose name binds to a project of its folder
    // joins that project instead of going to the unsorted folder.
    std::vector<engine::plannedMove> planned;
    planned.reserve(sent.Operations.size());
    std::unordered_set<std::string_view> moving;
    for (const TidyOp& op : sent.Operations) {
      planned.push_back({op.SourceRel, op.TargetRel, op.Reason});
      moving.insert(op.SourceRel);
    }
    const engine::folderUnitIndex kept(units);
    std::vector<std::string_view> unplaced;
    // Candidates for a join are unmatched files that nothing moves, that are not part of a kept
    // unit, and that are not sidecars following another file.
    for (const domain::FileEntry& f : in.Analysis.Unmatched) {
      if (moving.count(f.RelativePath) != 0 || kept.contains(f.RelativePath) ||
          in.Follow.count(f.ID) != 0) {
        continue;
      }
      unplaced.push_back(f.RelativePath);
    }
    std::vector<std::pair<std::string, std::string>> joins =
        engine::joinProjects(planned, unplaced);
    // The reason names the top folder of the target. For example, a target of "Thesis/notes.txt"
    // gives "project:Thesis".
    for (auto& [source, target] : joins) {
      std::string reason = "project:" + std::string(engine::firstSegment(target));
      sent.Operations.push_back(TidyOp{domain::NewID(), std::string(domain::kOpMove),
                                       std::move(source), std::move(target),
                                       std::string(domain::kSourceRule), "", "", 1.0,
                                       std::move(reason), false});
    }
  }
  // Every source the final plan moves, so leftover unmatched files can be told apart from planned
  // ones.
  std::unordered_set<std::string_view> sources;
  sources.reserve(sent.Operations.size());
  for (const TidyOp& op : sent.Operations) sources.insert(op.SourceRel);
  std::unordered_set<std::string_view> unmatched_ids;
  for (const domain::FileEntry& f : in.Analysis.Unmatched) unmatched_ids.insert(f.ID);
  TidyScanResult out;
  out.Root = root;
  const engine::folderUnitIndex kept(units);
  out.InUse = std::move(a.inUse);
  const bool projects = a.cfg.TidyMode != "type_first";
  // Builds the list of unmatched files that stay unplaced: those not moved, not part of a kept
  // unit, and not already in a project folder.
  for (const domain::FileEntry& f : in.Analysis.Unmatched) {
    if (sources.count(f.RelativePath) != 0 || kept.contains(f.RelativePath)) continue;
    // Where an earlier tidy put it beside its project's files.
    if (projects && engine::sitsInProjectFolder(f.RelativePath)) continue;
    // A sidecar stays with its main file: when that file stays where it is,
    // so does the sidecar, and it is not left over for the unsorted folder.
    auto leader = in.Follow.find(f.ID);
    // A sidecar whose leader was matched by a rule is left out of the list. A sidecar of an
    // unmatched leader is listed like any other file.
    if (leader != in.Follow.end() && unmatched_ids.count(leader->second) == 0) continue;
    out.UnmatchedFiles.push_back(f.RelativePath);
  }
  // Refused moves are appended after the unmatched files, and both count toward Unmatched.
  for (std::string& rel : refused) out.UnmatchedFiles.push_back(std::move(rel));
  out.Unmatched = static_cast<int64_t>(out.UnmatchedFiles.size());
  // "matched" counts every operation in the plan, including trash, unit and project moves.
  appevent::Emit("tidy:scan:done",
                 {{"root", root},
                  {"matched", static_cast<int64_t>(sent.Operations.size())},
                  {"unmatched", out.Unmatched}});
  // The view sets are emptied before the analysis and file list they point into are released.
  sources = {};
  unmatched_ids = {};
  in.Analysis = {};
  // With no counter, the scanned files are converted for the window. Otherwise only their number
  // is kept and the list is released.
  if (file_count == nullptr) {
    out.Files = toTidyFiles(std::move(in.Files));
  } else {
    *file_count = static_cast<int64_t>(in.Files.size());
    out.Files = std::vector<TidyFile>{};
    in.Files = {};
  }
  out.Plan = std::move(sent);
  return out;
}

// Same scan as TidyScan, but it returns the file count instead of the file list, and it keeps the
// plan in the service so the window can run it by ID through TidyExecuteKept.
base::Result<TidyCompactScan> App::TidyScanCompact(const std::string& root,
                                                   bool recursive) {
  TidyCompactScan out;
  base::Result<TidyScanResult> r = tidyScan(root, recursive, &out.FileCount);
  if (!r.ok()) return r.error();
  out.Root = std::move(r->Root);
  out.Unmatched = r->Unmatched;
  out.UnmatchedFiles = std::move(r->UnmatchedFiles);
  out.Cancelled = r->Cancelled;
  out.InUse = std::move(r->InUse);
  // A cancelled result may come back with no plan, and then nothing is kept.
  if (r->Plan) {
    // The shared plan replaces any plan kept from an earlier scan, so the ID of that older plan
    // stops working.
    auto plan = std::make_shared<const TidyPlan>(std::move(*r->Plan));
    tidySvc().keepPlan(plan);
    out.Plan = std::move(plan);
  }
  return out;
}

// items lists what to run. An integer picks the kept operation at that index, and an object is a
// full operation, possibly edited by the window. Either way the operations run in the order they
// are listed.
base::Result<TidyExecuteResult> App::TidyExecuteKept(const std::string& plan_id,
                                                     const Json& items, bool dry_run) {
  std::shared_ptr<const TidyPlan> kept = tidySvc().keptPlan(plan_id);
  if (!kept) {
    return base::Error(
        "this plan is out of date (the folder was scanned again or the plan already "
        "ran): "
        "scan the folder again");
  }
  if (!items.is_array()) return base::Error("the operations to run must be a list");
  const std::vector<TidyOp>& ops = kept->Operations;
  TidyPlan plan{kept->TaskID, kept->SourceRoot, {}};
  plan.Operations.reserve(items.size());
  // One flag per kept operation, so the same index cannot be listed twice.
  std::vector<char> listed(ops.size(), 0);
  for (size_t i = 0; i < items.size(); i++) {
    const Json& item = items[i];
    if (item.is_number_integer()) {
      const int64_t at = item.get<int64_t>();
      // For example, with three kept operations, indexes 0 to 2 are accepted and 3 or -1 is
      // rejected.
      if (at < 0 || static_cast<uint64_t>(at) >= ops.size()) {
        return base::Errorf("operation {}: the plan has no operation {}", i, at);
      }
      if (listed[static_cast<size_t>(at)] != 0) {
        return base::Errorf("operation {}: operation {} is listed twice", i, at);
      }
      listed[static_cast<size_t>(at)] = 1;
      plan.Operations.push_back(ops[static_cast<size_t>(at)]);
    } else if (item.is_object()) {
      TidyOp op;
      if (base::Status st = FromJSON(item, op); !st.ok()) {
        return base::Wrap(fmt::format("operation {}", i), st.error());
      }
      plan.Operations.push_back(std::move(op));
    } else {
      return base::Errorf("operation {}: expected an index or an operation", i);
    }
  }
  // Ids name the operations in the history: a changed operation replaces
  // its kept one, never runs beside it.
  std::unordered_set<std::string_view> ids;
  ids.reserve(plan.Operations.size());
  for (const TidyOp& op : plan.Operations) {
    if (!op.ID.empty() && !ids.insert(op.ID).second) {
      return base::Errorf("operation id {} is listed twice", op.ID);
    }
  }
  // The set of views is dropped before the plan is used further.
  ids = {};
  // A real run uses the plan up: what it moved is no longer where the plan
  // says, and a second run of it could only fail or move other files.
  if (!dry_run && !tidySvc().takeKeptPlan(kept)) {
    return base::Error(
        "this plan is out of date (it is already running): scan the folder again");
  }
  // The plan to run is a copy, so the kept reference is no longer needed here.
  kept.reset();
  base::Result<TidyExecuteResult> out =
      executePlan(plan, dry_run, ExecOptions{&tidySvc().exec, true});
  if (!out.ok()) return out;
  // The window needs the counts and what went wrong, not a line per moved
  // file.
  std::erase_if(out->Operations, [](const TidyOpResult& r) {
    return r.Status == domain::kStatusExecuted;
  });
  return out;
}

// Stops the running scan, if any, through its slot.
void App::TidyCancelScan() { tidySvc().scan.Cancel(); }
// Stops the running execution, if any, through its slot.
void App::TidyCancelExecute() { tidySvc().exec.Cancel(); }

// Runs a plan the window sends in full, with progress events on.
base::Result<TidyExecuteResult> App::TidyExecute(const TidyPlan& sent, bool dry_run) {
  return executePlan(sent, dry_run, ExecOptions{&tidySvc().exec, true});
}

// Converts the plan, checks it lexically and then on disk, records it in the history, runs it
// under a cancellation token, cleans up folders emptied by whole-folder moves, and reports.
// Operations the validator refused end up as failed results.
base::Result<TidyExecuteResult> App::executePlan(const TidyPlan& sent, bool dry_run,
                                                 const ExecOptions& opts) {
  base::Result<OperationPlan> converted =
      toDomainPlan(sent.TaskID, sent.SourceRoot, sent.Operations);
  if (!converted.ok()) return converted.error();
  OperationPlan plan = std::move(*converted);
  // A plan without a task ID gets a new one, so its history records have a key.
  if (plan.TaskID.empty()) plan.TaskID = domain::NewID();
  if (plan.Operations.empty()) return base::Error("plan has no operations");
  // The root comes from the page: it must name one absolute folder, or the
  // moves would happen relative to wherever the program runs.
  if (plan.SourceRoot.find('\0') != std::string::npos || !base::IsAbs(plan.SourceRoot)) {
    return base::Error("plan rejected: source root must be an absolute path");
  }

  const std::vector<std::string> protected_roots = protectedRoots();
  engine::PlanValidator validator;
  // When the validator keeps no operation at all, the plan is rejected with the first issue's
  // message, or "unknown" if there is none.
  engine::ValidatedPlan validated = validator.Validate(&plan, protected_roots);
  if (validated.Operations.empty()) {
    std::string first = validated.Issues.empty() ? "unknown" : validated.Issues[0].Message;
    return base::Error("plan rejected: " + first);
  }
  // The lexical checks above trust the root's name; where it really leads
  // is checked on the folder itself (the executor checks again when it
  // opens it).
  if (!dry_run) {
    if (base::Status st = engine::CheckRoot(plan.SourceRoot, protected_roots); !st.ok()) {
      return base::Error("plan rejected: " + st.error().message());
    }
  }

  // Operations the validator refused still count: each ends failed with
  // its reason, so planned = moved + failed + skipped.
  std::vector<domain::OperationResult> refused;
  {
    // Maps operation IDs to operations so each issue can give its paths. Issues with no operation
    // ID, or an ID not in the plan, produce no result.
    std::unordered_map<std::string_view, const Operation*> by_id;
    for (const Operation& op : plan.Operations) by_id.emplace(op.ID, &op);
    for (const engine::ValidationIssue& issue : validated.Issues) {
      auto it = by_id.find(issue.OperationID);
      if (issue.OperationID.empty() || it == by_id.end()) continue;
      domain::OperationResult r;
      r.OperationID = issue.OperationID;
      r.SourceAbs = base::Join({plan.SourceRoot, it->second->SourceRel});
      r.TargetAbs = base::Join({plan.SourceRoot, it->second->TargetRel});
      r.Status = std::string(domain::kStatusFailed);
      r.Error = issue.Message;
      refused.push_back(std::move(r));
    }
  }

  TidyService& svc = tidySvc();
  CancelSlot& slot = *opts.slot;
  // Installing a token cancels any execution still running in the same slot. The guard below
  // clears the token on every return path, unless a newer run has already replaced it.
  std::stop_source source = slot.Set();
  struct ClearSlot {
    CancelSlot& slot;
    std::stop_source& source;
    ~ClearSlot() { slot.Clear(source); }
  } clear_slot{slot, source};

  // The configuration is read fresh for each run, for its collision policy.
  config::Config cfg = config::Load().config;
  engine::NopJournal nop;
  // A dry run writes to a journal that records nothing; a real run journals each operation into
  // the history store.
  engine::OperationJournal* journal = &nop;
  history::Store* store = nullptr;
  if (!dry_run) {
    base::Result<history::Store*> opened = svc.historyStore();
    if (!opened.ok()) return opened.error();
    store = *opened;
    // The task is written as pending before anything moves. Its TotalFiles counts every operation,
    // refused ones included.
    domain::SortingTask task;
    task.ID = plan.TaskID;
    task.SourceRoot = plan.SourceRoot;
    task.CreatedAt = base::Clock::now();
    task.Status = std::string(domain::kTaskPending);
    task.AIEnabled = false;
    task.TotalFiles = static_cast<int64_t>(plan.Operations.size());
    task.UndoStatus = std::string(domain::kUndoNotUndone);
    LARKSPUR_RETURN_IF_ERROR(store->RecordTask(task));
    journal = store;
    // Refused operations go into the history as failed, so the history agrees with the counts
    // returned to the window.
    for (const domain::OperationResult& r : refused) {
      domain::Operation op;
      op.ID = r.OperationID;
      if (base::Status st = store->Record({}, plan.TaskID, op, r); !st.ok()) {
        return base::Error("the history could not be written: " + st.error().message());
      }
    }
  }

  // Any policy other than skip, error or overwrite, including an empty one, falls back to
  // auto-rename.
  std::string policy = cfg.CollisionPolicy;
  if (policy != engine::kPolicySkip && policy != engine::kPolicyError &&
      policy != engine::kPolicyOverwrite) {
    policy = std::string(engine::kPolicyAutoRename);
  }
  engine::Executor executor;
  engine::ExecuteOutput run = executor.Execute(
      source.get_token(), validated, policy,
      dry_run ? engine::DryRun::kYes : engine::DryRun::kNo,
      // One event per operation would flood the window on big plans: the
      // first, the last and at most one every 100 ms in between.
      [&opts, last = std::chrono::steady_clock::time_point{}](int64_t done,
                                                              int64_t total) mutable {
        if (!opts.progress_events) return;
        const auto now = std::chrono::steady_clock::now();
        if (done > 1 && done < total && now - last < std::chrono::milliseconds(100)) return;
        last = now;
        appevent::Emit("tidy:execute:progress", {{"done", done}, {"total", total}});
      },
      journal);
  domain::ExecutionResult& r = run.result;
  if (!dry_run) {
    // A folder that moved as a whole leaves no empty shell behind; an undo
    // makes its folders again as it puts the files back.
    std::unordered_map<std::string_view, const Operation*> by_id;
    for (const Operation& op : plan.Operations) {
      if (op.Reason.starts_with(engine::kUnitReason)) by_id.emplace(op.ID, &op);
    }
    std::vector<std::string> emptied;
    for (const domain::OperationResult& o : r.Operations) {
      auto it = by_id.find(o.OperationID);
      if (it == by_id.end() || o.Status != domain::kStatusExecuted) continue;
      const std::string_view unit =
          std::string_view(it->second->Reason).substr(engine::kUnitReason.size());
      for (std::string dir = base::Dir(it->second->SourceRel);
           dir == unit || std::string_view(dir).starts_with(std::string(unit) + "/");
           dir = base::Dir(dir)) {
        emptied.push_back(base::Join({plan.SourceRoot, dir}));
      }
    }
    if (!emptied.empty()) engine::RemoveEmptyFolders(plan.SourceRoot, std::move(emptied));
  }
  // Refused operations are added after the run, so the totals cover everything the plan asked for.
  r.Failed += static_cast<int64_t>(refused.size());
  for (domain::OperationResult& o : refused) r.Operations.push_back(std::move(o));

  TidyExecuteResult out;
  out.TaskID = plan.TaskID;
  out.Succeeded = r.Succeeded;
  out.Failed = r.Failed;
  out.Skipped = r.Skipped;
  for (const domain::OperationResult& o : r.Operations) {
    out.Operations.push_back(
        TidyOpResult{o.OperationID, statusText(o.Status), o.SourceAbs, o.TargetAbs, o.Error});
  }
  // Payload of the completion event, which the cancelled and successful paths both use.
  Json complete = {{"taskId", plan.TaskID},
                   {"succeeded", r.Succeeded},
                   {"failed", r.Failed},
                   {"skipped", r.Skipped}};

  // A cancelled run is returned as a result, not an error. The task is marked cancelled when
  // nothing moved and partial otherwise.
  if (run.error && run.error->canceled()) {
    if (store != nullptr) {
      (void)store->CompleteTask(
          plan.TaskID,
          std::string(r.Succeeded == 0 ? domain::kTaskCancelled : domain::kTaskPartial),
          r.Succeeded, r.Failed);
      appevent::Emit("tidy:history:updated");
    }
    complete["cancelled"] = true;
    if (opts.progress_events) appevent::Emit("tidy:execute:complete", complete);
    out.Cancelled = true;
    return out;
  }
  // Any other error from the run is returned as an error. When some files moved, the message gives
  // how many, so the window knows an undo is possible.
  if (run.error) {
    // The journal failed: nothing moved after that, and what moved before
    // is in the history with its intent, so it can be undone.
    if (store != nullptr) {
      (void)store->CompleteTask(
          plan.TaskID,
          std::string(r.Succeeded == 0 ? domain::kTaskFailed : domain::kTaskPartial),
          r.Succeeded, r.Failed);
      appevent::Emit("tidy:history:updated");
    }
    if (r.Succeeded == 0) return *run.error;
    return base::Errorf("{} (the run stopped after {} of {} files; they can be undone)",
                        run.error->message(), r.Succeeded, r.Operations.size());
  }

  // The task ends as done unless something failed; then it is failed when nothing moved and
  // partial otherwise.
  if (store != nullptr) {
    std::string status(domain::kTaskDone);
    if (r.Failed > 0) {
      status = std::string(r.Succeeded == 0 ? domain::kTaskFailed : domain::kTaskPartial);
    }
    base::Status completed =
        store->CompleteTask(plan.TaskID, status, r.Succeeded, r.Failed);
    appevent::Emit("tidy:history:updated");
    // When the task cannot be finalised, the completion event is still sent, but the call returns
    // an error that gives the counts.
    if (!completed.ok()) {
      // Every file's outcome is in the history, so the run can be undone;
      // only its end is missing, and the store settles that later.
      if (opts.progress_events) appevent::Emit("tidy:execute:complete", complete);
      return base::Errorf(
          "{} moved, {} failed, {} skipped, but the history could not be finalised: {}",
          r.Succeeded, r.Failed, r.Skipped, completed.error().message());
    }
  }
  if (opts.progress_events) appevent::Emit("tidy:execute:complete", complete);
  return out;
}

// Undoes a recorded run. Operations already reverted or superseded are sorted out first, the rest
// are rolled back, trashed folders come back from the Trash, and folders the run created are
// removed if empty. The task ends as undone only when nothing failed.
base::Result<TidyUndoResult> App::TidyUndo(const std::string& task_id) {
  if (task_id.empty()) return base::Error("task id is required");
  base::Result<history::Store*> opened = tidySvc().historyStore();
  if (!opened.ok()) return opened.error();
  history::Store* store = *opened;
  base::Result<domain::SortingTask> task = store->GetTask(task_id);
  if (!task.ok()) return task.error();
  // Only a task already marked undone is refused; a task whose undo failed can be undone again.
  if (task->UndoStatus == domain::kUndoUndone) return base::Error("task already undone");
  base::Result<std::vector<domain::OperationResult>> results =
      store->OperationsForTask(task_id);
  if (!results.ok()) return results.error();
  TidyUndoResult out{task_id, 0, 0, 0, {}, {}};
  std::vector<domain::OperationResult> executed;
  bool any = false;
  // The files of a folder by identity, read once per folder: an earlier
  // undo may have put a file back under a numbered name.
  using Key = std::tuple<uint64_t, uint64_t, int64_t, int64_t>;
  std::map<std::string, std::set<Key>> folders_seen;
  // Reports whether a file with this identity is in the folder of path. Each folder is listed once
  // and cached; a folder that cannot be opened caches an empty set, so its answer is always false.
  auto in_folder = [&](const std::string& path, const domain::FileIdentity& id) {
    auto [it, fresh] = folders_seen.try_emplace(base::Dir(path));
    if (fresh) {
      if (DIR* d = ::opendir(it->first.c_str()); d != nullptr) {
        while (struct dirent* e = ::readdir(d)) {
          struct stat st {};
          if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          const domain::FileIdentity f = domain::IdentityOf(st);
          it->second.emplace(f.Dev, f.Ino, f.Size, f.MtimeNs);
        }
        ::closedir(d);
      }
    }
    return it->second.count(Key{id.Dev, id.Ino, id.Size, id.MtimeNs}) != 0;
  };
  // Trashed folders come back after the moved files went back; a trashed
  // file stays in the Trash.
  std::vector<const domain::OperationResult*> trashed_folders;
  for (const domain::OperationResult& r : *results) {
    if (r.Status != domain::kStatusExecuted) continue;
    any = true;
    // An operation with no target sent its file to the Trash. A plain file stays there and is only
    // counted, while entries with a Trash record are folders, restored at the end.
    if (r.TargetAbs.empty()) {
      if (r.TrashEntry.empty()) {
        out.InTrash++;
      } else {
        trashed_folders.push_back(&r);
      }
      continue;
    }
    struct stat at_source {};
    struct stat at_target {};
    // The target only counts as gone when lstat fails with ENOENT; any other failure leaves it to
    // the rollback.
    const bool source_taken = ::lstat(r.SourceAbs.c_str(), &at_source) == 0;
    const bool target_gone =
        ::lstat(r.TargetAbs.c_str(), &at_target) != 0 && errno == ENOENT;
    // With a recorded identity, a file at the source counts as restored only if it is the very
    // file that was moved.
    if (r.Identity) {
      // The file the run moved is back at its source already (an undo was
      // interrupted, or the user moved it back): nothing to do.
      if (source_taken && domain::IdentityOf(at_source) == *r.Identity) {
        out.Reverted++;
        continue;
      }
      // It is gone from where the run put it, and another file now has its
      // old name: that file is the user's and stays as it is. The moved
      // one may be beside it, put back under another name before.
      if (target_gone && source_taken) {
        if (in_folder(r.SourceAbs, *r.Identity)) {
          out.Reverted++;
          continue;
        }
        out.Failed++;
        out.Failures.push_back(TidyUndoFailure{
            relTo(task->SourceRoot, r.TargetAbs),
            "no longer here, and " + relTo(task->SourceRoot, r.SourceAbs) +
                " is now a different file, which was left as it is"});
        continue;
      }
    } else if (target_gone && source_taken) {
      // History from before files were told apart: a file gone from where
      // the run put it with something at its source counts as restored.
      out.Reverted++;
      continue;
    }
    // Everything not settled above is handed to the rollback.
    executed.push_back(r);
  }
  // A task in which nothing ever ran has nothing to undo; files found already back still count as
  // executed.
  if (!any) return base::Error("no executed operations to undo");

  engine::RollbackService rollback;
  // Builds the reverse moves for the remaining executed operations, relative to the task's root.
  base::Result<OperationPlan> plan = rollback.BuildRollbackPlan(task->SourceRoot, executed);
  if (!plan.ok()) return plan.error();
  plan->TaskID = task_id;
  if (!plan->Operations.empty()) {
    engine::NopJournal nop;
    std::vector<domain::OperationResult> outcomes;
    // The rollback cannot be cancelled, renames on collision, and journals to a no-op journal, so
    // the undo itself leaves no history records.
    base::Result<domain::RollbackResult> rr = rollback.ExecuteRollback(
        std::stop_token{}, *plan, std::string(engine::kPolicyAutoRename),
        engine::DryRun::kNo, nullptr, &nop, &outcomes);
    if (!rr.ok()) return rr.error();
    out.Reverted += rr->Reverted;
    out.Failed += rr->Failed;
    out.Remaining = rr->Remaining;
    std::unordered_map<std::string_view, const Operation*> by_id;
    for (const Operation& op : plan->Operations) by_id.emplace(op.ID, &op);
    // Failed outcomes become failures. A successful move that had to pick another name gets a note
    // naming the taken name and the one used.
    for (const domain::OperationResult& o : outcomes) {
      if (o.Status == domain::kStatusFailed) {
        out.Failures.push_back(TidyUndoFailure{relTo(task->SourceRoot, o.SourceAbs), o.Error});
        continue;
      }
      auto it = by_id.find(o.OperationID);
      if (o.Status != domain::kStatusExecuted || it == by_id.end()) continue;
      const std::string wanted = base::Join({task->SourceRoot, it->second->TargetRel});
      if (o.TargetAbs != wanted) {
        out.Notes.push_back(base::Base(wanted) + " was taken; restored as " +
                            base::Base(o.TargetAbs));
      }
    }
  }
  // Trashed folders are restored in reverse order of the run.
  for (auto it = trashed_folders.rbegin(); it != trashed_folders.rend(); ++it) {
    const domain::OperationResult& r = **it;
    const std::string rel = relTo(task->SourceRoot, r.SourceAbs);
    engine::TrashRestore back = engine::RestoreFromTrash(task->SourceRoot, r);
    switch (back.outcome) {
      case engine::TrashRestore::Outcome::kRestored:
        out.Reverted++;
        if (back.path != r.SourceAbs) {
          out.Notes.push_back(base::Base(r.SourceAbs) + " was taken; restored as " +
                              base::Base(back.path));
        }
        break;
      case engine::TrashRestore::Outcome::kAlreadyBack:
        out.Reverted++;
        out.Notes.push_back(rel + " was already restored from the Trash");
        break;
      case engine::TrashRestore::Outcome::kGone:
        out.Failed++;
        out.Failures.push_back(TidyUndoFailure{
            rel, "no longer in the Trash (it was emptied, or restored elsewhere)"});
        break;
      case engine::TrashRestore::Outcome::kFailed:
        out.Failed++;
        out.Failures.push_back(TidyUndoFailure{rel, back.error});
        break;
    }
  }
  // The folders the run made go too, once the files went back and left
  // them empty; a folder that holds anything, or that was there before the
  // run, stays. Folders of runs of the same folder undone earlier go as
  // well: a later run's files may have kept them from going then.
  std::vector<std::string> folders;
  // A failure to read this task's created folders is only logged; the undo still finishes.
  if (base::Result<std::vector<std::string>> own = store->CreatedFolders(task_id); own.ok()) {
    folders = std::move(*own);
  } else {
    base::Logf("[undo] created folders of {}: {}", task_id, own.error().message());
  }
  // Looks through the first 1000 tasks of the history for other undone runs of the same root and
  // adds their created folders.
  if (base::Result<history::TaskPage> all = store->ListTasks(1, 1000); all.ok()) {
    for (const domain::SortingTask& t : all->Tasks) {
      if (t.ID == task_id || t.SourceRoot != task->SourceRoot ||
          t.UndoStatus != domain::kUndoUndone) {
        continue;
      }
      if (auto more = store->CreatedFolders(t.ID); more.ok()) {
        folders.insert(folders.end(), more->begin(), more->end());
      }
    }
  }
  // Only folders found empty are removed; folders that hold anything stay.
  engine::RemoveEmptyFolders(task->SourceRoot, std::move(folders));
  (void)store->SetUndoStatus(
      task_id, std::string(out.Failed == 0 ? domain::kUndoUndone : domain::kUndoFailed));
  // The window reloads its history list after any undo.
  appevent::Emit("tidy:history:updated");
  return out;
}

// Maps one page of history tasks to window items. A missing creation time becomes 0, and a missing
// completion time leaves the field at its default.
base::Result<TidyHistoryPage> App::TidyListHistory(int64_t page, int64_t size) {
  base::Result<history::Store*> opened = tidySvc().historyStore();
  if (!opened.ok()) return opened.error();
  base::Result<history::TaskPage> tasks = (*opened)->ListTasks(page, size);
  if (!tasks.ok()) return tasks.error();
  TidyHistoryPage out;
  out.Total = tasks->Total;
  for (const domain::SortingTask& t : tasks->Tasks) {
    TidyHistoryItem item;
    item.ID = t.ID;
    item.SourceRoot = t.SourceRoot;
    item.CreatedAtMs = t.CreatedAt ? base::UnixMillis(*t.CreatedAt) : 0;
    if (t.CompletedAt) item.CompletedAtMs = base::UnixMillis(*t.CompletedAt);
    item.Status = t.Status;
    item.TotalFiles = t.TotalFiles;
    item.MovedFiles = t.MovedFiles;
    item.FailedFiles = t.FailedFiles;
    item.UndoStatus = t.UndoStatus;
    out.Items.push_back(std::move(item));
  }
  return out;
}

// Lists a task's operations with paths relative to the task's root.
base::Result<std::vector<TidyOpHistoryItem>> App::TidyListOperations(
    const std::string& task_id) {
  if (task_id.empty()) return base::Error("task id is required");
  base::Result<history::Store*> opened = tidySvc().historyStore();
  if (!opened.ok()) return opened.error();
  base::Result<domain::SortingTask> task = (*opened)->GetTask(task_id);
  if (!task.ok()) return task.error();
  base::Result<std::vector<domain::OperationResult>> results =
      (*opened)->OperationsForTask(task_id);
  if (!results.ok()) return results.error();
  std::vector<TidyOpHistoryItem> out;
  for (const domain::OperationResult& r : *results) {
    out.push_back(TidyOpHistoryItem{r.OperationID, relTo(task->SourceRoot, r.SourceAbs),
                                    relTo(task->SourceRoot, r.TargetAbs),
                                    statusText(r.Status), r.Error});
  }
  return out;
}

// The result of EnsureBuiltinPacks is ignored; the packs are loaded either way. The stable sort
// keeps built-in packs ahead of user packs of equal priority. enabled[p.ID] reads false for an ID
// the map does not hold.
TidyRulePacksResult App::TidyRulePacks() {
  (void)rules::EnsureBuiltinPacks();
  config::Config cfg = config::Load().config;
  rules::PackSet builtin = rules::LoadBuiltinPacks();
  rules::PackSet user = rules::LoadUserPacks();
  std::vector<domain::RulePack> packs = builtin.packs;
  packs.insert(packs.end(), user.packs.begin(), user.packs.end());
  std::stable_sort(packs.begin(), packs.end(),
                   [](const domain::RulePack& a, const domain::RulePack& b) {
                     return a.Priority > b.Priority;
                   });
  std::map<std::string, bool> enabled = enabledPackSet(packs, cfg);
  TidyRulePacksResult out;
  for (const domain::RulePack& p : packs) out.Packs.push_back(toTidyRulePack(p, enabled[p.ID]));
  // Load problems are reported with a flag that tells built-in files from user files.
  for (const rules::UserPackProblem& p : builtin.problems) {
    out.Problems.push_back(TidyPackProblem{p.File, p.Error, true});
  }
  for (const rules::UserPackProblem& p : user.problems) {
    out.Problems.push_back(TidyPackProblem{p.File, p.Error, false});
  }
  return out;
}

// A saved user pack is enabled right away. A saved built-in pack leaves the enabled list alone. A
// failed save comes back in the result's Error field, not as an error status.
TidySaveUserPackResult App::TidySaveUserPack(const std::string& text, bool builtin) {
  base::Result<domain::RulePack> saved =
      rules::SavePack(text, builtin ? rules::PackKind::kBuiltin : rules::PackKind::kUser);
  TidySaveUserPackResult out;
  if (!saved.ok()) {
    out.Error = saved.error().message();
    return out;
  }
  if (!builtin) {
    // The mutex keeps this load, change and save of the configuration from interleaving with other
    // saves.
    std::lock_guard lock(config::SaveMutex());
    config::Config cfg = config::Load().config;
    auto& list = cfg.EnabledRulePacks;
    if (std::find(list.begin(), list.end(), saved->ID) == list.end()) {
      list.push_back(saved->ID);
      (void)config::Save(cfg);
    }
  }
  out.Pack = toTidyRulePack(*saved, true);
  return out;
}

base::Status App::TidyResetBuiltinPack(const std::string& file) {
  return rules::ResetBuiltinPack(file);
}

base::Status App::TidyDeleteUserPack(const std::string& id) {
  // Built-in pack IDs cannot be deleted and get an error; TidyResetBuiltinPack is the way to
  // restore one.
  if (rules::builtinIDSet().count(id) != 0) {
    return base::Error("内置规则包不可删除，请使用重置");
  }
  LARKSPUR_RETURN_IF_ERROR(rules::DeleteUserPack(id));
  // After the pack is gone, its ID is removed from the enabled list under the save mutex. A failed
  // save of that list is ignored.
  std::lock_guard lock(config::SaveMutex());
  config::Config cfg = config::Load().config;
  std::erase(cfg.EnabledRulePacks, id);
  (void)config::Save(cfg);
  return base::Ok();
}

base::Status App::TidyDeleteUserPackFile(const std::string& file) {
  return rules::DeleteUserPackFile(file);
}

base::Result<std::string> App::TidyGetUserPack(const std::string& id) {
  return rules::PackRaw(id);
}

// Builds the list of folder keys with the names they resolve to. Folder maps of the enabled packs
// are merged in pack order, skipping empty names, so for a shared key the pack listed later wins.
base::Result<std::vector<TidyFolderOption>> App::TidyFolderCatalog() {
  config::Config cfg = config::Load().config;
  base::Result<std::vector<domain::RulePack>> packs = enabledPacks(cfg);
  if (!packs.ok()) return packs.error();
  std::map<domain::FolderKey, std::string> merged;
  for (const domain::RulePack& p : *packs) {
    for (const auto& [k, v] : p.FolderMap) {
      if (!v.empty()) merged[k] = v;
    }
  }
  // The built-in keys and the merged pack keys together give the options, in sorted order with no
  // duplicates.
  std::set<std::string> keys;
  for (const std::string& k : rules::BuiltinFolderKeys()) keys.insert(k);
  for (const auto& [k, v] : merged) keys.insert(k);
  rules::ResolveOptions opts{folderLocale(cfg), folderOverrides(cfg), merged};
  std::vector<TidyFolderOption> out;
  for (const std::string& k : keys) {
    out.push_back(TidyFolderOption{k, rules::DefaultResolver().Resolve(k, opts)});
  }
  return out;
}

// Registers each tidy method with the shell registry under its name, along with the names of its
// arguments in order.
void App::BindTidy(shell::Registry& r) {
  using std::function;
  using std::string;
  r.Add("TidyScan", {"root", "recursive"},
        function<base::Result<TidyScanResult>(string, bool)>(
            [this](string root, bool rec) { return TidyScan(root, rec); }));
  r.Add("TidyCancelScan", {}, function<void()>([this] { TidyCancelScan(); }));
  r.Add("TidyExecute", {"plan", "dryRun"},
        function<base::Result<TidyExecuteResult>(TidyPlan, bool)>(
            [this](TidyPlan plan, bool dry) { return TidyExecute(plan, dry); }));
  r.Add("TidyCancelExecute", {}, function<void()>([this] { TidyCancelExecute(); }));
  r.Add("TidyScanCompact", {"root", "recursive"},
        function<base::Result<TidyCompactScan>(string, bool)>(
            [this](string root, bool rec) { return TidyScanCompact(root, rec); }));
  r.Add("TidyExecuteKept", {"planId", "items", "dryRun"},
        function<base::Result<TidyExecuteResult>(string, Json, bool)>(
            [this](string id, Json items, bool dry) {
              return TidyExecuteKept(id, items, dry);
            }));
  r.Add("TidyUndo", {"taskId"},
        function<base::Result<TidyUndoResult>(string)>(
            [this](string id) { return TidyUndo(id); }));
  r.Add("TidyListHistory", {"page", "pageSize"},
        function<base::Result<TidyHistoryPage>(int64_t, int64_t)>(
            [this](int64_t page, int64_t size) { return TidyListHistory(page, size); }));
  r.Add("TidyListOperations", {"taskId"},
        function<base::Result<std::vector<TidyOpHistoryItem>>(string)>(
            [this](string id) { return TidyListOperations(id); }));
  r.Add("TidyRulePacks", {}, function<TidyRulePacksResult()>([this] { return TidyRulePacks(); }));
  r.Add("TidySaveUserPack", {"text", "builtIn"},
        function<TidySaveUserPackResult(string, bool)>(
            [this](string text, bool builtin) { return TidySaveUserPack(text, builtin); }));
  r.Add("TidyResetBuiltinPack", {"file"},
        function<base::Status(string)>([this](string f) { return TidyResetBuiltinPack(f); }));
  r.Add("TidyDeleteUserPack", {"packId"},
        function<base::Status(string)>([this](string id) { return TidyDeleteUserPack(id); }));
  r.Add("TidyDeleteUserPackFile", {"file"},
        function<base::Status(string)>([this](string f) { return TidyDeleteUserPackFile(f); }));
  r.Add("TidyGetUserPack", {"packId"},
        function<base::Result<string>(string)>([this](string id) { return TidyGetUserPack(id); }));
  r.Add("TidyFolderCatalog", {},
        function<base::Result<std::vector<TidyFolderOption>>()>(
            [this] { return TidyFolderCatalog(); }));
}

}  // namespace larkspur::app
