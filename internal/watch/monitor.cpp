/*
 * Watches folders with inotify and turns newly arrived regular files into batches once they stop
 * changing. A loop thread polls the inotify descriptor and an eventfd used to wake it. Under mu_
 * it turns events into per-watch bookkeeping (watched subfolders, hashes of known names, recently
 * deleted names) and into candidates keyed by watch ID and relative path. A candidate whose size
 * and mtime stay the same for the settle time, with no download file beside it, joins the watch's
 * pending list. After the batch delay that list becomes a Batch queued under run_mu_, which a
 * runner thread passes one at a time to on_batch. Watches that end are reported through on_end
 * after mu_ is released.
 */
#include "internal/watch/monitor.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/watch/list.h"

namespace larkspur::watch {
namespace {

using SteadyClock = std::chrono::steady_clock;

// IN_DONT_FOLLOW and IN_ONLYDIR make adding a watch fail on anything that is not a real directory
// (ENOTDIR is mapped in AddWatchError). IN_EXCL_UNLINK stops events for children already unlinked.
constexpr uint32_t kDirMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                              IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                              IN_DONT_FOLLOW | IN_EXCL_UNLINK | IN_ONLYDIR;

// Never descended into, whether during the first walk or when created later.
bool SkippedDirName(std::string_view name) {
  return name == ".git" || name == "node_modules" || name == "__pycache__";
}

// Relative paths are relative to the watch root, "" being the root itself: ("", "a") gives "a" and
// ("a", "b") gives "a/b".
std::string JoinRel(const std::string& dir, std::string_view name) {
  return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

std::string AbsOf(const std::string& root, const std::string& rel) {
  return rel.empty() ? root : root + "/" + rel;
}

// Directory listings keep name hashes rather than strings; two names with the same hash count as
// one within a folder's set.
size_t NameHash(std::string_view name) { return std::hash<std::string_view>{}(name); }

// A download in progress beside a file of the final name (a browser's empty
// placeholder, replaced when the download completes).
bool DownloadBeside(const std::string& abs) {
  struct stat st {};
  for (const char* suffix : {".part", ".crdownload", ".download", ".opdownload"}) {
    if (::lstat((abs + suffix).c_str(), &st) == 0) return true;
  }
  return false;
}

// Nanoseconds since the epoch. started_ns uses the same scale, which is why rescanLocked can
// compare ctime with it.
int64_t Nanos(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Unlike Within, an empty dir means the watch root and contains everything.
bool Under(const std::string& path, const std::string& dir) {
  if (dir.empty()) return true;
  return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

}  // namespace

// Turns an errno from inotify_add_watch into a sentence, naming the system limit for ENOSPC.
std::string AddWatchError(const std::string& path, int err) {
  if (err == ENOSPC) {
    return fmt::format(
        "cannot watch {}: the system's limit of watched folders is reached (raise "
        "fs.inotify.max_user_watches, or watch fewer folders)",
        path);
  }
  if (err == EMFILE) {
    return fmt::format("cannot watch {}: too many folder watchers are open on this system",
                       path);
  }
  if (err == ENOENT || err == ENOTDIR) return fmt::format("{} does not exist", path);
  if (err == EACCES) return fmt::format("cannot watch {}: permission denied", path);
  return fmt::format("cannot watch {}: {}", path, std::strerror(err));
}

Monitor::Monitor(MonitorOptions options, BatchFn on_batch, EndFn on_end)
    : opts_(options), on_batch_(std::move(on_batch)), on_end_(std::move(on_end)) {}

Monitor::~Monitor() { Stop(); }

// Does nothing while already running. The inotify descriptor is non-blocking so the loop can drain
// it until read fails. If eventfd fails, the inotify descriptor is closed again so that a later
// Start can retry. The threads start only after both descriptors exist.
base::Status Monitor::Start() {
  if (fd_ >= 0) return base::Ok();
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) {
    int err = errno;
    return base::Error(err == EMFILE
                           ? std::string("cannot watch folders: the system's limit of folder "
                                         "watchers is reached (fs.inotify.max_user_instances)")
                           : fmt::format("cannot watch folders: {}", std::strerror(err)));
  }
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    return base::Error(fmt::format("cannot watch folders: {}", std::strerror(err)));
  }
  loop_thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  runner_thread_ = std::jthread([this](std::stop_token st) { runner(st); });
  return base::Ok();
}

// Order matters. Stop is requested, and the eventfd breaks the loop out of poll. The queue is
// emptied so the runner starts no new batch. Both threads are joined before the descriptors are
// closed, so the loop never polls a closed descriptor. A batch in progress has the stop token and
// is waited for.
void Monitor::Stop() {
  if (fd_ < 0) return;
  loop_thread_.request_stop();
  runner_thread_.request_stop();
  wake();
  {
    std::lock_guard lock(run_mu_);
    queue_.clear();
  }
  run_cv_.notify_all();
  if (loop_thread_.joinable()) loop_thread_.join();
  if (runner_thread_.joinable()) runner_thread_.join();
  std::lock_guard lock(mu_);
  ::close(fd_);
  ::close(wake_fd_);
  fd_ = wake_fd_ = -1;
  watches_.clear();
  wds_.clear();
  candidates_.clear();
}

// The eventfd counter grows by one per call, and the loop reads it back to zero after poll; the
// write result is not needed.
void Monitor::wake() {
  if (wake_fd_ < 0) return;
  uint64_t one = 1;
  ssize_t n = ::write(wake_fd_, &one, sizeof one);
  (void)n;
}

// Waking the loop makes it recompute its poll timeout with the new settle time.
void Monitor::SetSettle(std::chrono::milliseconds settle) {
  {
    std::lock_guard lock(mu_);
    opts_.settle = settle;
  }
  wake();
}

bool Monitor::Watching(const std::string& id) {
  std::lock_guard lock(mu_);
  return watches_.count(id) != 0;
}

// True only when nothing is settling, nothing is pending, the queue is empty and no batch is
// running. The two mutexes are taken one after the other, never together, so the answer is a
// snapshot.
bool Monitor::Quiet() {
  {
    std::lock_guard lock(mu_);
    if (!candidates_.empty()) return false;
    for (const auto& [id, w] : watches_) {
      if (!w.pending.empty()) return false;
    }
  }
  std::lock_guard lock(run_mu_);
  return queue_.empty() && !running_batch_;
}

// An existing ID is removed first, so adding again rebuilds the watch with the new options. The
// first walk passes take_files=false: files already present become known names, not arrivals.
// started_ns is wall-clock time because rescans compare it with file ctimes. On failure, every
// inotify watch added for this ID is removed again.
base::Status Monitor::Add(const std::string& id, const std::string& root, bool recursive,
                          SkipDirFn skip) {
  if (fd_ < 0) return base::Error("the folder monitor is not running");
  std::lock_guard lock(mu_);
  if (watches_.count(id) != 0) removeLocked(id);
  WatchState& w = watches_[id];
  w.root = base::Clean(root);
  w.recursive = recursive;
  w.skip = std::move(skip);
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  w.started_ns = Nanos(now);
  base::Status st = addDirLocked(id, w, "", false);
  if (!st.ok()) {
    removeLocked(id);
    return st;
  }
  return base::Ok();
}

void Monitor::Remove(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    removeLocked(id);
  }
  wake();
}

// Removes the ID's inotify watches, descriptor mappings and settling candidates; batches already
// in queue_ are left there.
void Monitor::removeLocked(const std::string& id) {
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  for (const auto& [rel, wd] : it->second.dirs) {
    inotify_rm_watch(fd_, wd);
    wds_.erase(wd);
  }
  std::erase_if(candidates_, [&](const auto& c) { return c.first.first == id; });
  watches_.erase(it);
}

// Registers the folder, then lists it. Every non-folder name is recorded as known; files are noted
// as arrivals only when take_files is true, as for folders that appear after the watch began.
// Subfolders are descended into only for recursive watches.
base::Status Monitor::addDirLocked(const std::string& id, WatchState& w, const std::string& rel,
                                   bool take_files) {
  const std::string abs = AbsOf(w.root, rel);
  int wd = inotify_add_watch(fd_, abs.c_str(), kDirMask);
  if (wd < 0) {
    int err = errno;
    // A subfolder that vanished while we walked is no fault of the watch.
    if (!rel.empty() && (err == ENOENT || err == ENOTDIR)) return base::Ok();
    return base::Error(AddWatchError(abs, err));
  }
  // inotify gives one descriptor per folder: a second path to the same
  // folder (a bind mount seen twice) is not watched twice.
  if (auto known = wds_.find(wd); known != wds_.end() &&
                                  (known->second.watch_id != id || known->second.rel != rel)) {
    return base::Ok();
  }
  wds_[wd] = Dir{id, rel};
  w.dirs[rel] = wd;
  if (rel.empty()) w.root_wd = wd;

  // A folder that cannot be listed stays watched but has no known names.
  DIR* d = ::opendir(abs.c_str());
  if (d == nullptr) return base::Ok();
  std::unordered_set<size_t>& names = w.names[rel];
  std::vector<std::pair<std::string, bool>> entries;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = false;
    if (e->d_type == DT_DIR) {
      is_dir = true;
    } else if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        is_dir = S_ISDIR(st.st_mode);
      }
    }
    if (!is_dir) names.insert(NameHash(name));
    if (is_dir ? w.recursive : take_files) entries.emplace_back(std::string(name), is_dir);
  }
  ::closedir(d);
  // The directory is closed before recursing, so descending a deep tree does not keep one open DIR
  // per level.
  for (const auto& [name, is_dir] : entries) {
    if (!opts_.include_hidden && name.starts_with(".")) continue;
    const std::string child = JoinRel(rel, name);
    if (is_dir) {
      if (!w.recursive || SkippedDirName(name) || (w.skip && w.skip(child))) continue;
      LARKSPUR_RETURN_IF_ERROR(addDirLocked(id, w, child, take_files));
    } else if (take_files) {
      noteArrivalLocked(id, child);
    }
  }
  return base::Ok();
}

