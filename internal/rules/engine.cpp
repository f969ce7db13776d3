/*
 * Sorts files into rule matches by rule pack. Enabled packs are taken in descending priority; the
 * enabled rules of each pack become matchers in descending priority, and rules whose regular
 * expressions fail to compile are dropped. Each file not yet matched by an earlier pack is checked
 * against the current pack's matchers: a file matched there is recorded and leaves the working
 * list, and the rest go on to the next pack. Names and extensions are lower-cased once per file,
 * and the lists compared against them once per matcher; glob and regex conditions use the file
 * name as it is.
 */
#include "internal/rules/engine.h"

#include <algorithm>

#include "internal/rules/glob.h"
#include "internal/rules/text.h"

namespace larkspur::rules {
namespace {

// An empty list of needles matches nothing.
bool ContainsAny(std::string_view text, const std::vector<std::string>& needles) {
  return std::ranges::any_of(needles, [&](const std::string& n) {
    return text.find(n) != std::string_view::npos;
  });
}

bool EqualsAny(std::string_view text, const std::vector<std::string>& values) {
  return std::ranges::any_of(values, [&](const std::string& v) { return text == v; });
}

std::vector<std::string> LowerAll(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const std::string& s : list) out.push_back(ToLower(s));
  return out;
}

}  // namespace

// Keeps a pointer to the entry, so the facts are valid only while the vector of entries that holds
// it lives.
FileFacts factsOf(const domain::FileEntry& entry) {
  return FileFacts{&entry, ToLower(entry.Name), ToLower(entry.Extension)};
}

// Example: relPath "a/Build/x.txt" with name "build" splits into a, Build and x.txt. The last
// segment is dropped, and "Build" lower-cased equals "build", so the result is true. A path with
// one segment, or an empty name, gives false.
bool inExcludedDir(std::string_view relPath, std::string_view name) {
  if (name.empty()) return false;
  std::vector<std::string_view> segments = Split(relPath, '/');
  if (segments.size() <= 1) return false;
  const std::string want = ToLower(name);
  segments.pop_back();  // the file's own name
  return std::ranges::any_of(segments,
                             [&](std::string_view seg) { return ToLower(seg) == want; });
}

// Any one exclusion is enough: a listed extension, a listed substring of the lower-cased name, or
// an excluded directory anywhere above the file.
bool matcher::excluded(const FileFacts& file) const {
  const domain::ExcludeCondition& ex = rule.Exclude;
  if (EqualsAny(file.lower_ext, exclude_extensions)) return true;
  if (ContainsAny(file.lower_name, exclude_contains)) return true;
  return std::ranges::any_of(ex.Directories, [&](const std::string& dir) {
    return inExcludedDir(file.entry->RelativePath, dir);
  });
}

// Extension, substring, prefix and suffix checks use the lower-cased lists and name. Patterns and
// regexes see the name unchanged, so their case handling depends on the pattern.
bool matcher::test(Condition cond, const FileFacts& file) const {
  const domain::MatchCondition& m = rule.Match;
  const std::string& name = file.lower_name;
  switch (cond) {
    case Condition::kExtensions:
      return EqualsAny(file.lower_ext, extensions);
    case Condition::kNameContains:
      return ContainsAny(name, contains);
    case Condition::kNamePrefixes:
      return std::ranges::any_of(
          prefixes, [&](const std::string& p) { return name.starts_with(p); });
    case Condition::kNameSuffixes:
      return std::ranges::any_of(suffixes,
                                 [&](const std::string& s) { return name.ends_with(s); });
    case Condition::kNamePatterns:
      return std::ranges::any_of(m.NamePatterns, [&](const std::string& p) {
        return GlobMatch(p, file.entry->Name);
      });
    case Condition::kNameRegex:
      return std::ranges::any_of(regexes, [&](const std::unique_ptr<RE2>& re) {
        return RE2::PartialMatch(file.entry->Name, *re);
      });
    case Condition::kSize: {
      const int64_t size = file.entry->Size;
      // A bound of 0 or less means it is unset, and both bounds are inclusive. With MinSize 100
      // and MaxSize 0, size 50 fails and size 100 passes.
      if (m.MinSize > 0 && size < m.MinSize) return false;
      if (m.MaxSize > 0 && size > m.MaxSize) return false;
      return true;
    }
    case Condition::kModified: {
      // A file whose modification time is unknown cannot satisfy a date bound.
      if (!file.entry->ModifiedAt) return false;
      const base::TimePoint t = *file.entry->ModifiedAt;
      if (m.ModifiedAfter && t < *m.ModifiedAfter) return false;
      // ModifiedAfter is inclusive and ModifiedBefore is exclusive: a file modified exactly at the
      // before time fails.
      if (m.ModifiedBefore && t >= *m.ModifiedBefore) return false;
      return true;
    }
  }
  // Reached only by a value outside the listed conditions.
  return false;
}

bool matcher::match(const FileFacts& file) const {
  // A rule with no conditions matches nothing. This also holds in all-mode, where all_of over an
  // empty list would be true.
  if (conds.empty()) return false;
  if (rule.Match.Mode == domain::kMatchAll) {
    return std::ranges::all_of(conds, [&](Condition c) { return test(c, file); });
  }
  // Any mode other than kMatchAll needs just one condition to hold.
  return std::ranges::any_of(conds, [&](Condition c) { return test(c, file); });
}

