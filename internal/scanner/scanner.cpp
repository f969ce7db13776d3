#include "internal/scanner/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace larkspur::scanner {
namespace {

using domain::FileEntry;

bool SkippedDir(std::string_view name) {
  return name == ".git" || name == "node_modules" || name == "__pycache__";
}

bool SkippedFile(std::string_view name) {
  return name == ".DS_Store" || name == "Thumbs.db" || name == ".Thumbs.db" ||
         name == "desktop.ini";
}

// One entry of a directory listing. Names of a directory are stored back to
// back in one buffer to keep the listing cheap.
struct Item {
  uint32_t offset;
  uint32_t length;
  unsigned char type;  // DT_* from the listing; DT_UNKNOWN when the fs gives none
};

struct Listing {
  std::string names;
  std::vector<Item> items;
  std::string_view Name(const Item& it) const {
    return std::string_view(names).substr(it.offset, it.length);
  }
};

class Walker {
 public:
  Walker(std::stop_token stop, bool recursive, bool include_hidden,
         std::vector<FileEntry>& out)
      : stop_(std::move(stop)),
        recursive_(recursive),
        include_hidden_(include_hidden),
        out_(out),
        buffer_(new char[kBufferSize]) {}

  // Walks the directory open at fd, whose path is abs and whose path relative
  // to the root is rel ("" for the root). Takes ownership of fd.
  base::Status Walk(int fd, const std::string& abs, const std::string& rel, int depth);

  bool canceled() const { return canceled_; }

 private:
  static constexpr size_t kBufferSize = 256 * 1024;
  // Directory handles are kept open down the current path so that children
  // open relative to their parent; past this depth they are opened by path
  // instead, so a very deep tree cannot run out of file descriptors.
  static constexpr int kMaxOpenDepth = 128;

  base::Status List(int fd, const std::string& abs, Listing& listing);

  std::stop_token stop_;
  bool recursive_;
  bool include_hidden_;
  std::vector<FileEntry>& out_;
  std::unique_ptr<char[]> buffer_;
  bool canceled_ = false;
};

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

base::Status Walker::List(int fd, const std::string& abs, Listing& listing) {
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buffer_.get(), kBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("readdirent", abs);
    }
    if (n == 0) break;
    for (long pos = 0; pos < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buffer_.get() + pos);
      pos += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
        continue;
      }
      size_t len = std::strlen(name);
      listing.items.push_back(Item{static_cast<uint32_t>(listing.names.size()),
                                   static_cast<uint32_t>(len), d->d_type});
      // Names keep their terminating NUL so they can be passed to the
      // *at() calls directly.
      listing.names.append(name, len + 1);
    }
  }
  std::sort(listing.items.begin(), listing.items.end(),
            [&](const Item& a, const Item& b) { return listing.Name(a) < listing.Name(b); });
  return base::Ok();
}

base::Status Walker::Walk(int fd, const std::string& abs, const std::string& rel,
                          int depth) {
  Fd owned{fd};
  Listing listing;
  LARKSPUR_RETURN_IF_ERROR(List(fd, abs, listing));
  if (depth >= kMaxOpenDepth) {
    ::close(owned.fd);
    owned.fd = -1;
  }

  std::string child_abs;
  std::string child_rel;
  for (const Item& item : listing.items) {
    if (stop_.stop_requested()) {
      canceled_ = true;
      return base::Canceled();
    }
    std::string_view name = listing.Name(item);
    if (!include_hidden_ && name[0] == '.') continue;

    child_abs.assign(abs == "/" ? "" : abs).append("/").append(name);
    unsigned char type = item.type;
    struct stat st {};
    bool have_stat = false;
    if (type == DT_UNKNOWN) {
      // Some file systems leave the type out of the listing.
      int rc = owned.fd >= 0 ? fstatat(owned.fd, name.data(), &st, AT_SYMLINK_NOFOLLOW)
                             : lstat(child_abs.c_str(), &st);
      if (rc != 0) return base::ErrnoError("lstat", child_abs);
      have_stat = true;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }

    if (type != DT_DIR && SkippedFile(name)) continue;

    if (type == DT_DIR) {
      if (SkippedDir(name) || !recursive_) continue;
      child_rel.assign(rel);
      if (!child_rel.empty()) child_rel.push_back('/');
      child_rel.append(name);
      int child_fd =
          owned.fd >= 0
              ? openat(owned.fd, name.data(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
              : open(child_abs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child_fd < 0) return base::ErrnoError("open", child_abs);
      // child_abs/child_rel are reused by the recursion; pass copies.
      LARKSPUR_RETURN_IF_ERROR(Walk(child_fd, std::string(child_abs),
                                    std::string(child_rel), depth + 1));
      continue;
    }

    if (!have_stat) {
      int rc = owned.fd >= 0 ? fstatat(owned.fd, name.data(), &st, AT_SYMLINK_NOFOLLOW)
                             : lstat(child_abs.c_str(), &st);
      if (rc != 0) return base::ErrnoError("lstat", child_abs);
    }
    if (S_ISLNK(st.st_mode)) continue;
    // The listing said "not a directory"; trust the metadata if it changed.
    if (S_ISDIR(st.st_mode)) continue;

    FileEntry& e = out_.emplace_back();
    e.ID = domain::NewID();
    e.RelativePath.reserve(rel.size() + 1 + name.size());
    e.RelativePath.assign(rel);
    if (!rel.empty()) e.RelativePath.push_back('/');
    e.RelativePath.append(name);
    e.Name.assign(name);
    e.Extension = ExtensionOf(name);
    e.Size = st.st_size;
    e.ModifiedAt = base::TimePoint(std::chrono::duration_cast<base::Clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) +
        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  }
  return base::Ok();
}

}  // namespace

std::string ExtensionOf(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return base::ToLower(name.substr(dot));
}

base::Result<std::vector<FileEntry>> Scanner::Scan(std::stop_token stop,
                                                   const std::string& root_in,
                                                   bool recursive,
                                                   bool include_hidden) const {
  const std::string root = base::Clean(root_in);
  struct stat st {};
  if (lstat(root.c_str(), &st) != 0) return base::ErrnoError("lstat", root);
  std::vector<FileEntry> out;
  // A root that is a file or a symbolic link holds nothing to list.
  if (!S_ISDIR(st.st_mode)) return out;
  if (stop.stop_requested()) return out;
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open", root);
  Walker walker(std::move(stop), recursive, include_hidden, out);
  base::Status status = walker.Walk(fd, root, "", 0);
  if (!status.ok()) {
    if (walker.canceled()) return out;
    return status.error();
  }
  return out;
}

}  // namespace larkspur::scanner
