// Storage of rule pack files in the data directory: the built-in packs in
// "rules" (seeded from the compiled-in copies and refreshed when a newer
// version ships) and the user's own packs in "rules/custom". Loading never
// fails as a whole: each unreadable or invalid file becomes a problem the
// interface lists with a reset or delete action.
#pragma once

#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/domain/domain.h"
#include "internal/rules/embedded.h"

namespace larkspur::rules {

// One pack file (or folder) that could not be loaded.
struct UserPackProblem {
  std::string File;   // the file name, or a folder path when a folder was unreadable
  std::string Error;  // the message
  bool operator==(const UserPackProblem&) const = default;
};
nlohmann::ordered_json ToJSON(const UserPackProblem& problem);

struct PackSet {
  std::vector<domain::RulePack> packs;  // by priority, high to low
  std::vector<UserPackProblem> problems;
};

// Which folder a saved pack goes to.
enum class PackKind { kUser, kBuiltin };

// Copies every compiled-in pack into the built-in folder when its file is
// missing or unreadable there, and overwrites a file whose version is older
// than the shipped one. A file on disk that does not parse is left alone.
base::Status EnsureBuiltinPacks();

PackSet LoadBuiltinPacks();
PackSet LoadUserPacks();

// The built-in packs from disk; when none load, the compiled-in set.
base::Result<std::vector<domain::RulePack>> BuiltinPacks();

// Parses data and stores it unchanged under the pack's sanitised ID. A
// built-in save must keep a shipped ID; a user pack may not take one.
base::Result<domain::RulePack> SavePack(std::string_view data, PackKind kind);

// Restores the shipped text of one built-in pack file.
base::Status ResetBuiltinPack(std::string_view fileName);

// Removes a user pack by ID or by file name; a missing file is not an error.
base::Status DeleteUserPack(std::string_view packID);
base::Status DeleteUserPackFile(std::string_view fileName);

// The text of the pack's file: the user's copy when there is one, else the
// built-in one.
base::Result<std::string> PackRaw(std::string_view packID);

// Internal steps, exposed for the tests.
base::Result<std::string> builtinPacksDir();
base::Result<std::string> userPacksDir();
base::Result<std::vector<domain::RulePack>> embeddedBuiltinPacks();
base::Result<std::vector<domain::RulePack>> parseCompiledPacks(
    std::span<const EmbeddedFile> files);
const std::set<std::string, std::less<>>& builtinIDSet();
bool needRefreshBuiltin(std::string_view disk, std::string_view shipped);
bool packVersionLess(std::string_view a, std::string_view b);
std::vector<uint64_t> versionNums(std::string_view version);
base::Result<std::string> sanitizePackFile(std::string_view id);
bool validPackFileName(std::string_view name);
bool within(std::string_view root, std::string_view path);

}  // namespace larkspur::rules
