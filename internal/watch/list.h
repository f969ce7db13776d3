// Watched folders: the list the user keeps (watch.toml in the data
// directory), the checks a folder must pass to be watched, and the names of
// files that are still being written.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace larkspur::watch {

inline constexpr int64_t kDefaultSettleSeconds = 5;
inline constexpr int64_t kMaxSettleSeconds = 3600;

// The outcome of the last run of a watch.
struct LastRun {
  int64_t AtMs = 0;  // 0: never ran
  std::string TaskID;
  int64_t Moved = 0, Failed = 0;
  std::string Error;
  // For a watch with AI on: why the run went on with the rules only (an
  // error code such as "AI_NOT_CONFIGURED" or the gateway's), empty when
  // the advice was taken.
  std::string AIFallback;
};

struct Watch {
  std::string ID;
  std::string Path;  // absolute, cleaned
  bool Recursive = false;
  bool AI = false;
  bool Paused = false;
  LastRun Last;
};

struct WatchList {
  // How long a new file's size and modification time must stay unchanged
  // before it is taken.
  int64_t SettleSeconds = kDefaultSettleSeconds;
  // Set from the tray: every watch rests until it is cleared.
  bool Paused = false;
  std::vector<Watch> Watches;

  Watch* Find(std::string_view id);
  const Watch* Find(std::string_view id) const;
  const Watch* FindPath(std::string_view path) const;
};

// DATA/watch.toml.
base::Result<std::string> ListPath();

// Reads the list; a missing file gives the defaults. A file that cannot be
// parsed is an error (so that a save never silently drops the user's list).
// Entries without a usable path are dropped, duplicates keep the first.
base::Result<WatchList> Load();
// Writes the whole list atomically (folder 0700, file 0600).
base::Status Save(const WatchList& list);

// The file text Save writes, and its reader.
std::string Marshal(const WatchList& list);
base::Result<WatchList> Parse(std::string_view text);

// Serialises load-change-save sequences within the process.
std::mutex& SaveMutex();

// Loads the list, lets change edit it and saves it, holding SaveMutex and a
// lock file (DATA/watch.edit.lock) so that other Larkspur processes editing
// the list at the same time do not lose each other's changes. Nothing is
// saved when change fails.
base::Status Edit(const std::function<base::Status(WatchList&)>& change);

// True for names of files that are still arriving or are not the user's:
// partial downloads (".part", ".crdownload", ".download", ".tmp", ".!qB",
// ".partial"), office lock files ("~$..."), editor lock and swap files
// (".~lock....#", "...~", ".swp"), and the names the scanner always skips.
bool IsTransientName(std::string_view name);

// Checks that path may be watched next to the others in list (the watch with
// id skip_id excluded, for updates): an absolute existing folder, not a
// protected system folder or inside one, not the data directory or inside it
// or holding it, not already watched, and not inside one of the folders
// another watch files things into (targets_of gives, for a watch, the
// absolute folders it moves files to). Errors are readable sentences.
struct CheckInput {
  std::string path;
  bool recursive = false;
  std::string skip_id;
  std::vector<std::string> protected_roots;
  std::string data_dir;
};
base::Status CheckWatchable(const CheckInput& in, const WatchList& list,
                            const std::vector<std::vector<std::string>>& targets_of);

// True when path is dir or lies below it (both absolute and cleaned).
bool Within(std::string_view path, std::string_view dir);

}  // namespace larkspur::watch
