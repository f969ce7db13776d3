// What the application asks of the desktop it runs on: open panels, opening
// and revealing things, and the main window's operations. The desktop shell
// supplies the real implementation; the browser transport and the tests use
// NullDesktop, where panels answer "cancelled" and window operations do
// nothing (a browser has no native panels and owns its own window).
#pragma once

#include <string>
#include <vector>

namespace larkspur::app {

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Open panels; cancel or error gives an empty answer.
  virtual std::string OpenFolderDialog() = 0;
  virtual std::vector<std::string> OpenArchiveDialog() = 0;
  virtual std::vector<std::string> OpenFilesOrFoldersDialog() = 0;

  // Opening things; an empty argument does nothing.
  virtual void OpenURL(const std::string& url) = 0;
  // False when no browser could be started for it.
  virtual bool OpenInBrowser(const std::string& url) = 0;
  virtual void OpenDirectory(const std::string& path) = 0;
  virtual void RevealPath(const std::string& path) = 0;

  // The main window; each does nothing when there is no main window.
  virtual void WindowMinimize() = 0;
  virtual void WindowToggleMaximize() = 0;
  virtual void WindowClose() = 0;
  virtual bool WindowIsMaximized() = 0;
  virtual double TrafficLightSafeInset() = 0;

  // The windowed application; the browser transport has none of these.
  virtual void ShowMainWindow() {}
  virtual void HideMainWindow() {}
  virtual bool MainWindowVisible() { return false; }
  // Shows or hides the pet window, when there is one.
  virtual void SetPetVisible(bool) {}
  virtual bool HasPet() { return false; }
  // Ends the run loop (the menu's and the tray's Quit).
  virtual void Quit() {}
};

class NullDesktop : public Desktop {
 public:
  std::string OpenFolderDialog() override { return {}; }
  std::vector<std::string> OpenArchiveDialog() override { return {}; }
  std::vector<std::string> OpenFilesOrFoldersDialog() override { return {}; }
  void OpenURL(const std::string&) override {}
  bool OpenInBrowser(const std::string&) override { return false; }
  void OpenDirectory(const std::string&) override {}
  void RevealPath(const std::string&) override {}
  void WindowMinimize() override {}
  void WindowToggleMaximize() override {}
  void WindowClose() override {}
  bool WindowIsMaximized() override { return false; }
  double TrafficLightSafeInset() override { return 0; }
};

}  // namespace larkspur::app
