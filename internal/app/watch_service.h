// Watch folders inside the application: the monitor over the stored list,
// the tidy run of each batch of arrivals, and the one-watcher-per-user lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/tidy.h"
#include "internal/app/watch_records.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/watch/list.h"
#include "internal/watch/monitor.h"
#include "internal/watch/recent.h"

namespace larkspur::app {

class App;

// The names of the folders a tidy files things into (first path segment),
// in every folder language, for the packs enabled in cfg.
std::set<std::string> categoryFolderNames(const config::Config& cfg);

class WatchService {
 public:
  explicit WatchService(App& app);
  ~WatchService();

  // Takes the watcher lock, starts the monitor and watches the active
  // folders of the list plus extra (see App::StartWatching).
  base::Result<std::vector<std::string>> Start(const std::vector<std::string>& extra);
  void Stop();
  bool Running();

  // The list with each watch's state, as the interface shows it.
  WatchListResult Snapshot();
  // Brings the monitor in line with the stored list; emits "watch:changed".
  void Reconcile();

  // The folders the watches of list file things into, one list per watch.
  std::vector<std::vector<std::string>> TargetsOf(const watch::WatchList& list,
                                                  const config::Config& cfg);

  // Tidies one batch of arrivals (runs on the monitor's runner thread).
  void RunBatch(const watch::Batch& batch, std::stop_token stop);

  watch::RecentMoves& recent() { return recent_; }

 private:
  struct Active {
    std::string path;
    bool recursive = false;
  };
  void reconcileLocked(const watch::WatchList& list, std::vector<std::string>* problems);
  void loadRecentMoves();
  void watchListFile(std::stop_token stop);
  bool tryLock();
  void recordRun(const std::string& id, const WatchLastRun& run);
  void notifyRun(const std::string& root, int64_t moved, const std::string& task_id);
  std::string addAIAdvice(std::stop_token stop, const std::string& root,
                          const std::vector<domain::FileEntry>& files,
                          const domain::RuleAnalysis& analysis,
                          const std::vector<domain::RulePack>& packs, const config::Config& cfg,
                          domain::OperationPlan& plan);

  App& app_;
  std::mutex mu_;
  std::unique_ptr<watch::Monitor> monitor_;
  std::map<std::string, Active> active_;
  std::map<std::string, std::string> errors_;
  std::map<std::string, watch::Watch> extra_;
  std::vector<std::string> extra_paths_;
  bool started_ = false;
  int lock_fd_ = -1;
  bool owner_ = false;
  int64_t settle_seconds_ = -1;
  std::set<std::string> categories_;
  watch::RecentMoves recent_;
  CancelSlot slot_;
  std::jthread list_thread_;
  int list_wake_fd_ = -1;
};

}  // namespace larkspur::app
