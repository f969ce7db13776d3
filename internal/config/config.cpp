#include "internal/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <toml++/toml.h>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/base/tomlcheck.h"

#ifndef LARKSPUR_DATA_DIR
#define LARKSPUR_DATA_DIR ""
#endif
#ifndef LARKSPUR_API_BASE_URL
#define LARKSPUR_API_BASE_URL ""
#endif

namespace larkspur::config {
namespace {

using Json = nlohmann::json;

// One entry per field, in file order: TOML key, JSON key and member.
enum class Kind { kString, kBool, kInt, kFloat, kList, kMap };

struct Field {
  const char* toml;
  const char* json;
  Kind kind;
  std::string Config::*s = nullptr;
  bool Config::*b = nullptr;
  int64_t Config::*i = nullptr;
  double Config::*f = nullptr;
};

Field S(const char* t, const char* j, std::string Config::*m) {
  return {t, j, Kind::kString, m};
}
Field B(const char* t, const char* j, bool Config::*m) {
  return {t, j, Kind::kBool, nullptr, m};
}
Field I(const char* t, const char* j, int64_t Config::*m) {
  return {t, j, Kind::kInt, nullptr, nullptr, m};
}
Field F(const char* t, const char* j, double Config::*m) {
  return {t, j, Kind::kFloat, nullptr, nullptr, nullptr, m};
}

const std::vector<Field>& Fields() {
  static const std::vector<Field> fields = {
      S("locale", "locale", &Config::Locale),
      S("theme", "theme", &Config::Theme),
      B("close_to_tray", "closeToTray", &Config::CloseToTray),
      B("launch_at_login", "launchAtLogin", &Config::LaunchAtLogin),
      B("context_menu_enabled", "contextMenuEnabled", &Config::ContextMenuEnabled),
      I("privacy_policy_accepted_at", "privacyPolicyAcceptedAt",
        &Config::PrivacyAcceptedAt),
      S("api_base_url", "apiBaseURL", &Config::APIBaseURL),
      S("lark_api_key", "larkApiKey", &Config::LarkAPIKey),
      S("lark_api_url", "larkApiUrl", &Config::LarkAPIURL),
      S("access_token", "accessToken", &Config::AccessToken),
      S("refresh_token", "refreshToken", &Config::RefreshToken),
      I("token_expires", "tokenExpires", &Config::TokenExpires),
      I("user_id", "userId", &Config::UserID),
      B("is_admin", "isAdmin", &Config::IsAdmin),
      S("last_sort_dir", "lastSortDir", &Config::LastSortDir),
      S("default_output_dir", "defaultOutputDir", &Config::DefaultOutputDir),
      B("scan_recursive", "scanRecursive", &Config::ScanRecursive),
      B("include_hidden", "includeHidden", &Config::IncludeHidden),
      S("collision_policy", "collisionPolicy", &Config::CollisionPolicy),
      S("duplicate_policy", "duplicatePolicy", &Config::DuplicatePolicy),
      S("duplicate_detect", "duplicateDetect", &Config::DuplicateDetect),
      S("duplicate_keep", "duplicateKeep", &Config::DuplicateKeep),
      S("folder_locale", "folderLocale", &Config::FolderLocale),
      B("preview_on_execute", "previewOnExecute", &Config::PreviewOnExecute),
      S("tidy_model", "tidyModel", &Config::TidyModel),
      F("ai_confidence_high", "aiConfidenceHigh", &Config::AIConfidenceHigh),
      F("ai_confidence_low", "aiConfidenceLow", &Config::AIConfidenceLow),
      {"enabled_rule_packs", "enabledRulePacks", Kind::kList},
      {"folder_overrides", "folderOverrides", Kind::kMap},
      S("tidy_mode", "tidyMode", &Config::TidyMode),
      S("tray_default_folder", "trayDefaultFolder", &Config::TrayDefaultFolder),
      B("tray_auto_apply", "trayAutoApply", &Config::TrayAutoApply),
      B("hide_dock", "hideDock", &Config::HideDock),
      B("notify_enabled", "notifyEnabled", &Config::NotifyEnabled),
      B("pet_enabled", "petEnabled", &Config::PetEnabled),
  };
  return fields;
}

std::mutex g_sequence_mu;
std::mutex g_write_mu;

// ---- decoding -------------------------------------------------------------

// Decodes a TOML document over the defaults, so that a key the file lacks (a
// hand-written file of a line or two) keeps its fresh default; any value of
// the wrong type fails the whole decode.
std::optional<Config> DecodeTOML(std::string_view text) {
  if (!base::CheckTOMLNesting(text).ok()) return std::nullopt;
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  Config cfg = Defaults();
  for (const Field& f : Fields()) {
    const toml::node* node = table.get(f.toml);
    if (node == nullptr) continue;
    switch (f.kind) {
      case Kind::kString:
        if (!node->is_string()) return std::nullopt;
        cfg.*f.s = node->as_string()->get();
        break;
      case Kind::kBool:
        if (!node->is_boolean()) return std::nullopt;
        cfg.*f.b = node->as_boolean()->get();
        break;
      case Kind::kInt:
        if (!node->is_integer()) return std::nullopt;
        cfg.*f.i = node->as_integer()->get();
        break;
      case Kind::kFloat:
        // A float may have been written without a decimal point.
        if (node->is_floating_point()) {
          cfg.*f.f = node->as_floating_point()->get();
        } else if (node->is_integer()) {
          cfg.*f.f = static_cast<double>(node->as_integer()->get());
        } else {
          return std::nullopt;
        }
        break;
      case Kind::kList: {
        const toml::array* arr = node->as_array();
        if (arr == nullptr) return std::nullopt;
        cfg.EnabledRulePacks.clear();  // the file's list replaces the default
        for (const toml::node& item : *arr) {
          if (!item.is_string()) return std::nullopt;
          cfg.EnabledRulePacks.push_back(item.as_string()->get());
        }
        break;
      }
      case Kind::kMap: {
        const toml::table* map = node->as_table();
        if (map == nullptr) return std::nullopt;
        cfg.FolderOverrides.clear();
        for (const auto& [key, value] : *map) {
          if (!value.is_string()) return std::nullopt;
          cfg.FolderOverrides[std::string(key.str())] = value.as_string()->get();
        }
        break;
      }
    }
  }
  return cfg;
}

bool JsonInt(const Json& v, int64_t& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

// Applies the keys of a JSON object to cfg. Absent keys and nulls leave the
// field alone; a value of the wrong type is an error naming the key.
base::Status ApplyJSON(const Json& j, Config& cfg) {
  if (!j.is_object()) return base::Error("json: cannot unmarshal into Config");
  for (const Field& f : Fields()) {
    auto it = j.find(f.json);
    if (it == j.end() || it->is_null()) continue;
    const Json& v = *it;
    auto bad = [&] {
      return base::Errorf("json: cannot unmarshal {} into Config.{}", v.type_name(),
                          f.json);
    };
    switch (f.kind) {
      case Kind::kString:
        if (!v.is_string()) return bad();
        cfg.*f.s = v.get<std::string>();
        break;
      case Kind::kBool:
        if (!v.is_boolean()) return bad();
        cfg.*f.b = v.get<bool>();
        break;
      case Kind::kInt:
        if (!JsonInt(v, cfg.*f.i)) return bad();
        break;
      case Kind::kFloat:
        if (!v.is_number()) return bad();
        cfg.*f.f = v.get<double>();
        break;
      case Kind::kList:
        if (!v.is_array()) return bad();
        cfg.EnabledRulePacks.clear();
        for (const Json& item : v) {
          if (!item.is_string()) return bad();
          cfg.EnabledRulePacks.push_back(item.get<std::string>());
        }
        break;
      case Kind::kMap:
        if (!v.is_object()) return bad();
        cfg.FolderOverrides.clear();
        for (const auto& [key, value] : v.items()) {
          if (!value.is_string()) return bad();
          cfg.FolderOverrides[key] = value.get<std::string>();
        }
        break;
    }
  }
  return base::Ok();
}

std::optional<Config> DecodeJSON(std::string_view text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  Config cfg = Defaults();
  if (!ApplyJSON(j, cfg).ok()) return std::nullopt;
  return cfg;
}

Config finalizeLoad(Config cfg, std::string_view raw) {
  if (raw.find("pet_enabled") == std::string_view::npos &&
      raw.find("petEnabled") == std::string_view::npos) {
    cfg.PetEnabled = true;
  }
  if ((cfg.LarkAPIKey.empty() || cfg.LarkAPIURL.empty()) &&
      base::CheckTOMLNesting(raw).ok()) {
    try {
      toml::table table = toml::parse(raw);
      const toml::node* key = table.get("moss_api_key");
      const toml::node* url = table.get("moss_api_url");
      bool ok = (key == nullptr || key->is_string()) && (url == nullptr || url->is_string());
      if (ok) {
        if (key != nullptr && cfg.LarkAPIKey.empty()) {
          cfg.LarkAPIKey = key->as_string()->get();
        }
        if (url != nullptr && cfg.LarkAPIURL.empty()) {
          cfg.LarkAPIURL = url->as_string()->get();
        }
      }
    } catch (const std::exception&) {
      // Not TOML (a JSON file): there are no legacy keys to carry over.
    }
  }
  return normalize(std::move(cfg));
}

// ---- writing --------------------------------------------------------------

// Invalid UTF-8 cannot be written to a TOML file at all (the whole file would
// then fail to load and every setting would fall back to its default), so
// invalid bytes are replaced by U+FFFD.
std::string ValidText(std::string_view s) {
  if (base::ValidUTF8(s)) return std::string(s);
  std::string out;
  while (!s.empty()) {
    base::DecodedRune d = base::DecodeRune(s);
    if (d.rune == 0xFFFD && d.size == 1) {
      base::AppendRune(out, 0xFFFD);
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

std::string BasicString(std::string_view raw) {
  std::string s = ValidText(raw);
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

// A multi-line literal string holds the text unchanged, but cannot hold three
// single quotes in a row or control characters other than tab and line feed.
bool FitsMultilineLiteral(std::string_view s) {
  if (s.find("'''") != std::string_view::npos) return false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) return false;
  }
  return base::ValidUTF8(s);
}

std::string FormatString(const std::string& s) {
  if (s.empty()) return "\"\"";
  if (s.find('\n') != std::string::npos && FitsMultilineLiteral(s)) {
    return "'''\n" + s + "'''";
  }
  return BasicString(s);
}

}  // namespace

// The shortest text that reads back as the same double, in the style of
// Go's %v: exponent form when the decimal exponent is below -4 or at least 6.
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.erase(0, 1);
  }
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (digits == "0") exp = 0;
  const int nd = static_cast<int>(digits.size());
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (nd > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out;
  }
  const int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += "0." + std::string(static_cast<size_t>(-dp), '0') + digits;
  } else if (dp >= nd) {
    out += digits + std::string(static_cast<size_t>(dp - nd), '0');
  } else {
    out += digits.substr(0, dp) + "." + digits.substr(dp);
  }
  return out;
}

const std::string& BuiltinAPIBaseURL() {
  static const std::string url = LARKSPUR_API_BASE_URL;
  return url;
}

bool Config::DedupActive() const {
  return DuplicatePolicy == "keep" || DuplicatePolicy == "delete";
}

Config Defaults() {
  Config c;
  c.Theme = "system";
  c.CloseToTray = true;
  c.ContextMenuEnabled = true;
  c.APIBaseURL = BuiltinAPIBaseURL();
  c.CollisionPolicy = "auto_rename";
  c.DuplicatePolicy = "keep_all";
  c.DuplicateDetect = "content";
  c.DuplicateKeep = "newest";
  c.PreviewOnExecute = true;
  c.AIConfidenceHigh = 0.85;
  c.AIConfidenceLow = 0.6;
  c.EnabledRulePacks = {"builtin-default"};
  c.TidyMode = "project_first";
  c.HideDock = true;
  c.NotifyEnabled = true;
  c.PetEnabled = true;
  return c;
}

base::Result<std::string> AppDataDir() {
  static const std::string fixed = LARKSPUR_DATA_DIR;
  if (!fixed.empty()) return fixed;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return base::Error("$HOME is not defined", base::ErrorKind::kNotFound);
  }
  return base::Join({home, ".larkspur"});
}

