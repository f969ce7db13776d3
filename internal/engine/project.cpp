/*
 * Groups planned moves into project folders. Within one source folder, files with related names
 * (and, when a window is set, close modification times) form clusters, and each cluster that is
 * large enough is redirected into a folder named after what its members share. ClusterProjects
 * converts operations to the compact leanPlan, keeps one item per source, runs leanClusterer and
 * writes the result back. leanClusterer::Run collects candidates, buckets them by source folder
 * and builds related components per bucket. It applies each qualifying group, then keeps followers
 * with their leaders and re-resolves targets. applyProjectCluster does on domain::Operation
 * records what leanClusterer::Apply does on the lean form, and joinProjects places leftover files
 * into projects already planned from their folder.
 */
#include "internal/engine/project.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/strings.h"
#include "internal/engine/components.h"
#include "internal/engine/dedup.h"
#include "internal/engine/group.h"
#include "internal/engine/stem.h"

namespace larkspur::engine {
namespace {

// Nanoseconds since the epoch, so times compare as plain integers; no time gives nullopt.
std::optional<int64_t> Nanos(const std::optional<base::TimePoint>& t) {
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch())
      .count();
}

// True when a core word of at least two runes that isNameWord accepts appears in both stems;
// one-rune words never link files.
bool SharesWord(const stemParts& a, const stemParts& b) {
  for (const std::string& tok : a.core) {
    if (runeCount(tok) < 2 || !isNameWord(tok)) continue;
    if (std::find(b.core.begin(), b.core.end(), tok) != b.core.end()) return true;
  }
  return false;
}

}  // namespace

// A name can title a group only if its stem keeps at least one core word that isNameWord accepts.
bool canNameGroup(std::string_view name) {
  const stemParts parts = splitStem(name);
  return std::any_of(parts.core.begin(), parts.core.end(),
                     [](const std::string& t) { return isNameWord(t); });
}

// Only a file directly inside a top-level folder qualifies: "Alpha/x.psd", but not "x.psd" or
// "A/B/x.psd". The folder must be able to name a group, and its words, with copy markers stripped,
// are checked with containsTokens against the words of the file's stem.
bool sitsInProjectFolder(std::string_view rel) {
  const std::string_view folder = folderOf(rel);
  if (folder.empty() || folder.find('/') != std::string_view::npos) return false;
  if (!canNameGroup(folder)) return false;
  return containsTokens(splitProjectStem(stemOf(lastElement(rel))),
                        splitProjectStem(stripCopyMarkers(folder)));
}

std::vector<std::pair<std::string, std::string>> joinProjects(
    const std::vector<plannedMove>& planned,
    const std::vector<std::string_view>& unplaced) {
  std::vector<std::pair<std::string, std::string>> out;
  // With nothing to place, the plan is not scanned.
  if (unplaced.empty()) return out;
  // The projects by the folder their files come from: their folder (the
  // target's first segment) and the words of their name.
  struct Project {
    std::string_view folder;
    stemParts words;
  };
  // Keyed by source folder. The string_views point into planned, which must outlive this call.
  std::map<std::string_view, std::vector<Project>> by_source;
  std::unordered_set<std::string> taken;
  for (const plannedMove& m : planned) {
    // Every planned target is taken, project or not, so a joined file lands neither on one of them
    // nor on another joined file's target.
    taken.insert(std::string(m.target));
    if (!m.reason.starts_with("project:")) continue;
    const std::string_view from = folderOf(m.source);
    // One project per target folder per source folder; later moves into the same project add
    // nothing. Indexing by_source here may leave an empty list for a folder, and an empty list
    // matches no file.
    if (std::any_of(
            by_source[from].begin(), by_source[from].end(),
            [&](const Project& p) { return p.folder == firstSegment(m.target); })) {
      continue;
    }
    // 8 is the length of "project:"; the rest of the reason is the project name.
    const std::string_view name = m.reason.substr(8);
    // Only moves whose target starts with the project's own folder count; applyProjectCluster
    // writes targets that way, including name/category/file for large projects.
    if (firstSegment(m.target) != name) continue;
    by_source[from].push_back({firstSegment(m.target), splitProjectStem(name)});
  }
  if (by_source.empty()) return out;
  for (std::string_view path : unplaced) {
    auto it = by_source.find(folderOf(path));
    if (it == by_source.end()) continue;
    // The file's stem is split as project names are, so its words compare with each project's
    // words.
    const stemParts words = splitProjectStem(stemOf(lastElement(path)));
    // The project whose name says most wins; two alike, neither.
    const Project* joined = nullptr;
    bool tie = false;
    for (const Project& p : it->second) {
      if (!containsTokens(words, p.words)) continue;
      if (joined == nullptr || p.words.core.size() > joined->words.core.size()) {
        joined = &p;
        tie = false;
      } else if (p.words.core.size() == joined->words.core.size()) {
        tie = true;
      }
    }
    if (joined == nullptr || tie) continue;
    // The file goes to the top of the project folder, not into a category subfolder, and keeps its
    // own name.
    std::string target =
        std::string(joined->folder) + "/" + std::string(lastElement(path));
    // A taken target leaves the file unplaced; otherwise the target is taken here, so two files
    // with the same name cannot both join.
    if (!taken.insert(target).second) continue;
    out.emplace_back(std::string(path), std::move(target));
  }
  return out;
}

