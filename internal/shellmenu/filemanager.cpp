// The four actions for Linux file managers. Selected items always reach the
// program as separate arguments, never through text a shell would read as
// code: the Nautilus scripts receive them as "$@", Dolphin substitutes them
// as single arguments, and Nemo quotes each path in single quotes (escaping
// the quote itself).
#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/shellmenu/shellmenu.h"

namespace larkspur::shellmenu {
namespace {

constexpr const char* kNautilusDir = ".local/share/nautilus/scripts";
constexpr const char* kDolphinDir = ".local/share/kio/servicemenus";
constexpr const char* kNemoDir = ".local/share/nemo/actions";

// "sort-folder" for "--sort-folder".
std::string Verb(const Spec& spec) { return spec.flag.substr(2); }

bool IsFolderAction(const Spec& spec) {
  return spec.flag == "--sort-folder" || spec.flag == "--scan-storage";
}

// MIME types of the archives the extractor reads.
constexpr const char* kArchiveMimeTypes =
    "application/zip;application/x-zip-compressed;application/gzip;"
    "application/x-compressed-tar;application/x-tar;";

std::string NautilusFile(const Spec& spec) {
  return fmt::format("{}/{}", kNautilusDir, spec.menu_title);
}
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

}  // namespace

std::vector<std::string> FileManagerFiles() {
  std::vector<std::string> out;
  for (const Spec& s : Specs()) {
    out.push_back(NautilusFile(s));
    out.push_back(DolphinFile(s));
    out.push_back(NemoFile(s));
  }
  return out;
}

std::string nautilusScript(const Spec& spec, const std::string& executable) {
  // Nautilus passes local items as arguments relative to the folder it runs
  // the script in; making them absolute also keeps a name that begins with
  // "-" from reading as a flag.
  std::string s = fmt::format(
      "#!/bin/sh\n"
      "# {} - written by Larkspur, removed when its file-manager actions are off.\n"
      "exe={}\n"
      "n=$#\n"
      "for p in \"$@\"; do\n"
      "  case $p in /*) ;; *) p=$PWD/$p ;; esac\n"
      "  set -- \"$@\" \"$p\"\n"
      "done\n"
      "shift \"$n\"\n"
      "[ $# -eq 0 ] && exit 0\n",
      spec.menu_title, ShellQuote(executable));
  if (spec.flag == "--compress") {
    s += "exec \"$exe\" --compress \"$@\"\n";
    return s;
  }
  s += "for p in \"$@\"; do\n"
       "  \"$exe\" " +
       spec.flag +
       " \"$p\"\n"
       "done\n";
  return s;
}

std::string dolphinServiceMenu(const Spec& spec, const std::string& executable) {
  std::string mime = IsFolderAction(spec)       ? "inode/directory;"
                     : spec.flag == "--extract" ? kArchiveMimeTypes
                                                : "all/all;";
  // %f starts the program once per item, %F once for all of them.
  std::string files = spec.flag == "--compress" ? "%F" : "%f";
  std::string id = "larkspur" + Verb(spec);
  std::erase(id, '-');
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
      "Icon=larkspur\n"
      "Exec={} {} {}\n",
      mime, id, id, spec.menu_title, DesktopExecArg(executable), spec.flag, files);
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
  std::string selection = IsFolderAction(spec) ? "s" : "notnone";
  std::string match = IsFolderAction(spec) ? "Extensions=dir;\n"
                      : spec.flag == "--extract"
                          ? std::string("Mimetypes=") + kArchiveMimeTypes + "\n"
                          : "Extensions=any;\n";
  return fmt::format(
      "[Nemo Action]\n"
      "Name={}\n"
      "Comment={}\n"
      "Exec={} {} %F\n"
      "Icon-Name=larkspur\n"
      "Selection={}\n"
      "{}"
      "Quote=single\n",
      spec.menu_title, spec.menu_title, ExecPercent(ShellQuote(executable)), spec.flag,
      selection, match);
}

base::Status EnableFileManagerActions(const std::string& home,
                                      const std::string& executable) {
  if (home.empty()) return base::Error("shellmenu: home folder unknown");
  for (const Spec& spec : Specs()) {
    if (base::Status st = Write(base::Join({home, NautilusFile(spec)}),
                                nautilusScript(spec, executable), 0755);
        !st.ok()) {
      return st;
    }
    // Dolphin only runs service menus that are executable.
    if (base::Status st = Write(base::Join({home, DolphinFile(spec)}),
                                dolphinServiceMenu(spec, executable), 0755);
        !st.ok()) {
      return st;
    }
    if (base::Status st =
            Write(base::Join({home, NemoFile(spec)}), nemoAction(spec, executable), 0644);
        !st.ok()) {
      return st;
    }
  }
  return base::Ok();
}

base::Status DisableFileManagerActions(const std::string& home) {
  if (home.empty()) return base::Error("shellmenu: home folder unknown");
  std::optional<base::Error> first;
  for (const std::string& rel : FileManagerFiles()) {
    std::string path = base::Join({home, rel});
    if (unlink(path.c_str()) != 0 && errno != ENOENT && !first) {
      first = base::ErrnoError("remove", path);
    }
  }
  if (first) return *first;
  return base::Ok();
}

std::string AutostartPath(const std::string& home) {
  return base::Join({home, ".config", "autostart", "larkspur.desktop"});
}

std::string autostartEntry(const std::string& executable) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Larkspur\n"
      "Comment=文件智能整理工具\n"
      "Exec={} --tray-only\n"
      "Icon=larkspur\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      DesktopExecArg(executable));
}

base::Status EnableAutostart(const std::string& home, const std::string& executable) {
  if (home.empty()) return base::Error("autostart: home folder unknown");
  return Write(AutostartPath(home), autostartEntry(executable), 0644);
}

base::Status DisableAutostart(const std::string& home) {
  if (home.empty()) return base::Error("autostart: home folder unknown");
  std::string path = AutostartPath(home);
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    return base::ErrnoError("remove", path);
  return base::Ok();
}

}  // namespace larkspur::shellmenu
