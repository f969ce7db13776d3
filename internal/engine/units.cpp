/*
 * Finds folders that hold one thing, decides their kind from the names and extensions the scan
 * lists, and keeps them whole. findFolderUnits maps every folder and walks the map in path order,
 * taking the outermost unit and skipping what lies below it. folderUnitIndex answers by prefix
 * whether a path lies in a unit, and the keepFolderUnits overloads use it to drop plan items or
 * operations on those files. planUnitMoves instead picks a free folder in the unit's home and
 * emits one move per file, asking the disk through unitHomes, for which holdsOnlyFiles and
 * vcsOnDisk serve as probes.
 */
#include "internal/engine/units.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_set>

#include "internal/base/strings.h"
#include "internal/engine/stem.h"

namespace larkspur::engine {
namespace {

using StringSet = std::unordered_set<std::string_view>;

// Matches whole file names in lower case, plus project files known by suffix, so "CMakeLists.txt"
// and "App.csproj" both count.
bool IsManifest(std::string_view name) {
  static const StringSet names = {
      "makefile",       "gnumakefile",  "cmakelists.txt",   "package.json",
      "pyproject.toml", "setup.py",     "cargo.toml",       "go.mod",
      "meson.build",    "build.gradle", "build.gradle.kts", "pom.xml",
      "configure.ac",   "gemfile",      "composer.json",    "build.xml",
      "mix.exs",        "stack.yaml",   "pubspec.yaml",     "package.swift",
  };
  std::string lower = base::ToLower(name);
  if (names.contains(lower)) return true;
  return lower.ends_with(".sln") || lower.ends_with(".csproj") ||
         lower.ends_with(".xcodeproj") || lower.ends_with(".cabal");
}

bool IsAudio(std::string_view ext) {
  static const StringSet set = {".flac", ".mp3", ".m4a",  ".wav", ".ogg", ".opus",
                                ".aac",  ".wma", ".aiff", ".aif", ".ape", ".alac"};
  return set.contains(ext);
}

// What an album holds beside its tracks.
bool IsAlbumCompanion(std::string_view ext) {
  static const StringSet set = {".jpg", ".jpeg", ".png",     ".webp", ".gif",
                                ".bmp", ".cue",  ".m3u",     ".m3u8", ".pls",
                                ".lrc", ".txt",  ".log",     ".nfo",  ".pdf",
                                ".sfv", ".md5",  ".accurip", ".ffp"};
  return set.contains(ext);
}

bool IsPhotoOrVideo(std::string_view ext) {
  static const StringSet set = {
      ".jpg",  ".jpeg", ".png", ".heic", ".heif", ".webp", ".gif",  ".tif",
      ".tiff", ".bmp",  ".cr2", ".cr3",  ".nef",  ".arw",  ".dng",  ".raf",
      ".orf",  ".rw2",  ".pef", ".srw",  ".mp4",  ".mov",  ".mkv",  ".avi",
      ".m4v",  ".3gp",  ".mts", ".m2ts", ".insv", ".360",  ".webm", ".wmv",
  };
  return set.contains(ext);
}

bool IsShotSidecar(std::string_view ext) {
  return ext == ".xmp" || ext == ".aae" || ext == ".thm" || ext == ".lrv" ||
         ext == ".srt";
}

// What the scan shows of one folder.
struct Folder {
  std::vector<const domain::FileEntry*> files;  // directly inside
  std::set<std::string> subfolders;             // names of folders directly inside
};

std::string_view LastName(std::string_view path) { return lastElement(path); }

}  // namespace

std::string_view unitKindName(unitKind kind) {
  switch (kind) {
    case unitKind::kProject:
      return "project";
    case unitKind::kAlbum:
      return "album";
    case unitKind::kWebPage:
      return "web page";
    case unitKind::kMediaSet:
      return "media set";
    case unitKind::kSorted:
      return "sorted";
  }
  return "sorted";
}

std::vector<folderUnit> findFolderUnits(
    const std::vector<domain::FileEntry>& files,
    const std::function<bool(std::string_view)>& isCategory, const vcsProbe& hasVcs) {
  // Every folder of the scan, with its files and subfolders; folders with
  // nothing but folders inside are known from the paths below them.
  std::map<std::string, Folder> folders;
  // The root is registered even when the scan is empty. The chain loop below adds the parent of
  // every other folder, so the parent lookup in the web-page check always finds an entry.
  folders[""];
  for (const domain::FileEntry& f : files) {
    std::string_view rel = f.RelativePath;
    std::string_view dir = folderOf(rel);
    if (f.IsDir) {
      folders[std::string(rel)];
    } else {
      folders[std::string(dir)].files.push_back(&f);
    }
    // Register the chain of folders above.
    for (std::string_view child = f.IsDir ? rel : dir; !child.empty();) {
      std::string_view parent = folderOf(child);
      folders[std::string(parent)].subfolders.insert(std::string(LastName(child)));
      folders.try_emplace(std::string(child));
      child = parent;
    }
  }

  // "CD1", "CD 2", "Disc 1", "disk_2", "Disc 01 - Live": one disc of an album.
  auto isDiscName = [](std::string_view name) {
    std::string lower = base::ToLower(name);
    std::string_view rest = lower;
    // "Disc 01 - Live" loses "disc", then the space, and starts with 0, so it is a disc. "cd"
    // alone leaves nothing and "Discography" leaves a letter, so neither is.
    if (rest.starts_with("disc") || rest.starts_with("disk")) {
      rest.remove_prefix(4);
    } else if (rest.starts_with("cd")) {
      rest.remove_prefix(2);
    } else {
      return false;
    }
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '_' || rest[0] == '-')) {
      rest.remove_prefix(1);
    }
    return !rest.empty() && rest[0] >= '0' && rest[0] <= '9';
  };
  // A folder of tracks and what goes with them, and nothing else.
  auto tracksOnly = [](const Folder& folder) {
    size_t audio = 0;
    for (const domain::FileEntry* f : folder.files) {
      std::string ext = normExt(f->Extension, f->RelativePath);
      if (IsAudio(ext)) {
        audio++;
      } else if (!IsAlbumCompanion(ext)) {
        return false;
      }
    }
    return audio >= 2;
  };

  auto classify = [&](const std::string& path,
                      const Folder& folder) -> std::optional<unitKind> {
    // Version control decides before any file is looked at, so a repository full of audio is still
    // a project.
    if (hasVcs && hasVcs(path)) return unitKind::kProject;
    size_t audio = 0, companion = 0, media = 0, shot_side = 0, manifests = 0;
    for (const domain::FileEntry* f : folder.files) {
      std::string ext = normExt(f->Extension, f->RelativePath);
      if (IsManifest(f->Name)) manifests++;
      // A track is never also counted as a companion. An image can count as both a companion and a
      // photo, so the album and media-set tests below each see it.
      if (IsAudio(ext)) {
        audio++;
      } else if (IsAlbumCompanion(ext)) {
        companion++;
      }
      if (IsPhotoOrVideo(ext)) {
        media++;
      } else if (IsShotSidecar(ext)) {
        shot_side++;
      }
    }
    // The tests run in this order and the first match wins: a manifest makes a project whatever
    // else is there, and two tracks with a cover make an album before the photo test could claim
    // the cover.
    if (manifests > 0) return unitKind::kProject;
    const size_t n = folder.files.size();
    if (audio >= 2 && audio + companion == n) return unitKind::kAlbum;
    // A media set must have no subfolders, while an album may. A folder of three photos and one
    // ".txt" is neither.
    if (media >= 2 && media + shot_side == n && folder.subfolders.empty()) {
      return unitKind::kMediaSet;
    }
    // An album of several discs: a cover or nothing beside disc folders
    // ("CD1", "Disc 2") that hold only tracks.
    if (audio + companion == n && folder.subfolders.size() >= 2 &&
        std::all_of(folder.subfolders.begin(), folder.subfolders.end(),
                    [&](const std::string& s) {
                      // path is never the root here, since the walk skips it, so this key is the
                      // subfolder's full relative path. A folder holding no files passes the count
                      // test above, so a bare folder with "CD1" and "CD2" that hold only tracks is
                      // an album.
                      auto it = folders.find(path + "/" + s);
                      return isDiscName(s) && it != folders.end() &&
                             it->second.subfolders.empty() && tracksOnly(it->second);
                    })) {
      return unitKind::kAlbum;
    }
    // Sorted by hand: at least two subfolders, none of them a category
    // folder.
    if (folder.subfolders.size() >= 2 &&
        std::none_of(folder.subfolders.begin(), folder.subfolders.end(),
                     [&](const std::string& s) { return isCategory(s); })) {
      return unitKind::kSorted;
    }
    return std::nullopt;
  };

  std::vector<folderUnit> units;
  // Folders in path order: a unit's subfolders come right after it and are
  // skipped by prefix.
  std::string inside;  // the last unit, with a "/"
  for (const auto& [path, folder] : folders) {
    if (path.empty()) continue;
    if (!inside.empty() && path.starts_with(inside)) continue;
    const std::string_view name = LastName(path);
    // A category folder is skipped without setting inside, so units below it are still found.
    if (isCategory(name)) continue;
    folderUnit unit;
    unit.folder = path;
    // A saved page: "X_files" beside "X.html".
    if (name.size() > 6 && name.ends_with("_files")) {
      std::string_view page = name.substr(0, name.size() - 6);
      const Folder& parent = folders.at(std::string(folderOf(path)));
      for (const domain::FileEntry* f : parent.files) {
        std::string_view stem = stemOf(f->Name);
        std::string ext = normExt(f->Extension, f->RelativePath);
        if (stem == page && (ext == ".html" || ext == ".htm" || ext == ".xhtml")) {
          unit.companions.push_back(f->RelativePath);
        }
      }
      if (!unit.companions.empty()) {
        unit.kind = unitKind::kWebPage;
        inside = path + "/";
        units.push_back(std::move(unit));
        continue;
      }
    }
    std::optional<unitKind> kind = classify(path, folder);
    if (!kind) continue;
    unit.kind = *kind;
    inside = path + "/";
    units.push_back(std::move(unit));
  }
  return units;
}

