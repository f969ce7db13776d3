// "--apply-install-options": the installer leaves its choices in a small
// key=value file, applied once and deleted.
#include <unistd.h>

#include <fstream>
#include <map>

#include "internal/app/app.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/cmdline/cmdline.h"
#include "internal/config/config.h"

namespace larkspur::app {

// The folder comes from --install-dir, otherwise from the folder of the running executable.
void applyInstallOptions(const std::vector<std::string>& args) {
  std::string dir = cmdline::InstallDirFromArgs(args);
  if (dir.empty()) {
    base::Result<std::string> exe = cmdline::ExecutablePath();
    if (exe.ok()) dir = base::Dir(*exe);
  }
  std::string path = base::Join({dir, "install.options"});
  std::ifstream in(path);
  if (!in) return;
  std::map<std::string, std::string> values;
  std::string line;
  while (std::getline(in, line)) {
    // Lines over 64 KiB (65536 bytes) are skipped instead of parsed.
    if (line.size() > 64 * 1024) continue;
    std::string t(base::TrimSpace(line));
    if (t.empty() || t.starts_with("#")) continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    // Keys and values are trimmed, so "contextMenuEnabled = 0" is read. A repeated key keeps its
    // last value.
    values[std::string(base::TrimSpace(t.substr(0, eq)))] =
        std::string(base::TrimSpace(t.substr(eq + 1)));
  }
  in.close();
  auto login = values.find("launchAtLogin");
  auto menu = values.find("contextMenuEnabled");
  // A file with neither known key is removed without touching the config.
  if (login == values.end() && menu == values.end()) {
    unlink(path.c_str());
    return;
  }
  // The save mutex is held across load, change and save, so another save cannot slip in between.
  std::lock_guard lock(config::SaveMutex());
  config::Config cfg = config::Load().config;
  // Only the exact value "1" turns a setting on; "true" or "yes" turn it off.
  if (login != values.end()) cfg.LaunchAtLogin = login->second == "1";
  if (menu != values.end()) cfg.ContextMenuEnabled = menu->second == "1";
  cfg = config::normalize(std::move(cfg));
  (void)config::Save(cfg);
  // The last argument is true only when the file named the menu and the setting ends up on.
  syncIntegrationsFromConfig(cfg, /*windowed=*/false,
                             menu != values.end() && cfg.ContextMenuEnabled);
  // The file is removed even when Save failed, since its result is ignored.
  unlink(path.c_str());
}

}  // namespace larkspur::app
