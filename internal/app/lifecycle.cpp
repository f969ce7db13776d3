// The windowed application's life: service start-up, the bootstrap behind the
// splash, the hand-over to the main window, showing and hiding it, updates,
// the intent queue and the integrations kept in line with the settings.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <mutex>

#include "internal/app/app.h"
#include "internal/app/desktop.h"
#include "internal/appevent/appevent.h"
#include "internal/archiver/archiver.h"
#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/cmdline/cmdline.h"
#include "internal/config/config.h"
#include "internal/i18n/i18n.h"
#include "internal/logging/logging.h"
#include "internal/macwindow/macwindow.h"
#include "internal/rules/store.h"
#include "internal/shellmenu/shellmenu.h"
#include "internal/splash/splash.h"

namespace larkspur::app {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The bootstrap loop sleeps this long between redraws of the splash bar, so the bar is refreshed
// about every 80 ms.
constexpr auto kTick = milliseconds(80);
// The loop in bootstrapApp leaves only once this much time has passed since it started, so the
// splash stays up for at least 800 ms (about ten ticks) even when preparation finishes at once.
constexpr auto kMinSplash = milliseconds(800);
// After the bar is set to full, this pause lets the full bar be seen before OnReady closes the
// splash.
constexpr auto kFullBarPause = milliseconds(300);

}  // namespace

// currentVersion and updateAvailable are always written; error and release appear only when set,
// so a caller can test for the key instead of an empty value.
Json ToJSON(const CheckResult& r) {
  Json j = {{"currentVersion", r.CurrentVersion}, {"updateAvailable", r.UpdateAvailable}};
  if (!r.Error.empty()) j["error"] = r.Error;
  if (r.Release_) {
    j["release"] = {{"version", r.Release_->Version},
                    {"releaseNotes", r.Release_->ReleaseNotes},
                    {"downloadUrl", r.Release_->DownloadURL},
                    {"mandatory", r.Release_->Mandatory}};
  }
  return j;
}

// The pointer is swapped under splash_mu_; the readers below copy it under the same lock and then
// call the splash without holding it.
void App::SetSplash(std::shared_ptr<splash::Splash> s) {
  std::lock_guard lock(splash_mu_);
  splash_ = std::move(s);
}

// The pointer is copied under the lock and the call is made after the lock is released, so a slow
// splash call never holds up SetSplash. With no splash set, this does nothing.
void App::UpdateSplashProgress(double fraction) {
  std::shared_ptr<splash::Splash> s;
  {
    std::lock_guard lock(splash_mu_);
    s = splash_;
  }
  if (s) s->SetProgress(fraction);
}

// Same copy-then-call pattern as UpdateSplashProgress; a null splash is ignored.
void App::ShowSplashError() {
  std::shared_ptr<splash::Splash> s;
  {
    std::lock_guard lock(splash_mu_);
    s = splash_;
  }
  if (s) s->ShowButtons();
}

// Logging starts first, so the warnings from later steps reach the log file; it starts only when
// the data directory resolves, and Sentry only when the built-in DSN is non-empty. Integrations
// are synced with windowed=true, so autostart is included. A failed seeding of the built-in packs
// is logged, not fatal, and the bootstrap still starts.
void App::ServiceStartup() {
  if (base::Result<std::string> data = config::AppDataDir(); data.ok()) {
    logging::Init(base::Join({*data, "logs"}));
    if (!logging::BuiltinDSN().empty()) logging::InitSentry(logging::BuiltinDSN());
  }
  macwindow::Configure();
  syncIntegrationsFromConfig(config::Load().config, /*windowed=*/true);
  if (base::Status st = rules::EnsureBuiltinPacks(); !st.ok()) {
    logging::Warn("seed builtin rule packs", {"err", st.error().message()});
  }
  logging::Info("app: service ready");
  RetryResources();
  // Watch folders run for as long as the application does (the tray keeps
  // it alive with the window closed).
  std::lock_guard lock(bootstrap_thread_mu_);
  background_.emplace_back([this] {
    // A failure of the whole call is logged once and ends the thread; otherwise each per-folder
    // problem is logged separately.
    base::Result<std::vector<std::string>> problems = StartWatching({});
    if (!problems.ok()) {
      logging::Warn("watch folders", {"err", problems.error().message()});
      return;
    }
    for (const std::string& p : *problems) logging::Warn("watch folders", {"err", p});
  });
}

