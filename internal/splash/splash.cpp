/*
 * Builds short JavaScript snippets that set the progress bar's width and show or hide the action
 * buttons. A Splash runs them in its window, and Close detaches that window once. Every call made
 * after Close, or with no window, does nothing.
 */
#include "internal/splash/splash.h"

#include <fmt/format.h>

#include <cmath>

namespace larkspur::splash {

std::string ProgressScript(double fraction) {
  double scaled = fraction * 100;
  int percent = 0;
  if (std::isnan(scaled) || scaled <= 0) {
    percent = 0;
  } else if (scaled >= 100) {
    percent = 100;
  } else {
    // Example: 0.456 gives 45.6, which becomes 45. NaN and negative values give 0, and 1.5 clamps
    // to 100.
    percent = static_cast<int>(scaled);  // truncated
  }
  return fmt::format(
      "(function(){{var "
      "e=document.getElementById('progress');if(e)e.style.width='{}%';}})();",
      percent);
}

std::string ButtonsScript(bool visible) {
  return fmt::format(
      "(function(){{var "
      "e=document.getElementById('actions');if(e)e.classList.{}('visible');}})();",
      visible ? "add" : "remove");
}

void Splash::Run(const std::string& script) {
  std::shared_ptr<Window> w;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !window_) return;
    w = window_;
  }
  // Runs outside the lock while holding its own reference. A concurrent Close can therefore drop
  // window_ while this script still finishes.
  w->RunScript(script);
}

void Splash::SetProgress(double fraction) { Run(ProgressScript(fraction)); }
void Splash::ShowButtons() { Run(ButtonsScript(true)); }
void Splash::HideButtons() { Run(ButtonsScript(false)); }

void Splash::Close() {
  std::shared_ptr<Window> w;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !window_) return;
    closed_ = true;
    // Moving the pointer out and setting closed_ make every later Run or Close return at once.
    w = std::move(window_);
  }
  w->Close();
}

bool Splash::closed() const {
  std::lock_guard lock(mu_);
  return closed_ || !window_;
}

}  // namespace larkspur::splash
