// The one service object whose methods the interface calls.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/intents.h"
#include "internal/app/records.h"
#include "internal/app/watch_records.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/domain/domain.h"
#include "internal/shell/registry.h"

namespace larkspur::api {
class Session;
struct LarkModelItem;
}

namespace larkspur::app {

using Json = nlohmann::ordered_json;

inline constexpr const char* kVersion = "1.4.0";

struct AppInfo {
  std::string Name, Version, BuildTime, Platform, Arch, Copyright, Description;
};
Json ToJSON(const AppInfo& info);

class TidyService;
class CancelSlot;
class WatchService;
class Desktop;
struct AiStream;
struct scanAnalysis;
}  // namespace larkspur::app
namespace larkspur::splash {
class Splash;
}
namespace larkspur::updater {
class Updater;
class Window;
class Flow;
}
namespace larkspur::app {

struct Release {
  std::string Version, ReleaseNotes, DownloadURL;
  bool Mandatory = false;
};
struct CheckResult {
  std::string CurrentVersion;
  bool UpdateAvailable = false;
  std::string Error;
  std::optional<Release> Release_;
};
Json ToJSON(const CheckResult& r);

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Adds every bound method to the registry.
  void Bind(shell::Registry& registry);

  // Closes what the services opened (the history store).
  void ServiceShutdown();

  AppInfo GetAppInfo() const;
  Json GetConfig() const;
  base::Status SaveConfig(const config::Config& incoming);

  // The rule-based tidy.
  base::Result<TidyScanResult> TidyScan(const std::string& root, bool recursive);
  void TidyCancelScan();
  base::Result<TidyExecuteResult> TidyExecute(const TidyPlan& plan, bool dry_run);
  // The window's scan: the same plan as TidyScan's, answered in columns and
  // kept here, so that TidyExecuteKept can run it by its id.
  base::Result<TidyCompactScan> TidyScanCompact(const std::string& root, bool recursive);
  // Runs the kept plan plan_id as the window shows it: items lists, in the
  // order they run, the index of a kept operation or a whole operation (one
  // the window added or changed); kept operations not listed do not run. A
  // real run uses the plan up. The result lists only the operations that did
  // not run.
  base::Result<TidyExecuteResult> TidyExecuteKept(const std::string& plan_id,
                                                  const Json& items, bool dry_run);
  void TidyCancelExecute();
  base::Result<TidyUndoResult> TidyUndo(const std::string& task_id);
  base::Result<TidyHistoryPage> TidyListHistory(int64_t page, int64_t size);
  base::Result<std::vector<TidyOpHistoryItem>> TidyListOperations(
      const std::string& task_id);
  TidyRulePacksResult TidyRulePacks();
  TidySaveUserPackResult TidySaveUserPack(const std::string& text, bool builtin);
  base::Status TidyResetBuiltinPack(const std::string& file);
  base::Status TidyDeleteUserPack(const std::string& id);
  base::Status TidyDeleteUserPackFile(const std::string& file);
  base::Result<std::string> TidyGetUserPack(const std::string& id);
  base::Result<std::vector<TidyFolderOption>> TidyFolderCatalog();

  // The AI tidy: a background run after a plain scan, its cancel method,
  // one call that scans, plans and asks the AI, and the model catalogue.
  base::Result<int64_t> TidyAI(const std::string& root, bool recursive);
  void TidyCancelAI();
  base::Result<TidyScanResult> TidyScanWithAI(const std::string& root, bool recursive);
  base::Result<std::vector<api::LarkModelItem>> ListLarkModels();
  // Waits for the background AI runs to end (for shutdown and tests).
  void WaitAIRuns();