std::vector<folderUnit> keepFolderUnits(
    leanPlan& plan, const std::vector<domain::FileEntry>& files, const vcsProbe& hasVcs,
    std::set<std::string, std::less<>>* categoriesOut) {
  // The category folders are those the plan sends files to.
  std::set<std::string, std::less<>> own;
  // Categories are added to the caller's set without clearing it, so one set can gather folders
  // from several calls.
  std::set<std::string, std::less<>>& categories = categoriesOut ? *categoriesOut : own;
  for (const planItem& item : plan.items) {
    std::string_view seg = plan.targetFirstSegment(item);
    if (!seg.empty()) categories.emplace(seg);
  }
  std::vector<folderUnit> units = findFolderUnits(
      files, [&](std::string_view name) { return categories.contains(name); }, hasVcs);
  keepFolderUnits(plan, units);
  return units;
}

folderUnitIndex::folderUnitIndex(const std::vector<folderUnit>& units) {
  for (const folderUnit& u : units) {
    // The trailing "/" keeps unit "ab" from claiming "abc/x". Both lists are sorted for the binary
    // searches in contains.
    prefixes_.push_back(u.folder + "/");
    for (const std::string& c : u.companions) companions_.push_back(c);
  }
  std::sort(prefixes_.begin(), prefixes_.end());
  std::sort(companions_.begin(), companions_.end());
}

