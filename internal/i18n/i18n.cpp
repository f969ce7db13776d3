/*
 * Translates text keys for a locale from embedded JSON translation files, and picks the localized
 * update page. Each lookup builds a candidate list (the locale, its language part, then "en"). It
 * walks the candidates, parsing each file once into a process-wide cache. It then follows the
 * dotted key through nested objects to a string leaf. TN adds a plural suffix before the lookup
 * and puts the count in place of "%d". The updater functions reuse the same candidate order
 * against the embedded web interface.
 */
#include "internal/i18n/i18n.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "internal/base/locale.h"
#include "internal/webui/webui.h"

namespace larkspur::i18n {
namespace {

using Json = nlohmann::json;

// Example: "zh-CN" gives {"zh-CN", "zh", "en"}, "en" gives {"en", "en", "en"} and "" gives only
// {"en"}, because empty candidates are skipped; duplicates are harmless since a repeated candidate
// finds the same file or none again.
std::vector<std::string> Candidates(std::string_view locale) {
  std::vector<std::string> out;
  auto add = [&](std::string_view c) {
    if (!c.empty()) out.emplace_back(c);
  };
  add(locale);
  size_t dash = locale.find('-');
  // A dash at position 0 (as in "-x") is not treated as a separator, so the whole locale is added
  // a second time.
  add(dash != std::string_view::npos && dash > 0 ? locale.substr(0, dash) : locale);
  add("en");
  return out;
}

// Parsed translation files by locale; only files that exist and parse are kept.
const Json* Translations(const std::string& locale) {
  // The mutex guards both the lookup and the insertion; returned pointers stay valid after the
  // lock is released because std::map never moves its nodes and no entry is ever erased.
  static std::mutex mu;
  static std::map<std::string, Json> cache;
  std::lock_guard lock(mu);
  auto it = cache.find(locale);
  if (it != cache.end()) return &it->second;
  std::string_view text = EmbeddedFile(locale + ".json");
  // A missing or unparsable file is not cached, so it is looked up and parsed again on every call
  // that reaches it.
  if (text.empty()) return nullptr;
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return nullptr;
  return &cache.emplace(locale, std::move(parsed)).first->second;
}

// Splits key at each dot and descends one object level per part: "tray.tidy" finds
// root["tray"]["tidy"]; an object or number at the end, or a non-object midway, gives nullopt.
std::optional<std::string> Lookup(const Json& root, std::string_view key) {
  const Json* node = &root;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    std::string part(
        key.substr(start, dot == std::string_view::npos ? key.npos : dot - start));
    if (!node->is_object()) return std::nullopt;
    auto it = node->find(part);
    if (it == node->end()) return std::nullopt;
    node = &*it;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!node->is_string()) return std::nullopt;
  return node->get<std::string>();
}

}  // namespace

std::string T(std::string_view locale, std::string_view key) {
  for (const std::string& c : Candidates(locale)) {
    const Json* tree = Translations(c);
    if (tree == nullptr) continue;
    // The first candidate file that holds a string wins, so a key missing in "zh-CN" is still
    // taken from "zh" or "en" before falling back to the key text.
    if (std::optional<std::string> text = Lookup(*tree, key)) return *text;
  }
  return std::string(key);
}

std::string TN(std::string_view locale, std::string_view key, int64_t n) {
  // Only Chinese locales ignore the singular; every other locale, including "" (which resolves to
  // "en"), uses "_one" for exactly 1 and "_other" for everything else, 0 included.
  const bool one = n == 1 && !locale.starts_with("zh");
  std::string k(key);
  std::string text;
  for (const std::string& c : Candidates(locale)) {
    const Json* tree = Translations(c);
    if (tree == nullptr) continue;
    std::optional<std::string> found = Lookup(*tree, k + (one ? "_one" : "_other"));
    // The plain key serves texts without plural forms, e.g. "menu.quit" for any n.
    if (!found) found = Lookup(*tree, k);
    if (found) {
      text = *found;
      break;
    }
  }
  // An empty translation is treated like a missing one, so the key itself is used.
  if (text.empty()) text = k;
  std::string count = std::to_string(n);
  for (size_t at = text.find("%d"); at != std::string::npos; at = text.find("%d", at)) {
    text.replace(at, 2, count);
    // Skipping past the inserted digits moves the search on, so each "%d" is replaced once:
    // "Tidied %d files" with n=3 becomes "Tidied 3 files".
    at += count.size();
  }
  return text;
}

// Returns the content of the first embedded page that exists among the candidates, so "de" yields
// the English page.
std::string UpdaterHTML(std::string_view locale) {
  for (const std::string& c : Candidates(locale)) {
    if (const webui::Asset* page = webui::Find("/update/" + c + ".html")) {
      return std::string(page->content);
    }
  }
  return "";
}

std::string UpdaterPage(std::string_view locale) {
  for (const std::string& c : Candidates(locale)) {
    std::string path = "/update/" + c + ".html";
    if (webui::Find(path) != nullptr) return path;
  }
  // This default is returned even when the interface holds no English page either.
  return "/update/en.html";
}

std::string DetectSystemLocale() { return base::DetectSystemLocale(); }

// An empty setting means "not chosen", so the environment decides; any other value is used
// unchanged, without checking that a translation exists.
std::string ChosenLocale(std::string_view configured) {
  return configured.empty() ? DetectSystemLocale() : std::string(configured);
}

}  // namespace larkspur::i18n
