/*
 * Turns folder keys into display names and renders path templates for destination folders. A
 * constant table of names for zh-CN, zh-TW and English becomes, on first use, a map of key to
 * per-locale names that later calls only read. resolver::Resolve tries the user's overrides, then
 * that table through resolveBuiltin's locale fallback, then the pack's own names, then the key
 * itself. ExistingFolderNames checks the root directory for built-in folders already created under
 * another locale's name. RenderTemplate validates a template, fills its placeholders in one pass,
 * then cleans each "/" segment and rejects empty ones.
 */
#include "internal/rules/folders.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <vector>

#include "internal/base/quote.h"
#include "internal/rules/text.h"
#include "internal/rules/validate.h"

namespace larkspur::rules {
namespace {

// An empty locale field leaves that locale out of the map, so resolveBuiltin falls back for it,
// e.g. raw_photos in zh-TW gives the zh-CN name.
struct BuiltinFolder {
  std::string_view key, zh_cn, zh_tw, en;  // empty: no name for that locale
};

// Every row has an English name, so resolveBuiltin never returns empty for a key of this table.
constexpr auto kBuiltinFolders = std::to_array<BuiltinFolder>({
    {"images", "图片", "圖片", "Images"},
    {"documents", "文档", "文件", "Documents"},
    {"videos", "视频", "影片", "Videos"},
    {"audio", "音频", "音訊", "Audio"},
    {"archives", "压缩包", "壓縮檔", "Archives"},
    {"ebooks", "电子书", "電子書", "E-books"},
    {"installers", "安装包", "安裝包", "Installers"},
    {"fonts", "字体", "字體", "Fonts"},
    {"torrents", "种子", "種子", "Torrents"},
    {"disk_images", "镜像", "映像", "Disk Images"},
    {"others", "其他", "其他", "Others"},
    {"raw_photos", "原片", "", "Raw Photos"},
    {"exports", "成片", "", "Exports"},
    {"preview", "预览图", "", "Previews"},
    {"video_footage", "视频素材", "", "Video Footage"},
    {"project_files", "项目文件", "", "Project Files"},
    {"papers", "论文", "", "Papers"},
    {"data", "数据", "", "Data"},
    {"figures", "图表", "", "Figures"},
    {"supplements", "补充材料", "", "Supplementary"},
    {"statistics", "统计分析", "", "Statistics"},
    {"references", "参考文献", "", "References"},
    {"drafts", "草稿", "", "Drafts"},
    {"final", "定稿", "", "Final"},
    {"ref_material", "参考资料", "", "Reference"},
    {"archive", "归档", "", "Archive"},
    {"masters", "母带", "", "Masters"},
    {"stems", "分轨", "", "Stems"},
    {"lyrics", "歌词", "", "Lyrics"},
    {"covers", "封面", "", "Covers"},
    {"engineering", "工程文件", "", "Engineering"},
    {"subtitles", "字幕", "字幕", "Subtitles"},
    {"unsorted", "未归类", "未歸類", "Unsorted"},
    {"invoices", "发票", "", "Invoices"},
    {"receipts", "回执", "", "Receipts"},
    {"reimbursement", "报销资料", "", "Reimbursement"},
    {"contracts", "合同", "", "Contracts"},
    {"spreadsheets", "表格", "", "Spreadsheets"},
    {"source_code", "源代码", "原始碼", "Source Code"},
    {"web_pages", "网页", "網頁", "Web Pages"},
    {"data_files", "数据文件", "資料檔", "Data Files"},
    {"contacts_calendars", "通讯录与日历", "通訊錄與行事曆", "Contacts & Calendars"},
    {"keys_certificates", "密钥与证书", "金鑰與憑證", "Keys & Certificates"},
});

// Built once, on first use, and only read afterwards; the static
// initialisation is thread-safe.
const std::map<std::string, LocaleNames, std::less<>>& BuiltinTable() {
  // Allocated once and never deleted, so the map is not destroyed at exit while other code may
  // still read it.
  static const auto* table = [] {
    auto* t = new std::map<std::string, LocaleNames, std::less<>>();
    for (const BuiltinFolder& f : kBuiltinFolders) {
      LocaleNames names;
      if (!f.zh_cn.empty()) names.emplace("zh-CN", f.zh_cn);
      if (!f.zh_tw.empty()) names.emplace("zh-TW", f.zh_tw);
      if (!f.en.empty()) names.emplace("en", f.en);
      t->emplace(std::string(f.key), std::move(names));
    }
    return t;
  }();
  return *table;
}

// A missing locale and an empty name both give "", which callers treat as "not found".
std::string Lookup(const LocaleNames& names, std::string_view locale) {
  auto it = names.find(locale);
  if (it == names.end()) return "";
  return it->second;
}

// Same convention: a key mapped to "" counts as absent, so an empty user override falls through to
// the next source.
std::string LookupMap(const std::map<domain::FolderKey, std::string>& m,
                      const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return "";
  return it->second;
}

// Pads with zeros to at least width digits: (3, 2) gives "03", (1, 4) gives "0001"; wider values
// are not cut.
void AppendPadded(std::string& out, int value, int width) {
  out += fmt::format("{:0{}d}", value, width);
}

}  // namespace

// The table is a std::map, so the keys come out in byte order.
std::vector<std::string> BuiltinFolderKeys() {
  std::vector<std::string> keys;
  for (const auto& [key, names] : BuiltinTable()) keys.push_back(key);
  return keys;
}

const LocaleNames* builtinFolderNames(std::string_view key) {
  const auto& table = BuiltinTable();
  auto it = table.find(key);
  if (it == table.end()) return nullptr;
  return &it->second;
}

// Because every built-in row has an English name, the pack's map is only reached for keys outside
// the built-in table. An empty key falls through every source and comes back empty.
std::string resolver::Resolve(const domain::FolderKey& key,
                              const ResolveOptions& opts) const {
  if (std::string name = LookupMap(opts.UserOverrides, key); !name.empty()) return name;
  if (const LocaleNames* names = builtinFolderNames(key)) {
    if (std::string name = resolveBuiltin(*names, opts.Locale); !name.empty()) {
      return name;
    }
  }
  if (std::string name = LookupMap(opts.PackFolderMap, key); !name.empty()) return name;
  return key;
}

// A function-local static, constructed on the first call.
const FolderNameResolver& DefaultResolver() {
  static const resolver instance;
  return instance;
}

// lstat is used, so a symbolic link to a directory does not count as an existing folder, nor does
// a regular file of that name.
std::map<domain::FolderKey, std::string> ExistingFolderNames(
    const std::string& root, std::string_view locale,
    const std::map<domain::FolderKey, std::string>& overrides) {
  std::map<domain::FolderKey, std::string> out;
  auto is_dir = [&](const std::string& name) {
    struct stat st {};
    return lstat((root + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  for (const auto& [key, names] : BuiltinTable()) {
    if (overrides.count(key) != 0) continue;
    const std::string own = resolveBuiltin(names, locale);
    // Nothing to reuse when the current locale has no name, or when that name already exists as a
    // folder.
    if (own.empty() || is_dir(own)) continue;
    // Tries the other names in locale-key order ("en", "zh-CN", "zh-TW"); name != own skips rows
    // where two locales share one spelling. The first one present as a directory is taken, e.g.
    // locale "en" with "图片" present gives images to "图片".
    for (const auto& [loc, name] : names) {
      if (name != own && is_dir(name)) {
        out[key] = name;
        break;
      }
    }
  }
  return out;
}

// Everything after the first dash is upper-cased ("zh-hant-tw" gives "zh-HANT-TW"); a leading dash
// means no region, so "-cn" is only lower-cased.
std::string normalizeLocaleKey(std::string_view locale) {
  if (IsBlank(locale)) return "en";
  size_t dash = locale.find('-');
  if (dash != std::string_view::npos && dash > 0) {
    return ToLower(locale.substr(0, dash)) + "-" + ToUpper(locale.substr(dash + 1));
  }
  return ToLower(locale);
}

// Fallback order after the exact key: any "zh" key to zh-CN ("zh-HK" gives the zh-CN name), then
// the language part ("pt-BR" tries "pt"), then English. "fr" therefore ends in English.
std::string resolveBuiltin(const LocaleNames& names, std::string_view locale) {
  const std::string key = normalizeLocaleKey(locale);
  if (std::string name = Lookup(names, key); !name.empty()) return name;
  if (key.starts_with("zh")) {
    if (std::string name = Lookup(names, "zh-CN"); !name.empty()) return name;
  }
  if (size_t dash = key.find('-'); dash != std::string::npos && dash > 0) {
    if (std::string name = Lookup(names, key.substr(0, dash)); !name.empty()) {
      return name;
    }
  }
  return Lookup(names, "en");
}

// A dot at index 0 keeps a hidden name whole (".txt"); a trailing dot gives an empty extension
// ("trailing." gives stem "trailing").
StemExt splitExt(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), ToLower(name.substr(dot + 1))};
}

// Only runes below U+0020 are dropped, so DEL (0x7f) and characters such as ':' stay. TrimSpace
// also trims Unicode spaces such as the ideographic space.
std::string sanitizeSegment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  while (!segment.empty()) {
    base::DecodedRune r = base::DecodeRune(segment);
    segment.remove_prefix(r.size);
    if (r.rune < 0x20) continue;  // NUL and the other C0 controls
    base::AppendRune(out, r.rune);
  }
  return std::string(TrimSpace(out));
}

base::Result<std::string> RenderTemplate(std::string_view tmpl, std::string_view name,
                                         std::optional<base::TimePoint> modified) {
  // Checked before validation, so a blank template succeeds even though it holds no placeholder.
  if (IsBlank(tmpl)) return std::string();
  LARKSPUR_RETURN_IF_ERROR(validateTemplate(tmpl));
  const StemExt parts = splitExt(name);
  // An unset time leaves these at 1, giving 0001-01-01.
  int year = 1, month = 1, day = 1;
  if (modified) {
    base::LocalTime lt = base::ToLocal(*modified);
    year = lt.year;
    month = lt.month;
    day = lt.day;
  }

  // One left-to-right pass: text inserted for a placeholder is never scanned
  // again, so a stem such as "{dd}" stays literal.
  std::string rendered;
  size_t pos = 0;
  while (pos < tmpl.size()) {
    size_t open = tmpl.find('{', pos);
    if (open == std::string_view::npos) {
      rendered.append(tmpl.substr(pos));
      break;
    }
    rendered.append(tmpl.substr(pos, open - pos));
    // validateTemplate guarantees a closing brace and a known placeholder.
    size_t close = tmpl.find('}', open);
    std::string_view placeholder = tmpl.substr(open, close - open + 1);
    if (placeholder == "{yyyy}") {
      AppendPadded(rendered, year, 4);
    } else if (placeholder == "{MM}") {
      AppendPadded(rendered, month, 2);
    } else if (placeholder == "{dd}") {
      AppendPadded(rendered, day, 2);
    } else if (placeholder == "{extension}") {
      rendered.append(parts.ext);
    } else if (placeholder == "{stem}") {
      rendered.append(parts.stem);
    }
    pos = close + 1;
  }

  std::string out;
  // Leading, trailing or doubled slashes, a placeholder that renders empty ({extension} of
  // "README") and an all-space segment all give an empty segment and an error. ".." passes
  // unchanged.
  for (std::string_view seg : Split(rendered, '/')) {
    std::string clean = sanitizeSegment(seg);
    if (clean.empty()) {
      return base::Errorf("template {} renders an empty path segment", base::Quote(tmpl));
    }
    if (!out.empty()) out.push_back('/');
    out.append(clean);
  }
  return out;
}

}  // namespace larkspur::rules
