// The splash window while the application prepares: its progress bar, its
// retry/enter buttons, and closing it once. Every operation does nothing
// after the splash has closed.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace larkspur::splash {

// The window the splash page is shown in.
class Window {
 public:
  virtual ~Window() = default;
  // Runs a script in the page (from any thread).
  virtual void RunScript(const std::string& script) = 0;
  // Closes the window for good (from any thread).
  virtual void Close() = 0;
};

// The script that sets the bar to fraction (0..1), as a whole percentage.
std::string ProgressScript(double fraction);
// The scripts that reveal and hide the retry/enter buttons.
std::string ButtonsScript(bool visible);

class Splash {
 public:
  explicit Splash(std::shared_ptr<Window> window) : window_(std::move(window)) {}

  void SetProgress(double fraction);
  void ShowButtons();
  void HideButtons();
  // Closes the window the first time; later calls do nothing.
  void Close();
  bool closed() const;

 private:
  void Run(const std::string& script);

  mutable std::mutex mu_;
  std::shared_ptr<Window> window_;
  bool closed_ = false;
};

}  // namespace larkspur::splash