  // ---- watch folders ---------------------------------------------------------
  base::Result<WatchListResult> WatchList();
  base::Result<WatchInfo> WatchAdd(const std::string& path, bool recursive, bool ai);
  base::Result<WatchInfo> WatchUpdate(const std::string& id, bool recursive, bool ai,
                                      bool paused);
  base::Status WatchRemove(const std::string& id);
  // Pauses or resumes every watch at once (the tray's "Pause watching").
  base::Result<WatchListResult> WatchPauseAll(bool paused);
  // Starts watching the stored folders plus extra (absolute folders watched
  // for this run only, with their stored settings or the defaults). Returns
  // the readable problems of folders that could not be watched.
  base::Result<std::vector<std::string>> StartWatching(const std::vector<std::string>& extra);
  // Stops watching; a run in progress ends before its next move.
  void StopWatching();
  WatchService& watchSvc();

  TidyService& tidySvc();
  // The cloud session, created on first use.
  api::Session& cloudSession();

  // The desktop the program runs on; NullDesktop until a shell sets its own.
  void SetDesktop(std::shared_ptr<Desktop> desktop);
  std::shared_ptr<Desktop> desktop() const;

  // ---- the windowed lifecycle ----------------------------------------------
  // The shell's start hook: log, integrations, rule packs, then a bootstrap
  // run in the background.
  void ServiceStartup();
  void OnReady();
  void EnterAnyway();
  void RetryResources();
  void UpdateSplashProgress(double fraction);
  void ShowSplashError();
  CheckResult CheckForUpdate();
  base::Status InstallUpdate();
  base::Status RestartAfterUpdate();
  // Sets up the updater for the manifest under the configured base URL with
  // the update-signing key (empty: updates are off); a failure is written to
  // standard error and kept as the answer of every update request.
  void ConfigureUpdater(const std::string& public_key);
  // The window the update flow shows its page in (the desktop shell's).
  void SetUpdateWindow(std::shared_ptr<updater::Window> window);
  // Called by RestartAfterUpdate once an update is installed: the shell ends
  // its run and the program starts again from the installed executable.
  void SetRestartHook(std::function<void()> hook);
  // The updater could be set up (a key, a usable manifest address).
  bool HasUpdater() const;
  // The executable to start again after an installed update, or empty.
  std::string RestartExecutable() const;
  void SetSplash(std::shared_ptr<splash::Splash> splash);
  // Set by the windowed start-up: only then is the login item managed.
  void SetWindowed(bool windowed) { windowed_ = windowed; }
  bool windowed() const { return windowed_; }
  // A "--tray-only" start keeps the main window hidden at the hand-over.
  void SetTrayOnly(bool tray_only) { tray_only_ = tray_only; }
  // A plain activation (D-Bus, a launcher): shows the main window, at once
  // or at the hand-over.
  void Activate();
  // The pet window's switch; SaveConfig applies it.
  void SetPetEnabled(bool enabled);
  // Waits for a running bootstrap to end (for shutdown and tests).
  void WaitBootstrap();

  // ---- intents ------------------------------------------------------------
  void queueSortIntent(const AppIntent& intent);
  void queueStorageIntent(const std::string& path);
  void flushPendingSort();
  // The queued intents wait, past the hand-over, for the main page to say
  // that it listens (the desktop shell's page loads on its own time).
  void SetWaitForPage(bool wait);
  // The main page listens for intents; releases the queue once handed over.
  void PageListening();
  void queueValidatedIntent(const AppIntent& intent);
  void routeSortIntent(const AppIntent& intent);
  void routeStorageIntent(const std::string& path);
  // Routes the sort and storage requests of a parsed command line; with
  // deep_links, also every argument that parses as a "larkspur:" link.
  // Relative paths are taken from cwd, the folder the launch started in.
  void routeArgs(const std::vector<std::string>& args, bool second_instance,
                 const std::string& cwd = "");

  // ---- tray ---------------------------------------------------------------
  void tidyFromTray();
  // With undo_task, the notification carries an Undo button for that run.
  void notifySummary(const std::string& title, const std::string& body,
                     const std::string& undo_task = "");

  void showMainWindow();
  void hideMainWindow();

 private:
  void bootstrapApp();
  void trayAutoRun(std::string folder);

