/*
 * Places extracted files and folders under one root folder, and reaches every folder below the
 * root by opening each path segment relative to its parent with O_NOFOLLOW. Open fixes the root,
 * plus the numbered folder it made when a wrapper is given. DirFd walks to a folder or reuses a
 * cached descriptor of the last folder it reached, and OpenDir gives callers their own duplicate
 * of that descriptor. A file is written in three steps: Begin creates it (or a temporary file
 * beside an existing regular file), the caller writes to Pending::fd, then Commit puts it in place
 * or Abort removes it.
 */
#include "internal/archiver/output_tree.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/path.h"

namespace larkspur::archiver {
namespace {

// With O_DIRECTORY and O_NOFOLLOW, openat fails when the segment is a symbolic link or not a
// folder, so a walk stops at the first such segment.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

// The tree owns all three descriptors; the cached one may be closed and replaced by any later
// DirFd call.
OutputTree::~OutputTree() {
  if (cached_fd_ >= 0) ::close(cached_fd_);
  if (root_ >= 0) ::close(root_);
  if (base_ >= 0) ::close(base_);
}

namespace {

// "name (n)", keeping the extension of a file name ("a (1).txt").
std::string Numbered(const std::string& name, int n, bool keep_ext) {
  // n == 0 is the unnumbered name itself, so callers can start their search from the name they
  // were given.
  if (n == 0) return name;
  size_t dot = keep_ext ? name.rfind('.') : std::string::npos;
  // A dot at position 0 marks a hidden name, not an extension, so ".profile" becomes ".profile
  // (1)". With keep_ext false, "v1.2" becomes "v1.2 (1)".
  if (dot == std::string::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

}  // namespace

base::Status OutputTree::Open(const std::string& base, const std::string& wrapper,
                              std::string* made) {
  LARKSPUR_RETURN_IF_ERROR(base::MakeDirs(base, 0755));
  // Only the folders below base are opened with O_NOFOLLOW; base itself is opened as the path
  // gives it.
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open", base);
  if (wrapper.empty()) {
    root_ = fd;
    return base::Ok();
  }
  std::string name;
  // mkdirat fails with EEXIST for anything already under the name, a dangling link included, so
  // the loop only ends on a folder this call created. If "out" is taken, the next try is "out
  // (1)". The loop gives up after n = 10000 or on any other error.
  for (int n = 0;; n++) {
    name = Numbered(wrapper, n, false);
    if (::mkdirat(fd, name.c_str(), 0755) == 0) break;
    if (errno != EEXIST || n >= 10000) {
      base::Error err = base::ErrnoError("mkdir", base::Join({base, name}));
      ::close(fd);
      return err;
    }
  }
  root_ = ::openat(fd, name.c_str(), kDirFlags);
  // errno is saved before close, which may overwrite it.
  int err = errno;
  if (root_ < 0) {
    ::close(fd);
    return base::ErrnoError("open", base::Join({base, name}), err);
  }
  // base_ and made_ are kept only when a wrapper folder was made, which is what RemoveIfEmpty
  // checks for.
  base_ = fd;
  made_ = name;
  if (made != nullptr) *made = name;
  return base::Ok();
}

// Any fstatat failure other than ENOENT, such as EACCES, counts as taken and moves on to the next
// number. After 10000 tries the name comes back unchanged.
std::string OutputTree::FreeName(const std::string& name) const {
  for (int n = 0; n < 10000; n++) {
    std::string candidate = Numbered(name, n, true);
    struct stat st {};
    if (::fstatat(root_, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT) {
      return candidate;
    }
  }
  return name;
}

// The returned descriptor belongs to the tree and stays valid only until the next DirFd call
// caches another folder, so callers must not close it or keep it across calls.
int OutputTree::DirFd(std::string_view rel_dir) {
  if (rel_dir.empty()) return root_;
  if (cached_fd_ >= 0 && rel_dir == cached_rel_) return cached_fd_;
  // Entries usually arrive folder by folder, so the walk starts from the
  // last folder used when the new one lies below it.
  int start = root_;
  size_t pos = 0;
  // The '/' check keeps a cached "a/b" from being taken as the parent of "a/bc". With "a/b"
  // cached, the path "a/b/c" starts at that folder with pos 4 and walks only "c".
  if (cached_fd_ >= 0 && rel_dir.size() > cached_rel_.size() &&
      rel_dir.starts_with(cached_rel_) && rel_dir[cached_rel_.size()] == '/') {
    start = cached_fd_;
    pos = cached_rel_.size() + 1;
  }
  int cur = start;
  std::string segment;
  while (pos < rel_dir.size()) {
    size_t slash = rel_dir.find('/', pos);
    if (slash == std::string_view::npos) slash = rel_dir.size();
    segment.assign(rel_dir.substr(pos, slash - pos));
    pos = slash + 1;
    ::mkdirat(cur, segment.c_str(), 0755);
    int next = ::openat(cur, segment.c_str(), kDirFlags);
    // Intermediate descriptors are closed as the walk moves down. The starting one (root_ or the
    // cached folder) is never closed here.
    if (cur != start) ::close(cur);
    if (next < 0) return -1;
    cur = next;
  }
  // The walk always ends on a new descriptor, because the cached path is strictly shorter, so the
  // old cached descriptor can be closed.
  if (cached_fd_ >= 0) ::close(cached_fd_);
  cached_fd_ = cur;
  cached_rel_.assign(rel_dir);
  return cur;
}

bool OutputTree::MakeDir(std::string_view rel, mode_t mode) {
  size_t slash = rel.rfind('/');
  int parent =
      DirFd(slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash));
  if (parent < 0) return false;
  std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  // The owner keeps the right to write into folders created here, or the
  // entries inside a read-only folder could not be extracted.
  ::mkdirat(parent, name.c_str(), (mode & 0777) | 0700);
  // Reopening with kDirFlags checks that what is now under the name is a real folder, whether it
  // was just made or already there.
  int fd = ::openat(parent, name.c_str(), kDirFlags);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

int OutputTree::OpenDir(std::string_view rel_dir) {
  int fd = DirFd(rel_dir);
  // F_DUPFD_CLOEXEC gives the caller a descriptor it owns, one that survives later DirFd calls
  // replacing the cache.
  return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

namespace {

constexpr int kNewFile = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// A fresh name for a temporary file in a folder.
std::string TempName() {
  static std::atomic<uint64_t> counter{0};
  // The process id plus a process-wide atomic counter gives each call a distinct name, even across
  // threads.
  return fmt::format(".larkspur-{}-{}.part", ::getpid(), counter.fetch_add(1));
}

// Creates a temporary file in dir; its name goes to temp.
int CreateTemp(int dir, mode_t mode, std::string& temp) {
  for (int attempt = 0; attempt < 100; attempt++) {
    temp = TempName();
    int fd = ::openat(dir, temp.c_str(), kNewFile, mode & 0777);
    // Only EEXIST leads to another name. Any other error returns -1 at once with errno set.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

std::pair<std::string_view, std::string> SplitRel(std::string_view rel) {
  size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), std::string(rel)};
  return {rel.substr(0, slash), std::string(rel.substr(slash + 1))};
}

}  // namespace

bool OutputTree::Begin(std::string_view rel, mode_t mode, Pending& out) {
  // A rel without '/' has an empty folder part, which DirFd maps to the root.
  auto [dir_rel, name] = SplitRel(rel);
  int dir = OpenDir(dir_rel);
  if (dir < 0) return false;
  // From here on, out.dir is owned by out. Commit or Abort closes it on success, and the failure
  // path below closes it.
  out = Pending{-1, dir, std::move(name), ""};
  // The second attempt only runs when the O_EXCL create found that a name, missing a moment
  // before, had since appeared.
  for (int attempt = 0; attempt < 2 && out.fd < 0; attempt++) {
    struct stat st {};
    if (::fstatat(dir, out.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // Links, folders, FIFOs and the like under the name are left alone.
      if (!S_ISREG(st.st_mode)) break;
      // An existing regular file is left untouched here; the data goes to a temporary file that
      // Commit later renames over it.
      out.fd = CreateTemp(dir, mode, out.temp);
      if (out.fd < 0) out.temp.clear();
      break;
    }
    if (errno != ENOENT) break;
    out.fd = ::openat(dir, out.name.c_str(), kNewFile, mode & 0777);
    // Something appeared under the name meanwhile: look again.
    if (out.fd < 0 && errno != EEXIST) break;
  }
  if (out.fd < 0) {
    ::close(dir);
    out.dir = -1;
    return false;
  }
  return true;
}

bool OutputTree::Commit(Pending& p) {
  // Closing first lets a write error reported by close fail the commit.
  bool ok = ::close(p.fd) == 0;
  p.fd = -1;
  if (ok && !p.temp.empty()) {
    ok = ::renameat(p.dir, p.temp.c_str(), p.dir, p.name.c_str()) == 0;
  }
  // On failure the partial data is removed: the temporary file, or the file itself when it was
  // written directly.
  if (!ok) ::unlinkat(p.dir, (p.temp.empty() ? p.name : p.temp).c_str(), 0);
  ::close(p.dir);
  p.dir = -1;
  return ok;
}

void OutputTree::Abort(Pending& p) {
  if (p.fd >= 0) ::close(p.fd);
  p.fd = -1;
  // With dir == -1 the Pending was never started or is already finished, so there is nothing to
  // remove.
  if (p.dir >= 0) {
    ::unlinkat(p.dir, (p.temp.empty() ? p.name : p.temp).c_str(), 0);
    ::close(p.dir);
  }
  p.dir = -1;
}

bool OutputTree::Link(std::string_view target_rel, std::string_view rel, mode_t mode) {
  auto [target_dir_rel, target_name] = SplitRel(target_rel);
  int target_dir = OpenDir(target_dir_rel);
  if (target_dir < 0) return false;
  struct stat target_st {};
  if (::fstatat(target_dir, target_name.c_str(), &target_st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(target_st.st_mode)) {
    ::close(target_dir);
    return false;
  }
  auto [dir_rel, name] = SplitRel(rel);
  int dir = OpenDir(dir_rel);
  bool linked = false;
  if (dir >= 0) {
    struct stat st {};
    const bool exists = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // The same device and inode means rel is already this file, so there is no link to make.
    if (exists && st.st_dev == target_st.st_dev && st.st_ino == target_st.st_ino) {
      linked = true;
    } else if (!exists || S_ISREG(st.st_mode)) {
      // Linked under a temporary name first when it replaces a file.
      std::string temp = exists ? TempName() : name;
      if (::linkat(target_dir, target_name.c_str(), dir, temp.c_str(), 0) == 0) {
        // renameat swaps the new link in over the old file in one step. On failure the temporary
        // link is removed and the copy path below runs.
        linked = !exists || ::renameat(dir, temp.c_str(), dir, name.c_str()) == 0;
        if (!linked) ::unlinkat(dir, temp.c_str(), 0);
      }
    }
    ::close(dir);
  }
  if (!linked) {
    // The file system does not link (or not this often): a copy then.
    int in = ::openat(target_dir, target_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    Pending p;
    // Begin brings the replace-by-temporary handling, so the copy follows the same rules as any
    // extracted file.
    if (in >= 0 && Begin(rel, mode, p)) {
      bool ok = true;
      char buf[64 * 1024];
      for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n <= 0) {
          ok = n == 0;
          break;
        }
        for (ssize_t done = 0; ok && done < n;) {
          ssize_t w = ::write(p.fd, buf + done, static_cast<size_t>(n - done));
          // An interrupted write is retried; any other failure, or a write of 0 bytes, ends the
          // copy.
          if (w < 0 && errno == EINTR) continue;
          ok = w > 0;
          done += w;
        }
        if (!ok) break;
      }
      if (ok) {
        // The copy takes the target's access and modification times.
        struct timespec times[2] = {target_st.st_atim, target_st.st_mtim};
        ::futimens(p.fd, times);
        linked = Commit(p);
      } else {
        Abort(p);
      }
    }
    if (in >= 0) ::close(in);
  }
  ::close(target_dir);
  return linked;
}

bool OutputTree::RemoveIfEmpty() {
  if (base_ < 0 || made_.empty()) return false;
  // AT_REMOVEDIR fails on a folder that holds anything, so only an empty one goes away.
  return ::unlinkat(base_, made_.c_str(), AT_REMOVEDIR) == 0;
}

void OutputTree::RemoveFile(std::string_view rel) {
  auto [dir_rel, name] = SplitRel(rel);
  // The descriptor comes from DirFd and belongs to the tree, so it is not closed here.
  int dir = DirFd(dir_rel);
  if (dir >= 0) ::unlinkat(dir, name.c_str(), 0);
}

void OutputTree::SetDirTime(std::string_view rel, int64_t sec, int64_t nsec) {
  int fd = DirFd(rel);
  if (fd < 0) return;
  struct timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_OMIT leaves the access time as it is. Creating entries in a folder changes its
  // modification time, so this call belongs after the folder's contents are written.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(sec);
  times[1].tv_nsec = static_cast<long>(nsec);
  ::futimens(fd, times);
}

}  // namespace larkspur::archiver
