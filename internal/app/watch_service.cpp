/*
 * Runs the folder watching: it keeps watched folders under a file-system monitor, turns each batch
 * of settled arrivals into a tidy run, and records and announces each run. Start reads the stored
 * watch list, adds folders given for this run in extra_, and takes an exclusive flock on
 * watch.lock in the data directory. Only the process holding that lock creates a Monitor, whose
 * batch callback is RunBatch and whose error callback moves a watch from active_ to errors_.
 * reconcileLocked compares the wanted watches with active_ and adds or removes monitor entries. A
 * background thread follows watch.toml and watch.lock through inotify, reconciling on edits and
 * taking over when the lock is freed. started_, owner_, active_, errors_, extra_ and categories_
 * are shared between these threads and guarded by mu_.
 */
#include "internal/app/watch_service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/app/app.h"
#include "internal/api/gateway.h"
#include "internal/app/desktop.h"
#include "internal/appevent/appevent.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/engine/dedup.h"
#include "internal/engine/group.h"
#include "internal/engine/planner.h"
#include "internal/engine/project.h"
#include "internal/engine/sidecar.h"
#include "internal/engine/units.h"
#include "internal/history/store.h"
#include "internal/i18n/i18n.h"
#include "internal/notify/notify.h"
#include "internal/rules/engine.h"
#include "internal/rules/folders.h"
#include "internal/scanner/scanner.h"