// Extensions whose files anchor a cluster. The keys carry the leading dot and are lower case, so
// callers lower the extension first.
bool isProjectExt(std::string_view ext) {
  static const std::unordered_set<std::string_view> set = {
      ".psd", ".psb", ".ai",   ".sketch", ".fig", ".blend",     ".c4d",
      ".max", ".fbx", ".obj",  ".prproj", ".aep", ".drp",       ".fcp",
      ".cpr", ".flp", ".als",  ".logic",  ".dwg", ".dxf",       ".step",
      ".skp", ".rvt", ".pptx", ".key",    ".sln", ".xcodeproj", ".csproj",
  };
  return set.contains(ext);
}

// A day is 86,400,000,000,000 ns, so 7 days give 604,800,000,000,000. Zero or negative means no
// window, and more days than int64 can hold (over 106,751) saturate instead of overflowing.
int64_t projectWindowNanos(int windowDays) {
  if (windowDays <= 0) return 0;
  constexpr int64_t kDay = int64_t{24} * 3600 * 1000 * 1000 * 1000;
  if (windowDays > INT64_MAX / kDay) return INT64_MAX;
  return windowDays * kDay;
}

bool shouldClusterTogether(int windowDays, const projectItemRef& a,
                           const projectItemRef& b) {
  std::optional<int64_t> ta = Nanos(a.entry->ModifiedAt);
  std::optional<int64_t> tb = Nanos(b.entry->ModifiedAt);
  // The window applies only when it is set and both files have a time; a missing time never splits
  // a pair.
  if (windowDays > 0 && ta && tb) {
    // The difference is taken in 128 bits because two int64 times near opposite extremes would
    // overflow int64 when subtracted.
    __int128 diff = static_cast<__int128>(*ta) - static_cast<__int128>(*tb);
    if (diff < 0) diff = -diff;
    if (diff > projectWindowNanos(windowDays)) return false;
  }
  // Inside the window, related stems always cluster; otherwise only a pair with an anchor can, and
  // only through a shared name word.
  if (related(a.part, b.part)) return true;
  if (a.isAnchor || b.isAnchor) return SharesWord(a.part, b.part);
  return false;
}

std::unordered_set<std::string> topLevelFiles(
    const std::vector<domain::FileEntry>& files) {
  std::unordered_set<std::string> out;
  for (const domain::FileEntry& f : files) {
    // Only non-directory entries at the root, the paths a project folder name could collide with.
    if (!f.IsDir && f.RelativePath.find('/') == std::string::npos)
      out.insert(f.RelativePath);
  }
  return out;
}

