// Folder units: in a tidy that walks subfolders, a folder that holds one
// thing (a software project, an album, a saved web page, a set of photos, a
// tree sorted by hand) is kept whole instead of being sorted file by file.
#pragma once

#include <functional>
#include <optional>
#include <set>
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
// folders, then keepFolderUnits; returns the units, and adds those category
// folders to *categories when given.
std::vector<folderUnit> keepFolderUnits(
    leanPlan& plan, const std::vector<domain::FileEntry>& files, const vcsProbe& hasVcs,
    std::set<std::string, std::less<>>* categories = nullptr);

// Where units that leave their folder go, and what the disk says about them.
struct unitHomes {
  // The folder (relative to the root, "" for the root itself) a unit of this
  // kind moves into; nullopt keeps such units where they are.
  std::function<std::optional<std::string>(const folderUnit&)> home;
  // Whether the scan listed everything in the folder: a unit holding
  // hidden or skipped entries, links or empty folders cannot move file by
  // file without leaving part of it behind. Given the folder and the number
  // of files the scan listed in it. Null: always whole.
  std::function<bool(std::string_view folder, size_t listed)> wholeOnDisk;
  // Whether a path (relative to the root) is already taken on disk.
  std::function<bool(std::string_view path)> taken;
};

// One planned move of a file of a unit.
struct unitMove {
  std::string source;  // relative to the root
  std::string target;
  std::string reason;  // "unit:" and the unit's folder
};

// The reason of the moves of a unit: this, then its folder.
inline constexpr std::string_view kUnitReason = "unit:";

// Whether root/folder holds exactly `listed` files, all of them regular,
// and beside them only folders that are not empty (links, devices, empty
// folders and anything unreadable make it false).
bool holdsOnlyFiles(const std::string& root, std::string_view folder, size_t listed);

// The moves of the units that must leave where they are: a unit inside a
// folder whose loose files the tidy sorts out (one that is neither the root
// nor a category folder nor inside one) moves as a whole into its home,
// every file keeping its path below the unit's folder. A unit already at
// the top or inside a category folder stays. plannedTargets are the targets
// of the rest of the plan, which a unit's new folder must not meet. The
// units that move are marked in *moved (indices into units) when given.
std::vector<unitMove> planUnitMoves(
    const std::vector<domain::FileEntry>& files, const std::vector<folderUnit>& units,
    const std::function<bool(std::string_view)>& isCategory, const unitHomes& homes,
    const std::vector<std::string_view>& plannedTargets,
    std::vector<size_t>* moved = nullptr);

// The built-in folder key of the category folder a unit belongs in: "audio"
// for an album, "images" or "videos" for a media set (whichever it holds
// more of), "web_pages" for a saved page, "source_code" for a project, and
// "" for a folder sorted by hand.
std::string_view unitFolderKey(const folderUnit& unit,
                               const std::vector<domain::FileEntry>& files);

// Whether a folder of root holds a version-control folder, asked on disk.
vcsProbe vcsOnDisk(std::string root);

// For plans made outside the compact form (the AI scan, the watch): finds
// the units of files, with the first folders of the operations' targets as
// the category folders, and drops every operation on a file of a unit (or
// a unit's companion), so that units stay whole where they are. Returns the
// units.
std::vector<folderUnit> keepFolderUnits(std::vector<domain::Operation>& ops,
                                        const std::vector<domain::FileEntry>& files,
                                        const vcsProbe& hasVcs);

// "project", "album", "web page", "media set" or "sorted".
std::string_view unitKindName(unitKind kind);

}  // namespace larkspur::engine
