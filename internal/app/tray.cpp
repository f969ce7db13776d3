// The tray's one-click tidy and the summaries it reports.
#include <fmt/format.h>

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
  for (int64_t n : counts) {
    size_t at = text.find("%d");
    if (at == std::string::npos) break;
    text.replace(at, 2, std::to_string(n));
  }
  return text;
}

}  // namespace

void App::notifySummary(const std::string& title, const std::string& body) {
  appevent::Emit("tidy:notify", Json{{"title", title}, {"body", body}});
  if (!config::Load().config.NotifyEnabled) return;
  if (desktop()->MainWindowVisible()) return;
  (void)notify::Send(title, body);
}

void App::tidyFromTray() {
  config::Config cfg = config::Load().config;
  std::string folder =
      cfg.TrayDefaultFolder.empty() ? cfg.LastSortDir : cfg.TrayDefaultFolder;
  if (cfg.TrayAutoApply) {
    std::lock_guard lock(bootstrap_thread_mu_);
    background_.emplace_back([this, folder] { trayAutoRun(folder); });
    return;
  }
  if (!folder.empty()) {
    if (!validateIntentRoot("sort-folder", folder, {folder}).ok()) {
      showMainWindow();
      notifySummary(i18n::T(cfg.Locale, "tray.tidyErrorTitle"),
                    i18n::T(cfg.Locale, "tray.folderUnavailableBody"));
      return;
    }
    queueSortIntent(AppIntent{"sort-folder", folder, {folder}});
  }
  showMainWindow();
}

void App::trayAutoRun(std::string folder) {
  config::Config cfg = config::Load().config;
  const std::string& loc = cfg.Locale;
  auto report = [&](const char* title, const std::string& body) {
    notifySummary(i18n::T(loc, title), body);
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
  if (done->Cancelled) {
    report("tray.tidyCancelledTitle", Fill(i18n::T(loc, "tray.tidyCancelledBody"), {n}));
    return;
  }
  if (scan->AICount > 0) {
    report("tray.tidyAiDoneTitle",
           Fill(i18n::T(loc, "tray.tidyAiDoneBody"), {n, scan->AICount}));
  } else if (scan->AIError == "AI_INSUFFICIENT_CREDIT") {
    report("tray.tidyNoCreditTitle", Fill(i18n::T(loc, "tray.tidyNoCreditBody"), {n}));
  } else if (!scan->AIError.empty()) {
    report("tray.tidyDoneTitle", Fill(i18n::T(loc, "tray.tidyRulesOnlyBody"), {n}));
  } else {
    report("tray.tidyDoneTitle", Fill(i18n::T(loc, "tray.tidyDoneBody"), {n}));
  }
  appevent::Emit("tidy:history:updated");
}

}  // namespace larkspur::app
