// Rule matching: runs the enabled packs over the entries of one scan and
// splits them into files some rule claims and files no rule claims.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/domain/domain.h"

namespace larkspur::rules {

class Engine {
 public:
  // Packs are tried by priority (equal priorities in the given order), their
  // enabled rules by priority (equal priorities in file order). A file is
  // claimed by the first pack in which a rule matches it. When stop is
  // requested the analysis ends early and returns what it has; callers
  // discard a cancelled analysis.
  domain::RuleAnalysis Analyze(std::stop_token stop,
                               const std::vector<domain::FileEntry>& files,
                               const std::vector<domain::RulePack>& packs) const;
};

// The per-file facts the tests read, computed once per file per analysis.
struct FileFacts {
  const domain::FileEntry* entry = nullptr;
  std::string lower_name;
  std::string lower_ext;
};
FileFacts factsOf(const domain::FileEntry& entry);

// The tests of one rule, in the order they are tried.
enum class Condition {
  kExtensions,
  kNameContains,
  kNamePrefixes,
  kNameSuffixes,
  kNamePatterns,
  kNameRegex,
  kSize,
  kModified,
};

// A prepared rule: the rule, its regular expressions compiled once, and the
// list of conditions its match section sets.
struct matcher {
  domain::Rule rule;
  std::vector<std::unique_ptr<RE2>> regexes;
  std::vector<Condition> conds;
  // Lower-cased copies of the extensions and name fragments, made once.
  std::vector<std::string> extensions, contains, prefixes, suffixes;
  std::vector<std::string> exclude_extensions, exclude_contains;

  std::vector<Condition> conditions() const { return conds; }
  bool excluded(const FileFacts& file) const;
  bool match(const FileFacts& file) const;
  bool test(Condition cond, const FileFacts& file) const;
};

std::vector<const domain::RulePack*> sortedEnabledPacks(
    const std::vector<domain::RulePack>& packs);
base::Result<matcher> prepareMatcher(const domain::Rule& rule);
std::vector<matcher> prepareRules(const std::vector<domain::Rule>& rules);

// Whether one of the directories of relPath (not its last segment) equals
// name, ignoring case.
bool inExcludedDir(std::string_view relPath, std::string_view name);

}  // namespace larkspur::rules