bool folderUnitIndex::contains(std::string_view rel) const {
  if (std::binary_search(companions_.begin(), companions_.end(), rel, std::less<>())) {
    return true;
  }
  // Units do not nest, so the last prefix not above the path is the only
  // one that can hold it.
  auto it = std::upper_bound(prefixes_.begin(), prefixes_.end(), rel, std::less<>());
  // upper_bound gives the first prefix greater than rel, so the one before it is the greatest one
  // not above rel. With prefixes "a/" and "b/", "a/x" lands on "b/" and is matched by "a/". "a"
  // itself sorts before "a/" and is not inside.
  return it != prefixes_.begin() && rel.starts_with(*std::prev(it));
}

std::vector<unitMove> planUnitMoves(
    const std::vector<domain::FileEntry>& files, const std::vector<folderUnit>& units,
    const std::function<bool(std::string_view)>& isCategory, const unitHomes& homes,
    const std::vector<std::string_view>& plannedTargets, std::vector<size_t>* moved) {
  std::vector<unitMove> out;
  if (units.empty()) return out;
  // The folders planned moves go into, and their targets: a unit's new
  // folder must be none of them and hold none of them.
  std::set<std::string_view> planned(plannedTargets.begin(), plannedTargets.end());
  std::set<std::string> claimed;  // new unit folders and pages
  auto free = [&](const std::string& path) {
    // claimed holds the destinations of units already moved in this call, so two units of one name
    // in one home get different folders.
    if (claimed.contains(path)) return false;
    // A planned target equal to path or below it.
    if (planned.contains(path)) return false;
    const std::string below = path + "/";
    // This is the first planned target at or after "path/"; if it starts with that, some planned
    // move goes below path.
    auto it = planned.lower_bound(below);
    if (it != planned.end() && it->starts_with(below)) return false;
    return !(homes.taken && homes.taken(path));
  };
  // The files of each unit, in path order.
  std::vector<std::string_view> paths;
  paths.reserve(files.size());
  for (const domain::FileEntry& f : files) {
    if (!f.IsDir) paths.push_back(f.RelativePath);
  }
  // Sorting makes each unit's files one contiguous range, found below with lower_bound and a
  // prefix scan.
  std::sort(paths.begin(), paths.end());
  for (size_t i = 0; i < units.size(); i++) {
    const folderUnit& unit = units[i];
    const std::string_view parent = folderOf(unit.folder);
    // At the top, or already inside a category folder: it stays.
    if (parent.empty()) continue;
    bool sorted_in = false;
    // Every folder above the unit is tested, not just its parent, so a unit anywhere below a
    // category folder stays.
    for (std::string_view rest = parent; !rest.empty(); rest = folderOf(rest)) {
      if (isCategory(lastElement(rest))) sorted_in = true;
    }
    if (sorted_in) continue;
    std::optional<std::string> home = homes.home ? homes.home(unit) : std::nullopt;
    if (!home) continue;
    const std::string_view name = lastElement(unit.folder);
    auto under = [&](std::string_view n) {
      return home->empty() ? std::string(n) : *home + "/" + std::string(n);
    };
    std::string dest = under(name);
    std::vector<std::pair<std::string_view, std::string>> companions;
    if (unit.kind == unitKind::kWebPage) {
      // The page links into its folder by name: both keep their names or
      // the page stays where it is.
      bool fits = free(dest);
      for (const std::string& c : unit.companions) {
        companions.emplace_back(c, under(lastElement(c)));
        fits = fits && free(companions.back().second);
      }
      if (!fits) continue;
    } else {
      // Tries "Trip", then "Trip (1)", "Trip (2)" and so on until a name is free.
      for (int n = 1; !free(dest); n++) {
        dest = under(std::string(name) + " (" + std::to_string(n) + ")");
      }
    }
    if (dest == unit.folder) continue;
    const std::string prefix = unit.folder + "/";
    const auto first =
        std::lower_bound(paths.begin(), paths.end(), std::string_view(prefix));
    auto last = first;
    while (last != paths.end() && last->starts_with(prefix)) ++last;
    // Compares the number of files listed in the range with what the disk holds. A unit that
    // cannot move whole stays, and its name is not claimed, since claimed is filled only after
    // this test.
    if (homes.wholeOnDisk &&
        !homes.wholeOnDisk(unit.folder, static_cast<size_t>(last - first))) {
      continue;
    }
    claimed.insert(dest);
    const std::string reason = std::string(kUnitReason) + unit.folder;
    for (auto it = first; it != last; ++it) {
      // Each file keeps its path below the unit. With unit "Downloads/Proj" moving to "Code/Proj",
      // "Downloads/Proj/src/a.c" goes to "Code/Proj/src/a.c" with reason "unit:Downloads/Proj".
      out.push_back({std::string(*it),
                     dest + "/" + std::string(it->substr(prefix.size())), reason});
    }
    // Page targets are claimed as well, so a later unit cannot take them. companions is not read
    // after this loop, so its targets are moved out.
    for (auto& [source, target] : companions) {
      claimed.insert(target);
      out.push_back({std::string(source), std::move(target), reason});
    }
    if (moved != nullptr) moved->push_back(i);
  }
  return out;
}

