// Putting a verified update in place of the running executable.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include "internal/updater/fetch.h"
#include "internal/updater/updater.h"

namespace larkspur::updater {
namespace {

// The archive member taken as the new program, matched by base name in any folder of the archive.
constexpr const char* kExecutableName = "larkspur";
// Upper bound on the unpacked program: 1 << 30 bytes, the same value as kMaxArtifactSize.
constexpr int64_t kMaxExecutable = int64_t{1} << 30;

// Examples: "bin/x" gives "bin", "x" gives ".", "/x" gives "/".
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Trailing slashes go first, so "a/b/" gives "b"; "./larkspur" gives "larkspur".
std::string BaseName(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A line must equal the path exactly; a list that cannot be opened reads as not naming it.
bool ListNames(const std::string& list, const std::string& exe) {
  std::ifstream in(list);
  std::string line;
  while (std::getline(in, line)) {
    if (line == exe) return true;
  }
  return false;
}

}  // namespace

// Empty when the link cannot be read; callers treat an empty path as not replaceable.
std::string CurrentExecutable() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return p.string();
}

// Both the file and its folder must be writable, because the replacement creates a temporary file
// there and renames it. Lists named "larkspur.list" or "larkspur:<something>.list" are searched
// for the exact path. A folder that cannot be opened leaves the iterator at its end, which gives
// kSelf.
InstallKind DetectInstall(const std::string& exe, const std::string& dpkg_info_dir) {
  if (::access(exe.c_str(), W_OK) != 0 || ::access(DirOf(exe).c_str(), W_OK) != 0) {
    return InstallKind::kPackageManager;
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dpkg_info_dir, ec)) {
    std::string name = entry.path().filename().string();
    if ((name == "larkspur.list" || name.starts_with("larkspur:")) && name.ends_with(".list") &&
        ListNames(entry.path().string(), exe)) {
      return InstallKind::kPackageManager;
    }
  }
  return InstallKind::kSelf;
}

base::Status ReplaceExecutable(const std::string& archive_path, const std::string& exe,
                               std::string* code) {
  auto archive_error = [&](base::Error err) { return Coded(code, kCodeArchive, std::move(err)); };
  auto file_error = [&](base::Error err) { return Coded(code, kCodeFiles, std::move(err)); };
  struct stat old_st {};
  // The old mode is needed for the new file; a missing target fails before the archive is opened.
  if (::stat(exe.c_str(), &old_st) != 0) return file_error(base::ErrnoError("stat", exe));

  std::unique_ptr<archive, decltype(&archive_read_free)> ar(archive_read_new(),
                                                            archive_read_free);
  archive_read_support_filter_gzip(ar.get());
  archive_read_support_format_tar(ar.get());
  if (archive_read_open_filename(ar.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return archive_error(base::Errorf("the update is not a readable tar.gz archive: {}",
                                      archive_error_string(ar.get())));
  }
  archive_entry* entry = nullptr;
  bool found = false;
  while (true) {
    int rc = archive_read_next_header(ar.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // A header read with a warning is still used.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return archive_error(
          base::Errorf("the update archive is damaged: {}", archive_error_string(ar.get())));
    }
    const char* name = archive_entry_pathname(entry);
    // The first regular file with the program's name wins; links, folders and other names are
    // passed over.
    if (archive_entry_filetype(entry) == AE_IFREG && name != nullptr &&
        BaseName(name) == kExecutableName) {
      found = true;
      break;
    }
  }
  if (!found) {
    return archive_error(
        base::Errorf("the update archive holds no file named {}", kExecutableName));
  }
  // The header's size rejects a large program early; the count while reading covers archives whose
  // entries carry no size.
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > kMaxExecutable) {
    return archive_error(base::Error("the program in the update archive is too large"));
  }

  // Written beside the target so that the rename stays on one file system.
  std::string dir = DirOf(exe);
  std::string tmp = dir + "/.larkspur-update-XXXXXX";
  // mkostemp fills in the XXXXXX of tmp in place, so tmp then names the real file for the later
  // unlink and rename.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return file_error(base::ErrnoError("create", dir + "/.larkspur-update-XXXXXX"));
  // Closes the descriptor if it is still open and removes the temporary file, so no failure leaves
  // a partial program beside the target.
  auto fail = [&](base::Error err) -> base::Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  int64_t total = 0;
  char buf[1 << 16];
  while (true) {
    la_ssize_t n = archive_read_data(ar.get(), buf, sizeof buf);
    if (n < 0) {
      return fail(archive_error(base::Errorf("the update archive is damaged: {}",
                                             archive_error_string(ar.get()))));
    }
    if (n == 0) break;
    total += n;
    if (total > kMaxExecutable) {
      return fail(archive_error(base::Error("the program in the update archive is too large")));
    }
    for (la_ssize_t off = 0; off < n;) {
      // Partial writes continue from the written offset; EINTR retries the same write.
      ssize_t w = ::write(fd, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(file_error(base::ErrnoError("write", tmp)));
      }
      off += w;
    }
  }
  if (total == 0) {
    return fail(archive_error(base::Error("the program in the update archive is empty")));
  }
  // Keeps the old permission bits, adds owner execute and drops setuid and setgid: 04755 becomes
  // 0755, and 0644 becomes 0744.
  mode_t mode = (old_st.st_mode & 07777) | S_IXUSR;
  mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  if (::fchmod(fd, mode) != 0) return fail(file_error(base::ErrnoError("chmod", tmp)));
  // The data is flushed before the rename, so the target's name never points at unflushed bytes.
  if (::fsync(fd) != 0) return fail(file_error(base::ErrnoError("fsync", tmp)));
  int rc = ::close(fd);
  // Cleared so that fail, if called after this, does not close the descriptor again.
  fd = -1;
  if (rc != 0) return fail(file_error(base::ErrnoError("close", tmp)));
  // Rename within one folder replaces the target in one step; on failure the old program is left
  // as it was.
  if (::rename(tmp.c_str(), exe.c_str()) != 0) {
    return fail(file_error(base::ErrnoError("rename", exe)));
  }
  // Flushes the folder so the rename itself persists; a failure here is ignored because the
  // program is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return base::Ok();
}

}  // namespace larkspur::updater