base::Status SecureDataDir() {
  base::Result<std::string> dir = AppDataDir();
  if (!dir.ok()) return dir.error();
  auto tighten = [](const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return;
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return;
    ::chmod(path.c_str(), st.st_mode & 0700);
  };
  struct stat top {};
  if (::lstat(dir->c_str(), &top) != 0) return base::Ok();
  if (!S_ISDIR(top.st_mode)) return base::Errorf("{}: not a directory", *dir);
  tighten(*dir);  // first, so that nothing below can change while we walk
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(
      *dir, std::filesystem::directory_options::skip_permission_denied, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    tighten(it->path().string());
  }
  if (ec) return base::Errorf("{}: {}", *dir, ec.message());
  return base::Ok();
}

Config normalize(Config c) {
  auto one_of = [](std::string& v, std::initializer_list<std::string_view> allowed,
                   std::string_view fallback) {
    for (std::string_view a : allowed) {
      if (v == a) return;
    }
    v = std::string(fallback);
  };
  one_of(c.TidyMode, {"project_first", "type_first", "timeline_first"}, "project_first");
  if (c.APIBaseURL.empty()) c.APIBaseURL = BuiltinAPIBaseURL();
  one_of(c.Theme, {"light", "dark", "system"}, "system");
  one_of(c.CollisionPolicy, {"auto_rename", "skip", "error", "overwrite"}, "auto_rename");
  one_of(c.DuplicatePolicy, {"keep_all", "keep", "delete"}, "keep_all");
  one_of(c.DuplicateDetect, {"content", "name_then_content"}, "content");
  one_of(c.DuplicateKeep, {"newest", "clean_name"}, "newest");
  one_of(c.FolderLocale, {"", "en", "zh-CN", "zh-TW"}, "");
  if (!(c.AIConfidenceHigh > 0 && c.AIConfidenceHigh <= 1)) c.AIConfidenceHigh = 0.85;
  if (!(c.AIConfidenceLow > 0 && c.AIConfidenceLow <= 1)) c.AIConfidenceLow = 0.6;
  if (c.EnabledRulePacks.empty()) c.EnabledRulePacks = {"builtin-default"};
  auto blank = [](const std::string& s) {
    return s.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
  };
  std::erase_if(c.FolderOverrides,
                [&](const auto& kv) { return blank(kv.first) || blank(kv.second); });
  return c;
}