bool holdsOnlyFiles(const std::string& root, std::string_view folder, size_t listed) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Any error, including failing to open the folder, makes the answer false.
  fs::recursive_directory_iterator it(fs::path(root) / fs::path(folder), ec);
  if (ec) return false;
  size_t found = 0;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    // symlink_status does not follow links, so a link reports as a link and fails the test below
    // instead of counting as the file it points to.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return false;
    if (st.type() == fs::file_type::regular) {
      if (++found > listed) return false;
    } else if (st.type() != fs::file_type::directory || fs::is_empty(it->path(), ec) ||
               ec) {
      return false;
    }
  }
  // ec is checked again because the loop condition tests for the end before the body can see an
  // error from the last increment.
  return !ec && found == listed;
}

vcsProbe vcsOnDisk(std::string root) {
  return [root = std::move(root)](std::string_view folder) {
    std::error_code ec;
    // Each of the four names is tried, and an error inside exists reads as absent.
    for (const char* vcs : {".git", ".hg", ".svn", ".bzr"}) {
      if (std::filesystem::exists(
              std::filesystem::path(root) / std::filesystem::path(folder) / vcs, ec)) {
        return true;
      }
    }
    return false;
  };
}

std::vector<folderUnit> keepFolderUnits(std::vector<domain::Operation>& ops,
                                        const std::vector<domain::FileEntry>& files,
                                        const vcsProbe& hasVcs) {
  std::set<std::string, std::less<>> categories;
  for (const domain::Operation& op : ops) {
    std::string_view seg = firstSegment(op.TargetRel);
    if (!seg.empty()) categories.emplace(seg);
  }
  std::vector<folderUnit> units = findFolderUnits(
      files, [&](std::string_view name) { return categories.contains(name); }, hasVcs);
  if (units.empty()) return units;
  const folderUnitIndex index(units);
  std::erase_if(
      ops, [&](const domain::Operation& op) { return index.contains(op.SourceRel); });
  return units;
}

