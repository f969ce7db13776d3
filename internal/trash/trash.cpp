#include "internal/trash/trash.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/path.h"

namespace larkspur::trash {
namespace {

std::mutex g_mu;
Implementation& Current() {
  static Implementation impl;
  return impl;
}

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

constexpr int kDirFlags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One usable trash: its files and info folders, and the folder that
// relative restore paths start from (empty: write absolute paths).
struct TrashDir {
  Fd files, info;
  dev_t dev = 0;
  std::string top;
  // The trash folder itself, which holds files/ and info/.
  std::string path;
};

// Opens (creating with mode 0700 when missing) the sub-folder name of dir
// without following a link; it must belong to the user.
std::optional<Fd> openOwnDir(int dir, const char* name) {
  if (::mkdirat(dir, name, 0700) != 0 && errno != EEXIST) return std::nullopt;
  Fd fd(::openat(dir, name, kDirFlags));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::getuid()) return std::nullopt;
  return fd;
}

std::optional<TrashDir> openTrashIn(Fd trash, std::string top, std::string path) {
  std::optional<Fd> files = openOwnDir(trash.get(), "files");
  std::optional<Fd> info = openOwnDir(trash.get(), "info");
  if (!files || !info) return std::nullopt;
  struct stat st {};
  if (::fstat(files->get(), &st) != 0) return std::nullopt;
  return TrashDir{std::move(*files), std::move(*info), st.st_dev, std::move(top),
                  std::move(path)};
}

std::string homeDir() {
  if (const char* h = getenv("HOME"); h != nullptr && *h == '/') return h;
  if (const passwd* pw = getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr)
    return pw->pw_dir;
  return "";
}

// $XDG_DATA_HOME/Trash, or ~/.local/share/Trash, created when missing.
std::optional<TrashDir> homeTrash() {
  std::string data;
  if (const char* x = getenv("XDG_DATA_HOME"); x != nullptr && *x == '/') {
    data = x;
  } else {
    std::string home = homeDir();
    if (home.empty()) return std::nullopt;
    data = home + "/.local/share";
  }
  const std::string path = data + "/Trash";
  if (!base::MakeDirs(path, 0700).ok()) return std::nullopt;
  // The user's own data folder may itself be reached through a link.
  Fd trash(::open(path.c_str(), O_DIRECTORY | O_CLOEXEC));
  if (!trash.valid()) return std::nullopt;
  // Restore paths of the home trash are absolute.
  return openTrashIn(std::move(trash), "", path);
}

// The top folder of the file system that holds dir: climbs ".." by
// descriptor for as long as the device stays the same.
std::optional<Fd> topDirOf(int dir) {
  Fd cur(::openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur.valid()) return std::nullopt;
  struct stat cur_st {};
  if (::fstat(cur.get(), &cur_st) != 0) return std::nullopt;
  for (int depth = 0; depth < 4096; depth++) {
    Fd parent(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!parent.valid() || ::fstat(parent.get(), &st) != 0) return std::nullopt;
    if (st.st_dev != cur_st.st_dev || st.st_ino == cur_st.st_ino) return cur;
    cur = std::move(parent);
    cur_st = st;
  }
  return std::nullopt;
}

std::string fdPath(int fd) {
  char buf[4096];
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// The trash folders of the file system that holds dir: $topdir/.Trash/$uid
// when $topdir/.Trash is a real sticky folder, then $topdir/.Trash-$uid.
// A file system that has no room left for a trash folder sets full to its
// top folder's path.
std::vector<TrashDir> topTrashes(int dir, std::string* full) {
  std::vector<TrashDir> out;
  std::optional<Fd> top = topDirOf(dir);
  if (!top) return out;
  // An O_PATH descriptor cannot create anything; open the folder for real.
  Fd topdir(::openat(top->get(), ".", O_DIRECTORY | O_CLOEXEC));
  if (!topdir.valid()) return out;
  std::string top_path = fdPath(topdir.get());
  if (top_path == "/") top_path.clear();
  const std::string uid = std::to_string(::getuid());

  Fd shared(::openat(topdir.get(), ".Trash", kDirFlags));
  struct stat st {};
  if (shared.valid() && ::fstat(shared.get(), &st) == 0 && (st.st_mode & S_ISVTX) != 0) {
    if (std::optional<Fd> mine = openOwnDir(shared.get(), uid.c_str())) {
      if (auto t = openTrashIn(std::move(*mine), top_path, top_path + "/.Trash/" + uid)) {
        out.push_back(std::move(*t));
      }
    }
  }
  const std::string own = ".Trash-" + uid;
  if (std::optional<Fd> mine = openOwnDir(topdir.get(), own.c_str())) {
    if (auto t = openTrashIn(std::move(*mine), top_path, top_path + "/" + own)) {
      out.push_back(std::move(*t));
    }
  } else if (out.empty() && (errno == ENOSPC || errno == EDQUOT)) {
    *full = top_path.empty() ? "/" : top_path;
  }
  return out;
}

// Percent-encodes a path for the Path key, keeping "/" and the unreserved
// characters of RFC 3986.
std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string restorePath(const TrashDir& t, const std::string& path) {
  if (!t.top.empty() && path.size() > t.top.size() + 1 && path.starts_with(t.top) &&
      path[t.top.size()] == '/') {
    return path.substr(t.top.size() + 1);
  }
  return path;
}

std::string deletionDate() {
  time_t now = ::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return buf;
}

// The name under which an item enters the trash: its own name, shortened
// so that name + ".trashinfo" plus a counter still fits a file name, at a
// character boundary.
std::string trashBaseName(const std::string& name) {
  constexpr size_t kMax = 255 - sizeof(".trashinfo") + 1 - 6;
  if (name.size() <= kMax) return name;
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) cut--;
  return name.substr(0, cut);
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Renames without replacing anything at the destination.
int renameNoReplace(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  struct stat st {};
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (::renameat(from_dir, from, to_dir, to) == 0) return 0;
  return errno;
}

enum class Outcome { kMoved, kOtherFileSystem, kFailed };

// Why the restore information could not be written; a full disk is named
// by where it is mounted.
std::string writeFailure(const TrashDir& t, const std::string& info_name, int err) {
  if (err == ENOSPC || err == EDQUOT) {
    return "no space left on " + (t.top.empty() ? homeDir() : t.top);
  }
  return fmt::format("write {}: {}", info_name, std::strerror(err));
}

// Writes the restore information with O_EXCL under the first free name and
// renames the entry into the trash under the same name.
Outcome moveInto(const TrashDir& t, int dir_fd, const std::string& name,
                 const std::string& path, std::string* reason, std::string* entry_path) {
  const std::string base_name = trashBaseName(name);
  const std::string info_text =
      fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n",
                  escapePath(restorePath(t, path)), deletionDate());
  for (int n = 1; n <= 10000; n++) {
    const std::string entry = n == 1 ? base_name : fmt::format("{}.{}", base_name, n);
    const std::string info_name = entry + ".trashinfo";
    Fd info(::openat(t.info.get(), info_name.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!info.valid()) {
      if (errno == EEXIST) continue;
      *reason = writeFailure(t, info_name, errno);
      return Outcome::kFailed;
    }
    if (!writeAll(info.get(), info_text)) {
      *reason = writeFailure(t, info_name, errno);
      ::unlinkat(t.info.get(), info_name.c_str(), 0);
      return Outcome::kFailed;
    }
    info = Fd();
    int err = renameNoReplace(dir_fd, name.c_str(), t.files.get(), entry.c_str());
    if (err == 0) {
      *entry_path = t.path + "/files/" + entry;
      return Outcome::kMoved;
    }
    ::unlinkat(t.info.get(), info_name.c_str(), 0);
    if (err == EEXIST || err == ENOTEMPTY) continue;
    if (err == EXDEV) return Outcome::kOtherFileSystem;
    *reason = fmt::format("rename {}: {}", path, std::strerror(err));
    return Outcome::kFailed;
  }
  *reason = "no free name in the trash for " + path;
  return Outcome::kFailed;
}

// GIO finds the item again by its path, so it is used only when that path
// still leads to the folder the caller checked.
std::string gioFallback(int dir_fd, const std::string& path) {
  struct stat want {
  }, got{};
  if (::fstat(dir_fd, &want) != 0 || ::stat(base::Dir(path).c_str(), &got) != 0 ||
      want.st_dev != got.st_dev || want.st_ino != got.st_ino) {
    return "no trash folder on the file system of " + path;
  }
  return GioTrash(path);
}

std::string nativeTrashAt(int dir_fd, const std::string& name, const std::string& path,
                          std::string* entry) {
  if (name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string::npos) {
    return "invalid name " + name;
  }
  struct stat item {};
  if (::fstatat(dir_fd, name.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0) {
    return fmt::format("lstat {}: {}", path, std::strerror(errno));
  }
  std::vector<TrashDir> candidates;
  if (std::optional<TrashDir> home = homeTrash(); home && home->dev == item.st_dev) {
    candidates.push_back(std::move(*home));
  } else {
    std::string full;
    candidates = topTrashes(dir_fd, &full);
    // Without room for a trash folder nothing can be trashed there; the
    // item stays where it is.
    if (candidates.empty() && !full.empty()) return "no space left on " + full;
  }
  for (const TrashDir& t : candidates) {
    if (t.dev != item.st_dev) continue;
    std::string reason;
    switch (moveInto(t, dir_fd, name, path, &reason, entry)) {
      case Outcome::kMoved:
        return "";
      case Outcome::kFailed:
        return reason;
      case Outcome::kOtherFileSystem:
        break;
    }
  }
  return gioFallback(dir_fd, path);
}

Implementation currentImpl() {
  std::lock_guard lock(g_mu);
  return Current();
}

base::Status toStatus(const std::string& reason) {
  if (reason.empty()) return base::Ok();
  return base::Error("trash: " + reason);
}

}  // namespace

std::string GioTrash(const std::string& path) {
  if (path.empty()) return "empty path";
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  gboolean ok = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (ok) return "";
  std::string reason = error != nullptr && error->message != nullptr && *error->message
                           ? error->message
                           : "trash failed";
  if (error != nullptr) g_error_free(error);
  return reason;
}

base::Status MoveToTrash(const std::string& path) {
  if (path.empty()) return toStatus("empty path");
  if (Implementation impl = currentImpl()) return toStatus(impl(path));
  const std::string clean = base::Clean(path);
  const std::string name = base::Base(clean);
  if (name == "/" || name == "." || name == "..") return toStatus("cannot trash " + path);
  Fd dir(::open(base::Dir(clean).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid())
    return toStatus(fmt::format("lstat {}: {}", path, std::strerror(errno)));
  std::string entry;
  return toStatus(nativeTrashAt(dir.get(), name, clean, &entry));
}

base::Status MoveToTrashAt(int dir_fd, const std::string& name, const std::string& path,
                           std::string* entry) {
  std::string where;
  if (entry != nullptr) entry->clear();
  if (path.empty() || name.empty()) return toStatus("empty path");
  if (Implementation impl = currentImpl()) return toStatus(impl(path));
  base::Status st = toStatus(nativeTrashAt(dir_fd, name, path, &where));
  if (st.ok() && entry != nullptr) *entry = std::move(where);
  return st;
}

std::string InfoPathOf(const std::string& entry) {
  const std::string files = base::Dir(entry);
  return base::Dir(files) + "/info/" + base::Base(entry) + ".trashinfo";
}

Implementation SetImplementation(Implementation impl) {
  std::lock_guard lock(g_mu);
  Implementation old = std::move(Current());
  Current() = std::move(impl);
  return old;
}

}  // namespace larkspur::trash
