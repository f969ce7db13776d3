// The large-file finder: walks a folder tree for big (optionally old) files,
// labels them by extension and sends the ones the user picks to the Trash.
// System locations are refused both when scanning and when trashing.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/timeutil.h"

namespace larkspur::storage {

inline constexpr int64_t kDefaultMinSize = 50LL << 20;  // 52,428,800 bytes
inline constexpr int kDefaultLimit = 500;
inline constexpr int64_t kProgressEvery = 1000;

struct LargeFileItem {
  std::string Path;       // the root joined with the relative path
  std::string Name;       // base name
  std::string Extension;  // from the last "." on, in the name's case; "" without a dot
  int64_t Size = 0;
  base::TimePoint ModifiedAt;
  std::string Category;
};

struct QuickRoot {
  std::string Label;
  std::string Path;
  std::string Type;
};

struct TrashResult {
  int Succeeded = 0;
  int Failed = 0;
  std::vector<std::string> Errors;
};

// The records as the interface receives them.
void to_json(nlohmann::ordered_json& j, const LargeFileItem& item);
void to_json(nlohmann::ordered_json& j, const QuickRoot& root);
void to_json(nlohmann::ordered_json& j, const TrashResult& result);

// "archive", "video", "document", "installer", "virtual_disk" or "other", from
// the extension (with its dot) compared in lower case.
std::string CategoryOf(std::string_view extension);

// True for system trees (by cleaned-path prefix, a plain byte comparison) and
// for paths holding a volume's index, event or trash folder anywhere.
bool isSystemProtectedPath(std::string_view path);

// Called with the number of entries visited and files collected so far.
using ProgressFunc = std::function<void(int64_t scanned, int64_t found)>;

class Scanner {
 public:
  // Walks root (empty: the home folder) for files of at least min_size bytes
  // (<= 0: 50 MiB), not modified for age_days days when age_days > 0, and
  // returns the `limit` largest (<= 0: 500), largest first. A cancelled walk
  // returns what it found so far; a missing root gives an empty list. Fails
  // only for a protected root ("permission denied") or an unknown home.
  base::Result<std::vector<LargeFileItem>> Scan(std::stop_token stop,
                                                const std::string& root, int64_t min_size,
                                                int age_days, int limit,
                                                const ProgressFunc& progress = {}) const;
};

// Moves each path to the Trash; blank paths are ignored, protected ones refused.
TrashResult MoveToTrashBatch(const std::vector<std::string>& paths);

// The home folder and those of its usual subfolders that exist.
std::vector<QuickRoot> GetQuickRoots();

// Receives the finder's events: a name such as "storage:scan:progress" and
// its payload object.
using EventSink =
    std::function<void(std::string_view name, const nlohmann::ordered_json& payload)>;

// The scan behind the interface's large-file screen: min_mib is in MiB (<= 0:
// the default), the limit is 500. It takes the process-wide cancellation
// slot (cancelling a scan still running) and reports "storage:scan:start",
// "storage:scan:progress", "storage:scan:done" or "storage:scan:error".
base::Result<std::vector<LargeFileItem>> RunScan(const EventSink& emit,
                                                 const std::string& root, int min_mib,
                                                 int age_days);

// Cancels the scan in the slot, if any, and clears the slot.
void CancelScan();

}  // namespace larkspur::storage
