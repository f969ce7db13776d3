// Whole duplicate folders: folders that hold the same names with the same
// contents at every depth, found on top of the file comparison of the
// duplicate step, and the duplicate files left outside them.
//
// Two folders are copies when their entries carry the same names and kinds,
// and pair up as identical files (byte for byte), links with the same target
// text, and folders that are copies in turn. Empty files and empty folders
// count by their names. A folder holding anything else (a device, a socket,
// a pipe), anything that could not be read, or a folder left out of the
// walk is a copy of nothing.
//
// Only the largest copies are reported: when A/ and B/ are copies, A/x/ and
// B/x/ are not listed again, and a file inside a copy that goes is not
// listed among the duplicate files.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/timeutil.h"
#include "internal/domain/domain.h"

namespace larkspur::engine {

// One copy of a duplicate set.
struct DuplicateCopy {
  std::string Path;          // absolute: the root joined with RelativePath
  std::string RelativePath;  // relative to its root; "" for a root itself
  size_t Root = 0;           // index into DuplicateOptions::Roots
  std::optional<base::TimePoint> ModifiedAt;
};

// Copies with identical content; the one to keep comes first.
struct DuplicateSet {
  bool Folder = false;
  // Bytes of one copy: a folder's files plus the target lengths of its links.
  int64_t Size = 0;
  int64_t Files = 0;  // 1 for a file; a folder: the non-folder entries in it
  std::vector<DuplicateCopy> Copies;

  // The bytes freed by removing every copy but the first.
  int64_t Reclaimable() const {
    return Copies.empty() ? 0 : Size * static_cast<int64_t>(Copies.size() - 1);
  }
};

struct DuplicateProgress {
  std::string_view Phase;  // "walk", then "compare"
  int64_t Entries = 0;     // entries found so far
  int64_t Done = 0;        // compare: files compared so far
  int64_t Total = 0;       // compare: files that need comparing
};

struct DuplicateOptions {
  // The folders to look in (absolute). The same folder given twice, or a
  // folder inside another one given, is walked once.
  std::vector<std::string> Roots;
  // Sets (file or folder) smaller than this many bytes per copy are not
  // reported; files of any size still decide whether folders are copies.
  // Empty files, and folders holding nothing but empty files and folders,
  // never form a set.
  int64_t MinSize = 1;
  // "clean_name" or anything else for "newest" (the duplicate_keep setting):
  // which copy of a set comes first; among copies alike by that rule the
  // least deep one. A copy inside a folder that is kept in
  // a larger set is preferred over one that is not, so keeping the first
  // copy of every set never splits a kept folder.
  std::string Keep = "newest";
  // Folders never entered (the Trash, the application's own data); a folder
  // holding one of them is a copy of nothing.
  std::vector<std::string> Skip;
  // When set, only copies whose relative path it accepts are reported (in
  // folder and file sets); the others still decide what is a copy.
  std::function<bool(std::string_view relativePath)> Eligible;
  // Called now and then from the calling thread.
  std::function<void(const DuplicateProgress&)> Progress;
  // When requested, the search stops soon and fails with a cancelled error.
  std::stop_token Stop;
};

struct DuplicateResult {
  // Largest copies first (by Size, then the kept copy's path).
  std::vector<DuplicateSet> Folders;
  // Duplicate files outside every folder copy that would go (a file in the
  // kept copy can still be listed with an outside twin); largest first.
  std::vector<DuplicateSet> Files;
  int64_t Entries = 0;  // entries walked (files, folders, links, others)
  // Paths that could not be read (their folders count as unique).
  std::vector<std::string> Unreadable;
};

// Walks the roots and finds the duplicate folders and files. Fails for a
// root that is missing or not a folder, and when cancelled.
base::Result<DuplicateResult> FindDuplicates(const DuplicateOptions& options);

// The folder step of a recursive tidy of options.Roots[0] (MinSize 1): a
// trash operation for every copy of a folder but the kept one (source the
// copy, target the kept folder, reason "duplicate:" + the kept folder's name
// + "/"), largest copies first. The files inside those copies leave files
// and analysis, so the tidy neither moves them nor lists them as unmatched.
// When the search fails (cancelled, unreadable root) nothing changes and
// the error comes back.
base::Result<std::vector<domain::Operation>> dropFolderCopies(
    DuplicateOptions options, std::vector<domain::FileEntry>& files,
    domain::RuleAnalysis& analysis);

// Whether rel names one of the folders (relative paths) or lies inside one.
bool insideAnyFolder(std::string_view rel, const std::vector<std::string>& folders);

// The records as the interface and `--json` print them: a set is
// {"kind": "folder"|"file", "size", "files", "reclaimable",
//  "copies": [{"path", "relative_path", "root", "modified_at"}]} (kept copy
// first; modified_at in RFC 3339 or null); a result is
// {"folders": [...], "files": [...], "entries", "unreadable": [...]}.
void to_json(nlohmann::ordered_json& j, const DuplicateCopy& copy);
void to_json(nlohmann::ordered_json& j, const DuplicateSet& set);
void to_json(nlohmann::ordered_json& j, const DuplicateResult& result);

}  // namespace larkspur::engine
