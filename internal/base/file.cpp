/*
 * Provides whole-file read and write helpers over raw POSIX descriptors, and reports failures as
 * errno-based Errors that name the operation and the path. Every write goes through WriteAll,
 * which loops until all bytes are written. WriteFileAtomic adds a temporary sibling file, an fsync
 * and a rename. MakeDirs creates missing parents first by recursing on Dir.
 */
#include "internal/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/path.h"

namespace larkspur::base {
namespace {

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", path);
    }
    // write may accept fewer bytes than asked, so the loop resumes after the written prefix.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = ErrnoError("read", path);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoError("open", path);
  Status st = WriteAll(fd, data, path);
  // A close failure is reported only when the writes succeeded, so the first error wins.
  if (::close(fd) != 0 && st.ok()) return ErrnoError("close", path);
  return st;
}

Status WriteFileAtomic(const std::string& path, std::string_view data,
                       mode_t mode) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoError("open", tmp);
  Status st = WriteAll(fd, data, tmp);
  // fchmod is needed because open applies mode, reduced by the umask, only when it creates the
  // file; an existing .tmp would otherwise keep its old mode.
  if (st.ok() && ::fchmod(fd, mode) != 0) st = ErrnoError("chmod", tmp);
  if (st.ok() && ::fsync(fd) != 0) st = ErrnoError("sync", tmp);
  if (::close(fd) != 0 && st.ok()) st = ErrnoError("close", tmp);
  if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    st = ErrnoError("rename", tmp);
  }
  if (!st.ok()) ::unlink(tmp.c_str());
  return st;
}

Status MakeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Error("mkdir " + path + ": not a directory");
  }
  std::string parent = Dir(path);
  // Recursion stops at ".", "/" or a path that is its own parent; for example, "a/b" recurses into
  // "a", whose Dir is ".".
  if (parent != path && parent != "." && parent != "/") {
    LARKSPUR_RETURN_IF_ERROR(MakeDirs(parent, mode));
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return ErrnoError("mkdir", path);
  }
  return Ok();
}

}  // namespace larkspur::base
