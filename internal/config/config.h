// The user's settings: one record stored as a commented TOML file,
// config.toml, in the data directory. Every operation loads it afresh, works
// on its own copy and saves the whole record.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace larkspur::config {

struct Config {
  std::string Locale;
  std::string Theme;
  bool CloseToTray = false;
  bool LaunchAtLogin = false;
  bool ContextMenuEnabled = false;
  int64_t PrivacyAcceptedAt = 0;
  std::string APIBaseURL;
  std::string LarkAPIKey;
  std::string LarkAPIURL;
  std::string AccessToken;
  std::string RefreshToken;
  int64_t TokenExpires = 0;
  int64_t UserID = 0;
  bool IsAdmin = false;
  std::string LastSortDir;
  std::string DefaultOutputDir;
  bool ScanRecursive = false;
  bool IncludeHidden = false;
  std::string CollisionPolicy;
  std::string DuplicatePolicy;
  std::string DuplicateDetect;
  std::string DuplicateKeep;
  std::string FolderLocale;
  bool PreviewOnExecute = false;
  std::string TidyModel;
  double AIConfidenceHigh = 0;
  double AIConfidenceLow = 0;
  std::vector<std::string> EnabledRulePacks;
  // Empty means none.
  std::map<std::string, std::string> FolderOverrides;
  std::string TidyMode;
  std::string TrayDefaultFolder;
  bool TrayAutoApply = false;
  bool HideDock = false;
  bool NotifyEnabled = false;
  bool PetEnabled = false;

  // True when duplicate_policy is "keep" or "delete".
  bool DedupActive() const;

  bool operator==(const Config&) const = default;
};

// The built-in cloud service base URL (a build setting).
const std::string& BuiltinAPIBaseURL();

// The record used when no file can be read.
Config Defaults();

// HOME/.larkspur, or the build's fixed data directory when it has one.
// Fails with a not-found error when HOME is empty or unset.
base::Result<std::string> AppDataDir();

// Keeps the data directory private to its owner: the directory and every
// directory in it lose their group and other bits (0700 at most), every file
// too (0600 at most), so that one left open by an older version or by a
// generous umask is tightened. Symbolic links are neither followed nor
// changed. A missing directory is not an error (it is made 0700 where it is
// first needed).
base::Status SecureDataDir();

// Loads config.toml (or a JSON file with the JSON keys), repairing values
// silently; a missing or broken file gives Defaults() without error. An error
// is returned (with Defaults()) only when the data directory is unknown.
struct LoadResult {
  Config config;
  std::optional<base::Error> error;
};
LoadResult Load();

// Writes the whole file (folder 0700, file 0600) through a temporary file
// renamed over it: the file on disk is always either the old or the new one.
base::Status Save(const Config& cfg);

// The repaired copy of cfg.
Config normalize(Config cfg);

// The file text Save writes.
std::string marshalTOML(const Config& cfg);

// Serialises load-change-save sequences across the process: hold it while
// loading, changing and saving so that overlapping saves do not interleave.
std::mutex& SaveMutex();

// Shortest round-tripping text of a float, exponent form outside 1e-4..1e6.
std::string FormatFloat(double v);

// The JSON form used by the interface (GetConfig / SaveConfig).
nlohmann::ordered_json ToJSON(const Config& cfg);
// Reads a record from the interface's JSON; unknown keys are ignored, absent
// ones read as empty. Fails on a value of the wrong type.
base::Result<Config> FromJSON(const nlohmann::json& j);
// The same for a bound-method argument.
base::Status FromJSON(const nlohmann::ordered_json& j, Config& out);

}  // namespace larkspur::config
