// Project clustering: planned files of one folder that belong to one job
// (their names share a core, or a word with a project file such as a layered
// design document, and they were modified close together) move into one
// project folder at the top of the source root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/domain/domain.h"
#include "internal/engine/leanplan.h"
#include "internal/engine/stem.h"

namespace larkspur::engine {

// Clusters the operations and re-resolves target collisions; the result is
// sorted by SourceRel. A minimum size below 2 counts as 2; a window or large
// size of 0 or less disables the time test or the large-cluster layout.
// Returns the list unchanged when not enabled or shorter than 2. Never fails.
// Pass the list with std::move when it is not needed afterwards.
std::vector<domain::Operation> ClusterProjects(
    std::vector<domain::Operation> ops, const std::vector<domain::FileEntry>& files,
    bool enabled, int minSize, int windowDays, int largeSize);

// ClusterProjects on the compact form, the clustering enabled (without the
// check for fewer than 2 operations). The items
// must be one per source; an item's file, when set, is the scanned entry of
// its source, and the others are looked up in files by path.
void clusterProjectsLean(leanPlan& plan, const std::vector<domain::FileEntry>& files,
                         int minSize, int windowDays, int largeSize);

// One planned file taking part in project clustering.
struct projectItemRef {
  size_t idx = 0;
  // The operation and its scanned file; both outlive the record.
  const domain::Operation* op = nullptr;
  const domain::FileEntry* entry = nullptr;
  stemParts part;
  bool isAnchor = false;
  // The category folder the planner chose: the first segment of the target.
  std::string folderName;
};

// Whether two files belong to one project: modified within the window (when
// both times are known) and related by name, or sharing a word of at least
// 2 characters when one of them is a project file.
bool shouldClusterTogether(int windowDays, const projectItemRef& a,
                           const projectItemRef& b);

// Moves the members of one cluster (in sorted order) into the project folder.
// A name that a file at the top of the root already has (topFiles) cannot be
// the folder's: the first free "name (n)" is used instead.
void applyProjectCluster(std::vector<domain::Operation>& ops,
                         const std::vector<const projectItemRef*>& members, int largeSize,
                         const std::unordered_set<std::string>* topFiles = nullptr);

// The names of the scanned files (not folders) at the top of the root.
std::unordered_set<std::string> topLevelFiles(
    const std::vector<domain::FileEntry>& files);

// Whether a file lies in a top-level folder its name binds to, where
// joinProjects puts it ("Brand Launch/Brand Launch.sketch"): it stays.
bool sitsInProjectFolder(std::string_view rel);

// A planned move, as joinProjects reads it.
struct plannedMove {
  std::string_view source, target, reason;
};

// The files no rule placed whose names bind to a project that files of
// their own folder form ("Brand Launch.sketch" beside the "Brand Launch"
// project's files): each as its source and its target inside that
// project's folder. Of two projects it binds to, the one with the longer
// name wins; a name that binds to two alike, or whose target is taken,
// joins none.
std::vector<std::pair<std::string, std::string>> joinProjects(
    const std::vector<plannedMove>& planned,
    const std::vector<std::string_view>& unplaced);

// Whether a folder name made from file names says what the files are: it
// holds a word that is no number, version, episode code or camera prefix.
bool canNameGroup(std::string_view name);

// Whether the lower-cased extension marks a project file.
bool isProjectExt(std::string_view ext);

// The window of windowDays days in nanoseconds; 0 when the test is off.
int64_t projectWindowNanos(int windowDays);

}  // namespace larkspur::engine
