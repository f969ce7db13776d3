/*
 * Provides test fixtures: a scratch directory made with mkdtemp and removed with all its contents,
 * a HOME redirection that also unsets the XDG folder variables, small file helpers, and a way to
 * run test code in a forked child. That child is root in its own user and mount namespace, so it
 * can make mounts such as a tmpfs without privileges. The child reports its result through its
 * exit code.
 */
#include "internal/testutil/testutil.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace larkspur::testutil {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* tmp = getenv("TMPDIR");
  // TMPDIR is used only when it is set and non-empty; mkdtemp replaces the XXXXXX in place, so
  // tmpl then holds the created name.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/larkspur-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable again so that tests that remove permissions
  // do not leave their folders behind.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Owner rwx is restored on folders so that remove_all can delete their entries; links are
    // skipped so nothing outside the tree is changed, and errors go into ec so the destructor
    // never throws.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::Path(std::string_view rel) const {
  return path_ + "/" + std::string(rel);
}

ScopedHome::ScopedHome() {
  if (const char* old = getenv("HOME")) {
    old_ = old;
    had_old_ = true;
  }
  setenv("HOME", dir_.path().c_str(), 1);
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    const char* v = getenv(name);
    // Whether each variable was set is recorded, so the destructor restores only those that had a
    // value and the others stay unset.
    xdg_.emplace_back(name, v != nullptr ? std::optional<std::string>(v) : std::nullopt);
    unsetenv(name);
  }
}

ScopedHome::~ScopedHome() {
  for (const auto& [name, value] : xdg_) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
  }
  if (had_old_) {
    setenv("HOME", old_.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

void WriteFile(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat is used so that a dangling symlink still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

void SetMtime(const std::string& path, long seconds) {
  struct timespec times[2];
  times[0].tv_sec = seconds;
  times[0].tv_nsec = 0;
  times[1].tv_sec = seconds;
  times[1].tv_nsec = 0;
  // Sets both the access and modification times; with AT_SYMLINK_NOFOLLOW a link's own times
  // change, not those of its target.
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat failed for " + path);
  }
}

namespace {
bool WriteProcFile(const char* file, const std::string& text) {
  int fd = open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Each text is written with a single write call, and a short write counts as failure.
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}
}  // namespace

int InOwnMounts(const std::function<bool()>& setup, const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Maps root inside the new namespace to the caller's own uid and gid, one id each.
    const std::string uid_map = "0 " + std::to_string(getuid()) + " 1";
    const std::string gid_map = "0 " + std::to_string(getgid()) + " 1";
    // Writing "deny" to setgroups has to come before gid_map, because the kernel refuses an
    // unprivileged gid map otherwise.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
        !WriteProcFile("/proc/self/setgroups", "deny") ||
        !WriteProcFile("/proc/self/uid_map", uid_map) ||
        !WriteProcFile("/proc/self/gid_map", gid_map) || !setup()) {
      // _exit ends the child without running the parent's exit handlers or flushing its copied
      // stdio buffers.
      _exit(kNoMount);
    }
    _exit(body());
  }
  int status = 0;
  // A child killed by a signal gives -1.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int InChildWithTmpfs(const std::string& dir, const std::string& opts,
                     const std::function<int()>& body) {
  // The tmpfs exists only in the child's mount namespace, so it disappears when the child exits
  // and the caller's view of dir is unchanged.
  return InOwnMounts(
      [&] { return mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0; }, body);
}

}  // namespace larkspur::testutil