void applyProjectCluster(std::vector<domain::Operation>& ops,
                         const std::vector<const projectItemRef*>& members, int largeSize,
                         const std::unordered_set<std::string>* topFiles) {
  if (members.empty()) return;
  std::vector<const stemParts*> parts;
  parts.reserve(members.size());
  for (const projectItemRef* m : members) parts.push_back(&m->part);
  // The name comes from clusterName; when that gives none, it is the stem of the first anchor
  // member, or of the first member if there is no anchor.
  std::string name = clusterName(parts);
  if (name.empty()) {
    const projectItemRef* named = members.front();
    for (const projectItemRef* m : members) {
      if (m->isAnchor) {
        named = m;
        break;
      }
    }
    name = std::string(stemOf(named->entry->Name));
  }
  // "README (2)" and "Report copy" name the same project as their originals.
  name = stripCopyMarkers(base::TrimSpace(name));
  // A name with no usable word leaves every member's operation unchanged.
  if (!canNameGroup(name)) return;
  // A file named like the project (a "changelog" beside "changelog.gz")
  // holds that path: the folder takes the next free name.
  if (topFiles != nullptr && topFiles->contains(name)) {
    std::string base = name;
    for (int n = 1; topFiles->contains(name); n++) name = fmt::format("{} ({})", base, n);
  }

  // When largeSize is positive and the cluster has at least that many members, each member with a
  // folderName gets it as a subfolder inside the project.
  bool large = largeSize > 0 && members.size() >= static_cast<size_t>(largeSize);
  for (const projectItemRef* m : members) {
    // idx indexes ops. The file keeps its source name, and the reason records the final, possibly
    // numbered, name that joinProjects later reads.
    domain::Operation& op = ops[m->idx];
    std::string_view base = lastElement(op.SourceRel);
    std::string target = name;
    if (large && !m->folderName.empty()) target += "/" + m->folderName;
    target += "/";
    target += base;
    op.TargetRel = std::move(target);
    op.Reason = "project:" + name;
  }
}

namespace {

// A planned file taking part in project clustering, in compact form.
struct leanProjectRef {
  // Index into plan_.items.
  uint32_t item = 0;
  leanStem part;
  bool anchor = false;
  // ModifiedAt in nanoseconds; absent when unknown.
  std::optional<int64_t> time;
  std::string_view folderName;  // the first segment of its target
  std::string_view name;        // the file's name
};

// The steps of clustering on the compact form.
class leanClusterer {
 public:
  // stems_ is built on tokens_. That works only because tokens_ is declared first and so
  // constructed first; reordering the fields would hand stems_ an unconstructed table.
  leanClusterer(leanPlan& plan, const std::vector<domain::FileEntry>& files)
      : plan_(plan), files_(files), stems_(tokens_), segments_(64) {}

  void Run(size_t minSize, int windowDays, int largeSize);

 private:
  // The stem of a folder name as sitsInOwnFolder reads it, once per name.
  const leanStem& SegmentStem(std::string_view seg) {
    // Cached by the segment as written, so each folder name is split only once.
    if (leanStem* known = segments_.find(seg)) return *known;
    // The stripped text goes into the arena, so the stem's views stay valid as long as the
    // clusterer lives.
    std::string_view kept = segmentText_.add(stripCopyMarkers(seg));
    return *segments_.emplace(seg, stems_.split(kept, false)).first;
  }

  // sitsInOwnFolder on the compact form.
  bool SitsInOwnFolder(std::string_view sourceRel, std::string_view category,
                       const leanStem& part, size_t maxDepth) {
    // Every folder segment other than the category must fit the file's stem, and at least one
    // must. No more than maxDepth segments are allowed. For "Alpha/Images/alpha 01.jpg" with
    // category "Images", only Alpha is checked; a root file never qualifies.
    std::string_view folder = folderOf(sourceRel);
    if (folder.empty()) return false;
    bool named = false;
    size_t depth = 0;
    while (!folder.empty()) {
      size_t slash = folder.find('/');
      std::string_view seg = folder.substr(0, slash);
      folder =
          slash == std::string_view::npos ? std::string_view() : folder.substr(slash + 1);
      if (++depth > maxDepth) return false;
      if (!category.empty() && seg == category) continue;
      if (!stems_.fitsFolder(part, SegmentStem(seg))) return false;
      named = true;
    }
    return named;
  }