// Forgets a removed or moved-away subfolder and everything below it. An empty rel changes nothing,
// because every test in the loops requires a non-empty rel.
void Monitor::dropDirLocked(WatchState& w, const std::string& rel) {
  if (!rel.empty()) {
    std::erase_if(w.names, [&](const auto& n) { return Under(n.first, rel); });
    std::erase_if(w.deleted, [&](const auto& n) { return Under(n.first, rel); });
  }
  for (auto it = w.dirs.begin(); it != w.dirs.end();) {
    if (!rel.empty() && Under(it->first, rel)) {
      inotify_rm_watch(fd_, it->second);
      wds_.erase(it->second);
      it = w.dirs.erase(it);
    } else {
      ++it;
    }
  }
}

// Collects the reason for the caller to report after releasing mu_; a second end for the same ID
// finds it gone and is ignored.
void Monitor::endLocked(const std::string& id, const std::string& why,
                        std::vector<std::pair<std::string, std::string>>& ended) {
  if (watches_.count(id) == 0) return;
  removeLocked(id);
  ended.emplace_back(id, why);
}

// Filters on the last path component only. A path that is gone or not a regular file (links
// included, through lstat) is dropped from the candidates. Noting a path already settling resets
// its size, mtime and clock.
void Monitor::noteArrivalLocked(const std::string& id, const std::string& rel) {
  std::string_view name = rel;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name = name.substr(slash + 1);
  }
  if (IsTransientName(name)) return;
  if (!opts_.include_hidden && name.starts_with(".")) return;
  auto w = watches_.find(id);
  if (w == watches_.end()) return;
  struct stat st {};
  if (::lstat(AbsOf(w->second.root, rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    candidates_.erase({id, rel});
    return;
  }
  Candidate& c = candidates_[{id, rel}];
  c.size = st.st_size;
  c.mtime_ns = Nanos(st.st_mtim);
  c.changed = SteadyClock::now();
}

// A file counts if its ctime is not older than the watch, and its name is new or it was still a
// candidate. Files already pending are left alone. Each folder's name set is rebuilt from what is
// there now.
void Monitor::rescanLocked(const std::string& id, WatchState& w) {
  // Events were lost: every file that changed place or content since the
  // watch began is looked at again (renames and writes both set ctime).
  std::vector<std::string> dirs;
  for (const auto& [rel, wd] : w.dirs) dirs.push_back(rel);
  for (const std::string& rel : dirs) {
    const std::string abs = AbsOf(w.root, rel);
    DIR* d = ::opendir(abs.c_str());
    if (d == nullptr) continue;
    // A name known before the events were lost is no arrival unless it was
    // still settling: it is a file already looked at, or one saved over.
    const std::unordered_set<size_t> known = std::move(w.names[rel]);
    std::unordered_set<size_t>& now_there = w.names[rel];
    now_there.clear();
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) continue;
      now_there.insert(NameHash(name));
      if (S_ISREG(st.st_mode) && Nanos(st.st_ctim) >= w.started_ns &&
          (known.count(NameHash(name)) == 0 ||
           candidates_.count({id, JoinRel(rel, name)}) != 0)) {
        names.emplace_back(name);
      }
    }
    ::closedir(d);
    for (const std::string& name : names) {
      const std::string child = JoinRel(rel, name);
      if (w.pending_set.count(child) == 0) noteArrivalLocked(id, child);
    }
  }
}

