// Requests from outside the window: command-line arguments, a second launch,
// items opened with the program, "larkspur:" deep links. Each becomes an
// intent that opens the tidy screen (or the large-file finder) on a folder.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/cmdline/cmdline.h"

namespace larkspur::app {

struct AppIntent {
  std::string Action;  // "sort" or "sort-folder"
  std::string Root;
  std::vector<std::string> Paths;
  // The first of Paths, or Root when there are none.
  std::string Path() const;
  bool operator==(const AppIntent&) const = default;
};
nlohmann::ordered_json ToJSON(const AppIntent& intent);

// One path: a folder gives "sort-folder", a file "sort"; it must exist.
std::optional<AppIntent> appIntentFromPath(const std::string& path);
// At most one intent from many: the first folder intent, else the common
// parent of every path when it is a folder.
std::optional<AppIntent> normalizeSortIntent(const std::vector<AppIntent>& intents);
// The sort intent of a parsed command line.
std::optional<AppIntent> resolveSortArgs(const cmdline::Args& args);
std::string commonParentDir(const std::vector<std::string>& paths);
bool sameOrUnder(const std::string& base, const std::string& target);
bool isDir(const std::string& path);
// "larkspur://sort-folder?path=/x" and "larkspur://sort/x/file.txt".
std::optional<AppIntent> parseDeepLink(const std::string& text);
base::Status validateIntentRoot(const std::string& action, const std::string& root,
                                const std::vector<std::string>& paths);
// The path of a "file://" URI that a file manager passes, or nothing.
std::optional<std::string> pathFromFileURI(const std::string& text);

}  // namespace larkspur::app
