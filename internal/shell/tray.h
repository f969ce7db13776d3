// The status-area item (libayatana-appindicator): an icon and a menu. Hosts
// that report a click on the icon toggle the main window through the
// secondary target; the menu always carries "Show Main Window" for the rest.
#pragma once

#include <functional>
#include <string>

namespace larkspur::shell {

struct TrayItems {
  std::string tidy, show_window, quit;
  std::function<void()> on_tidy, on_show, on_quit, on_toggle;
};

// Builds the tray on the main thread; icon_dir holds "larkspur-tray.svg".
void CreateTray(const std::string& icon_dir, const TrayItems& items);

// The tray icon, a monochrome symbolic SVG.
extern const char* const kTrayIconSVG;

}  // namespace larkspur::shell
