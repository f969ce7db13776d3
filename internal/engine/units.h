// Folder units: in a tidy that walks subfolders, a folder that holds one
// thing (a software project, an album, a saved web page, a set of photos, a
// tree sorted by hand) is kept whole instead of being sorted file by file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/domain.h"
#include "internal/engine/leanplan.h"

namespace larkspur::engine {

// What kind of thing a kept folder is.
enum class unitKind { kProject, kAlbum, kWebPage, kMediaSet, kSorted };

struct folderUnit {
  std::string folder;  // relative to the root
  unitKind kind = unitKind::kSorted;
  // Files outside the folder that belong to it: the page of a saved page's
  // "X_files" folder.
  std::vector<std::string> companions;
};

// Whether the folder (relative to the root) holds a version-control folder
// (".git", ".hg", ".svn"); the scan does not list hidden folders.
using vcsProbe = std::function<bool(std::string_view folder)>;

// The outermost folders of the scan that are units. A folder named like a
// category folder (isCategory) is never one itself, but may hold units.
std::vector<folderUnit> findFolderUnits(
    const std::vector<domain::FileEntry>& files,
    const std::function<bool(std::string_view)>& isCategory, const vcsProbe& hasVcs);

// Answers whether a path lies in one of a list of units (or is a unit's
// companion).
class folderUnitIndex {
 public:
  explicit folderUnitIndex(const std::vector<folderUnit>& units);
  bool contains(std::string_view rel) const;

 private:
  std::vector<std::string> prefixes_;    // "folder/", sorted
  std::vector<std::string> companions_;  // sorted
};

// Leaves every file of a unit (and its companions) where it is: their moves
// leave the plan.
void keepFolderUnits(leanPlan& plan, const std::vector<folderUnit>& units);

// findFolderUnits with the folders the plan sends files to as the category
// folders, then keepFolderUnits; returns the units.
std::vector<folderUnit> keepFolderUnits(leanPlan& plan,
                                        const std::vector<domain::FileEntry>& files,
                                        const vcsProbe& hasVcs);

// "project", "album", "web page", "media set" or "sorted".
std::string_view unitKindName(unitKind kind);

}  // namespace larkspur::engine
