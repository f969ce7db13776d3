// The program's command line: the flags other programs pass (file-manager
// actions, the login item, the installer, a user) and the running
// executable's own path.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace larkspur::cmdline {

struct Args {
  std::vector<std::string> sort;         // "--sort" values and bare paths
  std::vector<std::string> sort_folder;  // "--sort-folder"
  std::vector<std::string> extract;      // "--extract"
  std::vector<std::string> compress;     // "--compress"
  std::vector<std::string> storage;      // "--scan-storage"
  bool tray_only = false;
  bool apply_install_options = false;
  bool uninstall_cleanup = false;
};

// Parses the arguments that follow the program's own name. A list flag takes
// the following arguments up to the next one that begins with "-"; values
// are trimmed and empty ones dropped. Other "-" arguments are ignored, and any
// other argument holding "/" or "\" counts as a sort path.
Args Parse(const std::vector<std::string>& args);

// The first argument that looks like an option ("-" then anything) and is
// none of the window's own; empty when every one is known.
std::string FirstUnknownOption(const std::vector<std::string>& args);

// Makes every relative path of a (all but deep links and file URIs) absolute
// against cwd, the folder the launch was started in; nothing changes when
// cwd is empty or relative.
void MakeAbsolute(Args& a, const std::string& cwd);

// The value after the first "--install-dir", trimmed; empty without one.
std::string InstallDirFromArgs(const std::vector<std::string>& args);

// The absolute path of the running executable: "cannot find executable path"
// when the system does not say.
base::Result<std::string> ExecutablePath();

}  // namespace larkspur::cmdline