namespace larkspur::app {
namespace {

// Drops any leading slashes, then returns the text up to the next slash: "/Pictures/2024/a.jpg"
// gives "Pictures", "a.txt" gives "a.txt", and "" gives "".
std::string FirstSegment(std::string_view path) {
  while (path.starts_with("/")) path.remove_prefix(1);
  size_t slash = path.find('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(0, slash));
}

WatchLastRun ToRecord(const watch::LastRun& l) {
  return WatchLastRun{l.AtMs, l.TaskID, l.Moved, l.Failed, l.Error, l.AIFallback};
}

// Picks the singular key when n is 1 and the plural key otherwise, then fills only the first "%d"
// with the count and the first "%s" with the folder name. For example, n=3 in "Downloads" uses
// watch.tidiedMany with "3" and "Downloads" put in place.
std::string Plural(const std::string& locale, int64_t n, const std::string& folder) {
  std::string text = i18n::T(locale, n == 1 ? "watch.tidiedOne" : "watch.tidiedMany");
  if (size_t at = text.find("%d"); at != std::string::npos) text.replace(at, 2, std::to_string(n));
  if (size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, folder);
  return text;
}

}  // namespace

// "error" and "aiFallback" appear only when set, so a clean run without AI trouble has just the
// four keys below.
nlohmann::ordered_json ToJSON(const WatchLastRun& v) {
  nlohmann::ordered_json j = {{"atMs", v.AtMs},     {"taskId", v.TaskID},
                              {"moved", v.Moved},   {"failed", v.Failed}};
  if (!v.Error.empty()) j["error"] = v.Error;
  if (!v.AIFallback.empty()) j["aiFallback"] = v.AIFallback;
  return j;
}

// "error" is left out when empty and "temporary" appears only when true, but "lastRun" is always
// present: null when the watch has never run.
nlohmann::ordered_json ToJSON(const WatchInfo& v) {
  nlohmann::ordered_json j = {{"id", v.ID},         {"path", v.Path},
                              {"recursive", v.Recursive}, {"ai", v.AI},
                              {"paused", v.Paused}, {"state", v.State}};
  if (!v.Error.empty()) j["error"] = v.Error;
  if (v.Temporary) j["temporary"] = true;
  j["lastRun"] = v.LastRun ? ToJSON(*v.LastRun) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json ToJSON(const WatchListResult& v) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const WatchInfo& w : v.Watches) list.push_back(ToJSON(w));
  return {{"paused", v.Paused}, {"settleSeconds", v.SettleSeconds}, {"watches", list}};
}

// Collects the first-level folder names tidied files can be filed under, so a watch skips them and
// does not take its own output as new arrivals. The keys come from the built-in folders,
// "unsorted", each enabled pack's folder map and each rule's folder key. When the packs cannot be
// loaded, only the built-in keys and "unsorted" are used.
std::set<std::string> categoryFolderNames(const config::Config& cfg) {
  std::set<std::string> names;
  std::vector<domain::RulePack> packs;
  if (base::Result<std::vector<domain::RulePack>> got = enabledPacks(cfg); got.ok()) {
    packs = std::move(*got);
  }
  std::set<std::string> keys;
  for (const std::string& k : rules::BuiltinFolderKeys()) keys.insert(k);
  keys.insert("unsorted");
  for (const domain::RulePack& p : packs) {
    for (const auto& [k, v] : p.FolderMap) keys.insert(k);
    for (const domain::Rule& r : p.Rules) {
      if (!r.Action.FolderKey.empty()) keys.insert(r.Action.FolderKey);
      // A literal destination whose first folder is fixed text.
      std::string first = FirstSegment(r.Action.LiteralPath);
      // A first folder holding '{' is a template filled in per file, so no fixed name can be known
      // for it.
      if (!first.empty() && first.find('{') == std::string::npos) names.insert(first);
    }
  }
  const std::map<std::string, std::string> overrides = folderOverrides(cfg);
  // Names are resolved under the folder locale and also under English and both Chinese variants,
  // so folders made while another language was set are still recognised.
  for (const std::string& locale : {folderLocale(cfg), std::string("en"), std::string("zh-CN"),
                                    std::string("zh-TW")}) {
    for (const std::string& k : keys) {
      rules::ResolveOptions opts{locale, overrides, {}};
      // Each key is resolved with the overrides alone and again with every pack map that defines
      // it, because a pack can give the same key another name.
      names.insert(FirstSegment(rules::DefaultResolver().Resolve(k, opts)));
      for (const domain::RulePack& p : packs) {
        if (p.FolderMap.count(k) == 0) continue;
        rules::ResolveOptions with_pack{locale, overrides, p.FolderMap};
        names.insert(FirstSegment(rules::DefaultResolver().Resolve(k, with_pack)));
      }
    }
  }
  // Drops an empty name that a resolution may yield, so it can never match anything.
  names.erase("");
  return names;
}

WatchService::WatchService(App& app) : app_(app) {}

WatchService::~WatchService() { Stop(); }

bool WatchService::Running() {
  std::lock_guard lock(mu_);
  return started_;
}

// Must be called with mu_ held. The descriptor is opened once and kept in lock_fd_ for later
// attempts; O_NOFOLLOW refuses a symlink at that path. Returns true only while this process holds
// the exclusive lock.
bool WatchService::tryLock() {
  if (owner_) return true;
  base::Result<std::string> dir = config::AppDataDir();
  if (!dir.ok()) return false;
  if (lock_fd_ < 0) {
    (void)base::MakeDirs(*dir, 0700);
    lock_fd_ = ::open(base::Join({*dir, "watch.lock"}).c_str(),
                      O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) return false;
  }
  // LOCK_NB makes a lock held by another process fail at once instead of blocking. The lock is
  // released when lock_fd_ is closed in Stop, and the other process's list thread sees that close.
  owner_ = ::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0;
  return owner_;
}

// Returns the problems with single command-line folders, which do not stop the start, or an error
// when the list, the data directory or the monitor fails. A call made while already started
// returns an empty list.
base::Result<std::vector<std::string>> WatchService::Start(
    const std::vector<std::string>& extra) {
  base::Result<watch::WatchList> list = watch::Load();
  if (!list.ok()) return list.error();
  base::Result<std::string> data_dir = config::AppDataDir();
  if (!data_dir.ok()) return data_dir.error();
  config::Config cfg = config::Load().config;
  std::vector<std::string> problems;
  {
    std::lock_guard lock(mu_);
    if (started_) return problems;
    // started_ is set before any work, so a concurrent Start returns at the check above.
    started_ = true;
    // Folders given for this run only.
    const std::vector<std::vector<std::string>> targets = TargetsOf(*list, cfg);
    for (const std::string& raw : extra) {
      std::string path = base::Clean(raw);
      watch::Watch w;
      // A stored path given again keeps its ID and settings and is unpaused in extra_ only. A new
      // path gets a "cli-" ID, which recordRun uses to keep its runs out of the stored list.
      if (const watch::Watch* stored = list->FindPath(path)) {
        w = *stored;
        w.Paused = false;
        w.ID = stored->ID;
      } else {
        w.ID = "cli-" + domain::NewID();
        w.Path = path;
      }
      watch::CheckInput in{path, w.Recursive, list->FindPath(path) ? w.ID : "",
                           protectedRoots(), *data_dir};
      if (base::Status st = watch::CheckWatchable(in, *list, targets); !st.ok()) {
        problems.push_back(st.error().message());
        continue;
      }
      // The same new path given twice is kept once. A stored path cannot be duplicated here,
      // because it always lands on its own ID.
      if (list->FindPath(path) == nullptr) {
        bool dup = false;
        for (const auto& [id, e] : extra_) dup = dup || e.Path == path;
        if (dup) continue;
      }
      extra_[w.ID] = w;
    }
    // Without the lock, no monitor is made; the list thread started below waits for the other
    // process to let go.
    if (tryLock()) {
      watch::MonitorOptions opts;
      opts.settle = std::chrono::seconds(list->SettleSeconds);
      opts.include_hidden = cfg.IncludeHidden;
      settle_seconds_ = list->SettleSeconds;
      // The error callback emits outside the lock because Snapshot takes mu_ itself.
      monitor_ = std::make_unique<watch::Monitor>(
          opts, [this](const watch::Batch& b, std::stop_token st) { RunBatch(b, st); },
          [this](const std::string& id, const std::string& why) {
            {
              std::lock_guard l(mu_);
              active_.erase(id);
              errors_[id] = why;
            }
            appevent::Emit("watch:changed", ToJSON(Snapshot()));
          });
      // The start flags are reset so Start can be called again after the failure.
      if (base::Status st = monitor_->Start(); !st.ok()) {
        monitor_.reset();
        started_ = false;
        owner_ = false;
        return st.error();
      }
    } else {
      base::Logf("[watch] another Larkspur process is watching the folders; waiting for it "
                 "to end");
    }
  }
  // History is read outside mu_, before any watch is added, so the first batches already know the
  // recent moves.
  if (owner_) loadRecentMoves();
  {
    std::lock_guard lock(mu_);
    if (owner_) reconcileLocked(*list, &problems);
    // Stop writes to this eventfd to wake the list thread from its unbounded poll.
    list_wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    list_thread_ = std::jthread([this](std::stop_token st) { watchListFile(st); });
  }
  appevent::Emit("watch:changed", ToJSON(Snapshot()));
  return problems;
}

// The monitor and the list thread are taken out under mu_ but stopped without it, because their
// callbacks and Reconcile take mu_ and joining while holding it could deadlock. Calling Stop again
// does nothing.
void WatchService::Stop() {
  std::unique_ptr<watch::Monitor> monitor;
  std::jthread list_thread;
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
    started_ = false;
    monitor = std::move(monitor_);
    list_thread = std::move(list_thread_);
  }
  // Cancels an executePlan already in progress through the shared slot.
  slot_.Cancel();
  if (list_thread.joinable()) {
    list_thread.request_stop();
    uint64_t one = 1;
    // Writing 1 makes poll return, so the thread sees the stop request; `!` discards the write
    // result.
    if (list_wake_fd_ >= 0) (void)!::write(list_wake_fd_, &one, sizeof one);
    list_thread.join();
  }
  // Stopping the monitor cancels the run in progress; the run ends before
  // its next move and records what it did.
  if (monitor) monitor->Stop();
  // Descriptors are closed only after the thread is joined, so its poll never uses a closed one.
  // Closing lock_fd_ releases the flock so another process can take over.
  std::lock_guard lock(mu_);
  if (list_wake_fd_ >= 0) ::close(list_wake_fd_);
  list_wake_fd_ = -1;
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
  owner_ = false;
  active_.clear();
}

