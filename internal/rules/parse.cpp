/*
 * Turns the text of a rule pack file into a domain::RulePack, or into an error that carries a
 * message. Decode runs a nesting check and then parses the TOML. Decoder then copies the schema's
 * keys into plain records, stopping at the first value whose TOML type is wrong. Parse then checks
 * the schema version and the pack ID, and hands each rule record to parseRule and parseAction.
 * These normalize extensions, compile regexes only to validate them, parse sizes and dates, and
 * check the action's folder key or target. The first error from any stage is returned, prefixed
 * with the pack ID and rule index where one applies.
 */
#include "internal/rules/parse.h"

#include <re2/re2.h>
#include <toml++/toml.h>

#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/quote.h"
#include "internal/base/tomlcheck.h"
#include "internal/base/timeutil.h"
#include "internal/rules/text.h"

namespace larkspur::rules {
namespace {

// Decoding records: a plain mirror of the file. Optional booleans remember
// whether the file set the key at all, because their defaults are true.
struct matchTOML {
  std::string mode;
  std::vector<std::string> extensions, name_contains, name_prefixes, name_suffixes,
      name_patterns, name_regex;
  // Sizes and dates stay as strings here; ParseSize and ParseDate turn them into values, and an
  // empty string means no limit.
  std::string min_size, max_size, modified_after, modified_before;
};

struct excludeTOML {
  std::vector<std::string> extensions, name_contains, directories;
};

struct actionTOML {
  std::string type, folder_key, subpath, target;
};

struct ruleTOML {
  std::string id, name;
  std::optional<bool> enabled;
  // Stays 0 when the key is absent, so rules and packs without a priority all tie at 0.
  int64_t priority = 0;
  std::optional<bool> stop_on_match;
  matchTOML match;
  excludeTOML exclude;
  actionTOML action;
};

struct packTOML {
  std::string id, name, description, version, locale;
  std::optional<bool> enabled;
  int64_t priority = 0;
};

struct fileTOML {
  // Stays 0 when the file has no schema_version key; Parse then compares it with kSchemaVersion
  // like any other value.
  int64_t schema_version = 0;
  packTOML pack;
  std::map<std::string, std::string> folders;
  std::vector<ruleTOML> rules;
};

// Names the TOML type that was actually found, for the "found" part of a Fail message; an unknown
// node type reads as "nothing".
std::string_view TypeName(toml::node_type type) {
  switch (type) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    default:
      return "nothing";
  }
}

// Walks the parsed document into the decoding records, remembering the first
// value whose TOML type does not fit the schema. Keys outside the schema are
// never looked at.
class Decoder {
 public:
  // Set whenever File returns false, because every false result in Decoder comes from Fail; Decode
  // dereferences it on that basis.
  const std::optional<base::Error>& error() const { return error_; }

  // The && chain stops at the first failure, so error_ always describes the earliest bad value in
  // the order schema_version, pack, folders, rules.
  bool File(const toml::table& root, fileTOML& out) {
    return Int(root, "schema_version", "", out.schema_version) &&
           WithTable(root, "pack", "",
                     [&](const toml::table& t, const std::string& p) {
                       return Pack(t, p, out.pack);
                     }) &&
           Folders(root, out.folders) && Rules(root, out.rules);
  }

 private:
  bool Fail(const toml::node& node, const std::string& path, std::string_view want) {
    error_ = base::Errorf("invalid TOML: line {}: {}: expected {}, found {}",
                          node.source().begin.line, path, want, TypeName(node.type()));
    return false;
  }

  // ("", "pack") gives "pack"; ("rules[2]", "match") gives "rules[2].match".
  static std::string Path(const std::string& parent, std::string_view key) {
    if (parent.empty()) return std::string(key);
    return parent + "." + std::string(key);
  }

  bool Str(const toml::table& t, std::string_view key, const std::string& parent,
           std::string& out) {
    const toml::node* n = t.get(key);
    // An absent key succeeds and leaves out untouched, so the record's defaults remain.
    if (n == nullptr) return true;
    const auto* v = n->as_string();
    if (v == nullptr) return Fail(*n, Path(parent, key), "a string");
    out = v->get();
    return true;
  }

  bool Int(const toml::table& t, std::string_view key, const std::string& parent,
           int64_t& out) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return true;
    const auto* v = n->as_integer();
    // Only a TOML integer fits; a float such as 1.0 or a quoted number is a type error.
    if (v == nullptr) return Fail(*n, Path(parent, key), "an integer");
    out = v->get();
    return true;
  }

