#include "internal/archiver/output_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/file.h"
#include "internal/base/path.h"

namespace larkspur::archiver {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

OutputTree::~OutputTree() {
  if (cached_fd_ >= 0) ::close(cached_fd_);
  if (root_ >= 0) ::close(root_);
}

base::Status OutputTree::Open(const std::string& base, const std::string& wrapper) {
  LARKSPUR_RETURN_IF_ERROR(base::MakeDirs(base, 0755));
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open", base);
  if (wrapper.empty()) {
    root_ = fd;
    return base::Ok();
  }
  std::string dest = base::Join({base, wrapper});
  if (::mkdirat(fd, wrapper.c_str(), 0755) != 0 && errno != EEXIST) {
    base::Error err = base::ErrnoError("mkdir", dest);
    ::close(fd);
    return err;
  }
  root_ = ::openat(fd, wrapper.c_str(), kDirFlags);
  int err = errno;
  ::close(fd);
  if (root_ < 0) return base::ErrnoError("open", dest, err);
  return base::Ok();
}

int OutputTree::DirFd(std::string_view rel_dir) {
  if (rel_dir.empty()) return root_;
  if (cached_fd_ >= 0 && rel_dir == cached_rel_) return cached_fd_;
  // Entries usually arrive folder by folder, so the walk starts from the
  // last folder used when the new one lies below it.
  int start = root_;
  size_t pos = 0;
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
    if (cur != start) ::close(cur);
    if (next < 0) return -1;
    cur = next;
  }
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
  int fd = ::openat(parent, name.c_str(), kDirFlags);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

int OutputTree::CreateFile(std::string_view rel, mode_t mode) {
  size_t slash = rel.rfind('/');
  int parent =
      DirFd(slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash));
  if (parent < 0) return -1;
  std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  // O_NONBLOCK keeps a FIFO planted under the name from blocking the open.
  int fd = ::openat(parent, name.c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                    mode & 0777);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace larkspur::archiver
