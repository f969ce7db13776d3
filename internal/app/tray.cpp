// The tray's one-click tidy and the summaries it reports.
#include <fmt/format.h>

#include <thread>

#include "internal/app/app.h"
#include "internal/app/desktop.h"
#include "internal/app/tidy.h"
#include "internal/appevent/appevent.h"
#include "internal/config/config.h"
#include "internal/i18n/i18n.h"
#include "internal/notify/notify.h"

namespace larkspur::app {
namespace {

// Fills the "%d" markers of a translated text in order.
std::string Fill(std::string text, std::initializer_list<int64_t> counts) {
  // Each count replaces the first "%d" still left, so counts are used left to right. For example
  // "Moved %d, AI %d" with {5, 2} gives "Moved 5, AI 2". Extra counts are dropped once no marker
  // remains, and markers beyond the counts stay as written.
  for (int64_t n : counts) {
    size_t at = text.find("%d");
    if (at == std::string::npos) break;
    text.replace(at, 2, std::to_string(n));
  }
  return text;
}

}  // namespace

// The language of native texts: the settings' choice, else the system's.
std::string NativeLocale(const config::Config& cfg) {
  return cfg.Locale.empty() ? i18n::DetectSystemLocale() : cfg.Locale;
}

void App::notifySummary(const std::string& title, const std::string& body,
                        const std::string& undo_task) {
  // The event is sent before any settings are read, so the window gets the summary even when
  // system notifications are off or the window is showing.
  appevent::Emit("tidy:notify", Json{{"title", title}, {"body", body}});
  config::Config cfg = config::Load().config;
  if (!cfg.NotifyEnabled) return;
  // While the main window is visible, the in-app event above is the only report.
  if (desktop()->MainWindowVisible()) return;
  // An empty undo_task means nothing can be undone, so a plain notification is sent without an
  // action button.
  if (undo_task.empty()) {
    (void)notify::Send(title, body);
    return;
  }
  // A finished tidy can be taken back from its notification.
  std::string locale = NativeLocale(cfg);
  (void)notify::SendAction(
      title, body, i18n::T(locale, "watch.undo"), [this, undo_task, locale] {
        // The undo runs on a detached thread so the notification's action returns at once;
        // undo_task and locale are captured by copy, but this App must still exist when the thread
        // runs.
        std::thread([this, undo_task, locale] {
          base::Result<TidyUndoResult> r = TidyUndo(undo_task);
          // On success the body gives the number of reverted files; on failure it shows the error
          // message.
          std::string text = r.ok() ? i18n::TN(locale, "watch.undoneBody", r->Reverted)
                                    : r.error().message();
          (void)notify::Send(i18n::T(locale, "watch.undoneTitle"), text);
          appevent::Emit("tidy:history:updated");
        }).detach();
      });
}

void App::tidyFromTray() {
  config::Config cfg = config::Load().config;
  // The tray's own folder wins; otherwise the last sorted folder is used, and both may be empty.
  std::string folder =
      cfg.TrayDefaultFolder.empty() ? cfg.LastSortDir : cfg.TrayDefaultFolder;
  // With auto-apply, the whole scan and execute runs on a thread kept in background_, added under
  // bootstrap_thread_mu_.
  if (cfg.TrayAutoApply) {
    std::lock_guard lock(bootstrap_thread_mu_);
    background_.emplace_back([this, folder] { trayAutoRun(folder); });
    return;
  }
  // With no folder, the main window opens without a queued sort.
  if (!folder.empty()) {
    if (!validateIntentRoot("sort-folder", folder, {folder}).ok()) {
      showMainWindow();
      notifySummary(i18n::T(NativeLocale(cfg), "tray.tidyErrorTitle"),
                    i18n::T(NativeLocale(cfg), "tray.folderUnavailableBody"));
      return;
    }
    queueSortIntent(AppIntent{"sort-folder", folder, {folder}});
  }
  showMainWindow();
}

void App::trayAutoRun(std::string folder) {
  config::Config cfg = config::Load().config;
  const std::string loc = NativeLocale(cfg);
  auto report = [&](const char* title, const std::string& body,
                    const std::string& undo_task = "") {
    notifySummary(i18n::T(loc, title), body, undo_task);
  };
  if (folder.empty()) {
    report("tray.tidyErrorTitle", i18n::T(loc, "tray.noDefaultFolderBody"));
    showMainWindow();
    return;
  }
  if (!validateIntentRoot("sort-folder", folder, {folder}).ok()) {
    report("tray.tidyErrorTitle", i18n::T(loc, "tray.folderUnavailableBody"));
    return;
  }
  base::Result<TidyScanResult> scan = TidyScanWithAI(folder, cfg.ScanRecursive);
  if (!scan.ok()) {
    report("tray.tidyErrorTitle", i18n::T(loc, "tray.tidyErrorBody"));
    return;
  }
  // A cancelled scan, a missing plan and an empty plan are all reported as having nothing to tidy.
  if (scan->Cancelled || !scan->Plan || scan->Plan->Operations.empty()) {
    report("tray.tidyNoneTitle", i18n::T(loc, "tray.tidyNoneBody"));
    return;
  }
  base::Result<TidyExecuteResult> done = TidyExecute(*scan->Plan, false);
  if (!done.ok()) {
    report("tray.tidyErrorTitle", i18n::T(loc, "tray.tidyErrorBody"));
    return;
  }
  int64_t n = done->Succeeded;
  // Undo is offered only if at least one file moved; with Succeeded 0 the task is empty, so
  // notifySummary sends a plain notification.
  const std::string undo = n > 0 ? done->TaskID : "";
  if (done->Cancelled) {
    report("tray.tidyCancelledTitle", i18n::TN(loc, "tray.tidyCancelledBody", n), undo);
    return;
  }
  // AI success is checked first, then lack of credit, then any other AI error, which means only
  // rules were applied. Fill puts n into the first marker and AICount into the second.
  if (scan->AICount > 0) {
    report("tray.tidyAiDoneTitle",
           Fill(i18n::T(loc, "tray.tidyAiDoneBody"), {n, scan->AICount}), undo);
  } else if (scan->AIError == "AI_INSUFFICIENT_CREDIT") {
    report("tray.tidyNoCreditTitle", i18n::TN(loc, "tray.tidyNoCreditBody", n), undo);
  } else if (!scan->AIError.empty()) {
    report("tray.tidyDoneTitle", i18n::TN(loc, "tray.tidyRulesOnlyBody", n), undo);
  } else {
    report("tray.tidyDoneTitle", i18n::TN(loc, "tray.tidyDoneBody", n), undo);
  }
  // The history changed, so listeners are told to refresh it.
  appevent::Emit("tidy:history:updated");
}

}  // namespace larkspur::app