  bool Bool(const toml::table& t, std::string_view key, const std::string& parent,
            std::optional<bool>& out) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return true;
    const auto* v = n->as_boolean();
    if (v == nullptr) return Fail(*n, Path(parent, key), "a boolean");
    out = v->get();
    return true;
  }

  bool StrList(const toml::table& t, std::string_view key, const std::string& parent,
               std::vector<std::string>& out) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return true;
    const std::string path = Path(parent, key);
    const auto* arr = n->as_array();
    if (arr == nullptr) return Fail(*n, path, "an array of strings");
    out.reserve(arr->size());
    for (size_t i = 0; i < arr->size(); i++) {
      const toml::node& item = *arr->get(i);
      const auto* v = item.as_string();
      // The element index is part of the path, e.g. "rules[0].match.extensions[1]".
      if (v == nullptr) return Fail(item, fmt::format("{}[{}]", path, i), "a string");
      out.push_back(v->get());
    }
    return true;
  }

  // An absent table is not an error and fn is not called, so the nested record keeps its defaults;
  // fn receives the table's dotted path so nested errors name their full location.
  template <typename Fn>
  bool WithTable(const toml::table& t, std::string_view key, const std::string& parent,
                 Fn&& fn) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return true;
    const std::string path = Path(parent, key);
    const auto* sub = n->as_table();
    if (sub == nullptr) return Fail(*n, path, "a table");
    return fn(*sub, path);
  }

  bool Pack(const toml::table& t, const std::string& p, packTOML& out) {
    return Str(t, "id", p, out.id) && Str(t, "name", p, out.name) &&
           Str(t, "description", p, out.description) &&
           Str(t, "version", p, out.version) && Bool(t, "enabled", p, out.enabled) &&
           Int(t, "priority", p, out.priority) && Str(t, "locale", p, out.locale);
  }

  // Every value under [folders] must be a string; a wrong one is reported as e.g.
  // "folders.images".
  bool Folders(const toml::table& root, std::map<std::string, std::string>& out) {
    return WithTable(root, "folders", "",
                     [&](const toml::table& t, const std::string& p) {
                       for (const auto& [key, node] : t) {
                         const auto* v = node.as_string();
                         if (v == nullptr)
                           return Fail(node, Path(p, key.str()), "a string");
                         out.emplace(std::string(key.str()), v->get());
                       }
                       return true;
                     });
  }

  // rules must be an array whose items are all tables, which is how [[rules]] sections arrive;
  // each item's path is its zero-based index, e.g. "rules[1]".
  bool Rules(const toml::table& root, std::vector<ruleTOML>& out) {
    const toml::node* n = root.get("rules");
    if (n == nullptr) return true;
    const auto* arr = n->as_array();
    if (arr == nullptr) return Fail(*n, "rules", "an array of tables");
    out.reserve(arr->size());
    for (size_t i = 0; i < arr->size(); i++) {
      const toml::node& item = *arr->get(i);
      const std::string path = fmt::format("rules[{}]", i);
      const auto* t = item.as_table();
      if (t == nullptr) return Fail(item, path, "a table");
      ruleTOML& r = out.emplace_back();
      if (!Rule(*t, path, r)) return false;
    }
    return true;
  }

  // The order of checks fixes which bad key is reported when a rule has several.
  bool Rule(const toml::table& t, const std::string& p, ruleTOML& r) {
    return Str(t, "id", p, r.id) && Str(t, "name", p, r.name) &&
           Bool(t, "enabled", p, r.enabled) && Int(t, "priority", p, r.priority) &&
           Bool(t, "stop_on_match", p, r.stop_on_match) &&
           WithTable(t, "match", p,
                     [&](const toml::table& m, const std::string& mp) {
                       return Match(m, mp, r.match);
                     }) &&
           WithTable(t, "exclude", p,
                     [&](const toml::table& e, const std::string& ep) {
                       return StrList(e, "extensions", ep, r.exclude.extensions) &&
                              StrList(e, "name_contains", ep, r.exclude.name_contains) &&
                              StrList(e, "directories", ep, r.exclude.directories);
                     }) &&
           WithTable(t, "action", p, [&](const toml::table& a, const std::string& ap) {
             return Str(a, "type", ap, r.action.type) &&
                    Str(a, "folder_key", ap, r.action.folder_key) &&
                    Str(a, "subpath", ap, r.action.subpath) &&
                    Str(a, "target", ap, r.action.target);
           });
  }

  bool Match(const toml::table& t, const std::string& p, matchTOML& m) {
    return Str(t, "mode", p, m.mode) && StrList(t, "extensions", p, m.extensions) &&
           StrList(t, "name_contains", p, m.name_contains) &&
           StrList(t, "name_prefixes", p, m.name_prefixes) &&
           StrList(t, "name_suffixes", p, m.name_suffixes) &&
           StrList(t, "name_patterns", p, m.name_patterns) &&
           StrList(t, "name_regex", p, m.name_regex) &&
           Str(t, "min_size", p, m.min_size) && Str(t, "max_size", p, m.max_size) &&
           Str(t, "modified_after", p, m.modified_after) &&
           Str(t, "modified_before", p, m.modified_before);
  }

  std::optional<base::Error> error_;
};

