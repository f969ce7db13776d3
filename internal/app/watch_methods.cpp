// The watch-folder methods of App: list, add, update, remove, pause all, and
// starting and stopping the watcher.
#include <cstdlib>

#include "internal/app/app.h"
#include "internal/app/watch_service.h"
#include "internal/appevent/appevent.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"

namespace larkspur::app {
namespace {

// A typed path is taken byte for byte (a folder may end in a space), except
// that "~" stands for the home folder.
std::string TypedPath(const std::string& raw) {
  // For example, with HOME=/home/u, "~/Music" becomes "/home/u/Music". "~user" is left unchanged,
  // and an unset or empty HOME leaves the path as typed.
  std::string path = raw;
  if (path == "~" || path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') path = std::string(home) + path.substr(1);
  }
  return path;
}

// Returns a copy of the matching entry from a snapshot, or an error naming the quoted id.
base::Result<WatchInfo> Find(const WatchListResult& all, const std::string& id) {
  for (const WatchInfo& w : all.Watches) {
    if (w.ID == id) return w;
  }
  return base::Error("no watched folder with id " + base::Quote(id));
}

}  // namespace

WatchService& App::watchSvc() {
  std::lock_guard lock(watch_mu_);
  // The service is created on first use under watch_mu_, so each App has one. The reference is
  // used after the lock is released.
  if (!watch_svc_) watch_svc_ = std::make_unique<WatchService>(*this);
  return *watch_svc_;
}

base::Result<WatchListResult> App::WatchList() { return watchSvc().Snapshot(); }

base::Result<WatchInfo> App::WatchAdd(const std::string& raw, bool recursive, bool ai) {
  // The path is checked as typed but stored cleaned by base::Clean.
  const std::string typed = TypedPath(raw);
  base::Result<std::string> data_dir = config::AppDataDir();
  if (!data_dir.ok()) return data_dir.error();
  const config::Config cfg = config::Load().config;
  WatchService& svc = watchSvc();
  std::string id;
  // id is captured by reference so the new ID is known after Edit returns; an error from the
  // lambda comes back as st and skips Reconcile.
  base::Status st = watch::Edit([&](watch::WatchList& list) -> base::Status {
    // The empty id means there is no existing watch to leave out of the check; WatchUpdate passes
    // the watch's own id here.
    watch::CheckInput in{typed, recursive, "", protectedRoots(), *data_dir};
    LARKSPUR_RETURN_IF_ERROR(watch::CheckWatchable(in, list, svc.TargetsOf(list, cfg)));
    watch::Watch w;
    w.ID = domain::NewID();
    w.Path = base::Clean(typed);
    w.Recursive = recursive;
    w.AI = ai;
    id = w.ID;
    list.Watches.push_back(std::move(w));
    return base::Ok();
  });
  if (!st.ok()) return st.error();
  // Reconcile makes the service apply the edited list; the reply then comes from a fresh snapshot,
  // so it shows the service's view.
  svc.Reconcile();
  return Find(svc.Snapshot(), id);
}

base::Result<WatchInfo> App::WatchUpdate(const std::string& id, bool recursive, bool ai,
                                         bool paused) {
  base::Result<std::string> data_dir = config::AppDataDir();
  if (!data_dir.ok()) return data_dir.error();
  const config::Config cfg = config::Load().config;
  WatchService& svc = watchSvc();
  base::Status st = watch::Edit([&](watch::WatchList& list) -> base::Status {
    watch::Watch* w = list.Find(id);
    if (w == nullptr) return base::Error("no watched folder with id " + base::Quote(id));
    // Only turning recursion on is checked; turning it off or keeping it as it was needs no check.
    if (recursive && !w->Recursive) {
      // Looking into subfolders may reach another watched folder.
      watch::CheckInput in{w->Path, true, id, protectedRoots(), *data_dir};
      LARKSPUR_RETURN_IF_ERROR(watch::CheckWatchable(in, list, svc.TargetsOf(list, cfg)));
    }
    w->Recursive = recursive;
    w->AI = ai;
    w->Paused = paused;
    return base::Ok();
  });
  if (!st.ok()) return st.error();
  svc.Reconcile();
  return Find(svc.Snapshot(), id);
}

base::Status App::WatchRemove(const std::string& id) {
  base::Status st = watch::Edit([&](watch::WatchList& list) -> base::Status {
    if (list.Find(id) == nullptr) {
      return base::Error("no watched folder with id " + base::Quote(id));
    }
    // The existence check above makes an unknown id an error instead of a silent no-op.
    std::erase_if(list.Watches, [&](const watch::Watch& w) { return w.ID == id; });
    return base::Ok();
  });
  if (!st.ok()) return st;
  watchSvc().Reconcile();
  return base::Ok();
}

base::Result<WatchListResult> App::WatchPauseAll(bool paused) {
  base::Status st = watch::Edit([&](watch::WatchList& list) {
    // This is the list-wide pause flag, separate from each watch's own Paused.
    list.Paused = paused;
    return base::Ok();
  });
  if (!st.ok()) return st.error();
  watchSvc().Reconcile();
  // The snapshot is taken after Reconcile so it shows the new pause state.
  return watchSvc().Snapshot();
}

base::Result<std::vector<std::string>> App::StartWatching(
    const std::vector<std::string>& extra) {
  return watchSvc().Start(extra);
}

void App::StopWatching() {
  // Stopping never creates the service; if watching was never used, there is nothing to stop.
  std::lock_guard lock(watch_mu_);
  if (watch_svc_) watch_svc_->Stop();
}

void App::BindWatch(shell::Registry& r) {
  using std::function;
  using std::string;
  // Each binding forwards straight to the App method of the same name, with arguments in the order
  // listed.
  r.Add("WatchList", {},
        function<base::Result<WatchListResult>()>([this] { return WatchList(); }));
  r.Add("WatchAdd", {"path", "recursive", "ai"},
        function<base::Result<WatchInfo>(string, bool, bool)>(
            [this](string path, bool rec, bool ai) { return WatchAdd(path, rec, ai); }));
  r.Add("WatchUpdate", {"id", "recursive", "ai", "paused"},
        function<base::Result<WatchInfo>(string, bool, bool, bool)>(
            [this](string id, bool rec, bool ai, bool paused) {
              return WatchUpdate(id, rec, ai, paused);
            }));
  r.Add("WatchRemove", {"id"},
        function<base::Status(string)>([this](string id) { return WatchRemove(id); }));
  r.Add("WatchPauseAll", {"paused"},
        function<base::Result<WatchListResult>(bool)>(
            [this](bool paused) { return WatchPauseAll(paused); }));
}

}  // namespace larkspur::app