// Records are variable length. off advances before the event is handled, so each continue moves on
// to the next record.
void Monitor::handleEvents(const char* buf, size_t len,
                           std::vector<std::pair<std::string, std::string>>& ended) {
  for (size_t off = 0; off < len;) {
    const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
    off += sizeof(struct inotify_event) + ev->len;
    // An overflow is not tied to one watch, so every watch is rescanned.
    if ((ev->mask & IN_Q_OVERFLOW) != 0) {
      base::Logf("[watch] event queue overflowed; looking the watched folders over again");
      for (auto& [id, w] : watches_) rescanLocked(id, w);
      continue;
    }
    auto dir = wds_.find(ev->wd);
    if (dir == wds_.end()) continue;
    const std::string id = dir->second.watch_id;
    const std::string rel = dir->second.rel;
    auto wit = watches_.find(id);
    if (wit == watches_.end()) continue;
    WatchState& w = wit->second;

    // The root going away ends the whole watch. For a subfolder, the mapping is removed only if
    // rel still maps to this descriptor, so a newer registration of the same path survives a late
    // event for the old one.
    if ((ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) != 0) {
      if (rel.empty()) {
        std::string why;
        if ((ev->mask & IN_MOVE_SELF) != 0) {
          why = fmt::format("{} was moved or renamed; watching it ended", w.root);
        } else if ((ev->mask & IN_UNMOUNT) != 0) {
          why = fmt::format("{} was unmounted; watching it ended", w.root);
        } else {
          why = fmt::format("{} was removed; watching it ended", w.root);
        }
        endLocked(id, why, ended);
      } else if ((ev->mask & (IN_DELETE_SELF | IN_IGNORED)) != 0) {
        if (auto d = w.dirs.find(rel); d != w.dirs.end() && d->second == ev->wd) {
          w.dirs.erase(d);
          w.names.erase(rel);
          w.deleted.erase(rel);
          wds_.erase(ev->wd);
        }
      }
      continue;
    }
    // Events without a name concern the watched folder itself, for example a change to its
    // attributes, and need nothing more.
    if (ev->len == 0) continue;
    const std::string name = ev->name;
    const std::string child = JoinRel(rel, name);
    const bool is_dir = (ev->mask & IN_ISDIR) != 0;

    // A folder leaving drops its subtree and every candidate below it. A known file deleted is
    // remembered with the time, for replaced_within, and entries older than that are pruned at
    // each deletion. A rename source is kept in moved_from_ to pair with its destination.
    if ((ev->mask & (IN_MOVED_FROM | IN_DELETE)) != 0) {
      if (is_dir) {
        dropDirLocked(w, child);
        std::erase_if(candidates_, [&](const auto& c) {
          return c.first.first == id && Under(c.first.second, child);
        });
      } else {
        const bool known = w.names[rel].erase(NameHash(name)) != 0;
        candidates_.erase({id, child});
        if (known && (ev->mask & IN_DELETE) != 0) {
          auto& deleted = w.deleted[rel];
          const auto now = SteadyClock::now();
          std::erase_if(deleted, [&](const auto& d) {
            return now - d.second >= opts_.replaced_within;
          });
          deleted[NameHash(name)] = now;
        }
        if ((ev->mask & IN_MOVED_FROM) != 0) moved_from_ = {ev->cookie, ev->wd, NameHash(name)};
      }
      continue;
    }
    // Pairs source and destination by cookie in the same folder; cookie 0 is excluded because
    // events other than renames carry 0.
    if ((ev->mask & IN_MOVED_TO) != 0 && !is_dir && moved_from_.cookie == ev->cookie &&
        moved_from_.wd == ev->wd && ev->cookie != 0 && IsTransientName(name)) {
      // "notes.txt" renamed to its backup "notes.txt~" before the new
      // content is written under the old name: that name stays known.
      w.names[rel].insert(moved_from_.name);
    }
    // Short-circuit: replacesDeletedLocked runs only when the name was new, and the name stays
    // recorded either way.
    if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
      if (!is_dir && (!w.names[rel].insert(NameHash(name)).second ||
                      replacesDeletedLocked(w, rel, NameHash(name)))) {
        // Renamed over a file already there, or put in the place of one
        // deleted a moment ago: an application saving through a temporary
        // file, not an arrival. A file still settling starts over.
        touchLocked(w, id, child);
        continue;
      }
      // A new subfolder is walked with take_files=true, so files already inside count as arrivals;
      // if it cannot be added, the whole watch ends.
      if (is_dir) {
        if (!w.recursive || SkippedDirName(name) ||
            (!opts_.include_hidden && name.starts_with(".")) || (w.skip && w.skip(child))) {
          continue;
        }
        base::Status st = addDirLocked(id, w, child, true);
        if (!st.ok()) endLocked(id, st.error().message(), ended);
      } else {
        noteArrivalLocked(id, child);
      }
      continue;
    }
    // Writes to a file that is settling restart its clock; files that were
    // there before the watch began are not taken because of a write.
    if (!is_dir) touchLocked(w, id, child);
  }
}

