// Updates: CheckForUpdate, InstallUpdate (the update window's flow) and
// RestartAfterUpdate on top of the updater package.
#include <cstdio>

#include "internal/app/app.h"
#include "internal/appevent/appevent.h"
#include "internal/config/config.h"
#include "internal/updater/flow.h"
#include "internal/updater/updater.h"

namespace larkspur::app {

std::string UpdateManifestURL(std::string base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  return base_url + "/api/app/larkspur/update-manifest";
}

void App::ConfigureUpdater(const std::string& public_key) {
  std::string base_url = config::BuiltinAPIBaseURL();
  config::LoadResult loaded = config::Load();
  // A saved APIBaseURL replaces the built-in one only when the settings loaded without error.
  if (!loaded.error && !loaded.config.APIBaseURL.empty()) base_url = loaded.config.APIBaseURL;
  updater::Options o;
  o.manifest_url = UpdateManifestURL(base_url);
  o.channel = "stable";
  o.current_version = kVersion;
  o.public_key = public_key;
  if (base::Result<std::string> data = config::AppDataDir(); data.ok()) o.data_dir = *data;
  std::string exe = updater::CurrentExecutable();
  std::lock_guard lock(update_mu_);
  restart_exe_ = exe;
  // The old updater is dropped first, so a failed configuration leaves no updater behind and
  // CheckForUpdate reports updater_error_.
  updater_.reset();
  // Without a web address for the manifest there is nothing to ask (a build
  // without a key has updates off whatever the address).
  if (!public_key.empty() && !o.manifest_url.starts_with("https://") && !o.manifest_url.starts_with("http://")) {
    updater_error_ = "no cloud service address for the update manifest";
    std::fprintf(stderr, "endpoint provider init failed: %s\n", updater_error_.c_str());
    return;
  }
  base::Result<std::shared_ptr<updater::Updater>> made = updater::Updater::New(o);
  if (made.ok()) {
    updater_ = *made;
    updater_error_.clear();
    return;
  }
  updater_error_ = made.error().message();
  std::fprintf(stderr, "updater init failed: %s\n", updater_error_.c_str());
}

void App::SetUpdateWindow(std::shared_ptr<updater::Window> window) {
  std::lock_guard lock(update_mu_);
  update_window_ = std::move(window);
}

void App::SetRestartHook(std::function<void()> hook) {
  std::lock_guard lock(update_mu_);
  restart_hook_ = std::move(hook);
}

bool App::HasUpdater() const {
  std::lock_guard lock(update_mu_);
  return updater_ != nullptr;
}

std::string App::RestartExecutable() const {
  std::lock_guard lock(update_mu_);
  return update_installed_ ? restart_exe_ : "";
}

CheckResult App::CheckForUpdate() {
  std::shared_ptr<updater::Updater> u;
  std::string error;
  {
    std::lock_guard lock(update_mu_);
    u = updater_;
    // When no error was recorded, a missing updater is reported with kNoKeyMessage.
    error = updater_error_.empty() ? updater::kNoKeyMessage : updater_error_;
  }
  // CheckResult is mapped as follows: no updater or a failed check gives the error text, no newer
  // release gives availability false with an empty error, and otherwise the release details are
  // filled in.
  if (!u) return CheckResult{kVersion, false, error, std::nullopt};
  base::Result<std::optional<updater::Release>> r = u->Check(update_stop_.get_token());
  if (!r) return CheckResult{kVersion, false, r.error().message(), std::nullopt};
  if (!*r) return CheckResult{kVersion, false, "", std::nullopt};
  const updater::Release& rel = **r;
  return CheckResult{kVersion, true, "",
                     Release{rel.version, rel.notes, rel.DownloadURL(), rel.Mandatory()}};
}

base::Status App::InstallUpdate() {
  std::shared_ptr<updater::Flow> flow;
  {
    std::lock_guard lock(update_mu_);
    if (!updater_) {
      return base::Error(updater_error_.empty() ? updater::kNoKeyMessage : updater_error_);
    }
    if (!update_window_) {
      return base::Error("updates are installed from the desktop application's update window");
    }
    // One flow at a time: asking again brings its window to the front.
    if (update_flow_) {
      update_window_->Show();
      return base::Ok();
    }
    // The flow is stored in update_flow_ under the lock so a second call finds it. A local copy is
    // then used outside the lock, since Run blocks for the whole flow.
    update_flow_ = std::make_shared<updater::Flow>(
        updater_, update_window_,
        [](std::string_view name, const Json& data) { appevent::Emit(name, data); });
    flow = update_flow_;
  }
  // The restart callback is set outside the lock because RestartAfterUpdate takes update_mu_
  // itself.
  flow->SetRestart([this] { (void)RestartAfterUpdate(); });
  std::vector<int> listeners;
  for (const char* name : {"updater:user:install", "updater:user:skip", "updater:user:remind",
                           "updater:user:cancel", "updater:user:restart",
                           "updater:window:ready"}) {
    // Each listener forwards its own event name to the flow. The handles are kept so the listeners
    // are removed once Run returns and later events reach no finished flow.
    listeners.push_back(appevent::On(name, [flow, name](const Json&) { flow->OnEvent(name); }));
  }
  base::Status st = flow->Run(update_stop_.get_token());
  for (int h : listeners) appevent::Off(h);
  std::lock_guard lock(update_mu_);
  // The installed flag is kept before the flow is dropped, so RestartExecutable and
  // RestartAfterUpdate still see it afterwards.
  if (flow->installed()) update_installed_ = true;
  update_flow_.reset();
  return st;
}

base::Status App::RestartAfterUpdate() {
  std::function<void()> hook;
  {
    std::lock_guard lock(update_mu_);
    // A restart asked for from inside a running flow sees the install through update_flow_,
    // because update_installed_ is otherwise set only after Run returns.
    if (update_flow_ && update_flow_->installed()) update_installed_ = true;
    if (!update_installed_) return base::Ok();
    // The hook is copied and called outside the lock, so it may call back into App.
    hook = restart_hook_;
  }
  if (hook) hook();
  return base::Ok();
}

}  // namespace larkspur::app