// Reads up to 50 pages of 100 tasks and stops at an error, an empty page, or a page holding a task
// that is over a day old or has no creation time. The rest of that page is still read. Each
// executed operation with a source is noted with its target, time and identity.
void WatchService::loadRecentMoves() {
  // Runs of the last day, as the history has them: a file that was moved
  // away from somewhere is not taken again when it shows up there.
  base::Result<history::Store*> store = app_.tidySvc().historyStore();
  if (!store.ok()) return;
  const auto now = base::Clock::now();
  const auto since = now - std::chrono::hours(24);
  for (int64_t page = 1; page <= 50; page++) {
    base::Result<history::TaskPage> tasks = (*store)->ListTasks(page, 100);
    if (!tasks.ok() || tasks->Tasks.empty()) break;
    bool older = false;
    for (const domain::SortingTask& t : tasks->Tasks) {
      if (!t.CreatedAt || *t.CreatedAt < since) {
        older = true;
        continue;
      }
      base::Result<std::vector<domain::OperationResult>> ops =
          (*store)->OperationsForTask(t.ID);
      if (!ops.ok()) continue;
      for (const domain::OperationResult& r : *ops) {
        if (r.Status == domain::kStatusExecuted && !r.SourceAbs.empty()) {
          recent_.Note(r.SourceAbs, r.TargetAbs, *t.CreatedAt, r.Identity);
        }
      }
    }
    if (older) break;
  }
}

// Returns one list per stored watch, in list order. A watch on /home/u/Downloads with names
// {Documents, Pictures} gives ["/home/u/Downloads/Documents", "/home/u/Downloads/Pictures"].
std::vector<std::vector<std::string>> WatchService::TargetsOf(const watch::WatchList& list,
                                                              const config::Config& cfg) {
  const std::set<std::string> names = categoryFolderNames(cfg);
  std::vector<std::vector<std::string>> out;
  for (const watch::Watch& w : list.Watches) {
    std::vector<std::string> dirs;
    for (const std::string& n : names) dirs.push_back(base::Join({w.Path, n}));
    out.push_back(std::move(dirs));
  }
  return out;
}

