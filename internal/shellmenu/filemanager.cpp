// The four actions for Linux file managers. Selected items always reach the
// program as separate arguments, never through text a shell would read as
// code: the Nautilus scripts receive them as "$@", Dolphin substitutes them
// as single arguments, and Nemo quotes each path in single quotes (escaping
// the quote itself).
//
// Dolphin and Nemo read actions from the system's data folders, so the
// package ships theirs, titled in both languages. Nautilus reads scripts
// from the user's data folder only: those are written when the user turns
// the file-manager menu on and removed when it is turned off.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/i18n/i18n.h"
#include "internal/shellmenu/shellmenu.h"

namespace larkspur::shellmenu {
namespace {

constexpr const char* kNautilusDir = "nautilus/scripts";
constexpr const char* kDolphinDir = "kio/servicemenus";
constexpr const char* kNemoDir = "nemo/actions";

// "sort-folder" for "--sort-folder".
std::string Verb(const Spec& spec) { return spec.flag.substr(2); }

bool IsFolderAction(const Spec& spec) {
  return spec.flag == "--sort-folder" || spec.flag == "--scan-storage";
}

// MIME types of the archives the extractor reads.
constexpr const char* kArchiveMimeTypes =
    "application/zip;application/x-zip-compressed;application/gzip;"
    "application/x-compressed-tar;application/x-tar;";

std::string DolphinFile(const Spec& spec) {
  return fmt::format("{}/larkspur-{}.desktop", kDolphinDir, Verb(spec));
}
std::string NemoFile(const Spec& spec) {
  return fmt::format("{}/larkspur-{}.nemo_action", kNemoDir, Verb(spec));
}

base::Status Write(const std::string& path, const std::string& content, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(base::Dir(path), ec);
  if (ec) return base::Error(fmt::format("mkdir {}: {}", base::Dir(path), ec.message()));
  if (base::Status st = base::WriteFileAtomic(path, content, mode); !st.ok()) return st;
  if (chmod(path.c_str(), mode) != 0) return base::ErrnoError("chmod", path);
  return base::Ok();
}

// Removes the files (relative to dir) that exist; the first real error is
// returned.
base::Status RemoveAll(const std::string& dir, const std::vector<std::string>& rels) {
  std::optional<base::Error> first;
  for (const std::string& rel : rels) {
    std::string path = base::Join({dir, rel});
    if (unlink(path.c_str()) != 0 && errno != ENOENT && !first) {
      first = base::ErrnoError("remove", path);
    }
  }
  if (first) return *first;
  return base::Ok();
}

// A folder named by an XDG variable, which counts only when absolute;
// otherwise fallback under HOME; empty when neither is known.
std::string XdgDir(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v != nullptr && v[0] == '/') return v;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  return base::Join({home, fallback});
}

// A desktop-entry value on one line.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

std::string ActionTitle(const Spec& spec, std::string_view locale) {
  return i18n::T(locale, "fileManager." + spec.title_key);
}

std::string ConfigHome() { return XdgDir("XDG_CONFIG_HOME", ".config"); }
std::string DataHome() { return XdgDir("XDG_DATA_HOME", ".local/share"); }

std::string NautilusFile(const Spec& spec, std::string_view locale) {
  return fmt::format("{}/{}", kNautilusDir, ActionTitle(spec, locale));
}

std::vector<std::string> FileManagerFiles() {
  std::vector<std::string> out;
  for (const Spec& s : Specs()) {
    out.push_back(NautilusFile(s, "en"));
    out.push_back(NautilusFile(s, "zh-CN"));
  }
  return out;
}

std::vector<std::string> LegacyFileManagerFiles() {
  std::vector<std::string> out;
  for (const Spec& s : Specs()) {
    out.push_back(DolphinFile(s));
    out.push_back(NemoFile(s));
  }
  return out;
}

std::string nautilusScript(const Spec& spec, const std::string& executable,
                           std::string_view locale) {
  // Nautilus passes local items as arguments relative to the folder it runs
  // the script in; making them absolute also keeps a name that begins with
  // "-" from reading as a flag. Every selected item goes to one launch. A
  // script left behind by a removed program takes itself away.
  return fmt::format(
      "#!/bin/sh\n"
      "# {} - written by Larkspur, removed when its file manager menu is off.\n"
      "exe={}\n"
      "[ -x \"$exe\" ] || {{ rm -f -- \"$0\"; exit 0; }}\n"
      "n=$#\n"
      "for p in \"$@\"; do\n"
      "  case $p in /*) ;; *) p=$PWD/$p ;; esac\n"
      "  set -- \"$@\" \"$p\"\n"
      "done\n"
      "shift \"$n\"\n"
      "[ $# -eq 0 ] && exit 0\n"
      "exec \"$exe\" {} \"$@\"\n",
      OneLine(ActionTitle(spec, locale)), ShellQuote(executable), spec.flag);
}

std::string dolphinServiceMenu(const Spec& spec, const std::string& executable) {
  std::string mime = IsFolderAction(spec)       ? "inode/directory;"
                     : spec.flag == "--extract" ? kArchiveMimeTypes
                                                : "all/all;";
  std::string id = "larkspur" + Verb(spec);
  std::erase(id, '-');
  // %F: one launch for every selected item.
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Service\n"
      "MimeType={}\n"
      "Actions={}\n"
      "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
      "X-KDE-Priority=TopLevel\n"
      "\n"
      "[Desktop Action {}]\n"
      "Name={}\n"
      "Name[zh_CN]={}\n"
      "Icon=larkspur\n"
      "Exec={} {} %F\n",
      mime, id, id, OneLine(ActionTitle(spec, "en")), OneLine(ActionTitle(spec, "zh-CN")),
      DesktopExecArg(executable), spec.flag);
}