// conds lists only the conditions the rule sets, so unset ones never count against kMatchAll. The
// first regex that fails to compile ends the preparation with RE2's error.
base::Result<matcher> prepareMatcher(const domain::Rule& rule) {
  matcher m;
  m.rule = rule;
  RE2::Options opts;
  // Keeps RE2 from logging bad patterns itself; the error is returned instead.
  opts.set_log_errors(false);
  for (const std::string& pattern : rule.Match.NameRegex) {
    auto re = std::make_unique<RE2>(pattern, opts);
    if (!re->ok()) return base::Error(re->error());
    m.regexes.push_back(std::move(re));
  }
  const domain::MatchCondition& c = rule.Match;
  if (!c.Extensions.empty()) m.conds.push_back(Condition::kExtensions);
  if (!c.NameContains.empty()) m.conds.push_back(Condition::kNameContains);
  if (!c.NamePrefixes.empty()) m.conds.push_back(Condition::kNamePrefixes);
  if (!c.NameSuffixes.empty()) m.conds.push_back(Condition::kNameSuffixes);
  if (!c.NamePatterns.empty()) m.conds.push_back(Condition::kNamePatterns);
  if (!m.regexes.empty()) m.conds.push_back(Condition::kNameRegex);
  // Both bounds 0 or less means no size condition.
  if (c.MinSize > 0 || c.MaxSize > 0) m.conds.push_back(Condition::kSize);
  if (c.ModifiedAfter || c.ModifiedBefore) m.conds.push_back(Condition::kModified);
  m.extensions = LowerAll(c.Extensions);
  m.contains = LowerAll(c.NameContains);
  m.prefixes = LowerAll(c.NamePrefixes);
  m.suffixes = LowerAll(c.NameSuffixes);
  m.exclude_extensions = LowerAll(rule.Exclude.Extensions);
  m.exclude_contains = LowerAll(rule.Exclude.NameContains);
  return m;
}

// Disabled rules are left out. The stable sort keeps the given order among rules of equal
// priority, and rules that fail to prepare are skipped without a report.
std::vector<matcher> prepareRules(const std::vector<domain::Rule>& rules) {
  std::vector<const domain::Rule*> enabled;
  for (const domain::Rule& r : rules) {
    if (r.Enabled) enabled.push_back(&r);
  }
  std::ranges::stable_sort(enabled, [](const domain::Rule* a, const domain::Rule* b) {
    return a->Priority > b->Priority;
  });
  std::vector<matcher> out;
  out.reserve(enabled.size());
  for (const domain::Rule* r : enabled) {
    auto m = prepareMatcher(*r);
    if (m.ok()) out.push_back(std::move(*m));
  }
  return out;
}

// Stable sort, so packs of equal priority keep their given order.
std::vector<const domain::RulePack*> sortedEnabledPacks(
    const std::vector<domain::RulePack>& packs) {
  std::vector<const domain::RulePack*> out;
  for (const domain::RulePack& p : packs) {
    if (p.Enabled) out.push_back(&p);
  }
  std::ranges::stable_sort(out, [](const domain::RulePack* a, const domain::RulePack* b) {
    return a->Priority > b->Priority;
  });
  return out;
}

domain::RuleAnalysis Engine::Analyze(std::stop_token stop,
                                     const std::vector<domain::FileEntry>& files,
                                     const std::vector<domain::RulePack>& packs) const {
  // The lower-cased names are made once per file; the working list holds
  // indices into them, so that narrowing it per pack copies no strings.
  std::vector<FileFacts> facts;
  facts.reserve(files.size());
  for (const domain::FileEntry& f : files) {
    if (!f.IsDir) facts.push_back(factsOf(f));
  }
  // Every file starts as a candidate for the first pack.
  std::vector<size_t> working(facts.size());
  for (size_t i = 0; i < working.size(); i++) working[i] = i;

  domain::RuleAnalysis out;
  // Most files of a typical folder match once; reserving for that avoids
  // moving the growing list of matches around.
  out.Matched.reserve(facts.size());
  std::vector<size_t> remaining;
  for (const domain::RulePack* pack : sortedEnabledPacks(packs)) {
    // Cancellation is checked between packs as well as between files.
    if (stop.stop_requested()) break;
    // Matchers are compiled anew for each pack on every call.
    const std::vector<matcher> matchers = prepareRules(pack->Rules);
    remaining.clear();
    remaining.reserve(working.size());
    bool canceled = false;
    for (size_t index : working) {
      if (stop.stop_requested()) {
        canceled = true;
        break;
      }
      const FileFacts& file = facts[index];
      bool matched = false;
      for (const matcher& m : matchers) {
        // A file can produce one match for each rule of the pack that matches it, in priority
        // order, unless a rule with StopOnMatch ends the list at that rule.
        if (m.excluded(file) || !m.match(file)) continue;
        const domain::RuleAction& a = m.rule.Action;
        out.Matched.push_back(domain::RuleMatch{
            .FileID = file.entry->ID,
            .RulePackID = pack->ID,
            .RuleID = m.rule.ID,
            .FolderKey = a.FolderKey,
            .SubPath = a.SubPath,
            .LiteralPath = a.LiteralPath,
        });
        matched = true;
        if (m.rule.StopOnMatch) break;
      }
      // Only files this pack left unmatched are handed to the next pack.
      if (!matched) remaining.push_back(index);
    }
    // After a cancellation only the files examined without a match are
    // reported; the ones never reached appear in neither list.
    working.swap(remaining);
    // Stops when cancelled or when every file has been matched, since later packs would have
    // nothing to check.
    if (canceled || working.empty()) break;
  }

  out.Unmatched.reserve(working.size());
  // Copies of the remaining entries. Directories appear in neither list, because they were left
  // out when the facts were built.
  for (size_t index : working) out.Unmatched.push_back(*facts[index].entry);
  return out;
}

}  // namespace larkspur::rules
