/*
 * Runs the update window's conversation: Run shows the window, waits up to ready_timeout for the
 * page, then loops through check, offer, install and the user's answer, emitting events the page
 * shows. OnEvent, from any thread, queues the page's user events under mu_ and wakes cv_; Run
 * takes them one by one through WaitUser. busy_ is shared between the two: a cancel event stops
 * it, and Run hands a copy to Install so closing the window stops a download. Each round starts
 * with a fresh busy_ and an empty queue.
 */
#include "internal/updater/flow.h"

#include "internal/base/log.h"

namespace larkspur::updater {
namespace {

constexpr std::string_view kInstall = "updater:user:install";
constexpr std::string_view kSkip = "updater:user:skip";
constexpr std::string_view kRemind = "updater:user:remind";
constexpr std::string_view kCancel = "updater:user:cancel";
constexpr std::string_view kRestart = "updater:user:restart";
constexpr std::string_view kReady = "updater:window:ready";

}  // namespace

// packageManaged appears only when true, so the page sees it absent rather than false.
Json ReleaseJSON(const Release& r, bool package_managed) {
  Json j = {{"version", r.version},
            {"notes", r.notes},
            {"artifact", {{"size", r.artifact.size}}},
            {"downloadUrl", r.DownloadURL()},
            {"mandatory", r.Mandatory()}};
  if (package_managed) j["packageManaged"] = true;
  return j;
}

Flow::Flow(std::shared_ptr<const Updater> updater, std::shared_ptr<Window> window, Emitter emit)
    : updater_(std::move(updater)), window_(std::move(window)), emit_(std::move(emit)) {}

bool Flow::installed() const {
  std::lock_guard lock(mu_);
  return installed_;
}

// Unknown names return before the notify; the ready event sets a flag and is not queued as a user
// answer.
void Flow::OnEvent(std::string_view name) {
  std::lock_guard lock(mu_);
  if (name == kReady) {
    ready_ = true;
  } else if (name == kInstall || name == kSkip || name == kRemind || name == kCancel ||
             name == kRestart) {
    events_.emplace_back(name);
    // Closing the window stops whatever runs.
    if (name == kCancel) busy_.request_stop();
  } else {
    return;
  }
  cv_.notify_all();
}

// Events come out in arrival order; a stop before any arrives gives "".
std::string Flow::WaitUser(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, stop, [this] { return !events_.empty(); })) return "";
  std::string e = std::move(events_.front());
  events_.pop_front();
  return e;
}

base::Status Flow::Run(std::stop_token stop) {
  window_->Show();
  {
    std::unique_lock lock(mu_);
    // The wait ends on ready, timeout or stop, and its result is ignored: the flow goes on without
    // the page either way.
    cv_.wait_for(lock, stop, ready_timeout, [this] { return ready_; });
  }
  std::optional<base::Error> last_error;
  std::optional<std::string> retry_version;  // try again after a failed install
  // Closes the window and returns the error the flow last showed, if any.
  auto finish = [&]() -> base::Status {
    window_->Close();
    if (last_error) return *last_error;
    return base::Ok();
  };
  // The page shows the code in its own language; the English message is
  // its fallback, and what the log keeps.
  auto fail = [&](const base::Error& err, std::string_view stage, const std::string& code) {
    last_error = err;
    base::Logf("[update] {} failed ({}): {}", stage, code.empty() ? "-" : code, err.message());
    emit_("updater:error", Json{{"message", err.message()}, {"stage", stage}, {"code", code}});
  };

  while (!stop.stop_requested()) {
    {
      std::lock_guard lock(mu_);
      // A cancel in an earlier round leaves the old source stopped, so each round needs a new one.
      // Clearing the queue keeps earlier clicks from answering this round.
      busy_ = std::stop_source();
      events_.clear();
    }
    last_error.reset();
    emit_("updater:meta", Json{{"currentVersion", updater_->options().current_version},
                               {"skippedVersion", updater_->SkippedVersion()}});
    emit_("updater:check-started", nullptr);
    std::string code;
    base::Result<std::optional<Release>> checked = updater_->Check(stop, &code);
    std::string event;
    if (!checked) {
      fail(checked.error(), "check", code);
    } else if (!*checked) {
      emit_("updater:no-update", nullptr);
    } else {
      const Release& r = **checked;
      bool managed = updater_->Kind() == InstallKind::kPackageManager;
      emit_("updater:update-available", ReleaseJSON(r, managed));
      // Trying again after a failed download goes straight back to it.
      if (retry_version && *retry_version == r.version && !managed) {
        event = std::string(kInstall);
      } else {
        event = WaitUser(stop);
      }
      retry_version.reset();
      if (event == kSkip) {
        if (base::Status st = updater_->SkipVersion(r.version); !st) return base::Error(st.error());
        return finish();
      }
      // A package-managed install is not done here; the download page is opened instead.
      if (event == kInstall && managed) {
        if (!r.DownloadURL().empty()) window_->OpenURL(r.DownloadURL());
        return finish();
      }
      if (event == kInstall) {
        emit_("updater:download-started", ReleaseJSON(r, false));
        // Copies of a stop_source share one stop state, so a cancel that OnEvent sends to busy_
        // reaches this install.
        std::stop_source busy;
        {
          std::lock_guard lock(mu_);
          busy = busy_;
        }
        // A stop of Run also stops the install, for as long as forward is in scope.
        std::stop_callback forward(stop, [&busy] { busy.request_stop(); });
        std::string stage;
        Updater::Hooks hooks;
        hooks.progress = [&](const Progress& p) {
          emit_("updater:download-progress",
                Json{{"written", p.written}, {"total", p.total}, {"rate", p.rate}});
        };
        hooks.on_stage = [&](std::string_view s) {
          if (s == "verify") {
            emit_("updater:download-complete", nullptr);
            emit_("updater:verifying", nullptr);
          } else if (s == "install") {
            emit_("updater:installing", nullptr);
          }
        };
        base::Status st = updater_->Install(r, busy.get_token(), hooks, &stage, &code);
        if (st) {
          {
            std::lock_guard lock(mu_);
            installed_ = true;
          }
          emit_("updater:update-ready", nullptr);
          event = WaitUser(stop);
          // Without a restart callback the flow just closes.
          if (event == kRestart && restart_) {
            window_->Close();
            restart_();
            return base::Ok();
          }
          return finish();
        }
        // A canceled install ends quietly, with no error shown.
        if (st.error().canceled()) return finish();
        fail(st.error(), stage, code);
        retry_version = r.version;
      }
    }
    // No event yet after no update, a failed check or a failed install; the user's answer is
    // awaited here.
    if (event.empty() || event == kInstall) event = WaitUser(stop);
    // "Try again" after an error, or install pressed again: a new round.
    if (event == kInstall && last_error) continue;
    return finish();
  }
  // Reached only when stop was requested.
  return finish();
}

}  // namespace larkspur::updater
