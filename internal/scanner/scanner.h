// Walks a source root into the flat list of files that the rule analysis and
// the planner work on. It never changes anything on disk.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/domain/domain.h"

namespace larkspur::scanner {

// Why a file or a subfolder was found but left out of the list.
enum class SkipReason : uint8_t {
  kDownload,    // a download in progress, or the empty placeholder beside one
  kLock,        // a lock file of an office suite or an editor
  kRecent,      // modified moments ago: probably still being written
  kUnreadable,  // a subfolder whose listing failed (no permission): left out
};

// The words shown for a reason, e.g. "download in progress".
std::string_view SkipReasonText(SkipReason reason);

struct SkippedEntry {
  std::string RelativePath;
  SkipReason Reason;
};

// Why a file name alone shows that the file is in use (a partial download,
// its control file, or a lock file), or nothing.
std::optional<SkipReason> InUseName(std::string_view name);

// The folders no scan ever lists anything from: Larkspur's data folder, the
// user's Trash and the XDG config, cache, data and state folders, from the
// environment as the scan starts (absolute and cleaned).
std::vector<std::string> ProtectedFolders();

struct Scanner {
  // A file modified less than recent_window before the scan started is
  // looked at again after recheck_pause; if it changed meanwhile it is still
  // being written and is skipped as in use.
  std::chrono::milliseconds recent_window{0};
  std::chrono::milliseconds recheck_pause{0};
  // Files without an extension or with one that means two things (see
  // NeedsSniffing) get the extension their content shows in their
  // Extension field (the name stays as it is): "id_ed25519" gives ".pem".
  bool sniff_content = false;

  // Lists the files under root, depth-first with each directory's entries in
  // byte-wise name order. Hidden files (unless include_hidden), hidden
  // folders, ".git", "node_modules", "__pycache__", well-known clutter files,
  // symbolic links and everything in ProtectedFolders() are left out; with
  // recursive off only the root's own files are listed. Files in use are
  // left out too and, when skipped is given, appended there in walk order.
  // A subfolder that cannot be listed is left out and, when skipped is
  // given, appended there as kUnreadable. When the token is set the entries
  // found so far are returned without error; any other failure returns the
  // error and no entries.
  base::Result<std::vector<domain::FileEntry>> Scan(
      std::stop_token stop, const std::string& root, bool recursive, bool include_hidden,
      std::vector<SkippedEntry>* skipped = nullptr) const;

 private:
  void DropGrowing(std::stop_token stop, const std::string& root,
                   base::TimePoint recent_after, std::vector<domain::FileEntry>& out,
                   std::vector<SkippedEntry>* skipped) const;
};

// The lower-cased extension of a file name, dot included: "Photo.JPG" gives
// ".jpg", ".bashrc" and "README" give "", "notes." gives ".".
std::string ExtensionOf(std::string_view name);

}  // namespace larkspur::scanner
