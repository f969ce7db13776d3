// The update window's flow: check, offer, download, verify, install and
// restart, driven by the page's buttons. The page shows what the flow emits
// ("updater:..." events) and answers with "updater:user:..." events.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/updater/updater.h"

namespace larkspur::updater {

// The window the flow shows its page in.
class Window {
 public:
  virtual ~Window() = default;
  // Opens the window (or brings it to the front when it is open).
  virtual void Show() = 0;
  virtual void Close() = 0;
  // Opens a web address in the browser.
  virtual void OpenURL(const std::string& url) = 0;
};

using Emitter = std::function<void(std::string_view name, const Json& data)>;

// The payload of "updater:update-available" and "updater:download-started".
Json ReleaseJSON(const Release& r, bool package_managed);

class Flow {
 public:
  Flow(std::shared_ptr<const Updater> updater, std::shared_ptr<Window> window, Emitter emit);

  // Runs until the user is done with the window (closes it, skips, asks to
  // be reminded later, restarts) or stop is requested; then the window is
  // closed. Returns the error the flow last showed when it ended on one.
  base::Status Run(std::stop_token stop);

  // An event of the page ("updater:user:install", ..., "updater:window:ready")
  // or "updater:user:cancel" when the window was closed. Any thread.
  void OnEvent(std::string_view name);

  // True once an update was installed in this flow.
  bool installed() const;
  // Called when the user asks to restart into the installed update.
  void SetRestart(std::function<void()> restart) { restart_ = std::move(restart); }

  // How long Run waits for the page to load before it goes on without it.
  std::chrono::milliseconds ready_timeout{15000};

 private:
  // Waits for one of the user events; "" when stop was requested.
  std::string WaitUser(std::stop_token stop);

  std::shared_ptr<const Updater> updater_;
  std::shared_ptr<Window> window_;
  Emitter emit_;
  std::function<void()> restart_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> events_;
  bool ready_ = false;
  bool installed_ = false;
  // Stops a download in progress when the user closes the window.
  std::stop_source busy_;
};

}  // namespace larkspur::updater