LoadResult Load() {
  base::Result<std::string> dir = AppDataDir();
  if (!dir.ok()) return {Defaults(), dir.error()};
  base::Result<std::string> raw = base::ReadFile(base::Join({*dir, "config.toml"}));
  if (!raw.ok()) return {Defaults(), std::nullopt};
  std::optional<Config> decoded = DecodeTOML(*raw);
  if (!decoded) decoded = DecodeJSON(*raw);
  if (!decoded) return {Defaults(), std::nullopt};
  return {finalizeLoad(std::move(*decoded), *raw), std::nullopt};
}

std::string marshalTOML(const Config& c) {
  std::string out;
  auto key = [&](const char* name, const std::string& value, const char* comment = nullptr) {
    out += name;
    out += " = ";
    out += value;
    if (comment != nullptr) {
      out += "  # ";
      out += comment;
    }
    out += '\n';
  };
  auto str = [](const std::string& s) { return FormatString(s); };
  auto boolean = [](bool b) { return std::string(b ? "true" : "false"); };
  auto integer = [](int64_t i) { return std::to_string(i); };
  auto list = [](const std::vector<std::string>& items) {
    if (items.empty()) return std::string("[]");
    std::string s = "[";
    for (size_t i = 0; i < items.size(); i++) {
      if (i > 0) s += ", ";
      s += BasicString(items[i]);
    }
    return s + "]";
  };
  auto map = [](const std::map<std::string, std::string>& m) {
    if (m.empty()) return std::string("{}");
    std::string s = "{ ";
    bool first = true;
    for (const auto& [k, v] : m) {  // std::map iterates in byte order
      if (!first) s += ", ";
      first = false;
      s += BasicString(k) + " = " + BasicString(v);
    }
    return s + " }";
  };

  out += "# Larkspur Configuration\n";
  out += "# Edit with care — invalid values will be reset to defaults on next launch.\n\n";
  out += "# --- General ---\n";
  key("locale", str(c.Locale));
  key("theme", str(c.Theme), "light | dark | system");
  key("close_to_tray", boolean(c.CloseToTray), "default: true");
  key("launch_at_login", boolean(c.LaunchAtLogin));
  key("context_menu_enabled", boolean(c.ContextMenuEnabled), "right-click menu registration");
  key("privacy_policy_accepted_at", integer(c.PrivacyAcceptedAt));
  out += "\n# --- API ---\n";
  key("api_base_url", str(c.APIBaseURL));
  key("lark_api_key", str(c.LarkAPIKey), "LarkAI gateway API key");
  key("lark_api_url", str(c.LarkAPIURL), "override gateway base URL");
  out += "\n# --- File Sorting ---\n";
  key("last_sort_dir", str(c.LastSortDir));
  key("default_output_dir", str(c.DefaultOutputDir), "empty = sort in place");
  key("scan_recursive", boolean(c.ScanRecursive), "include subdirectories when scanning");
  key("include_hidden", boolean(c.IncludeHidden), "include hidden files when scanning");
  key("collision_policy", str(c.CollisionPolicy), "auto_rename | skip | error | overwrite");
  key("duplicate_policy", str(c.DuplicatePolicy), "keep_all | keep | delete");
  key("duplicate_detect", str(c.DuplicateDetect), "content | name_then_content");
  key("duplicate_keep", str(c.DuplicateKeep), "newest | clean_name");
  key("folder_locale", str(c.FolderLocale),
      "archive folder language: \"\" = follow app, or zh-CN | zh-TW | en");
  key("preview_on_execute", boolean(c.PreviewOnExecute),
      "require preview confirmation before moving");
  key("tidy_model", str(c.TidyModel),
      "AI model for sorting suggestions (empty = backend default)");
  key("ai_confidence_high", FormatFloat(c.AIConfidenceHigh), "auto-accept threshold (0-1)");
  key("ai_confidence_low", FormatFloat(c.AIConfidenceLow),
      "needs-confirmation threshold (0-1)");
  key("enabled_rule_packs", list(c.EnabledRulePacks), "enabled rule pack names");
  key("folder_overrides", map(c.FolderOverrides),
      "folder_key = display name override (applies to all languages)");
  key("tidy_mode", str(c.TidyMode));
  key("tray_default_folder", str(c.TrayDefaultFolder),
      "default folder for tray tidy (empty = last used)");
  key("tray_auto_apply", boolean(c.TrayAutoApply),
      "tray tidy executes directly (one-click); false = open preview panel");
  key("hide_dock", boolean(c.HideDock),
      "macOS: hide Dock icon, menu-bar only (tray-resident mode)");
  key("notify_enabled", boolean(c.NotifyEnabled),
      "summary notification bubbles for tidy/AI results");
  key("pet_enabled", boolean(c.PetEnabled),
      "desktop pixel robot (drag a folder to tidy; click to open)");
  out += "\n# --- Internal (managed by the app — do not edit) ---\n";
  key("access_token", str(c.AccessToken));
  key("refresh_token", str(c.RefreshToken));
  key("token_expires", integer(c.TokenExpires));
  key("user_id", integer(c.UserID));
  key("is_admin", boolean(c.IsAdmin));
  return out;
}

