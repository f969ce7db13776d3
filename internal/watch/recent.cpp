/*
 * Remembers, for a sliding window, the moves that runs made. Each move is filed under the path the
 * file left and, when its identity is known, also under the path it landed at. An identity is
 * device, inode, size and modification time, taken either from lstat of the target or from a
 * recorded identity. PutBack and Placed first drop expired entries under the mutex, then match the
 * file now on disk.
 */
#include "internal/watch/recent.h"

#include <sys/stat.h>

namespace larkspur::watch {
namespace {

int64_t Nanos(const struct timespec& ts) {
  // Whole seconds are scaled to nanoseconds and the fraction added, so 5 s and 250 ns give
  // 5000000250, the form stored in mtime_ns.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

void RecentMoves::Note(const std::string& source, const std::string& target, TimePoint at) {
  Entry e;
  e.at = at;
  struct stat st {};
  // The target is stat'ed before the lock is taken. If it is empty or missing, the entry stays
  // unknown and is filed only under source.
  if (!target.empty() && ::lstat(target.c_str(), &st) == 0) {
    e.known = true;
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    e.size = st.st_size;
    e.mtime_ns = Nanos(st.st_mtim);
  }
  std::lock_guard lock(mu_);
  pruneLocked(at);
  by_path_.emplace(source, e);
  if (e.known) by_target_.emplace(target, e);
}

void RecentMoves::Note(const std::string& source, const std::string& target, TimePoint at,
                       const std::optional<domain::FileIdentity>& identity) {
  if (!identity) {
    Note(source, target, at);
    return;
  }
  Entry e;
  e.at = at;
  e.known = true;
  e.dev = static_cast<dev_t>(identity->Dev);
  e.ino = static_cast<ino_t>(identity->Ino);
  e.size = identity->Size;
  e.mtime_ns = identity->MtimeNs;
  std::lock_guard lock(mu_);
  pruneLocked(at);
  by_path_.emplace(source, e);
  // Every entry reaching by_target_ here or above has known set, which Placed relies on when it
  // compares device and inode.
  if (!target.empty()) by_target_.emplace(target, e);
}

void RecentMoves::NotePath(const std::string& source, TimePoint at) {
  Entry e;
  e.at = at;
  std::lock_guard lock(mu_);
  by_path_.emplace(source, e);
}

bool RecentMoves::PutBack(const std::string& path, TimePoint now) {
  std::lock_guard lock(mu_);
  pruneLocked(now);
  auto [lo, hi] = by_path_.equal_range(path);
  if (lo == hi) return false;
  struct stat st {};
  const bool present = ::lstat(path.c_str(), &st) == 0;
  for (auto it = lo; it != hi; ++it) {
    const Entry& e = it->second;
    // An entry without identity counts as put back at once, even when nothing is at path, because
    // it is checked before presence.
    if (!e.known) return true;
    if (!present) continue;
    // A rename keeps the inode; a copy back keeps at least size and time
    // when it preserves them.
    if ((e.dev == st.st_dev && e.ino == st.st_ino) ||
        (e.size == st.st_size && e.mtime_ns == Nanos(st.st_mtim))) {
      return true;
    }
  }
  return false;
}

bool RecentMoves::Placed(const std::string& path, TimePoint now) {
  std::lock_guard lock(mu_);
  pruneLocked(now);
  auto [lo, hi] = by_target_.equal_range(path);
  struct stat st {};
  if (lo == hi || ::lstat(path.c_str(), &st) != 0) return false;
  for (auto it = lo; it != hi; ++it) {
    if (it->second.dev == st.st_dev && it->second.ino == st.st_ino) return true;
  }
  return false;
}

void RecentMoves::pruneLocked(TimePoint now) {
  // An entry expires once its time plus the window is strictly before now. With a 24-hour window,
  // a move noted at noon still counts at noon the next day.
  auto old = [&](const auto& kv) { return kv.second.at + window_ < now; };
  std::erase_if(by_path_, old);
  std::erase_if(by_target_, old);
}

}  // namespace larkspur::watch
