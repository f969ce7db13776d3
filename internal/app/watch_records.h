// The records the watch-folder methods exchange with the interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace larkspur::app {

// The last run of a watch: when, which history task, how many files moved
// or failed, the run's error when it could not run at all, and for a watch
// with AI on the code of why it used the rules only.
struct WatchLastRun {
  int64_t AtMs = 0;
  std::string TaskID;
  int64_t Moved = 0, Failed = 0;
  std::string Error;
  std::string AIFallback;
};

struct WatchInfo {
  std::string ID, Path;
  bool Recursive = false, AI = false, Paused = false;
  // "watching", "paused", "error" (Error says why), "stopped" (no process
  // is watching: the application is not running its watcher), or
  // "elsewhere" (another Larkspur process watches the folders).
  std::string State;
  std::string Error;
  bool Temporary = false;  // given on the command line, not stored
  std::optional<WatchLastRun> LastRun;
};

struct WatchListResult {
  bool Paused = false;
  int64_t SettleSeconds = 0;
  std::vector<WatchInfo> Watches;
};

nlohmann::ordered_json ToJSON(const WatchLastRun& v);
nlohmann::ordered_json ToJSON(const WatchInfo& v);
nlohmann::ordered_json ToJSON(const WatchListResult& v);

}  // namespace larkspur::app