// The nesting check runs before toml::parse, so input it rejects never reaches the TOML parser.
base::Result<fileTOML> Decode(std::string_view data) {
  if (base::Status nesting = base::CheckTOMLNesting(data); !nesting.ok()) {
    return base::Wrap("invalid TOML", nesting.error());
  }
  toml::table root;
  try {
    root = toml::parse(data);
  } catch (const toml::parse_error& e) {
    return base::Errorf("invalid TOML: line {}, column {}: {}", e.source().begin.line,
                        e.source().begin.column, e.description());
  } catch (const std::exception& e) {
    return base::Errorf("invalid TOML: {}", e.what());
  }
  fileTOML file;
  Decoder decoder;
  if (!decoder.File(root, file)) return *decoder.error();
  return file;
}

// An empty type is taken as move, and the comparison is case-insensitive, so "MOVE" is accepted
// too.
base::Result<domain::RuleAction> parseAction(
    const actionTOML& a, const std::map<std::string, std::string>& folders) {
  const std::string type = ToLower(a.type);
  if (!type.empty() && type != "move") {
    return base::Errorf("unsupported action.type {} (MVP 仅 move)", base::Quote(a.type));
  }
  domain::RuleAction action;
  action.Type = std::string(domain::kOpMove);
  const bool has_key = !IsBlank(a.folder_key);
  const bool has_target = !IsBlank(a.target);
  // Exactly one destination is allowed: both set or both blank is an error. A value holding only
  // blanks counts as unset here.
  if (has_key == has_target) {
    return base::Error("action 必须且只能设置 folder_key 或 target 之一（互斥）");
  }
  if (has_key) {
    // The key is looked up exactly as written, so it must match a [folders] key in full.
    if (!folders.contains(a.folder_key)) {
      return base::Errorf("folder_key {} 不存在于本 pack 的 [folders]",
                          base::Quote(a.folder_key));
    }
    action.FolderKey = a.folder_key;
    action.SubPath = a.subpath;
    // The subpath template is validated only when present; an empty subpath moves files straight
    // into the folder.
    if (!a.subpath.empty()) LARKSPUR_RETURN_IF_ERROR(validateTemplate(a.subpath));
    return action;
  }
  // A target must pass the relative-path check before its template is validated, and the path
  // error is prefixed with the quoted target.
  if (base::Status st = validateRelativePath(a.target); !st.ok()) {
    return base::Errorf("target {}: {}", base::Quote(a.target), st.error().message());
  }
  LARKSPUR_RETURN_IF_ERROR(validateTemplate(a.target));
  action.LiteralPath = a.target;
  return action;
}

// An empty string means the bound is not set and yields an empty optional; any other text must be
// an RFC 3339 date-time.
base::Result<std::optional<base::TimePoint>> ParseDate(std::string_view key,
                                                       const std::string& text) {
  if (text.empty()) return std::optional<base::TimePoint>();
  std::optional<base::TimePoint> t = base::ParseRFC3339(text);
  if (!t) {
    return base::Errorf("invalid {} {}: parsing time {}: not an RFC 3339 date-time", key,
                        base::Quote(text), base::Quote(text));
  }
  return t;
}