// Each call adds a thread running bootstrapApp; if a run is already in progress, the new one
// returns at once through bootstrapRunning_.
void App::RetryResources() {
  std::lock_guard lock(bootstrap_thread_mu_);
  // Finished runs are joined here so the list does not grow.
  std::erase_if(background_, [](std::jthread& t) { return !t.joinable(); });
  background_.emplace_back([this] { bootstrapApp(); });
}

// The list is swapped out under the lock and joined outside it, so a thread that appends to
// background_ while being joined cannot deadlock. Threads added after the swap are not waited for.
void App::WaitBootstrap() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(bootstrap_thread_mu_);
    threads.swap(background_);
  }
  for (std::jthread& t : threads) {
    if (t.joinable()) t.join();
  }
}

void App::bootstrapApp() {
  bool expected = false;
  // Only one bootstrap runs at a time: a concurrent call sees true, returns without touching the
  // splash, and leaves the flag as it was.
  if (!bootstrapRunning_.compare_exchange_strong(expected, true)) return;
  // The destructor resets the flag on every exit, whether the failure return or the return after
  // OnReady, so a later retry can run.
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag = false; }
  } clear{bootstrapRunning_};

  std::shared_ptr<splash::Splash> s;
  {
    std::lock_guard lock(splash_mu_);
    s = splash_;
  }
  // This clears the buttons left by an earlier failed attempt and restarts the bar from zero.
  if (s) {
    s->HideButtons();
    s->SetProgress(0);
  }
  // Resource preparation: nothing to load on this platform, so it reports
  // halfway and then success. It stays a separate step so that the bar and
  // the timing behave the same once it has work.
  std::mutex progress_mu;
  double reported = 0;
  // reported only grows: with max, a lower report arriving late cannot move the bar backwards.
  auto raise = [&](double p) {
    std::lock_guard lock(progress_mu);
    reported = std::max(reported, p);
  };
  raise(0.5);
  raise(1);
  bool success = true;

  auto start = Clock::now();
  double shown = 0;
  while (true) {
    std::this_thread::sleep_for(kTick);
    double p;
    {
      std::lock_guard lock(progress_mu);
      p = reported;
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // This is a time-based creep up to 0.1 for when nothing has been reported: after 0.4 s f =
    // 0.4/0.8*0.1 = 0.05, and from 0.8 s on it stays at 0.1. Any real progress above zero replaces
    // it; with the 1 reported above, the first tick already shows 1.
    double f = std::min(elapsed / 0.8 * 0.1, 0.1);
    double candidate = p > 0 ? p : std::max(f, p);
    // shown never decreases, so the displayed bar is monotonic across ticks.
    shown = std::max(shown, candidate);
    if (s) s->SetProgress(shown);
    if (!success) {
      if (s) {
        s->SetProgress(0);
        s->ShowButtons();
      }
      return;
    }
    if (Clock::now() - start >= kMinSplash) break;
  }
  // The bar is forced to full before the pause and the hand-over, whatever the last tick drew.
  if (s) s->SetProgress(1);
  std::this_thread::sleep_for(kFullBarPause);
  OnReady();
}

namespace {

// The pointer is copied under the lock and Close is called outside it; the stored pointer is left
// as it is.
void CloseSplash(std::mutex& mu, std::shared_ptr<splash::Splash>& s) {
  std::shared_ptr<splash::Splash> copy;
  {
    std::lock_guard lock(mu);
    copy = s;
  }
  if (copy) copy->Close();
}

}  // namespace

// The hand-over is marked and queued intents are released before the ready event and the window,
// so the page receives them in that order. A tray-only launch stays hidden.
void App::OnReady() {
  flushPendingSort();
  appevent::Emit("larkspur:ready", Json{{"ready", true}});
  CloseSplash(splash_mu_, splash_);
  if (!tray_only_) showMainWindow();
}

// Same hand-over as OnReady, but the event is flagged as degraded, and the window is shown even
// for a tray-only launch.
void App::EnterAnyway() {
  flushPendingSort();
  appevent::Emit("larkspur:ready", Json{{"ready", false}, {"degraded", true}});
  CloseSplash(splash_mu_, splash_);
  showMainWindow();
}