// One-shot: the deletion record is used up whether it was recent or not, and an emptied folder map
// is removed.
bool Monitor::replacesDeletedLocked(WatchState& w, const std::string& rel, size_t name) {
  auto dir = w.deleted.find(rel);
  if (dir == w.deleted.end()) return false;
  auto it = dir->second.find(name);
  if (it == dir->second.end()) return false;
  const bool recent = SteadyClock::now() - it->second < opts_.replaced_within;
  dir->second.erase(it);
  if (dir->second.empty()) w.deleted.erase(dir);
  return recent;
}

// Only files already settling are affected. If lstat fails, only the clock restarts, and
// checkDueLocked drops the file later.
void Monitor::touchLocked(WatchState& w, const std::string& id, const std::string& rel) {
  auto c = candidates_.find({id, rel});
  if (c == candidates_.end()) return;
  // What the write left is what must stay unchanged from now on.
  struct stat st {};
  if (::lstat(AbsOf(w.root, rel).c_str(), &st) == 0) {
    c->second.size = st.st_size;
    c->second.mtime_ns = Nanos(st.st_mtim);
  }
  c->second.changed = SteadyClock::now();
}

// With settle 5 s, a candidate changed at t=10 is due at t=15; if its size differs then, the clock
// restarts and it is due at t=20. The first pending file sets batch_due to now + batch, and later
// ones join without extending it; pending_set removes duplicates.
void Monitor::checkDueLocked(SteadyClock::time_point now) {
  for (auto it = candidates_.begin(); it != candidates_.end();) {
    Candidate& c = it->second;
    if (now < c.changed + opts_.settle) {
      ++it;
      continue;
    }
    const auto& [id, rel] = it->first;
    auto w = watches_.find(id);
    struct stat st {};
    if (w == watches_.end() || ::lstat(AbsOf(w->second.root, rel).c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      it = candidates_.erase(it);
      continue;
    }
    if (st.st_size != c.size || Nanos(st.st_mtim) != c.mtime_ns ||
        DownloadBeside(AbsOf(w->second.root, rel))) {
      c.size = st.st_size;
      c.mtime_ns = Nanos(st.st_mtim);
      c.changed = now;
      ++it;
      continue;
    }
    WatchState& ws = w->second;
    if (ws.pending_set.insert(rel).second) {
      if (ws.pending.empty()) ws.batch_due = now + opts_.batch;
      ws.pending.push_back(rel);
    }
    it = candidates_.erase(it);
  }
  // The moved-from vector is cleared to a known empty state. run_mu_ is taken while mu_ is held,
  // so code holding run_mu_ must not wait for mu_.
  for (auto& [id, w] : watches_) {
    if (w.pending.empty() || now < w.batch_due) continue;
    Batch b{id, w.root, std::move(w.pending)};
    w.pending.clear();
    w.pending_set.clear();
    {
      std::lock_guard lock(run_mu_);
      queue_.push_back(std::move(b));
    }
    run_cv_.notify_one();
  }
}

// Returns milliseconds to the earliest settle or batch deadline, or -1 to block. Example: 2.4 ms
// away truncates to 2, so the result is 3; a deadline already passed gives 0; the wait is capped
// at one hour.
int Monitor::timeoutMsLocked(SteadyClock::time_point now) {
  std::optional<SteadyClock::time_point> next;
  auto consider = [&](SteadyClock::time_point t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& [key, c] : candidates_) consider(c.changed + opts_.settle);
  for (const auto& [id, w] : watches_) {
    if (!w.pending.empty()) consider(w.batch_due);
  }
  if (!next) return -1;  // nothing to wait for: sleep until an event comes
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count();
  // Round up so that the wake-up finds the deadline passed.
  return static_cast<int>(std::clamp<int64_t>(ms + 1, 0, 60 * 60 * 1000));
}

// mu_ is held only to compute the timeout and to process events, never during poll, so Add and
// Remove can run meanwhile. Every return from poll, even a timeout, is followed by checkDueLocked.
// A poll error other than EINTR ends the loop. Ended watches are logged and reported outside mu_.
void Monitor::loop(std::stop_token stop) {
  alignas(struct inotify_event) char buf[64 * 1024];
  while (!stop.stop_requested()) {
    int timeout;
    {
      std::lock_guard lock(mu_);
      timeout = timeoutMsLocked(SteadyClock::now());
    }
    struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    wakeups_++;
    if (n < 0 && errno != EINTR) break;
    if (stop.stop_requested()) break;
    if ((fds[1].revents & POLLIN) != 0) {
      uint64_t v;
      ssize_t r = ::read(wake_fd_, &v, sizeof v);
      (void)r;
    }
    std::vector<std::pair<std::string, std::string>> ended;
    {
      std::lock_guard lock(mu_);
      if ((fds[0].revents & POLLIN) != 0) {
        for (;;) {
          ssize_t len = ::read(fd_, buf, sizeof buf);
          if (len <= 0) break;
          handleEvents(buf, static_cast<size_t>(len), ended);
        }
      }
      checkDueLocked(SteadyClock::now());
    }
    for (const auto& [id, why] : ended) {
      base::Logf("[watch] {}", why);
      if (on_end_) on_end_(id, why);
    }
  }
}

// Waits with the stop token, so a stop request wakes it; it returns on stop even if batches
// remain. running_batch_ is set in the same locked step that takes the batch, so Quiet never sees
// an empty queue while a batch is in hand but not yet marked running.
void Monitor::runner(std::stop_token stop) {
  for (;;) {
    Batch b;
    {
      std::unique_lock lock(run_mu_);
      run_cv_.wait(lock, stop, [&] { return !queue_.empty(); });
      if (stop.stop_requested()) return;
      b = std::move(queue_.front());
      queue_.pop_front();
      running_batch_ = true;
    }
    if (on_batch_) on_batch_(b, stop);
    std::lock_guard lock(run_mu_);
    running_batch_ = false;
  }
}

}  // namespace larkspur::watch