// Nemo reads % in Exec= as the start of a field code: a literal one is %%.
static std::string ExecPercent(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::string nemoAction(const Spec& spec, const std::string& executable) {
  std::string match = IsFolderAction(spec) ? "Extensions=dir;\n"
                      : spec.flag == "--extract"
                          ? std::string("Mimetypes=") + kArchiveMimeTypes + "\n"
                          : "Extensions=any;\n";
  std::string en = OneLine(ActionTitle(spec, "en"));
  std::string zh = OneLine(ActionTitle(spec, "zh-CN"));
  return fmt::format(
      "[Nemo Action]\n"
      "Name={}\n"
      "Name[zh_CN]={}\n"
      "Comment={}\n"
      "Comment[zh_CN]={}\n"
      "Exec={} {} %F\n"
      "Icon-Name=larkspur\n"
      "Selection=notnone\n"
      "{}"
      "Quote=single\n",
      en, zh, en, zh, ExecPercent(ShellQuote(executable)), spec.flag, match);
}

std::vector<std::pair<std::string, std::string>> SystemFileManagerFiles(
    const std::string& executable) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Spec& s : Specs()) {
    out.emplace_back(NemoFile(s), nemoAction(s, executable));
    out.emplace_back(DolphinFile(s), dolphinServiceMenu(s, executable));
  }
  return out;
}

base::Status EnableFileManagerActions(const std::string& data_home,
                                      const std::string& executable,
                                      std::string_view locale) {
  if (data_home.empty()) return base::Error("shellmenu: data folder unknown");
  // Earlier versions wrote Dolphin and Nemo actions here too; the package's
  // own copies replace them, and scripts in the other language go.
  std::vector<std::string> stale = LegacyFileManagerFiles();
  std::vector<std::string> keep;
  for (const Spec& spec : Specs()) keep.push_back(NautilusFile(spec, locale));
  for (const std::string& rel : FileManagerFiles()) {
    if (std::find(keep.begin(), keep.end(), rel) == keep.end()) stale.push_back(rel);
  }
  for (const Spec& spec : Specs()) {
    if (base::Status st = Write(base::Join({data_home, NautilusFile(spec, locale)}),
                                nautilusScript(spec, executable, locale), 0755);
        !st.ok()) {
      return st;
    }
  }
  return RemoveAll(data_home, stale);
}

base::Status DisableFileManagerActions(const std::string& data_home) {
  if (data_home.empty()) return base::Error("shellmenu: data folder unknown");
  std::vector<std::string> all = FileManagerFiles();
  for (std::string& rel : LegacyFileManagerFiles()) all.push_back(std::move(rel));
  return RemoveAll(data_home, all);
}

bool HasUserFileManagerActions(const std::string& data_home) {
  if (data_home.empty()) return false;
  std::vector<std::string> all = FileManagerFiles();
  for (std::string& rel : LegacyFileManagerFiles()) all.push_back(std::move(rel));
  for (const std::string& rel : all) {
    if (access(base::Join({data_home, rel}).c_str(), F_OK) == 0) return true;
  }
  return false;
}

std::string AutostartPath(const std::string& config_home) {
  return base::Join({config_home, "autostart", "larkspur.desktop"});
}

std::string autostartEntry(const std::string& executable) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Larkspur\n"
      "Comment={}\n"
      "Comment[zh_CN]={}\n"
      "Exec={} --tray-only\n"
      "Icon=larkspur\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      OneLine(i18n::T("en", "autostart.comment")),
      OneLine(i18n::T("zh-CN", "autostart.comment")), DesktopExecArg(executable));
}

base::Status EnableAutostart(const std::string& config_home,
                             const std::string& executable) {
  if (config_home.empty()) return base::Error("autostart: config folder unknown");
  return Write(AutostartPath(config_home), autostartEntry(executable), 0644);
}

base::Status DisableAutostart(const std::string& config_home) {
  if (config_home.empty()) return base::Error("autostart: config folder unknown");
  std::string path = AutostartPath(config_home);
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    return base::ErrnoError("remove", path);
  return base::Ok();
}

}  // namespace larkspur::shellmenu