// Only the started lock owner changes its watches, but every caller emits a fresh snapshot so the
// interface shows the new list.
void WatchService::Reconcile() {
  base::Result<watch::WatchList> list = watch::Load();
  if (!list.ok()) {
    base::Logf("[watch] cannot read the watch list: {}", list.error().message());
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (started_ && owner_) reconcileLocked(*list, nullptr);
  }
  appevent::Emit("watch:changed", ToJSON(Snapshot()));
}

// Needs mu_ held. Refreshes the category names and the settle time. It then removes active watches
// that are no longer wanted or whose path or recursion changed, and adds wanted watches that are
// neither active nor failed. A changed watch is therefore removed and re-added in the same pass.
void WatchService::reconcileLocked(const watch::WatchList& list,
                                   std::vector<std::string>* problems) {
  if (!monitor_) return;
  config::Config cfg = config::Load().config;
  categories_ = categoryFolderNames(cfg);
  if (list.SettleSeconds != settle_seconds_) {
    settle_seconds_ = list.SettleSeconds;
    monitor_->SetSettle(std::chrono::seconds(list.SettleSeconds));
  }
  std::map<std::string, watch::Watch> desired;
  // A globally paused list wants nothing, including folders given on the command line.
  if (!list.Paused) {
    for (const watch::Watch& w : list.Watches) {
      if (!w.Paused) desired[w.ID] = w;
    }
    // Entries in extra_ replace stored ones with the same ID, which is how a command-line folder
    // overrides a stored pause.
    for (const auto& [id, w] : extra_) desired[id] = w;
  }
  for (auto it = active_.begin(); it != active_.end();) {
    auto want = desired.find(it->first);
    if (want == desired.end() || want->second.Path != it->second.path ||
        want->second.Recursive != it->second.recursive) {
      monitor_->Remove(it->first);
      it = active_.erase(it);
    } else {
      ++it;
    }
  }
  // A watch that is not wanted any more forgets its error; resuming or
  // changing it tries again.
  std::erase_if(errors_, [&](const auto& e) { return desired.count(e.first) == 0; });
  // Copied so each skip function owns its set and never reads categories_ without the lock after a
  // later reconcile changes it.
  const std::set<std::string> categories = categories_;
  for (const auto& [id, w] : desired) {
    if (active_.count(id) != 0 || errors_.count(id) != 0) continue;
    // Skips any subfolder whose top folder is a category: "Pictures/2024" is skipped when
    // "Pictures" is one, so files a run files away do not start new batches.
    watch::Monitor::SkipDirFn skip = [categories](const std::string& rel) {
      return categories.count(FirstSegment(rel)) != 0;
    };
    base::Status st = monitor_->Add(id, w.Path, w.Recursive, skip);
    // A failed add stays in errors_ and is not retried until the watch leaves the wanted set.
    if (!st.ok()) {
      errors_[id] = st.error().message();
      base::Logf("[watch] {}", st.error().message());
      if (problems != nullptr) problems->push_back(st.error().message());
      continue;
    }
    active_[id] = Active{w.Path, w.Recursive};
    base::Logf("[watch] watching {}{}", w.Path, w.Recursive ? " and its subfolders" : "");
  }
}

// The list file is read before mu_ is taken, and an unreadable file counts as an empty list.
// States are checked in a fixed order: paused, stopped, elsewhere, error, watching, and stopped
// otherwise.
WatchListResult WatchService::Snapshot() {
  WatchListResult out;
  base::Result<watch::WatchList> list = watch::Load();
  watch::WatchList stored = list.ok() ? *list : watch::WatchList{};
  out.Paused = stored.Paused;
  out.SettleSeconds = stored.SettleSeconds;
  std::lock_guard lock(mu_);
  auto state_of = [&](const watch::Watch& w, WatchInfo& info) {
    if (stored.Paused || w.Paused) {
      info.State = "paused";
    } else if (!started_) {
      info.State = "stopped";
    } else if (!owner_) {
      info.State = "elsewhere";
    } else if (auto e = errors_.find(w.ID); e != errors_.end()) {
      info.State = "error";
      info.Error = e->second;
    } else if (active_.count(w.ID) != 0) {
      info.State = "watching";
    } else {
      info.State = "stopped";
    }
  };
  for (const watch::Watch& w : stored.Watches) {
    WatchInfo info{w.ID, w.Path, w.Recursive, w.AI, w.Paused, "", "", false, std::nullopt};
    if (w.Last.AtMs != 0) info.LastRun = ToRecord(w.Last);
    watch::Watch shown = w;
    // Only the state is computed from the unpaused copy; info.Paused still reports the stored
    // flag.
    if (extra_.count(w.ID) != 0) shown.Paused = false;  // given on the command line
    state_of(shown, info);
    out.Watches.push_back(std::move(info));
  }
  // Command-line folders that are not stored follow the stored ones and are marked temporary.
  for (const auto& [id, w] : extra_) {
    if (stored.Find(id) != nullptr) continue;
    WatchInfo info{w.ID, w.Path, w.Recursive, w.AI, false, "", "", true, std::nullopt};
    if (w.Last.AtMs != 0) info.LastRun = ToRecord(w.Last);
    state_of(w, info);
    out.Watches.push_back(std::move(info));
  }
  return out;
}

