// The trigger of watch folders: inotify on each watched folder (and, for a
// recursive watch, on each of its subfolders), a settle timer per arriving
// file, and batches of settled files handed to a runner thread one at a
// time. While nothing arrives the monitor sleeps in poll() without a
// timeout: no timer runs and nothing is polled.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "internal/base/error.h"

namespace larkspur::watch {

// Files of one watch that settled within one batch window, relative to the
// watch's folder, in the order they settled.
struct Batch {
  std::string watch_id;
  std::string root;
  std::vector<std::string> rels;
};

struct MonitorOptions {
  std::chrono::milliseconds settle{std::chrono::seconds(5)};
  // Files settling within this window after the first one share a run.
  std::chrono::milliseconds batch{std::chrono::seconds(1)};
  bool include_hidden = false;
  // A file that takes a name deleted this recently replaces that file (an
  // application saving by writing a new file, deleting the old one and
  // renaming the new one into its place); it is not an arrival.
  std::chrono::milliseconds replaced_within{std::chrono::seconds(2)};
};

class Monitor {
 public:
  // Runs on the runner thread, one batch at a time; stop is requested when
  // the monitor stops so that a long run can end early.
  using BatchFn = std::function<void(const Batch& batch, std::stop_token stop)>;
  // A watch ended by itself (its folder was removed or moved, the system's
  // watch limit was reached); why is a readable sentence. Runs on the
  // monitor's thread after the watch is gone from the monitor.
  using EndFn = std::function<void(const std::string& watch_id, const std::string& why)>;
  // For recursive watches: true for a subfolder (relative to the watched
  // folder) that is not looked into, such as the folders tidied files go to.
  using SkipDirFn = std::function<bool(const std::string& rel)>;

  Monitor(MonitorOptions options, BatchFn on_batch, EndFn on_end);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Opens the inotify instance and starts the two threads.
  base::Status Start();
  // Stops watching, cancels the run in progress (it ends before its next
  // move) and waits for both threads. Batches not yet run are dropped.
  void Stop();

  // Starts watching root (absolute) under id. Files already there are left
  // alone; only files that arrive from now on are taken. Fails with a
  // readable error when the folder cannot be watched.
  base::Status Add(const std::string& id, const std::string& root, bool recursive,
                   SkipDirFn skip = nullptr);
  // Stops watching id; files waiting to settle there are forgotten.
  void Remove(const std::string& id);
  bool Watching(const std::string& id);

  void SetSettle(std::chrono::milliseconds settle);

  // True when no file is waiting to settle, no batch is waiting or running.
  bool Quiet();
  // How many times the monitor's thread woke up (for measurements).
  int64_t Wakeups() const { return wakeups_.load(); }

 private:
  struct Dir {
    std::string watch_id;
    std::string rel;  // "" for the watched folder itself
  };
  struct WatchState {
    std::string root;
    bool recursive = false;
    SkipDirFn skip;
    int root_wd = -1;
    std::map<std::string, int> dirs;  // rel -> wd
    // The names of the files in each watched folder (rel -> name hashes), so
    // that a save that renames a new file over an existing name is told
    // apart from a file arriving under a new name.
    std::map<std::string, std::unordered_set<size_t>> names;
    // Names of files deleted a moment ago (rel -> name hash -> when).
    std::map<std::string, std::map<size_t, std::chrono::steady_clock::time_point>>
        deleted;
    int64_t started_ns = 0;          // wall clock, for a rescan after an overflow
    // Settled files waiting for the batch window to close.
    std::vector<std::string> pending;
    std::set<std::string> pending_set;
    std::chrono::steady_clock::time_point batch_due{};
  };
  struct Candidate {
    int64_t size = -1;
    int64_t mtime_ns = -1;
    std::chrono::steady_clock::time_point changed;
  };
  using Key = std::pair<std::string, std::string>;  // watch id, rel

  void loop(std::stop_token stop);
  void runner(std::stop_token stop);
  void wake();
  // All under mu_.
  base::Status addDirLocked(const std::string& id, WatchState& w, const std::string& rel,
                            bool take_files);
  void dropDirLocked(WatchState& w, const std::string& rel);
  void endLocked(const std::string& id, const std::string& why,
                 std::vector<std::pair<std::string, std::string>>& ended);
  void removeLocked(const std::string& id);
  void noteArrivalLocked(const std::string& id, const std::string& rel);
  // True (and forgets it) when the name was deleted within replaced_within.
  bool replacesDeletedLocked(WatchState& w, const std::string& rel, size_t name);
  // A file that is waiting to settle was written to or replaced.
  void touchLocked(WatchState& w, const std::string& id, const std::string& rel);
  void rescanLocked(const std::string& id, WatchState& w);
  void handleEvents(const char* buf, size_t len,
                    std::vector<std::pair<std::string, std::string>>& ended);
  void checkDueLocked(std::chrono::steady_clock::time_point now);
  int timeoutMsLocked(std::chrono::steady_clock::time_point now);

  MonitorOptions opts_;
  BatchFn on_batch_;
  EndFn on_end_;
  int fd_ = -1;
  int wake_fd_ = -1;

  std::mutex mu_;
  std::map<std::string, WatchState> watches_;
  std::map<int, Dir> wds_;
  std::map<Key, Candidate> candidates_;
  // The last file renamed away, to recognise an editor's backup rename.
  struct MovedFrom {
    uint32_t cookie = 0;
    int wd = -1;
    size_t name = 0;
  } moved_from_;

  std::mutex run_mu_;
  std::condition_variable_any run_cv_;
  std::deque<Batch> queue_;
  bool running_batch_ = false;

  std::atomic<int64_t> wakeups_{0};
  std::jthread loop_thread_, runner_thread_;
};

// The sentence for an inotify_add_watch failure on path.
std::string AddWatchError(const std::string& path, int err);

}  // namespace larkspur::watch
