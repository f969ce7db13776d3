// The four actions Larkspur adds to file managers: tidy a folder, extract
// archives, scan a folder for large files, compress items. Each calls the
// program's executable with the matching flag. On Linux they are written for
// Nautilus (scripts), Dolphin (service menus) and Nemo (actions); the macOS
// Quick Action bundles are kept beside them, with their writers.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace larkspur::shellmenu {

// The application's identifier, from which the Quick Actions' bundle
// identifiers are formed; also the single-instance key of the desktop shell.
inline constexpr const char* kAppID = "app.larkspur.Larkspur";

struct Spec {
  std::string workflow_name;  // "Larkspur Sort Folder"
  std::string menu_title;     // "使用 Larkspur 整理"
  std::string bundle_id;
  std::vector<std::string> file_types;
  std::string flag;  // "--sort-folder"
  std::string service_input_type;
  std::string title_key;  // "sortFolder": the title in the translation tables
};

// The four specs in installation order.
const std::vector<Spec>& Specs();

// Runs system tools; tests replace it.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual base::Status Run(const std::string& program,
                           const std::vector<std::string>& args) = 0;
};
ProcessRunner& DefaultRunner();

// ---- macOS Quick Action bundles --------------------------------------------

// XML character data: & < > " ' tab CR LF as references.
std::string esc(const std::string& text);
std::string workflowDirByName(const std::string& home, const std::string& name);
// The .app folder three levels above the executable, or an error naming it.
base::Result<std::string> appBundlePath(const std::string& executable);
std::string quickActionScript(const Spec& spec, const std::string& executable);
std::string workflowDocumentForSpec(const Spec& spec, const std::string& executable);
std::string workflowInfoPlistForSpec(const Spec& spec);
// Installs the four bundles under home/Library/Services, signs each and
// refreshes the Services registry.
base::Status EnableQuickActions(const std::string& home, const std::string& executable,
                                ProcessRunner& runner);
// Removes them and refreshes the registry; the first real error is returned.
base::Status DisableQuickActions(const std::string& home, ProcessRunner& runner);

// ---- Linux file managers ----------------------------------------------------

// The user's XDG folders: $XDG_CONFIG_HOME and $XDG_DATA_HOME when set to an
// absolute path, else ~/.config and ~/.local/share; empty without HOME.
std::string ConfigHome();
std::string DataHome();

// The action's menu title in locale.
std::string ActionTitle(const Spec& spec, std::string_view locale);
// The Nautilus script of one spec in locale, relative to the data folder.
std::string NautilusFile(const Spec& spec, std::string_view locale);
// Every per-user file an installation may have written, relative to the
// data folder: the Nautilus scripts in either language.
std::vector<std::string> FileManagerFiles();
// Per-user Dolphin and Nemo actions earlier versions wrote; removed whenever
// the per-user files are written or removed.
std::vector<std::string> LegacyFileManagerFiles();
// The Nautilus script of one spec: every selected item to one launch.
std::string nautilusScript(const Spec& spec, const std::string& executable,
                           std::string_view locale);
// The Dolphin service menu of one spec, titled in both languages.
std::string dolphinServiceMenu(const Spec& spec, const std::string& executable);
// The Nemo action of one spec, titled in both languages.
std::string nemoAction(const Spec& spec, const std::string& executable);
// The actions the package installs in the system's data folder (path
// relative to it, content).
std::vector<std::pair<std::string, std::string>> SystemFileManagerFiles(
    const std::string& executable);
// Writes the Nautilus scripts in locale under data_home and removes the
// other language's and the legacy files.
base::Status EnableFileManagerActions(const std::string& data_home,
                                      const std::string& executable,
                                      std::string_view locale);
base::Status DisableFileManagerActions(const std::string& data_home);
// True when any per-user file of ours is there.
bool HasUserFileManagerActions(const std::string& data_home);

// The platform's installation for the user (DataHome()).
base::Status Enable(const std::string& executable, std::string_view locale);
base::Status Disable();

// ---- login item -------------------------------------------------------------

// The XDG autostart entry that starts the program with "--tray-only".
std::string autostartEntry(const std::string& executable);
// config_home is the user's config folder (ConfigHome()).
std::string AutostartPath(const std::string& config_home);
base::Status EnableAutostart(const std::string& config_home,
                             const std::string& executable);
base::Status DisableAutostart(const std::string& config_home);

// Quoting helpers, shared with the .desktop writers.
// A POSIX shell single-quoted word.
std::string ShellQuote(const std::string& text);
// One argument of a desktop entry's Exec key, quoted and escaped for the
// key file format.
std::string DesktopExecArg(const std::string& text);

}  // namespace larkspur::shellmenu
