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
  // A check item for pausing watch folders; left out when the label is empty.
  std::string pause_watching;
  std::function<void(bool paused)> on_pause_watching;
};

// Builds the tray on the main thread; icon_dir holds "larkspur-tray.svg".
void CreateTray(const std::string& icon_dir, const TrayItems& items);

// Shows whether watching is paused in the tray's check item (main thread).
void SetTrayWatchPaused(bool paused);

// True when a status-area host (a StatusNotifierWatcher) is on the session
// bus: without one the tray item is shown nowhere.
bool TrayHostAvailable();

// The tray icon, a monochrome symbolic SVG.
extern const char* const kTrayIconSVG;

}  // namespace larkspur::shell