base::Status Save(const Config& cfg) {
  base::Result<std::string> dir = AppDataDir();
  if (!dir.ok()) return dir.error();
  std::lock_guard lock(g_write_mu);
  LARKSPUR_RETURN_IF_ERROR(base::MakeDirs(*dir, 0700));
  std::string path = base::Join({*dir, "config.toml"});
  // A config.toml that links to a file kept elsewhere stays a link: the
  // file it points at is the one replaced.
  if (char* real = ::realpath(path.c_str(), nullptr); real != nullptr) {
    path = real;
    std::free(real);
  }
  // Written beside the file, flushed and renamed over it, so that a crash or
  // a full disk leaves the previous settings and sign-in whole. The file
  // holds the account's tokens: it is readable by its owner alone.
  return base::WriteFileAtomic(path, marshalTOML(cfg), 0600);
}

std::mutex& SaveMutex() { return g_sequence_mu; }

nlohmann::ordered_json ToJSON(const Config& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const Field& f : Fields()) {
    switch (f.kind) {
      case Kind::kString: j[f.json] = c.*f.s; break;
      case Kind::kBool: j[f.json] = c.*f.b; break;
      case Kind::kInt:
        if (f.i == &Config::PrivacyAcceptedAt && c.PrivacyAcceptedAt == 0) break;
        j[f.json] = c.*f.i;
        break;
      case Kind::kFloat: j[f.json] = c.*f.f; break;
      case Kind::kList:
        j[f.json] = c.EnabledRulePacks.empty() ? nlohmann::ordered_json(nullptr)
                                               : nlohmann::ordered_json(c.EnabledRulePacks);
        break;
      case Kind::kMap:
        if (c.FolderOverrides.empty()) {
          j[f.json] = nullptr;
        } else {
          nlohmann::ordered_json m = nlohmann::ordered_json::object();
          for (const auto& [k, v] : c.FolderOverrides) m[k] = v;
          j[f.json] = std::move(m);
        }
        break;
    }
  }
  return j;
}

base::Result<Config> FromJSON(const nlohmann::json& j) {
  Config cfg;
  LARKSPUR_RETURN_IF_ERROR(ApplyJSON(j, cfg));
  return cfg;
}

base::Status FromJSON(const nlohmann::ordered_json& j, Config& out) {
  base::Result<Config> cfg = FromJSON(nlohmann::json(j));
  if (!cfg.ok()) return cfg.error();
  out = std::move(*cfg);
  return base::Ok();
}

}  // namespace larkspur::config
