/*
 * Builds the file-sorting request for a language-model completer and turns its loosely formatted
 * reply into checked groups, folder suggestions and duplicate verdicts. Analyze builds a JSON list
 * of files (buildPayload), fills the system template (buildAnalyzePrompt), asks the completer
 * (completeJSON) and hands the reply to ParseAnalyze. ParseAnalyze strips code fences, then reads
 * either one object with "groups", "suggestions" and "duplicates" sections or a flat array of
 * elements tagged by "kind". decodeArrayElements cuts arrays into elements and keeps the ones
 * before a cut-off point, and ParseBounded parses each element under depth and key limits.
 * Elements with a wrongly typed field, an unknown file ID or a confidence under the low bound are
 * dropped one by one rather than failing the whole reply.
 */
#include "internal/ai/ai.h"

#include <cmath>
#include <ctime>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/strings.h"

namespace larkspur::ai {
namespace {

using Json = nlohmann::ordered_json;

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Exactly the four whitespace characters that JSON allows between tokens.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Parses one JSON text no deeper than kMaxDepth and with no object of more
// than kMaxObjectKeys members; discarded on any fault.
Json ParseBounded(std::string_view text) {
  // The text scan runs first, so text that is too deep never reaches the recursive parser.
  if (jsonDepth(text) > kMaxDepth) return Json(Json::value_t::discarded);
  std::vector<size_t> keys;  // members seen, per open object
  bool too_many = false;
  // The last argument, false, turns off exceptions: a syntax error yields a discarded value
  // instead of throwing.
  Json out = Json::parse(
      text,
      [&](int, Json::parse_event_t event, Json&) {
        switch (event) {
          case Json::parse_event_t::object_start:
            keys.push_back(0);
            return true;
          case Json::parse_event_t::object_end:
            if (!keys.empty()) keys.pop_back();
            return true;
          case Json::parse_event_t::key:
            // Past the cap the members are read but not stored, and the
            // whole text is refused below.
            if (keys.empty() || ++keys.back() <= kMaxObjectKeys) return true;
            too_many = true;
            return false;
          default:
            return true;
        }
      },
      false);
  if (too_many) return Json(Json::value_t::discarded);
  return out;
}

// Field readers that fail (false) on a value of the wrong type; an absent or
// null value leaves the target alone.
bool ReadString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Integers and floating-point numbers are both accepted and read as double.
bool ReadNumber(const Json& obj, const char* key, std::optional<double>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

// A non-string element fails the whole field, though the strings before it have already been
// appended; the callers drop the record in that case.
bool ReadStrings(const Json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const Json& v : *it) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

// An element that decodes as a record: an object, or null (all fields empty).
bool RecordLike(const Json& j) { return j.is_object() || j.is_null(); }

// NaN becomes 0 and other values are pinned to [0, 1]; for example, 1.7 becomes 1 and -0.2 becomes
// 0.
double Clamp01(double v) {
  if (std::isnan(v)) return 0;
  return std::min(1.0, std::max(0.0, v));
}

// Local time, to the minute, as year-month-day hour:minute; an unset time gives the empty string,
// so the field is left out of the payload.
std::string ModifiedText(const domain::FileEntry& f) {
  if (!f.ModifiedAt) return {};
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(*f.ModifiedAt));
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// JSON text with "<", ">" and "&" written as \u003c, \u003e and \u0026
// (they only occur inside strings, where the escape is equivalent).
std::string EscapeHTML(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

// The position just after the end of the JSON value that starts at pos, or
// npos when the value is cut off. Only finds the extent; validity is checked
// by the parser afterwards.
size_t ValueEnd(std::string_view text, size_t pos) {
  // pos must be inside text.
  char c = text[pos];
  if (c == '"') {
    for (size_t i = pos + 1; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  if (c == '{' || c == '[') {
    int depth = 0;
    bool in_string = false;
    for (size_t i = pos; i < text.size(); ++i) {
      char d = text[i];
      if (in_string) {
        if (d == '\\') {
          ++i;
        } else if (d == '"') {
          in_string = false;
        }
      } else if (d == '"') {
        in_string = true;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  size_t i = pos;
  while (i < text.size() && !IsSpace(text[i]) && text[i] != ',' && text[i] != ']' &&
         text[i] != '}')
    ++i;
  return i == text.size() ? std::string_view::npos : i;
}

// Text for error messages. It is the whole value at pos when that is complete and at most 40
// characters; otherwise it is just the single character at pos. A 100-character string, for
// example, reports only its opening quote.
std::string TokenText(std::string_view text, size_t pos) {
  size_t end = ValueEnd(text, pos);
  if (end == std::string_view::npos || end - pos > 40) end = std::min(text.size(), pos + 1);
  return std::string(text.substr(pos, end - pos));
}

}  // namespace

Sorter NewSorter(std::shared_ptr<Completer> completer) { return Sorter(std::move(completer)); }

// ---- the request ---------------------------------------------------------------------------

std::string buildPayload(const std::vector<domain::FileEntry>& files, int limit,
                         const IDSet& placed, const IDSet& copies) {
  // A limit of zero or less means kDefaultMaxFiles. Directories are skipped and don't count toward
  // the limit, and files past it are left out of the payload.
  if (limit <= 0) limit = kDefaultMaxFiles;
  Json list = Json::array();
  // When both sets are empty the set lookups are skipped for every file.
  const bool mark = !placed.empty() || !copies.empty();
  for (const domain::FileEntry& f : files) {
    if (f.IsDir) continue;
    if (static_cast<int>(list.size()) >= limit) break;
    Json m;
    m["id"] = f.ID;
    m["path"] = f.RelativePath;
    m["name"] = f.Name;
    m["extension"] = f.Extension;
    m["size"] = f.Size;
    if (std::string t = ModifiedText(f); !t.empty()) m["modified_at"] = t;
    // The placed and copy flags are written only when true, keeping each entry short.
    if (mark && placed.count(f.ID) != 0) m["placed"] = true;
    if (mark && copies.count(f.ID) != 0) m["copy"] = true;
    list.push_back(std::move(m));
  }
  // With no files to send, the empty result makes Analyze return an empty Analysis without calling
  // the completer.
  if (list.empty()) return {};
  // Names that are not valid UTF-8 go out with U+FFFD in place of the bad bytes.
  return EscapeHTML(list.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Goes into the template's second placeholder when duplicates are asked for; kDupesEmpty is used
// otherwise.
const std::string_view kDupesExample =
    R"("duplicates": [{"action":"duplicate","keepId":"<id>","extraIds":["<id>"],"confidence":0.9,"reason":"<short>"}])";
const std::string_view kDupesEmpty = R"("duplicates": [])";
const std::string_view kDupesRule =
    "\nduplicates: only copy:true names that are the same file (action=duplicate) or "
    "different versions (action=keep_all, extraIds []).";

// Holds four %s placeholders, filled in this order: the language of the reasons, the duplicates
// section, the allowed folder names and the duplicates rule.
std::string systemTemplate() {
  return "Return only this JSON object:\n"
         R"({"groups":[{"primaryId":"<id>","memberIds":["<id>","<id>"],"confidence":0.9,"reason":"<short>"}],"suggestions":[{"fileId":"<id>","folder":"<folder>","confidence":0.9,"reason":"<short in %s>"}],%s})"
         "\n"
         "groups: same project/task files (e.g. docs, sheets, design, media of the same "
         "project/timeframe) OR video+subtitle / song+lyrics / RAW+XMP; no singletons; "
         "primaryId is the main project file or media.\n"
         "suggestions: files without placed:true; folder is one of: %s. Never use the "
         "file's current parent path (the dump / inbox dir in path) as folder.%s\n"
         "Copy id from the files list. Empty sections use []. No other text.";
}

Prompt buildAnalyzePrompt(std::string_view locale, std::string payload,
                          const std::vector<std::string>& allowed, bool dupes) {
  // A locale starting with "zh" asks for reasons in Chinese; any other locale asks for English.
  std::string language = locale.starts_with("zh") ? "简体中文" : "English";
  std::string names;
  for (const std::string& n : allowed) {
    if (!names.empty()) names += " | ";
    names += n;
  }
  // With no allowed folders the model is told that the only target is the root.
  if (allowed.empty()) names = "\"\" (root)";
  const std::string values[4] = {language, std::string(dupes ? kDupesExample : kDupesEmpty),
                                 names, dupes ? std::string(kDupesRule) : std::string()};
  // Fill the placeholders in order; a value's own "%s" stays as it is.
  const std::string tmpl = systemTemplate();
  std::string system;
  size_t from = 0;
  // Each step copies the template up to its next "%s", appends the value and moves 2 characters
  // past the placeholder. The search runs over tmpl rather than the result, and it needs at least
  // four placeholders in the template.
  for (const std::string& v : values) {
    size_t at = tmpl.find("%s", from);
    system.append(tmpl, from, at - from);
    system += v;
    from = at + 2;
  }
  // Whatever follows the last placeholder.
  system.append(tmpl, from);
  return {std::move(system), std::move(payload)};
}

base::Result<std::string> Sorter::completeJSON(std::stop_token stop,
                                               const AnalyzeOptions& opts,
                                               const std::string& system,
                                               const std::string& prompt) {
  // A completer that is also a jsonCompleter gets the system text and the prompt as separate
  // arguments. Any other completer gets one text with the two joined by a blank line.
  if (auto* j = dynamic_cast<jsonCompleter*>(completer_.get())) {
    return j->CompleteJSON(stop, opts.APIKey, opts.Model, opts.Providers, system, prompt,
                           kAnalyzeMaxTokens, 0);
  }
  return completer_->Complete(stop, opts.APIKey, opts.Model, opts.Providers,
                              system + "\n\n" + prompt, kAnalyzeMaxTokens, 0);
}

base::Result<Analysis> Sorter::Analyze(std::stop_token stop,
                                       const std::vector<domain::FileEntry>& files,
                                       const IDSet& placed, const IDSet& copies, bool dupes,
                                       const AnalyzeOptions& opts) {
  std::string payload = buildPayload(files, opts.MaxFiles, placed, copies);
  if (payload.empty()) return Analysis{};
  Prompt p = buildAnalyzePrompt(opts.Locale, std::move(payload), opts.AllowedFolders, dupes);
  base::Result<std::string> reply = completeJSON(stop, opts, p.System, p.User);
  if (!reply.ok()) return reply.error();
  // A reply that is only whitespace is an error, unlike a reply whose sections are all empty.
  if (base::TrimSpace(*reply).empty()) return base::Error("ai: empty completion");
  FileIndex index;
  // The index covers every entry in files, including directories and files cut off by the limit,
  // so their IDs still pass the checks. It holds pointers into files, which stays alive through
  // ParseAnalyze.
  for (const domain::FileEntry& f : files) index.emplace(f.ID, &f);
  return ParseAnalyze(*reply, index, opts.AllowedFolders, opts.ConfidenceHigh,
                      opts.ConfidenceLow);
}

// ---- reading replies ------------------------------------------------------------------------

int jsonDepth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// Prefers a ```json fence and falls back to a bare ``` fence. It keeps the text after the opening
// fence up to the next ```, or to the end when no closing fence follows. Anything before the fence
// is dropped, so "Here:\n```json\n{...}\n```" yields "{...}"; text without a fence is returned
// trimmed.
std::string stripJSONFences(std::string_view in) {
  std::string_view text = base::TrimSpace(in);
  size_t at = text.find("```json");
  size_t skip = 7;
  if (at == std::string_view::npos) {
    at = text.find("```");
    skip = 3;
  }
  if (at == std::string_view::npos) return std::string(text);
  text = text.substr(at + skip);
  if (size_t end = text.find("```"); end != std::string_view::npos) text = text.substr(0, end);
  return Trimmed(text);
}

// Finds the first occurrence of the quoted key and returns everything from the next '[' to the end
// of the text, not just that array; decodeArrayElements stops at the array's closing ']'. Returns
// an empty view when either the key or a '[' after it is missing.
std::string_view arrayAfterKey(std::string_view text, std::string_view key) {
  std::string quoted = "\"" + std::string(key) + "\"";
  size_t at = text.find(quoted);
  if (at == std::string_view::npos) return {};
  size_t open = text.find('[', at + quoted.size());
  if (open == std::string_view::npos) return {};
  return text.substr(open);
}

// Joins raw element texts back into one array text for the section parsers.
std::string wrapArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    out += items[i];
  }
  return out + "]";
}

// The array starts at the first '[' whose next non-space character is '{', or that ends the text,
// so a leading array of plain values is passed over. Elements are taken one at a time and each
// must be valid JSON. At the first problem the elements read so far are kept in items and the
// problem goes into error. Callers fail only when items is empty and error is set.
Elements decodeArrayElements(std::string_view in) {
  Elements out;
  std::string_view text = base::TrimSpace(in);
  if (text == "[]") return out;
  size_t start = std::string_view::npos;
  for (size_t i = text.find('['); i != std::string_view::npos; i = text.find('[', i + 1)) {
    size_t j = i + 1;
    while (j < text.size() && IsSpace(text[j])) ++j;
    if (j == text.size() || text[j] == '{') {
      start = i;
      break;
    }
  }
  if (start == std::string_view::npos) {
    out.error = base::Error("ai: no JSON array in response");
    return out;
  }
  size_t pos = start + 1;
  bool first = true;
  auto skip = [&] {
    while (pos < text.size() && IsSpace(text[pos])) ++pos;
  };
  const base::Error eof("ai: truncated JSON array: unexpected EOF");
  for (;;) {
    skip();
    if (pos >= text.size()) {
      out.error = eof;
      return out;
    }
    // The closing bracket ends the array normally, keeping every element read.
    if (text[pos] == ']') return out;
    if (text[pos] == '}') {
      out.error = base::Error("ai: truncated JSON array: expected ] but got }");
      return out;
    }
    if (!first) {
      if (text[pos] != ',') {
        out.error = base::Errorf(
            "ai: truncated JSON array: invalid character {} after array element",
            TokenText(text, pos));
        return out;
      }
      ++pos;
      skip();
      if (pos >= text.size()) {
        out.error = eof;
        return out;
      }
      // Catches ",]", ",}" and ",," where a value should follow the comma.
      if (text[pos] == ']' || text[pos] == '}' || text[pos] == ',') {
        out.error = base::Errorf(
            "ai: truncated JSON array: invalid character {} looking for a value",
            std::string(1, text[pos]));
        return out;
      }
    }
    size_t end = ValueEnd(text, pos);
    if (end == std::string_view::npos) {
      out.error = eof;
      return out;
    }
    std::string_view value = text.substr(pos, end - pos);
    // The element sits one level inside the outer array, so kMaxDepth - 1 keeps the whole text
    // within kMaxDepth.
    if (jsonDepth(value) > kMaxDepth - 1) {
      out.error = base::Errorf("ai: truncated JSON array: nesting deeper than {}", kMaxDepth);
      return out;
    }
    // accept checks the syntax without building a value; ParseBounded parses each element later.
    if (!Json::accept(value)) {
      out.error = base::Errorf("ai: truncated JSON array: invalid value {}",
                               TokenText(text, pos));
      return out;
    }
    out.items.emplace_back(value);
    pos = end;
    first = false;
  }
}

// ---- advice ------------------------------------------------------------------------------

AllowedLookup allowedLookup(const std::vector<std::string>& names) {
  AllowedLookup out;
  for (const std::string& n : names) {
    std::string t = Trimmed(n);
    if (t.empty()) continue;
    out.emplace(base::ToLower(t), t);
  }
  return out;
}

// An empty or all-space folder means the root and succeeds as "". A NUL byte, a leading '/', any
// backslash or a drive-letter prefix such as "C:" is refused. So is any segment that is empty
// after trimming ("a//b" or a trailing '/') or that is "." or "..". Segments are trimmed, so "
// Docs / Work " becomes "Docs/Work".
base::Result<std::string> safeFolder(std::string_view in) {
  std::string_view f = base::TrimSpace(in);
  if (f.empty()) return std::string();
  const base::Error unsafe("ai: unsafe folder");
  if (f.find('\0') != std::string_view::npos || f.front() == '/' ||
      f.find('\\') != std::string_view::npos)
    return unsafe;
  if (f.size() >= 2 && f[1] == ':' &&
      ((f[0] >= 'A' && f[0] <= 'Z') || (f[0] >= 'a' && f[0] <= 'z')))
    return unsafe;
  std::string out;
  size_t from = 0;
  for (;;) {
    size_t slash = f.find('/', from);
    std::string_view seg =
        base::TrimSpace(f.substr(from, slash == std::string_view::npos ? f.npos : slash - from));
    if (seg.empty() || seg == "." || seg == "..") return unsafe;
    if (!out.empty()) out += "/";
    out += seg;
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return out;
}

// Each segment must match an allowed name regardless of case and is replaced by that name's
// spelling. With allowed names {"Photos", "Work"}, "photos/work" becomes "Photos/Work" and
// "photos/misc" gives nullopt. An empty list or an empty folder passes unchanged. Segments are not
// trimmed here; safeFolder has already done that.
std::optional<std::string> constrainFolder(const std::string& folder,
                                           const AllowedLookup& lookup) {
  if (lookup.empty() || folder.empty()) return folder;
  std::string out;
  size_t from = 0;
  for (;;) {
    size_t slash = folder.find('/', from);
    std::string seg =
        folder.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    auto it = lookup.find(base::ToLower(seg));
    if (it == lookup.end()) return std::nullopt;
    if (!out.empty()) out += "/";
    out += it->second;
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  return out;
}

// Only an array with no decoded element fails, and its error is wrapped with "ai: group json". A
// group needs a known primary and a confidence of at least low. Confidence is not clamped, but
// values above 1 are capped at 1.
base::Result<std::vector<GroupSuggestion>> ParseGroups(std::string_view text,
                                                       const FileIndex& files,
                                                       const std::vector<std::string>&,
                                                       double, double low) {
  Elements els = decodeArrayElements(text);
  if (els.items.empty() && els.error) return base::Wrap("ai: group json", *els.error);
  std::vector<GroupSuggestion> out;
  for (const std::string& raw : els.items) {
    Json j = ParseBounded(raw);
    // A null element passes RecordLike but carries no fields, so it is skipped here.
    if (!RecordLike(j) || j.is_null()) continue;
    std::string primary, reason;
    std::optional<double> conf;
    std::vector<std::string> members;
    if (!ReadString(j, "primaryId", primary) || !ReadStrings(j, "memberIds", members) ||
        !ReadNumber(j, "confidence", conf) || !ReadString(j, "reason", reason))
      continue;
    if (primary.empty() || files.count(primary) == 0) continue;
    if (!conf || std::isnan(*conf) || *conf < low) continue;
    GroupSuggestion g;
    g.PrimaryID = primary;
    std::set<std::string> kept;
    for (const std::string& m : members) {
      if (m.empty() || files.count(m) == 0 || !kept.insert(m).second) continue;
      g.MemberIDs.push_back(m);
    }
    // For example, primary "p" with members ["a", "a", "zz"], where "zz" is unknown, keeps {"a"}
    // and becomes ["p", "a"], which is just enough to pass the two-member check.
    if (kept.count(primary) == 0) g.MemberIDs.insert(g.MemberIDs.begin(), primary);
    if (g.MemberIDs.size() < 2) continue;
    g.Confidence = std::min(1.0, *conf);
    g.Reason = Trimmed(reason);
    out.push_back(std::move(g));
  }
  return out;
}

// Confidence is clamped before it is compared with low, and the folder must pass both safeFolder
// and constrainFolder. An empty folder survives both and means the root. Unlike the other parsers,
// a result with no suggestions is an error.
base::Result<std::vector<Suggestion>> ParseSuggestions(std::string_view text,
                                                       const FileIndex& files,
                                                       const std::vector<std::string>& allowed,
                                                       double, double low) {
  Elements els = decodeArrayElements(text);
  if (els.items.empty() && els.error) return *els.error;
  AllowedLookup lookup = allowedLookup(allowed);
  std::vector<Suggestion> out;
  std::set<std::string> done;
  for (const std::string& raw : els.items) {
    Json j = ParseBounded(raw);
    if (!RecordLike(j) || j.is_null()) continue;
    std::string id, folder, reason;
    std::optional<double> conf;
    if (!ReadString(j, "fileId", id) || !ReadString(j, "folder", folder) ||
        !ReadNumber(j, "confidence", conf) || !ReadString(j, "reason", reason))
      continue;
    // The first accepted suggestion for a file wins. done is filled only on acceptance, so a
    // rejected earlier entry does not block a later one for the same file.
    if (files.count(id) == 0 || done.count(id) != 0) continue;
    if (!conf) continue;
    double c = Clamp01(*conf);
    if (c < low) continue;
    base::Result<std::string> safe = safeFolder(folder);
    if (!safe.ok()) continue;
    std::optional<std::string> constrained = constrainFolder(*safe, lookup);
    if (!constrained) continue;
    done.insert(id);
    out.push_back({id, *constrained, c, Trimmed(reason)});
  }
  if (out.empty()) return base::Error("ai: no valid suggestions");
  return out;
}

// Only action "duplicate" is kept, regardless of case and surrounding spaces, so "keep_all"
// verdicts are dropped. Extras leave out the kept file, unknown IDs and repeats, and a verdict
// with no extras left is dropped.
base::Result<std::vector<DupVerdict>> ParseDupVerdicts(std::string_view text,
                                                       const FileIndex& files,
                                                       const std::vector<std::string>&,
                                                       double, double low) {
  Elements els = decodeArrayElements(text);
  if (els.items.empty() && els.error) return *els.error;
  std::vector<DupVerdict> out;
  for (const std::string& raw : els.items) {
    Json j = ParseBounded(raw);
    if (!RecordLike(j) || j.is_null()) continue;
    std::string keep, action, reason;
    std::vector<std::string> extras;
    std::optional<double> conf;
    if (!ReadString(j, "keepId", keep) || !ReadStrings(j, "extraIds", extras) ||
        !ReadString(j, "action", action) || !ReadNumber(j, "confidence", conf) ||
        !ReadString(j, "reason", reason))
      continue;
    if (base::ToLower(base::TrimSpace(action)) != "duplicate") continue;
    if (!conf) continue;
    double c = Clamp01(*conf);
    if (c < low) continue;
    if (files.count(keep) == 0) continue;
    DupVerdict v;
    v.KeepID = keep;
    std::set<std::string> seen;
    for (const std::string& e : extras) {
      if (e == keep || files.count(e) == 0 || !seen.insert(e).second) continue;
      v.ExtraIDs.push_back(e);
    }
    if (v.ExtraIDs.empty()) continue;
    v.Confidence = c;
    v.Reason = Trimmed(reason);
    out.push_back(std::move(v));
  }
  return out;
}

namespace {

// Any quoted section key anywhere in the text, even inside a string value, selects the object
// reading.
bool LooksLikeAnalyzeFile(std::string_view text) {
  return text.find("\"groups\"") != std::string_view::npos ||
         text.find("\"suggestions\"") != std::string_view::npos ||
         text.find("\"duplicates\"") != std::string_view::npos;
}

// A failed section becomes empty, so one bad section does not cost the others.
template <typename T>
std::vector<T> OrEmpty(base::Result<std::vector<T>> r) {
  if (!r.ok()) return {};
  return std::move(*r);
}

// First tries to parse everything from the first '{' as one object and re-serializes each section
// it finds. When that parse fails, for example on prose after the object or a cut-off reply, each
// section still missing is found with arrayAfterKey in the raw text and decoded as far as it goes.
Analysis AnalyzeFromFile(std::string_view text, const FileIndex& files,
                         const std::vector<std::string>& allowed, double high, double low) {
  const char* keys[3] = {"groups", "suggestions", "duplicates"};
  std::optional<std::string> sections[3];
  if (size_t brace = text.find('{'); brace != std::string_view::npos) {
    Json obj = ParseBounded(text.substr(brace));
    if (obj.is_object()) {
      for (int i = 0; i < 3; ++i) {
        if (auto it = obj.find(keys[i]); it != obj.end()) sections[i] = it->dump();
      }
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (sections[i]) continue;
    std::string_view rest = arrayAfterKey(text, keys[i]);
    if (!rest.empty()) sections[i] = std::string(rest);
  }
  Analysis out;
  if (sections[0]) out.Groups = OrEmpty(ParseGroups(*sections[0], files, allowed, high, low));
  if (sections[1])
    out.Suggestions = OrEmpty(ParseSuggestions(*sections[1], files, allowed, high, low));
  if (sections[2])
    out.Duplicates = OrEmpty(ParseDupVerdicts(*sections[2], files, allowed, high, low));
  return out;
}

// Sorts the elements by their "kind" tag. Untagged elements, including nulls, go with the
// suggestions, and unknown kinds are dropped. If no element carries a kind, the whole text is read
// as a plain suggestions array, and its error, "no valid suggestions" included, is returned.
// Otherwise each bucket is re-wrapped and parsed on its own, and a failed bucket becomes empty.
base::Result<Analysis> ParseKindArray(std::string_view text, const FileIndex& files,
                                      const std::vector<std::string>& allowed, double high,
                                      double low) {
  Elements els = decodeArrayElements(text);
  if (els.items.empty() && els.error) return *els.error;
  std::vector<std::string> groups, suggestions, dups;
  bool any_kind = false;
  for (const std::string& raw : els.items) {
    Json j = ParseBounded(raw);
    if (!RecordLike(j)) continue;
    std::string kind;
    // An object whose "kind" is not a string is skipped entirely.
    if (j.is_object() && !ReadString(j, "kind", kind)) continue;
    kind = base::ToLower(base::TrimSpace(kind));
    if (!kind.empty()) any_kind = true;
    if (kind == "group") {
      groups.push_back(raw);
    } else if (kind == "suggest" || kind == "suggestion" || kind.empty()) {
      suggestions.push_back(raw);
    } else if (kind == "dup" || kind == "duplicate") {
      dups.push_back(raw);
    }
  }
  Analysis out;
  if (!any_kind) {
    base::Result<std::vector<Suggestion>> s =
        ParseSuggestions(text, files, allowed, high, low);
    if (!s.ok()) return s.error();
    out.Suggestions = std::move(*s);
    return out;
  }
  if (!groups.empty())
    out.Groups = OrEmpty(ParseGroups(wrapArray(groups), files, allowed, high, low));
  if (!suggestions.empty())
    out.Suggestions =
        OrEmpty(ParseSuggestions(wrapArray(suggestions), files, allowed, high, low));
  if (!dups.empty())
    out.Duplicates = OrEmpty(ParseDupVerdicts(wrapArray(dups), files, allowed, high, low));
  return out;
}

}  // namespace

base::Result<Analysis> ParseAnalyze(std::string_view reply, const FileIndex& files,
                                    const std::vector<std::string>& allowed, double high,
                                    double low) {
  std::string text = stripJSONFences(reply);
  if (LooksLikeAnalyzeFile(text)) return AnalyzeFromFile(text, files, allowed, high, low);
  return ParseKindArray(text, files, allowed, high, low);
}

// Maps each non-primary member to its group's primary only when exactly one primary claims it. For
// example, groups p1:{p1, a, b} and p2:{p2, b} give only a→p1, because b is claimed by two
// primaries. Primaries themselves never get an entry.
std::map<std::string, std::string> FollowMap(const std::vector<GroupSuggestion>& groups) {
  std::map<std::string, std::set<std::string>> claims;
  for (const GroupSuggestion& g : groups) {
    if (g.PrimaryID.empty() || g.MemberIDs.size() < 2) continue;
    for (const std::string& m : g.MemberIDs) {
      if (m.empty() || m == g.PrimaryID) continue;
      claims[m].insert(g.PrimaryID);
    }
  }
  std::map<std::string, std::string> out;
  for (const auto& [member, primaries] : claims) {
    if (primaries.size() == 1) out.emplace(member, *primaries.begin());
  }
  return out;
}

}  // namespace larkspur::ai