// Watches the data directory rather than the file, so a watch.toml replaced by rename
// (IN_MOVED_TO) is seen as well as one written in place. After each wake-up, all pending events
// are drained before acting, so several edits lead to one reconcile.
void WatchService::watchListFile(std::stop_token stop) {
  base::Result<std::string> dir = config::AppDataDir();
  if (!dir.ok()) return;
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return;
  if (inotify_add_watch(fd, dir->c_str(),
                        IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
    ::close(fd);
    return;
  }
  // Each record is an inotify_event header followed by ev->len name bytes, so off advances by
  // both.
  alignas(struct inotify_event) char buf[16 * 1024];
  while (!stop.stop_requested()) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {list_wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (stop.stop_requested()) break;
    bool list_changed = false, lock_freed = false;
    for (;;) {
      ssize_t len = ::read(fd, buf, sizeof buf);
      if (len <= 0) break;
      for (ssize_t off = 0; off < len;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        // Events without a name concern the directory itself.
        if (ev->len == 0) continue;
        std::string_view name = ev->name;
        if (name == "watch.toml" && (ev->mask & (IN_MOVED_TO | IN_CLOSE_WRITE)) != 0) {
          list_changed = true;
        }
        // Any event on the lock file counts as a possible release; tryLock decides whether it
        // really was.
        if (name == "watch.lock") lock_freed = true;
      }
    }
    if (lock_freed) {
      bool took = false;
      {
        std::lock_guard lock(mu_);
        // Takeover happens only when started and not already the owner, so this process's own
        // events on watch.lock cause nothing. The monitor is built as in Start, with the default
        // settle time if the list cannot be read.
        if (started_ && !owner_ && tryLock()) {
          took = true;
          base::Result<watch::WatchList> list = watch::Load();
          config::Config cfg = config::Load().config;
          watch::MonitorOptions opts;
          opts.settle = std::chrono::seconds(list.ok() ? list->SettleSeconds
                                                       : watch::kDefaultSettleSeconds);
          opts.include_hidden = cfg.IncludeHidden;
          monitor_ = std::make_unique<watch::Monitor>(
              opts, [this](const watch::Batch& b, std::stop_token st) { RunBatch(b, st); },
              [this](const std::string& id, const std::string& why) {
                {
                  std::lock_guard l(mu_);
                  active_.erase(id);
                  errors_[id] = why;
                }
                appevent::Emit("watch:changed", ToJSON(Snapshot()));
              });
          if (!monitor_->Start().ok()) {
            monitor_.reset();
            took = false;
          }
        }
      }
      if (took) {
        base::Logf("[watch] the other watcher ended; watching the folders here");
        // The history is loaded outside the lock, and list_changed makes the reconcile below add
        // the watches.
        loadRecentMoves();
        list_changed = true;
      }
    }
    // Called without mu_ because Reconcile takes it.
    if (list_changed) Reconcile();
  }
  ::close(fd);
}

// Command-line-only folders keep their last run in memory. A stored folder, even one given on the
// command line, is also written through watch::Edit; a failed write is only logged.
void WatchService::recordRun(const std::string& id, const WatchLastRun& run) {
  watch::LastRun last{run.AtMs, run.TaskID, run.Moved, run.Failed, run.Error, run.AIFallback};
  {
    std::lock_guard lock(mu_);
    if (auto e = extra_.find(id); e != extra_.end()) {
      e->second.Last = last;
      // Folders given on the command line are not stored.
      if (id.starts_with("cli-")) return;
    }
  }
  base::Status st = watch::Edit([&](watch::WatchList& list) {
    if (watch::Watch* w = list.Find(id)) w->Last = last;
    return base::Ok();
  });
  if (!st.ok()) base::Logf("[watch] cannot save the last run: {}", st.error().message());
}

// The in-app "tidy:notify" event is always sent. The desktop notification with an Undo button is
// sent only when notifications are on and the main window is hidden.
void WatchService::notifyRun(const std::string& root, int64_t moved,
                             const std::string& task_id) {
  config::Config cfg = config::Load().config;
  const std::string locale = cfg.Locale.empty() ? i18n::DetectSystemLocale() : cfg.Locale;
  const std::string title = i18n::T(locale, "watch.tidiedTitle");
  const std::string body = Plural(locale, moved, base::Base(root));
  appevent::Emit("tidy:notify", nlohmann::ordered_json{{"title", title}, {"body", body}});
  if (!cfg.NotifyEnabled) return;
  if (app_.desktop()->MainWindowVisible()) return;
  App* app = &app_;
  (void)notify::SendAction(title, body, i18n::T(locale, "watch.undo"), [app, task_id, locale] {
    // The button runs on the desktop's loop; the undo moves files, so it
    // runs beside it.
    std::thread([app, task_id, locale] {
      base::Result<TidyUndoResult> r = app->TidyUndo(task_id);
      std::string text;
      if (r.ok()) {
        text = i18n::TN(locale, "watch.undoneBody", r->Reverted);
      } else {
        text = r.error().message();
      }
      (void)notify::Send(i18n::T(locale, "watch.undoneTitle"), text);
    }).detach();
  });
}

// Returns "" when the advice was merged or the run was cancelled. Otherwise it returns why the
// rules alone were used: "AI_NOT_CONFIGURED", a cloud error code, api::kAIError, or the pipeline's
// own failure text.
std::string WatchService::addAIAdvice(std::stop_token stop, const std::string& root,
                                      const std::vector<domain::FileEntry>& files,
                                      const domain::RuleAnalysis& analysis,
                                      const std::vector<domain::RulePack>& packs,
                                      const config::Config& cfg, domain::OperationPlan& plan) {
  // Without an account and without a key of its own there is no one to ask.
  if (base::TrimSpace(cfg.AccessToken).empty() && base::TrimSpace(cfg.LarkAPIKey).empty()) {
    base::Logf("[watch] AI is not set up (no account signed in, no AI key); {} new files in {} "
               "go by the rules only",
               files.size(), root);
    return "AI_NOT_CONFIGURED";
  }
  scanAnalysis a{files, analysis, packs, cfg};
  std::string failure;
  base::Result<std::vector<domain::Operation>> advice =
      app_.suggestAIPipeline(stop, root, nullptr, a, &failure);
  if (!advice.ok()) {
    // A cancelled run returns "", so no AI fallback reason is recorded for it.
    if (stop.stop_requested() || advice.error().canceled()) return "";
    const base::CloudErr* e = advice.error().cloud();
    failure = e != nullptr ? e->Code : std::string(api::kAIError);
    base::Logf("[watch] AI advice for {} new files in {} failed ({}): {}; rules only",
               files.size(), root, failure, api::errDetail(advice.error()));
    return failure;
  }
  // The pipeline can succeed and still report a failure; then none of its advice is used and the
  // plan stays as the rules made it.
  if (!failure.empty()) {
    base::Logf("[watch] AI advice for {} new files in {} failed ({}); rules only", files.size(),
               root, failure);
    return failure;
  }
  // The advice replaces the rules' operation on the same file: an AI group
  // takes its followers along, a copy the model names is handled as the
  // duplicate setting says. What neither places stays where it arrived, as
  // in a run by the rules only (no "unsorted" folder for arrivals).
  const bool trash = cfg.DuplicatePolicy == "delete";
  int64_t taken = 0;
  for (domain::Operation& op : *advice) {
    if (op.Reason == "fallback:unsorted") continue;
    const std::string source = op.SourceRel;
    std::erase_if(plan.Operations,
                  [&](const domain::Operation& o) { return o.SourceRel == source; });
    // A trash suggestion under a non-delete policy has already removed the rules' operation, so
    // the file stays put. If the rules move a.jpg to Pictures and the AI trashes it under "keep",
    // a.jpg stays where it arrived.
    if (op.Type == domain::kOpTrash && !trash) continue;
    plan.Operations.push_back(std::move(op));
    taken++;
  }
  base::Logf("[watch] AI advice for {} new files in {}: {} operations", files.size(), root,
             taken);
  return "";
}

// Called by the monitor for each settled batch. The watch is read again now, from extra_ and then
// the stored list. Arrivals are filtered, planned by the rules, optionally merged with AI advice,
// clustered and grouped, checked for duplicates, cut down to this batch, executed, recorded and
// announced. Each failure before execution records a run carrying the error and emits a snapshot.
void WatchService::RunBatch(const watch::Batch& batch, std::stop_token stop) {
  const std::string& root = batch.root;
  watch::Watch w;
  {
    std::lock_guard lock(mu_);
    if (auto e = extra_.find(batch.watch_id); e != extra_.end()) w = e->second;
  }
  if (w.ID.empty()) {
    // A watch paused or removed while its files settled takes nothing.
    base::Result<watch::WatchList> list = watch::Load();
    if (!list.ok() || list->Paused) return;
    const watch::Watch* stored = list->Find(batch.watch_id);
    if (stored == nullptr || stored->Paused) return;
    w = *stored;
  }
  config::Config cfg = config::Load().config;
  std::set<std::string> categories;
  {
    std::lock_guard lock(mu_);
    categories = categories_;
  }

  // The arrivals still there, as the scanner would list them; files put
  // back by the user, and files inside the folders tidied files go to, stay.
  const auto now = base::Clock::now();
  std::vector<domain::FileEntry> files;
  std::set<std::string> fresh;
  for (const std::string& rel : batch.rels) {
    const std::string abs = base::Join({root, rel});
    // Only nested paths are tested: "Pictures/x.jpg" is skipped when "Pictures" is a category,
    // while a top-level "Pictures" file is not.
    if (rel.find('/') != std::string::npos && categories.count(FirstSegment(rel)) != 0) continue;
    if (recent_.PutBack(abs, now)) {
      base::Logf("[watch] left {}: it was put back after a tidy", abs);
      continue;
    }
    if (recent_.Placed(abs, now)) continue;  // a run of ours filed it there
    struct stat st {};
    // lstat does not follow links, so symlinks are skipped along with other non-regular files and
    // files that vanished.
    if (::lstat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    domain::FileEntry e;
    e.ID = domain::NewID();
    e.RelativePath = rel;
    e.Name = base::Base(rel);
    e.Extension = scanner::ExtensionOf(e.Name);
    e.Size = st.st_size;
    e.ModifiedAt = base::Clock::time_point(
        std::chrono::duration_cast<base::Clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // The relative paths this run may move; every operation on other paths is dropped before
    // execution.
    fresh.insert(rel);
    files.push_back(std::move(e));
  }
  // An empty or stopped batch returns without recording a run.
  if (files.empty() || stop.stop_requested()) return;
  base::Logf("[watch] {} new files settled in {}", files.size(), root);

  base::Result<std::vector<domain::RulePack>> packs = enabledPacks(cfg);
  if (!packs.ok()) {
    recordRun(w.ID, WatchLastRun{base::UnixMillis(now), "", 0, 0, packs.error().message(), ""});
    appevent::Emit("watch:changed", ToJSON(Snapshot()));
    return;
  }
  engine::PlanInput in;
  in.Follow = engine::PairSidecars(files);
  in.TaskID = domain::NewID();
  in.SourceRoot = root;
  in.Packs = *packs;
  in.Analysis = rules::Engine{}.Analyze(stop, files, *packs);
  in.Locale = folderLocale(cfg);
  in.FolderOverrides = folderOverrides(cfg);
  // map::merge keeps entries already present, so the configured overrides win over names found
  // among existing folders.
  in.FolderOverrides.merge(rules::ExistingFolderNames(root, in.Locale, in.FolderOverrides));
  in.Files = files;
  base::Result<domain::OperationPlan> built = engine::Planner().Build(in);
  if (!built.ok()) {
    base::Logf("[watch] cannot plan the arrivals in {}: {}", root, built.error().message());
    recordRun(w.ID, WatchLastRun{base::UnixMillis(now), "", 0, 0, built.error().message(), ""});
    appevent::Emit("watch:changed", ToJSON(Snapshot()));
    return;
  }
  domain::OperationPlan plan = std::move(*built);
  std::string ai_fallback;
  if (w.AI) ai_fallback = addAIAdvice(stop, root, files, in.Analysis, *packs, cfg, plan);
  if (stop.stop_requested()) return;
  // Except in type_first mode, operations are clustered into projects before grouping.
  if (cfg.TidyMode != "type_first") {
    plan.Operations = engine::ClusterProjects(std::move(plan.Operations), files, true, 2, 14, 6);
  }
  plan.Operations = engine::GroupOps(std::move(plan.Operations));

  if (cfg.DedupActive()) {
    // A new file that repeats one already in the folder is the copy that
    // goes; the one already there stays whatever the keep rule says.
    std::set<int64_t> sizes;
    // Existing files whose size matches no arrival are left out of the comparison. If the scan
    // fails, arrivals are compared only with each other.
    for (const domain::FileEntry& f : files) sizes.insert(f.Size);
    std::vector<domain::FileEntry> pool = files;
    base::Result<std::vector<domain::FileEntry>> existing =
        scanner::Scanner{}.Scan(stop, root, w.Recursive, cfg.IncludeHidden);
    std::set<std::string> old_rels;
    if (existing.ok()) {
      for (domain::FileEntry& e : *existing) {
        if (fresh.count(e.RelativePath) != 0 || sizes.count(e.Size) == 0) continue;
        old_rels.insert(e.RelativePath);
        pool.push_back(std::move(e));
      }
    }
    engine::DuplicateReport report =
        engine::DetectDuplicates(root, pool, cfg.DuplicateDetect, cfg.DuplicateKeep);
    std::vector<engine::DedupGroup> groups;
    for (engine::DedupGroup& g : report.Groups) {
      std::vector<domain::FileEntry> members = {g.Keep};
      members.insert(members.end(), g.Extras.begin(), g.Extras.end());
      // When a group holds an existing file, that file is kept and only arrivals become extras. If
      // the detector kept a new "a (1).pdf" over an existing "a.pdf", the existing one is kept and
      // the new one goes. Groups left with no extras are dropped.
      auto old = std::find_if(members.begin(), members.end(), [&](const domain::FileEntry& e) {
        return old_rels.count(e.RelativePath) != 0;
      });
      engine::DedupGroup out;
      out.Reason = g.Reason;
      if (old != members.end()) {
        out.Keep = *old;
        for (const domain::FileEntry& e : members) {
          if (fresh.count(e.RelativePath) != 0) out.Extras.push_back(e);
        }
      } else {
        out = g;
      }
      if (!out.Extras.empty()) groups.push_back(std::move(out));
    }
    if (!groups.empty()) {
      const bool trash = cfg.DuplicatePolicy == "delete";
      // Under "keep", trash operations and those from the duplicate step are removed, so the
      // copies stay where they arrived.
      std::vector<domain::Operation> ops =
          engine::CompactDedupMarkers(engine::ApplyDedup(plan.Operations, groups, true));
      if (!trash) {
        // Under "keep" a copy is neither sent to the Trash nor filed away: it
        // stays where it arrived for the user to decide.
        std::erase_if(ops, [](const domain::Operation& op) {
          return op.Type == domain::kOpTrash || op.SourceType == domain::kSourceDedup;
        });
      }
      plan.Operations = std::move(ops);
    }
  }
  // Removes operations on files that are not arrivals, such as existing files brought in by the
  // duplicate step, so a run moves only this batch.
  std::erase_if(plan.Operations,
                [&](const domain::Operation& op) { return fresh.count(op.SourceRel) == 0; });
  // A full recursive scan happens only for recursive watches with a nested operation. The result
  // of keepFolderUnits is ignored, and a failed scan leaves the plan unchanged.
  if (w.Recursive && std::any_of(plan.Operations.begin(), plan.Operations.end(),
                                 [](const domain::Operation& op) {
                                   return op.SourceRel.find('/') != std::string::npos;
                                 })) {
    // A file that arrives inside a folder holding one thing (an album being
    // copied in, a project being unpacked) stays in it.
    base::Result<std::vector<domain::FileEntry>> all =
        scanner::Scanner{}.Scan(stop, root, true, cfg.IncludeHidden);
    if (all.ok()) {
      (void)engine::keepFolderUnits(plan.Operations, *all, engine::vcsOnDisk(root));
    }
  }
  if (plan.Operations.empty()) {
    base::Logf("[watch] {} new files in {}: nothing to tidy", files.size(), root);
    // A run is recorded here only when there is an AI fallback reason to show.
    if (!ai_fallback.empty()) {
      // Nothing moved, but the watch shows why the AI did not help.
      recordRun(w.ID, WatchLastRun{base::UnixMillis(base::Clock::now()), "", 0, 0, "",
                                   ai_fallback});
      appevent::Emit("watch:changed", ToJSON(Snapshot()));
    }
    return;
  }
  if (stop.stop_requested()) return;

  // The stop callback lives until RunBatch returns, so stopping the monitor cancels the execution
  // through slot_.
  App::ExecOptions opts{&slot_, false};
  std::stop_callback cancel(stop, [this] { slot_.Cancel(); });
  base::Result<TidyExecuteResult> done = app_.executePlan(toTidyPlan(plan), false, opts);
  WatchLastRun run;
  run.AtMs = base::UnixMillis(base::Clock::now());
  run.AIFallback = ai_fallback;
  if (!done.ok()) {
    run.Error = done.error().message();
    base::Logf("[watch] run in {} failed: {}", root, run.Error);
    recordRun(w.ID, run);
    appevent::Emit("watch:changed", ToJSON(Snapshot()));
    return;
  }
  run.TaskID = done->TaskID;
  // Executed operations count as moved, including copies sent to the Trash. Only those with a
  // target are noted, so their return can be recognised as a put-back.
  for (const TidyOpResult& r : done->Operations) {
    if (r.Status != "executed") continue;
    if (r.TargetAbs.empty()) {
      run.Moved++;  // a copy sent to the Trash
      continue;
    }
    run.Moved++;
    recent_.Note(r.SourceAbs, r.TargetAbs, base::Clock::now());
  }
  // Failures are taken from the result's own count, not counted from the operations.
  run.Failed = done->Failed;
  for (const TidyOpResult& r : done->Operations) {
    if (r.Status == "failed") {
      base::Logf("[watch] could not move {}: {}", r.SourceAbs, r.Error);
    }
  }
  base::Logf("[watch] {} files tidied in {} ({} failed{}); undo with: larkspur --undo {}",
             run.Moved, root, run.Failed, done->Cancelled ? ", stopped early" : "", run.TaskID);
  recordRun(w.ID, run);
  appevent::Emit("watch:changed", ToJSON(Snapshot()));
  // Nothing is announced when the run moved no file.
  if (run.Moved > 0) notifyRun(root, run.Moved, run.TaskID);
}

}  // namespace larkspur::app
