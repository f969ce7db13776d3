// The bound methods that concern the window and the desktop around it.
#include "internal/app/app.h"
#include "internal/app/desktop.h"

namespace larkspur::app {

// A null desktop is replaced by NullDesktop, so desktop() never hands the bound lambdas a null
// pointer.
void App::SetDesktop(std::shared_ptr<Desktop> desktop) {
  std::lock_guard lock(desktop_mu_);
  desktop_ = desktop ? std::move(desktop) : std::make_shared<NullDesktop>();
}

// Returns a copy of the shared_ptr taken under the lock, so a call in progress keeps its desktop
// alive even if SetDesktop swaps it at the same moment.
std::shared_ptr<Desktop> App::desktop() const {
  std::lock_guard lock(desktop_mu_);
  return desktop_;
}

// Each lambda calls desktop() when it is invoked rather than capturing the desktop at bind time,
// so a desktop set after binding is the one that gets used.
void App::BindDesktop(shell::Registry& r) {
  using std::function;
  using std::string;
  using Paths = std::vector<string>;
  r.Add("OpenFolderDialog", {},
        function<string()>([this] { return desktop()->OpenFolderDialog(); }));
  r.Add("OpenArchiveDialog", {},
        function<Paths()>([this] { return desktop()->OpenArchiveDialog(); }));
  r.Add("OpenFilesOrFoldersDialog", {},
        function<Paths()>([this] { return desktop()->OpenFilesOrFoldersDialog(); }));
  // An empty url or path is dropped here and never reaches the desktop; the same guard applies to
  // the three methods below.
  r.Add("OpenURL", {"url"}, function<void(string)>([this](string url) {
          if (!url.empty()) desktop()->OpenURL(url);
        }));
  r.Add("OpenInBrowser", {"url"}, function<void(string)>([this](string url) {
          if (!url.empty()) desktop()->OpenInBrowser(url);
        }));
  r.Add("OpenDirectory", {"path"}, function<void(string)>([this](string path) {
          if (!path.empty()) desktop()->OpenDirectory(path);
        }));
  r.Add("RevealPath", {"path"}, function<void(string)>([this](string path) {
          if (!path.empty()) desktop()->RevealPath(path);
        }));
  r.Add("WindowMinimize", {}, function<void()>([this] { desktop()->WindowMinimize(); }));
  r.Add("WindowToggleMaximize", {},
        function<void()>([this] { desktop()->WindowToggleMaximize(); }));
  r.Add("WindowClose", {}, function<void()>([this] { desktop()->WindowClose(); }));
  r.Add("WindowIsMaximized", {},
        function<bool()>([this] { return desktop()->WindowIsMaximized(); }));
  r.Add("TrafficLightSafeInset", {},
        function<double()>([this] { return desktop()->TrafficLightSafeInset(); }));
}

}  // namespace larkspur::app
