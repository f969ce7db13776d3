// Our desktop application shell on GTK 3 and WebKitGTK: one GtkApplication
// (single instance; a second launch hands its arguments to the first),
// windows that show the embedded interface from the "larkspur-ui" URI
// scheme, and the bridge between pages and the bound methods and events
// (docs/bridge.md). Everything GTK runs on the main thread; the public
// methods marked "any thread" post there.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/shell/registry.h"

namespace larkspur::shell {

inline constexpr const char* kScheme = "larkspur-ui";

// The address of a page of the embedded interface ("/", "/splash.html",
// "/#/pet").
std::string PageURL(const std::string& path);
// True for addresses the windows may show: our own scheme only.
bool IsOwnURL(const std::string& url);
// The script that hands message (a bridge message) to the page.
std::string DispatchScript(const Json& message);
// The script that answers call seq with r: the same text as DispatchScript of
// {"t":"result","seq":seq,"ok":...,"value" or "error":...}, written from the
// result's record when it writes itself.
std::string ResultScript(const Json& seq, const CallResult& r);

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// Where a small window of size width x height goes on a screen whose usable
// area is work, beside a window at avoid: at saved (the user's own place)
// when that fits on the screen clear of avoid, else at the corner farthest
// from avoid that is clear of it, margin pixels in from the edges.
Rect PlaceAway(const Rect& work, const Rect& avoid, int width, int height,
               const std::optional<Rect>& saved, int margin = 12);

struct WindowOptions {
  std::string title = "Larkspur";
  int width = 920, height = 620;
  int min_width = 720, min_height = 520;
  std::string path = "/";
  bool hidden = false;
  bool frameless = false;
  bool resizable = true;
  bool always_on_top = false;
  bool transparent = false;
  bool skip_taskbar = false;
  // Closing hides the window instead of destroying it.
  bool close_hides = false;
  // Files dropped on the window are reported to on_drop; otherwise the web
  // view never navigates to a dropped file.
  std::function<void(const std::vector<std::string>& paths)> on_drop;
  std::function<void()> on_shown;
  // The user asked to close the window (its close button).
  std::function<void()> on_close;
};

struct MenuLabels {
  std::string app = "Larkspur", about, check_update, quit, edit, undo, redo, cut, copy,
              paste, select_all;
};

class DesktopShell {
 public:
  struct Hooks {
    // The first launch, on the main thread, before any command line: create
    // the windows here.
    std::function<void(DesktopShell&)> startup;
    // Each launch's arguments (after the program name); first is true for
    // this process's own; cwd is the folder that launch was started in.
    std::function<void(const std::vector<std::string>& args, bool first,
                       const std::string& cwd)>
        command_line;
    // Items handed over through the application's Open call: local paths,
    // and the addresses of anything else (a "larkspur:" link).
    std::function<void(const std::vector<std::string>& paths)> open;
    // The application was activated without arguments (D-Bus activation, a
    // launcher).
    std::function<void()> activate;
    // After the run loop ends.
    std::function<void()> shutdown;
    // Menu actions.
    std::function<void()> about, check_update;
  };

  DesktopShell(std::string app_id, const Registry& registry, Hooks hooks);
  ~DesktopShell();
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // Before Run: the web views keep their data and cache under dir (its
  // "data" and "cache" folders) instead of the user's XDG folders.
  void SetWebDataDir(const std::string& dir);

  // Runs the application; returns the exit code. argv includes the program name.
  int Run(const std::vector<std::string>& argv);

  // Main thread. Returns the window's handle.
  int CreateWindow(const WindowOptions& options);
  void SetMenu(const MenuLabels& labels);

  // Any thread.
  void Post(std::function<void()> fn);
  // Any thread; runs fn on the main thread and waits for it.
  void PostSync(const std::function<void()>& fn);
  void Show(int window);
  void Hide(int window);
  void Close(int window);  // destroys it
  void Minimize(int window);
  void ToggleMaximize(int window);
  bool IsMaximized(int window);
  bool IsVisible(int window);
  void RunScript(int window, const std::string& script);
  // Places window by PlaceAway beside avoid once avoid is on screen, then
  // shows it; on_moved hears where the user drags it afterwards.
  void ShowAwayFrom(int window, int avoid, std::optional<Rect> saved,
                    std::function<void(const Rect&)> on_moved);
  void Quit();

  // Waits until no bound call is running; false when some still are after
  // timeout.
  bool WaitCalls(std::chrono::milliseconds timeout);

  // Native panels (any thread; they run on the main thread).
  std::string ChooseFolder(const std::string& title);
  // patterns, when any, make one filter shown as filter_name.
  std::vector<std::string> ChooseFiles(const std::string& title, bool folders_too,
                                       const std::vector<std::string>& patterns,
                                       const std::string& filter_name = "");

  // Opening things with the desktop's default handlers (any thread). False
  // when no handler could be started.
  static bool OpenURI(const std::string& uri);
  static void OpenPath(const std::string& path);
  // Selects the item in the file manager over org.freedesktop.FileManager1;
  // opens its folder when no file manager answers.
  static void Reveal(const std::string& path);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace larkspur::shell