  struct ExecOptions {
    CancelSlot* slot = nullptr;
    // The tidy screen's progress and completion events; runs it did not
    // start (watch folders) only report the history change.
    bool progress_events = true;
  };
  base::Result<TidyExecuteResult> executePlan(const TidyPlan& plan, bool dry_run,
                                              const ExecOptions& opts);
  // TidyScan; with file_count, the answer's file list stays empty and the
  // number of files goes there instead.
  base::Result<TidyScanResult> tidyScan(const std::string& root, bool recursive,
                                        int64_t* file_count);
  friend class WatchService;

  void BindTidy(shell::Registry& registry);
  void BindWatch(shell::Registry& registry);
  void BindTools(shell::Registry& registry);
  void BindDuplicates(shell::Registry& registry);
  void BindDesktop(shell::Registry& registry);
  void BindAccount(shell::Registry& registry);
  void BindAI(shell::Registry& registry);

  // adviceFailure, when given, receives the code of a failed analysis (the
  // pipeline then goes on without advice).
  base::Result<std::vector<domain::Operation>> suggestAIPipeline(
      std::stop_token stop, const std::string& root, const AiStream* stream, scanAnalysis& a,
      std::string* adviceFailure = nullptr);
  void runAI(std::stop_token stop, int64_t seq, const std::string& root, scanAnalysis& a);
  void startAIRun(std::function<void()> body);

  std::mutex tidy_mu_;
  std::unique_ptr<TidyService> tidy_svc_;
  std::mutex watch_mu_;
  std::unique_ptr<WatchService> watch_svc_;
  mutable std::mutex desktop_mu_;
  std::shared_ptr<Desktop> desktop_;
  std::mutex cloud_mu_;
  std::shared_ptr<api::Session> cloud_;

  std::mutex splash_mu_;
  std::shared_ptr<splash::Splash> splash_;
  std::atomic<bool> bootstrapRunning_{false};
  std::mutex bootstrap_thread_mu_;
  std::vector<std::jthread> background_;
  std::atomic<bool> tray_only_{false};
  std::atomic<bool> windowed_{false};

  mutable std::mutex update_mu_;
  std::shared_ptr<updater::Updater> updater_;
  std::string updater_error_;
  std::shared_ptr<updater::Window> update_window_;
  std::shared_ptr<updater::Flow> update_flow_;
  std::function<void()> restart_hook_;
  std::string restart_exe_;
  bool update_installed_ = false;
  std::stop_source update_stop_;

  void releaseLocked();
  std::mutex pendingMu_;
  std::vector<AppIntent> pendingSort_;
  std::vector<std::string> pendingStorage_;
  bool sortReady_ = false;
  bool handedOver_ = false;
  bool waitForPage_ = false;
  bool pageListening_ = false;

  // Background AI runs; last, so that they end before anything they use.
  struct AIRunThread {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex ai_runs_mu_;
  std::vector<AIRunThread> ai_runs_;
};

// Brings the login item (windowed runs only) and the file-manager actions in
// line with the settings; errors are ignored.
// menu_turned_on: the user has just switched the file manager menu on, which
// writes the per-user scripts.
// The command line's help text.
void PrintUsage(FILE* out);

// The language of native texts: the settings' choice, else the system's.
std::string NativeLocale(const config::Config& cfg);

void syncIntegrationsFromConfig(const config::Config& cfg, bool windowed,
                                bool menu_turned_on = false);
// Applies "install.options" from the install folder ("--install-dir", else
// the executable's folder) and deletes the file.
void applyInstallOptions(const std::vector<std::string>& args);

// The update manifest's address under a cloud service base URL (trailing
// "/" removed).
std::string UpdateManifestURL(std::string base_url);

// The method table of App as JSON, one object per bound method in the order of
// binding: {"name": "TidyScan", "id": 1234, "params": ["root", "recursive"]}.
// The interface's bindings are generated from it.
std::string BindingsJSON();

// The program: parses the arguments, runs the requested mode and returns the
// process exit code.
int Run(int argc, char** argv);

}  // namespace larkspur::app