// Clearing tray_only_ makes a later OnReady show the window; if the hand-over has already
// happened, the window is shown now instead.
void App::Activate() {
  bool handed_over;
  {
    std::lock_guard lock(pendingMu_);
    handed_over = handedOver_;
  }
  tray_only_ = false;
  if (handed_over) showMainWindow();
}

void App::showMainWindow() {
  macwindow::Activate();
  desktop()->ShowMainWindow();
}

// Settings are reloaded on each hide; the dock icon is dropped only when they load without error
// and HideDock is set.
void App::hideMainWindow() {
  config::LoadResult loaded = config::Load();
  if (!loaded.error && loaded.config.HideDock) macwindow::SetAccessory(true);
  desktop()->HideMainWindow();
}


void App::SetPetEnabled(bool enabled) {
  std::shared_ptr<Desktop> d = desktop();
  // Without a pet, neither path applies. Enabling sends a refresh event rather than showing the
  // pet directly; disabling hides it.
  if (!d->HasPet()) return;
  if (enabled) {
    appevent::Emit("pet:refresh", true);
    return;
  }
  d->SetPetVisible(false);
}

// ---- intents ---------------------------------------------------------------

void App::queueSortIntent(const AppIntent& intent) {
  // Checking sortReady_ and queuing under the same lock means no intent can slip between the
  // release of the queue and the switch to direct emission.
  std::lock_guard lock(pendingMu_);
  if (sortReady_) {
    base::Logf("[intent] emit app:sort-open: {} root={}", intent.Action, intent.Root);
    appevent::Emit("app:sort-open", ToJSON(intent));
    return;
  }
  pendingSort_.push_back(intent);
}

void App::queueStorageIntent(const std::string& path) {
  std::lock_guard lock(pendingMu_);
  if (sortReady_) {
    base::Logf("[intent] emit app:storage-open: {}", path);
    appevent::Emit("app:storage-open", path);
    return;
  }
  pendingStorage_.push_back(path);
}

void App::flushPendingSort() {
  std::lock_guard lock(pendingMu_);
  // handedOver_ is set even when releaseLocked holds back because the page is not yet listening;
  // PageListening completes the release later.
  handedOver_ = true;
  releaseLocked();
}

void App::SetWaitForPage(bool wait) {
  std::lock_guard lock(pendingMu_);
  // This must be set before the hand-over to take effect: releaseLocked reads it only when it
  // runs.
  waitForPage_ = wait;
}

void App::PageListening() {
  std::lock_guard lock(pendingMu_);
  pageListening_ = true;
  // Before the hand-over this only records the flag, and flushPendingSort releases the queues
  // later.
  if (handedOver_) releaseLocked();
}

// Under pendingMu_: emits the queues once, when the hand-over has happened
// and (where asked) the page listens.
void App::releaseLocked() {
  // The release happens only once. For example, with waitForPage_ set and the page not listening,
  // the queues stay held and sortReady_ stays false.
  if (sortReady_ || (waitForPage_ && !pageListening_)) return;
  sortReady_ = true;
  // Queued sort intents are emitted before the queued storage paths, whatever order they arrived
  // in.
  for (const AppIntent& i : pendingSort_) {
    base::Logf("[intent] emit app:sort-open: {} root={}", i.Action, i.Root);
    appevent::Emit("app:sort-open", ToJSON(i));
  }
  pendingSort_.clear();
  for (const std::string& p : pendingStorage_) {
    base::Logf("[intent] emit app:storage-open: {}", p);
    appevent::Emit("app:storage-open", p);
  }
  pendingStorage_.clear();
}

void App::queueValidatedIntent(const AppIntent& intent) {
  base::Status st = validateIntentRoot(intent.Action, intent.Root, intent.Paths);
  // A rejected intent is only logged; routeSortIntent still shows the window afterwards.
  if (!st.ok()) {
    base::Logf("[intent] rejected: {}", st.error().message());
    return;
  }
  base::Logf("[intent] accepted: {} root={}", intent.Action, intent.Root);
  queueSortIntent(intent);
}

void App::routeSortIntent(const AppIntent& intent) {
  queueValidatedIntent(intent);
  showMainWindow();
}

void App::routeStorageIntent(const std::string& raw) {
  // The raw path goes through intent parsing to get a Root, and it is that Root, not the raw text,
  // that is queued once it is confirmed to be a directory.
  std::optional<AppIntent> probe = appIntentFromPath(raw);
  if (!probe || !isDir(probe->Root)) {
    base::Logf("[intent] storage path is not an accessible dir: {}", raw);
    return;
  }
  base::Logf("[intent] accepted storage scan: {}", probe->Root);
  queueStorageIntent(probe->Root);
  showMainWindow();
}