std::string_view unitFolderKey(const folderUnit& unit,
                               const std::vector<domain::FileEntry>& files) {
  switch (unit.kind) {
    case unitKind::kAlbum:
      return "audio";
    case unitKind::kWebPage:
      return "web_pages";
    case unitKind::kProject:
      return "source_code";
    case unitKind::kSorted:
      return "";
    case unitKind::kMediaSet:
      break;
  }
  static const StringSet videos = {".mp4", ".mov",  ".mkv",  ".avi",  ".m4v", ".3gp",
                                   ".mts", ".m2ts", ".insv", ".webm", ".wmv"};
  const std::string prefix = unit.folder + "/";
  // Counts photos and videos anywhere below the unit's folder and ignores other files. A tie goes
  // to images: two ".mp4" and two ".jpg" give "images".
  size_t video = 0, other = 0;
  for (const domain::FileEntry& f : files) {
    if (f.IsDir || !std::string_view(f.RelativePath).starts_with(prefix)) continue;
    std::string ext = normExt(f.Extension, f.RelativePath);
    if (!IsPhotoOrVideo(ext)) continue;
    (videos.contains(ext) ? video : other)++;
  }
  return video > other ? "videos" : "images";
}

void keepFolderUnits(leanPlan& plan, const std::vector<folderUnit>& units) {
  if (units.empty()) return;
  const folderUnitIndex index(units);
  std::erase_if(plan.items,
                [&](const planItem& item) { return index.contains(item.source); });
}

}  // namespace larkspur::engine