  // The scanned entry of a path, for items that do not know theirs: a
  // sorted array (the last entry of a path wins, as in a map filled in
  // order) walked alongside the items, which are sorted by source.
  const domain::FileEntry* Lookup(std::string_view rel) {
    // Built once, on first use; the sort is skipped when the scan is already in path order.
    if (!byPathReady_) {
      byPathReady_ = true;
      byPath_.reserve(files_.size());
      for (const domain::FileEntry& f : files_) byPath_.push_back(&f);
      auto path_less = [](auto* a, auto* b) { return a->RelativePath < b->RelativePath; };
      if (!std::is_sorted(byPath_.begin(), byPath_.end(), path_less)) {
        // stable_sort keeps scan order among equal paths, so the loop below ends on the last of
        // them.
        std::stable_sort(byPath_.begin(), byPath_.end(), path_less);
      }
    }
    while (cursor_ < byPath_.size() && byPath_[cursor_]->RelativePath < rel) cursor_++;
    const domain::FileEntry* found = nullptr;
    while (cursor_ < byPath_.size() && byPath_[cursor_]->RelativePath == rel) {
      found = byPath_[cursor_++];
    }
    return found;
  }

  void Apply(const std::vector<const leanProjectRef*>& members, int largeSize);

  leanPlan& plan_;
  const std::vector<domain::FileEntry>& files_;
  tokenTable tokens_;
  stemSet stems_;
  textArena segmentText_;
  flatMap<std::string_view, leanStem> segments_;
  std::vector<const domain::FileEntry*> byPath_;
  bool byPathReady_ = false;
  size_t cursor_ = 0;
  std::optional<flatMap<std::string_view, char>> topFiles_;
};

void leanClusterer::Apply(const std::vector<const leanProjectRef*>& members,
                          int largeSize) {
  if (members.empty()) return;
  std::vector<const leanStem*> parts;
  parts.reserve(members.size());
  for (const leanProjectRef* m : members) parts.push_back(&m->part);
  // Same naming, renumbering and layout as applyProjectCluster. Here the folder and reason are
  // interned in the plan, and the item's name becomes the last element of its source.
  std::string name = stems_.clusterName(parts);
  if (name.empty()) {
    const leanProjectRef* named = members.front();
    for (const leanProjectRef* m : members) {
      if (m->anchor) {
        named = m;
        break;
      }
    }
    name = std::string(stemOf(named->name));
  }
  // "README (2)" and "Report copy" name the same project as their originals.
  name = stripCopyMarkers(base::TrimSpace(name));
  if (!canNameGroup(name)) return;
  // A file named like the project (a "changelog" beside "changelog.gz")
  // holds that path: the folder takes the next free name.
  if (!topFiles_) {
    // The root-file set is built once per clusterer, when the first group reaches this point.
    topFiles_.emplace(64);
    for (const domain::FileEntry& f : files_) {
      if (!f.IsDir && f.RelativePath.find('/') == std::string::npos) {
        topFiles_->emplace(f.RelativePath, 0);
      }
    }
  }
  if (topFiles_->find(name) != nullptr) {
    std::string base = name;
    for (int n = 1; topFiles_->find(name) != nullptr; n++) {
      name = fmt::format("{} ({})", base, n);
    }
  }

  const bool large = largeSize > 0 && members.size() >= static_cast<size_t>(largeSize);
  const uint32_t folder = plan_.folders.intern(name);
  const uint32_t reason = plan_.reasons.intern("project:" + name);
  for (const leanProjectRef* m : members) {
    planItem& item = plan_.items[m->item];
    // Each category of a large project gets its own interned folder; every other member shares the
    // single project folder.
    item.dir = large && !m->folderName.empty()
                   ? plan_.folders.intern(name + "/" + std::string(m->folderName))
                   : folder;
    item.name = lastElement(item.source);
    item.reason = reason;
  }
}

void leanClusterer::Run(size_t min_size, int windowDays, int largeSize) {
  std::vector<planItem>& items = plan_.items;
  std::vector<leanProjectRef> refs;
  refs.reserve(items.size());
  // Followers go where their leaders go and take no part of their own.
  const std::vector<followLink> links = followLinks(plan_);
  std::vector<char> follows(items.size(), 0);
  for (const followLink& l : links) follows[l.follower] = 1;
  folderBuckets buckets(items.size());
  std::string ext;
  for (uint32_t i = 0; i < items.size(); i++) {
    planItem& item = items[i];
    // Items that do not take part, already sit in place, or follow another file are never
    // clustered.
    if (!takesPartInGrouping(item) || plan_.inPlace(item) || follows[i]) continue;
    // Operations whose source the scan does not list stand alone, with what
    // the path tells.
    const domain::FileEntry* f =
        item.file != kNoIndex ? &files_[item.file] : Lookup(item.source);
    leanProjectRef ref;
    ref.item = i;
    if (f != nullptr) {
      ref.name = f->Name;
      ref.time = Nanos(f->ModifiedAt);
      ref.anchor = isProjectExt(base::ToLower(f->Extension));
    } else {
      ref.name = lastElement(item.source);
      ref.anchor = isProjectExt(lowerExt(item.source, ext));
    }
    ref.part = stems_.split(stemOf(ref.name), true);
    ref.folderName = plan_.targetFirstSegment(item);
    // A file in a project folder named after it (with its category folder
    // inside, for a large project, and a media cluster folder below) is
    // where a tidy puts it: it stays and joins no new project.
    if (SitsInOwnFolder(item.source, ref.folderName, ref.part, 3)) {
      // Kept in place by pointing its target at its source, and left out of every bucket.
      plan_.setTarget(item, item.source);
      continue;
    }
    // buckets.add and refs.push_back run together, so the bucket entries are indexes into refs.
    buckets.add(folderOf(item.source));
    refs.push_back(ref);
  }

  // Items are sorted by source, so the refs of every folder are too.
  buckets.build();

  relationOptions opts;
  opts.anchorWords = true;
  if (windowDays > 0) opts.windowNanos = projectWindowNanos(windowDays);
  std::vector<leanRelationItem> rel;
  componentGroups groups;
  std::vector<const leanProjectRef*> members;
  for (size_t b = 0; b < buckets.size(); b++) {
    const uint32_t* bb = buckets.refs(b);
    const size_t n = buckets.count(b);
    // A folder with fewer candidates than min_size cannot form a group.
    if (n < min_size) continue;
    // rel is reused across buckets, and assign resets every slot.
    rel.assign(n, leanRelationItem{});
    for (size_t k = 0; k < n; k++) {
      const leanProjectRef& r = refs[bb[k]];
      rel[k].core = stems_.core(r.part);
      rel[k].count = r.part.count;
      rel[k].time = r.time;
      rel[k].anchor = r.anchor;
    }
    // Components are built over rel's indexes, which bb maps back to refs.
    groups.build(relatedComponents(rel, tokens_, opts));
    for (size_t g = 0; g < groups.size(); g++) {
      if (groups.count(g) < min_size) continue;
      // A file and its copies ("map", "map (1)") count as one member.
      std::unordered_set<std::string> distinct;
      size_t unnamed = 0;
      for (const uint32_t* k = groups.begin(g); k != groups.end(g); ++k) {
        std::string key = cleanNameKey(refs[bb[*k]].name);
        if (key.empty()) {
          unnamed++;
        } else {
          distinct.insert(std::move(key));
        }
      }
      if (distinct.size() + unnamed < min_size) continue;
      members.clear();
      for (const uint32_t* k = groups.begin(g); k != groups.end(g); ++k) {
        members.push_back(&refs[bb[*k]]);
      }
      Apply(members, largeSize);
    }
  }
  // Runs after every group is applied: followers are moved after their leaders' new targets, then
  // targets are re-resolved.
  keepFollowersWithLeaders(plan_, links);
  leanReresolveTargets(plan_);
}

}  // namespace

void clusterProjectsLean(leanPlan& plan, const std::vector<domain::FileEntry>& files,
                         int minSize, int windowDays, int largeSize) {
  // minSize is raised to at least 2, so a single file never forms a project.
  leanClusterer(plan, files)
      .Run(static_cast<size_t>(std::max(minSize, 2)), windowDays, largeSize);
}

std::vector<domain::Operation> ClusterProjects(
    std::vector<domain::Operation> input, const std::vector<domain::FileEntry>& files,
    bool enabled, int minSize, int windowDays, int largeSize) {
  // When disabled, or with fewer than two operations, the input comes back unchanged.
  if (!enabled || input.size() < 2) return input;
  leanPlan plan = toLean(input);
  leanOnePerSource(plan);
  clusterProjectsLean(plan, files, minSize, windowDays, largeSize);
  // The clustered plan is written back into input's records, which are returned.
  takeLean(plan, input);
  return input;
}

}  // namespace larkspur::engine