void App::routeArgs(const std::vector<std::string>& args, bool second_instance,
                    const std::string& cwd) {
  // File managers pass "file://" URIs and the desktop entry passes
  // "larkspur:" links as plain arguments: the first are items opened with
  // the program, the second deep links, whichever launch brings them.
  std::vector<std::string> rest;
  std::vector<AppIntent> opened;
  std::vector<AppIntent> links;
  for (const std::string& a : args) {
    if (std::optional<std::string> path = pathFromFileURI(a)) {
      if (std::optional<AppIntent> i = appIntentFromPath(*path)) opened.push_back(*i);
      continue;
    }
    // The size check means a bare "larkspur:" with nothing after it is treated as a plain
    // argument; the prefix is compared case-insensitively, so "LarkSpur:x" matches.
    if (a.size() > 9 && base::ToLower(a.substr(0, 9)) == "larkspur:") {
      if (std::optional<AppIntent> i = parseDeepLink(a)) links.push_back(*i);
      continue;
    }
    rest.push_back(a);
  }
  cmdline::Args parsed = cmdline::Parse(rest);
  // Paths are resolved against the caller's cwd, which for a second instance can differ from this
  // process's own.
  cmdline::MakeAbsolute(parsed, cwd);
  // In a second instance, an extract or compress request runs on a background thread and returns
  // early, skipping every intent, including opened files and links; otherwise the window is
  // brought forward first.
  if (second_instance) {
    if (!parsed.extract.empty()) {
      std::lock_guard lock(bootstrap_thread_mu_);
      background_.emplace_back([p = parsed.extract] { (void)archiver::OneShotExtract(p); });
      return;
    }
    if (!parsed.compress.empty()) {
      std::lock_guard lock(bootstrap_thread_mu_);
      background_.emplace_back([p = parsed.compress] { (void)archiver::OneShotCompress(p); });
      return;
    }
    showMainWindow();
  }
  // Order: storage scans first, then the sort request from the flags (queued without showing the
  // window), then opened items, then deep links.
  for (const std::string& p : parsed.storage) routeStorageIntent(p);
  if (std::optional<AppIntent> i = resolveSortArgs(parsed)) queueValidatedIntent(*i);
  for (const AppIntent& i : opened) routeSortIntent(i);
  for (const AppIntent& i : links) routeSortIntent(i);
}

// ---- integrations ----------------------------------------------------------

void syncAutostart(const config::Config& cfg) {
  // Without a config home, autostart is left untouched; disabling ignores its result, and enabling
  // also needs the executable path.
  std::string dir = shellmenu::ConfigHome();
  if (dir.empty()) return;
  if (!cfg.LaunchAtLogin) {
    (void)shellmenu::DisableAutostart(dir);
    return;
  }
  base::Result<std::string> exe = cmdline::ExecutablePath();
  if (exe.ok()) (void)shellmenu::EnableAutostart(dir, *exe);
}

void syncContextMenuFromConfig(const config::Config& cfg, bool turned_on) {
  // The package installs the actions file managers read from the system's
  // folders; the per-user scripts are written only when the user asks for
  // them, and kept up to date (language, program path) once there.
  if (!cfg.ContextMenuEnabled) {
    (void)shellmenu::Disable();
    return;
  }
  // When the menu was not just turned on, only existing per-user actions are refreshed; none are
  // created.
  if (!turned_on && !shellmenu::HasUserFileManagerActions(shellmenu::DataHome())) return;
  base::Result<std::string> exe = cmdline::ExecutablePath();
  if (!exe.ok()) return;
  // An empty Locale setting falls back to the detected system locale.
  std::string locale = cfg.Locale.empty() ? i18n::DetectSystemLocale() : cfg.Locale;
  (void)shellmenu::Enable(*exe, locale);
}

void syncIntegrationsFromConfig(const config::Config& cfg, bool windowed,
                                bool menu_turned_on) {
  // A non-windowed caller syncs only the context menu, never autostart.
  if (windowed) syncAutostart(cfg);
  syncContextMenuFromConfig(cfg, menu_turned_on);
}

}  // namespace larkspur::app
