// Destination folder names and path templates: a folder key becomes a display
// name in the user's folder language, and a template becomes a relative path
// filled from a file's name and modification date.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/timeutil.h"
#include "internal/domain/domain.h"

namespace larkspur::rules {

struct ResolveOptions {
  // Folder language such as "zh-CN", "zh-TW" or "en-US".
  std::string Locale = {};
  // The user's renames (the folder_overrides setting); empty when none.
  std::map<domain::FolderKey, std::string> UserOverrides = {};
  // The [folders] table of the pack that produced the match; empty when none.
  std::map<domain::FolderKey, std::string> PackFolderMap = {};
};

// Turns a folder key into a folder name. Replaceable so that tests of the
// planner can use fixed names.
class FolderNameResolver {
 public:
  virtual ~FolderNameResolver() = default;
  // A non-empty name whenever key is non-empty: the user's override, else the
  // built-in name for the locale, else the pack's own name, else the key.
  virtual std::string Resolve(const domain::FolderKey& key,
                              const ResolveOptions& opts) const = 0;
};

// The real resolver, backed by the built-in folder-name table.
class resolver : public FolderNameResolver {
 public:
  std::string Resolve(const domain::FolderKey& key,
                      const ResolveOptions& opts) const override;
};

// A shared instance of the real resolver.
const FolderNameResolver& DefaultResolver();

// Names of one built-in key by locale key ("zh-CN", "zh-TW", "en").
using LocaleNames = std::map<std::string, std::string, std::less<>>;

// The built-in folder-name table; nullptr for a key it does not hold.
const LocaleNames* builtinFolderNames(std::string_view key);

// Every key of the built-in folder-name table, in byte order.
std::vector<std::string> BuiltinFolderKeys();

// The name of one built-in key for locale, falling back from a regional
// locale to its language, from any Chinese locale to "zh-CN", and finally to
// English. Empty when even English is missing.
std::string resolveBuiltin(const LocaleNames& names, std::string_view locale);

// The built-in folders that already sit in root under another supported
// language's name (for example "图片" while the folder language is English),
// as folder key to that name, so that they are used as they are instead of
// being made a second time. Keys the user renamed (overrides) and keys whose
// own name already exists in root are left out.
std::map<domain::FolderKey, std::string> ExistingFolderNames(
    const std::string& root, std::string_view locale,
    const std::map<domain::FolderKey, std::string>& overrides);

// Canonical locale key: "zh-cn" gives "zh-CN", "EN" gives "en", blank gives "en".
std::string normalizeLocaleKey(std::string_view locale);

// Renders a folder template ({yyyy}, {MM}, {dd}, {extension}, {stem}) for a
// file name and modification time (local time zone) into a "/"-separated
// relative path. A blank template gives an empty path. An unset time renders
// as 0001-01-01.
base::Result<std::string> RenderTemplate(std::string_view tmpl, std::string_view name,
                                         std::optional<base::TimePoint> modified);

// Removes NUL and other control characters below U+0020 and trims white space
// at both ends; invalid UTF-8 bytes become U+FFFD.
std::string sanitizeSegment(std::string_view segment);

struct StemExt {
  std::string stem;
  std::string ext;  // lower-cased, without the dot
};
// Splits at the last "."; a name without one, or whose last dot is its first
// character (".txt"), is all stem.
StemExt splitExt(std::string_view name);

}  // namespace larkspur::rules
