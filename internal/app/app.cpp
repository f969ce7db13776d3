/*
 * Builds the App service object: its info record, the configuration the page reads and writes, the
 * tidy service made on first use, shutdown and the method table. GetConfig blanks the credentials
 * on the way out, and SaveConfig puts the stored ones back on the way in, so the page never holds
 * them and cannot overwrite them. Bind registers the core methods, then hands the same registry to
 * each feature's Bind function in turn. Destruction cancels any AI run through the tidy service,
 * then waits for the runs to end.
 */
#include "internal/app/app.h"

#include "internal/app/desktop.h"
#include "internal/app/tidy.h"
#include "internal/app/watch_service.h"


#ifndef LARKSPUR_BUILD_TIME
// A build that does not define the build time still compiles and reports this fixed default.
#define LARKSPUR_BUILD_TIME "1970-01-01T00:00:00Z"
#endif

namespace larkspur::app {
namespace {

// Picks the CPU name at compile time from the compiler's target macros; any target not listed
// reports "unknown".
const char* Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

}  // namespace

// The camelCase keys are the names the page reads; the field order here is the order in the JSON
// object.
Json ToJSON(const AppInfo& i) {
  return {{"name", i.Name},           {"version", i.Version},
          {"buildTime", i.BuildTime}, {"platform", i.Platform},
          {"arch", i.Arch},           {"copyright", i.Copyright},
          {"description", i.Description}};
}

// A NullDesktop from the start means desktop() never returns null before a shell calls SetDesktop.
App::App() : desktop_(std::make_shared<NullDesktop>()) {}
// The tidy service exists only if something already called tidySvc(), hence the null check. The
// lock's scope closes before WaitAIRuns, so the wait does not hold tidy_mu_ while the cancelled
// runs wind down.
App::~App() {
  {
    std::lock_guard lock(tidy_mu_);
    if (tidy_svc_) tidy_svc_->ai.Cancel();
  }
  WaitAIRuns();
}

// The platform is always reported as "linux", whatever Arch() returns.
AppInfo App::GetAppInfo() const {
  return AppInfo{"Larkspur",
                 kVersion,
                 LARKSPUR_BUILD_TIME,
                 "linux",
                 Arch(),
                 "Copyright © 2026 The Larkspur developers",
                 "文件智能整理工具"};
}

Json App::GetConfig() const {
  // The page never needs the account's credentials (it learns the sign-in
  // state from GetSessionState) and SaveConfig ignores what it sends for
  // them, so they stay on this side: the page's copy has them blank.
  config::Config cfg = config::Load().config;
  cfg.AccessToken.clear();
  cfg.RefreshToken.clear();
  cfg.LarkAPIKey.clear();
  return config::ToJSON(cfg);
}

base::Status App::SaveConfig(const config::Config& incoming) {
  // Holding SaveMutex from Load to Save keeps any other save that takes the same mutex from
  // landing between the read of stored and the write.
  std::lock_guard lock(config::SaveMutex());
  config::Config stored = config::Load().config;
  config::Config next = incoming;
  // The account's credentials and the service address are the native side's
  // own; whatever the interface sends for them is ignored.
  next.APIBaseURL = stored.APIBaseURL;
  next.LarkAPIKey = stored.LarkAPIKey;
  next.LarkAPIURL = stored.LarkAPIURL;
  next.AccessToken = stored.AccessToken;
  next.RefreshToken = stored.RefreshToken;
  next.TokenExpires = stored.TokenExpires;
  next.UserID = stored.UserID;
  next.IsAdmin = stored.IsAdmin;
  // Later steps use the normalized copy, so the integrations and the pet follow exactly what was
  // written to disk.
  config::Config saved = config::normalize(std::move(next));
  if (base::Status st = config::Save(saved); !st.ok()) return st;
  // The last argument is true only on an off-to-on switch: stored off and saved on gives true; a
  // menu that was already on gives false, so the per-user scripts are not rewritten on every save.
  syncIntegrationsFromConfig(saved, windowed(),
                             saved.ContextMenuEnabled && !stored.ContextMenuEnabled);
  SetPetEnabled(saved.PetEnabled);
  return base::Ok();
}

// The service is made once, under tidy_mu_, on first use. The returned reference stays valid after
// the lock is released, because nothing shown here resets tidy_svc_.
TidyService& App::tidySvc() {
  std::lock_guard lock(tidy_mu_);
  if (!tidy_svc_) tidy_svc_ = std::make_unique<TidyService>();
  return *tidy_svc_;
}

// Watching stops first, then the update work is asked to stop, and the history store closes last;
// a tidy service that was never made has no history to close.
void App::ServiceShutdown() {
  StopWatching();
  update_stop_.request_stop();
  std::lock_guard lock(tidy_mu_);
  if (tidy_svc_) tidy_svc_->closeHistory();
}

// The order of Add calls is the order of the method table that BindingsJSON describes.
void App::Bind(shell::Registry& r) {
  r.Add("GetAppInfo", {}, std::function<AppInfo()>([this] { return GetAppInfo(); }));
  r.Add("GetConfig", {}, std::function<Json()>([this] { return GetConfig(); }));
  r.Add("SaveConfig", {"config"},
        std::function<base::Status(config::Config)>(
            [this](config::Config c) { return SaveConfig(c); }));
  r.Add("OnReady", {}, std::function<void()>([this] { OnReady(); }));
  r.Add("EnterAnyway", {}, std::function<void()>([this] { EnterAnyway(); }));
  r.Add("RetryResources", {}, std::function<void()>([this] { RetryResources(); }));
  r.Add("UpdateSplashProgress", {"fraction"},
        std::function<void(double)>([this](double f) { UpdateSplashProgress(f); }));
  r.Add("ShowSplashError", {}, std::function<void()>([this] { ShowSplashError(); }));
  r.Add("CheckForUpdate", {}, std::function<CheckResult()>([this] { return CheckForUpdate(); }));
  r.Add("InstallUpdate", {}, std::function<base::Status()>([this] { return InstallUpdate(); }));
  r.Add("RestartAfterUpdate", {},
        std::function<base::Status()>([this] { return RestartAfterUpdate(); }));
  // Each feature binds its own methods into the same registry, after the core ones.
  BindTidy(r);
  BindAI(r);
  BindTools(r);
  BindDuplicates(r);
  BindDesktop(r);
  BindAccount(r);
  BindWatch(r);
}

}  // namespace larkspur::app