base::Result<domain::Rule> parseRule(const ruleTOML& r,
                                     const std::map<std::string, std::string>& folders) {
  if (IsBlank(r.id)) return base::Error("rule id is required");
  domain::Rule rule;
  rule.ID = r.id;
  rule.Name = r.name;
  rule.Priority = r.priority;
  // Both flags default to true when the file leaves them out.
  rule.Enabled = r.enabled.value_or(true);
  rule.StopOnMatch = r.stop_on_match.value_or(true);

  domain::MatchCondition& m = rule.Match;
  // The mode is lowercased, so "ALL" is accepted as all; an empty mode becomes any.
  m.Mode = ToLower(r.match.mode);
  if (m.Mode.empty()) m.Mode = std::string(domain::kMatchAny);
  if (m.Mode != domain::kMatchAny && m.Mode != domain::kMatchAll) {
    return base::Errorf("invalid match.mode {} (want any|all)",
                        base::Quote(r.match.mode));
  }

  // Duplicates after normalization are dropped, keeping the first occurrence and its order;
  // exclude.extensions below is normalized but not deduplicated.
  std::set<std::string, std::less<>> seen;
  for (std::string& ext : normalizeExtensions(r.match.extensions)) {
    if (seen.insert(ext).second) m.Extensions.push_back(std::move(ext));
  }

  RE2::Options opts;
  // Turning off RE2's error logging keeps invalid patterns from printing; the message is returned
  // instead.
  opts.set_log_errors(false);
  // Each pattern is compiled only to prove it is valid; the rule stores the pattern strings, not
  // compiled objects.
  for (const std::string& pattern : r.match.name_regex) {
    RE2 re(pattern, opts);
    if (!re.ok()) {
      return base::Errorf("invalid name_regex {}: {}", base::Quote(pattern), re.error());
    }
  }
  m.NameRegex = r.match.name_regex;

  auto min = ParseSize(r.match.min_size);
  if (!min.ok()) return min.error();
  m.MinSize = *min;
  auto max = ParseSize(r.match.max_size);
  if (!max.ok()) return max.error();
  m.MaxSize = *max;

  auto after = ParseDate("modified_after", r.match.modified_after);
  if (!after.ok()) return after.error();
  m.ModifiedAfter = *after;
  auto before = ParseDate("modified_before", r.match.modified_before);
  if (!before.ok()) return before.error();
  m.ModifiedBefore = *before;

  // nonEmpty filters the name lists before they are stored.
  m.NameContains = nonEmpty(r.match.name_contains);
  m.NamePrefixes = nonEmpty(r.match.name_prefixes);
  m.NameSuffixes = nonEmpty(r.match.name_suffixes);
  m.NamePatterns = nonEmpty(r.match.name_patterns);
  rule.Exclude.Extensions = normalizeExtensions(r.exclude.extensions);
  rule.Exclude.NameContains = nonEmpty(r.exclude.name_contains);
  rule.Exclude.Directories = nonEmpty(r.exclude.directories);

  // Actions are checked last, against the pack's own folder map.
  auto action = parseAction(r.action, folders);
  if (!action.ok()) return action.error();
  rule.Action = std::move(*action);
  return rule;
}

}  // namespace

base::Result<domain::RulePack> Parse(std::string_view data) {
  auto decoded = Decode(data);
  if (!decoded.ok()) return decoded.error();
  fileTOML& file = *decoded;
  // The version is checked before anything else in the pack, so a file with the wrong version
  // reports only that.
  if (file.schema_version != kSchemaVersion) {
    return base::Errorf("unsupported schema_version {} (want {})", file.schema_version,
                        kSchemaVersion);
  }
  if (IsBlank(file.pack.id)) return base::Error("pack.id is required");

  domain::RulePack pack;
  pack.FolderMap = std::move(file.folders);
  pack.ID = file.pack.id;
  pack.Name = file.pack.name;
  pack.Description = file.pack.description;
  pack.Version = file.pack.version;
  pack.Priority = file.pack.priority;
  // A pack is enabled unless the file sets enabled = false.
  pack.Enabled = file.pack.enabled.value_or(true);

  // Rule IDs must be unique within a pack; the check uses the raw id string.
  std::set<std::string, std::less<>> ids;
  pack.Rules.reserve(file.rules.size());
  for (size_t i = 0; i < file.rules.size(); i++) {
    const ruleTOML& r = file.rules[i];
    // pack.FolderMap already holds the moved folders, so each action's folder_key is checked
    // against them.
    auto rule = parseRule(r, pack.FolderMap);
    if (!rule.ok()) {
      // The rule number is its zero-based position in the file, so the third [[rules]] entry is
      // rule #2.
      return base::Errorf("pack {} rule #{} {}: {}", base::Quote(pack.ID), i,
                          base::Quote(r.id), rule.error().message());
    }
    // The duplicate check runs after parseRule, so a rule that is both invalid and a duplicate
    // reports the parse error.
    if (!ids.insert(r.id).second) {
      return base::Errorf("pack {}: duplicate rule id {}", base::Quote(pack.ID),
                          base::Quote(r.id));
    }
    pack.Rules.push_back(std::move(*rule));
  }
  return pack;
}

}  // namespace larkspur::rules
