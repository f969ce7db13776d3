#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "internal/archiver/archiver.h"
#include "internal/archiver/detail.h"
#include "internal/archiver/limits.h"
#include "internal/archiver/output_tree.h"
#include "internal/base/path.h"
#include "internal/trash/trash.h"

namespace larkspur::archiver {
namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

using Outcome = std::pair<ExtractResult, base::Status>;

Outcome Fail(const std::string& archive, std::string output_dir, int files,
             base::Error err) {
  ExtractResult r{archive, std::move(output_dir), files, err.message()};
  return {std::move(r), std::move(err)};
}

Outcome Canceled(const std::string& archive, const std::string& dest) {
  return {ExtractResult{archive, dest, 0, std::string(kCanceledText)}, base::Canceled()};
}

bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Counts what an archive writes against the bomb limits.
class Budget {
 public:
  Budget(const ExtractLimits& limits, uint64_t archive_size)
      : entry_max_(std::max(limits.entry_bytes, archive_size)),
        total_max_(std::max(limits.total_bytes, limits.ratio * archive_size)) {}

  bool DeclaredOk(uint64_t size) const { return size <= entry_max_; }
  void StartEntry() { entry_ = 0; }
  // False once the entry or the archive has grown past its bound.
  bool Add(uint64_t n) {
    entry_ += n;
    total_ += n;
    return entry_ <= entry_max_ && total_ <= total_max_;
  }

 private:
  uint64_t entry_max_;
  uint64_t total_max_;
  uint64_t entry_ = 0;
  uint64_t total_ = 0;
};

// How copying one entry's data ended.
enum class CopyEnd { kDone, kFailed, kOverBudget, kCanceled };

// Copies an entry's data to out through buf, chunk by chunk from read
// (returning the bytes read, 0 at the end, negative on error), counting it
// against the budget and polling the token after each chunk.
template <typename ReadFn>
CopyEnd CopyEntry(ReadFn read, int out, std::vector<char>& buf, Budget& budget,
                  const std::stop_token& stop) {
  budget.StartEntry();
  for (;;) {
    auto n = read(buf.data(), buf.size());
    if (n < 0) return CopyEnd::kFailed;
    if (n == 0) return CopyEnd::kDone;
    if (!budget.Add(static_cast<uint64_t>(n))) return CopyEnd::kOverBudget;
    if (!WriteAll(out, buf.data(), static_cast<size_t>(n))) return CopyEnd::kFailed;
    if (stop.stop_requested()) return CopyEnd::kCanceled;
  }
}

void TrashArchive(bool trash, int files, const std::string& archive) {
  // The archive is kept when nothing came out of it; a failed move is ignored.
  if (trash && files > 0) (void)trash::MoveToTrash(archive);
}

std::string BaseDir(const std::string& archive, const std::string& output_dir) {
  return output_dir.empty() ? base::Dir(archive) : output_dir;
}

// The unix permission bits and kind of a zip entry, read the way the
// archive's creator recorded them.
struct ZipMode {
  mode_t perm = 0666;
  bool dir = false;
  bool symlink = false;
};

ZipMode ModeOf(const ZipDirEntry& e, std::string_view name) {
  ZipMode m;
  const int creator = e.version_made_by >> 8;
  const uint32_t unix_mode = e.external_attrs >> 16;
  if ((creator == 3 || creator == 19) && unix_mode != 0) {  // Unix, macOS
    m.perm = unix_mode & 0777;
    m.dir = S_ISDIR(unix_mode);
    m.symlink = S_ISLNK(unix_mode);
  } else {
    // MS-DOS attributes: 0x10 marks a folder, 0x01 a read-only file.
    if (e.external_attrs & 0x10) {
      m.dir = true;
      m.perm = 0777;
    }
    if (e.external_attrs & 0x01) m.perm &= ~0222;
  }
  if (name.ends_with('/')) {
    m.dir = true;
    m.symlink = false;
  }
  return m;
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Outcome ExtractZipLimited(std::stop_token stop, const std::string& archive,
                          const std::string& output_dir, bool trash,
                          const ExtractLimits& limits) {
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(archive, "", 0, base::ErrnoError("open", archive));
  FdCloser fd_closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return Fail(archive, "", 0, base::ErrnoError("stat", archive));
  const uint64_t archive_size = static_cast<uint64_t>(st.st_size);

  int zerr = 0;
  int zfd = ::dup(fd);
  std::unique_ptr<zip_t, ZipCloser> za(zfd < 0 ? nullptr : zip_fdopen(zfd, 0, &zerr));
  if (!za) {
    if (zfd >= 0 && zerr != 0) ::close(zfd);
    zip_error_t ze;
    zip_error_init_with_code(&ze, zerr);
    base::Error err("zip: " + std::string(zip_error_strerror(&ze)));
    zip_error_fini(&ze);
    return Fail(archive, "", 0, err);
  }
  // The directory is read here as well because the library shows neither the
  // name-encoding flag nor where each entry's data lies.
  base::Result<std::vector<ZipDirEntry>> dir = ReadZipDirectory(fd, archive_size);
  if (!dir.ok()) return Fail(archive, "", 0, dir.error());
  const std::vector<ZipDirEntry>& entries = *dir;
  if (zip_get_num_entries(za.get(), 0) != static_cast<zip_int64_t>(entries.size())) {
    return Fail(archive, "", 0, base::Error("zip: not a valid zip file"));
  }
  std::vector<std::string> names;
  std::vector<ArchiveEntry> listing;
  names.reserve(entries.size());
  listing.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); i++) {
    const char* lib_name = zip_get_name(za.get(), i, ZIP_FL_ENC_RAW);
    // The library shows a NUL byte in a name as a blank; the path check
    // refuses such names anyway.
    std::string raw = entries[i].raw_name;
    std::replace(raw.begin(), raw.end(), '\0', ' ');
    if (lib_name == nullptr || raw != lib_name) {
      return Fail(archive, "", 0, base::Error("zip: not a valid zip file"));
    }
    names.push_back(decodeFilename(entries[i].raw_name, (entries[i].flags & 0x800) == 0));
    listing.push_back({names.back(), ModeOf(entries[i], names.back()).dir});
  }
  if (std::optional<size_t> bad = FindZipOverlap(fd, archive_size, entries)) {
    return Fail(archive, "", 0, base::Error(std::string(kBombPrefix) + names[*bad]));
  }

  const std::string base_dir = BaseDir(archive, output_dir);
  const std::string wrapper =
      determineSmartWrapperFolder(listing, ArchiveBaseName(archive));
  const std::string dest = wrapper.empty() ? base_dir : base::Join({base_dir, wrapper});
  OutputTree tree;
  if (base::Status s = tree.Open(base_dir, wrapper); !s.ok()) {
    return Fail(archive, dest, 0, s.error());
  }

  Budget budget(limits, archive_size);
  std::vector<char> buf(kCopyBuffer);
  int files = 0;
  auto bomb = [&](const std::string& name) {
    return Fail(archive, dest, files, base::Error(std::string(kBombPrefix) + name));
  };
  for (size_t i = 0; i < entries.size(); i++) {
    if (stop.stop_requested()) return Canceled(archive, dest);
    const std::string& name = names[i];
    base::Result<std::string> target = sanitizeExtractPath(dest, name);
    if (!target.ok()) continue;
    base::Result<std::string> rel = base::Rel(dest, *target);
    if (!rel.ok() || *rel == ".") continue;
    const ZipMode mode = ModeOf(entries[i], name);
    if (mode.dir) {
      tree.MakeDir(*rel, mode.perm);
      continue;
    }
    // Links are not recreated: one could point anywhere on the disk.
    if (mode.symlink) continue;
    if (!budget.DeclaredOk(entries[i].uncompressed_size)) return bomb(name);
    zip_file_t* zf = zip_fopen_index(za.get(), i, 0);
    if (zf == nullptr) continue;
    int out = tree.CreateFile(*rel, mode.perm);
    if (out < 0) {
      zip_fclose(zf);
      continue;
    }
    CopyEnd end = CopyEntry(
        [&](char* data, size_t size) { return zip_fread(zf, data, size); }, out, buf,
        budget, stop);
    zip_fclose(zf);
    ::close(out);
    if (end == CopyEnd::kOverBudget) return bomb(name);
    if (end == CopyEnd::kCanceled) return Canceled(archive, dest);
    if (end == CopyEnd::kDone) files++;
  }
  TrashArchive(trash, files, archive);
  return {ExtractResult{archive, dest, files, ""}, base::Ok()};
}

namespace {

// Inflates a gzip file (all of its members) for the tar reader.
class GzipSource {
 public:
  explicit GzipSource(int fd) : fd_(fd), in_(kCopyBuffer), out_(kCopyBuffer) {
    inflateInit2(&zs_, 16 + MAX_WBITS);
  }
  ~GzipSource() { inflateEnd(&zs_); }

  static la_ssize_t Read(struct archive*, void* self, const void** buffer) {
    return static_cast<GzipSource*>(self)->Next(buffer);
  }

 private:
  la_ssize_t Next(const void** buffer) {
    zs_.next_out = reinterpret_cast<Bytef*>(out_.data());
    zs_.avail_out = static_cast<uInt>(out_.size());
    while (zs_.avail_out == out_.size() && !done_) {
      if (zs_.avail_in == 0) {
        ssize_t n = ::read(fd_, in_.data(), in_.size());
        if (n < 0) return -1;
        if (n == 0) {
          done_ = true;
          break;
        }
        zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
        zs_.avail_in = static_cast<uInt>(n);
      }
      int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        // Another member may follow; anything else after the data (such as
        // padding) ends the stream.
        if (zs_.avail_in == 0) {
          unsigned char peek = 0;
          ssize_t n = ::read(fd_, in_.data(), in_.size());
          if (n <= 0) {
            done_ = true;
            break;
          }
          peek = static_cast<unsigned char>(in_[0]);
          zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
          zs_.avail_in = static_cast<uInt>(n);
          if (peek != 0x1f) {
            done_ = true;
            break;
          }
        } else if (*zs_.next_in != 0x1f) {
          done_ = true;
          break;
        }
        inflateReset(&zs_);
        continue;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return -1;
      if (rc == Z_BUF_ERROR && zs_.avail_in != 0) return -1;
    }
    *buffer = out_.data();
    return static_cast<la_ssize_t>(out_.size() - zs_.avail_out);
  }

  int fd_;
  z_stream zs_{};
  std::vector<char> in_;
  std::vector<char> out_;
  bool done_ = false;
};

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

}  // namespace

Outcome ExtractTarGzLimited(std::stop_token stop, const std::string& archive,
                            const std::string& output_dir, bool trash,
                            const ExtractLimits& limits) {
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(archive, "", 0, base::ErrnoError("open", archive));
  FdCloser fd_closer{fd};
  struct stat st {};
  unsigned char magic[3] = {0, 0, 0};
  if (::fstat(fd, &st) != 0 || ::pread(fd, magic, 3, 0) != 3 || magic[0] != 0x1f ||
      magic[1] != 0x8b || magic[2] != 8) {
    return Fail(archive, "", 0, base::Error("gzip: invalid header"));
  }

  std::string name = ArchiveBaseName(archive);
  if (name.size() > 4 && name.ends_with(".tar")) name.resize(name.size() - 4);
  const std::string base_dir = BaseDir(archive, output_dir);
  const std::string dest = base::Join({base_dir, name});
  OutputTree tree;
  if (base::Status s = tree.Open(base_dir, name); !s.ok()) {
    return Fail(archive, dest, 0, s.error());
  }

  GzipSource source(fd);
  std::unique_ptr<struct archive, ArchiveCloser> a(archive_read_new());
  archive_read_support_format_tar(a.get());
  int files = 0;
  // Data that is not a tar archive ends the reading quietly, like damage.
  if (archive_read_open(a.get(), &source, nullptr, GzipSource::Read, nullptr) !=
      ARCHIVE_OK) {
    return {ExtractResult{archive, dest, 0, ""}, base::Ok()};
  }
  Budget budget(limits, static_cast<uint64_t>(st.st_size));
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF || rc < ARCHIVE_WARN) break;
    if (stop.stop_requested()) return Canceled(archive, dest);
    const char* path = archive_entry_pathname(entry);
    if (path == nullptr) path = archive_entry_pathname_utf8(entry);
    if (path == nullptr) continue;
    const std::string entry_name(path);
    base::Result<std::string> target = sanitizeExtractPath(dest, entry_name);
    if (!target.ok()) continue;
    base::Result<std::string> rel = base::Rel(dest, *target);
    if (!rel.ok() || *rel == ".") continue;
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      tree.MakeDir(*rel, 0755);
      continue;
    }
    // Hard and symbolic links, devices and FIFOs are not created.
    if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
    if (archive_entry_size_is_set(entry) &&
        !budget.DeclaredOk(static_cast<uint64_t>(archive_entry_size(entry)))) {
      return Fail(archive, dest, files,
                  base::Error(std::string(kBombPrefix) + entry_name));
    }
    int out = tree.CreateFile(*rel, archive_entry_perm(entry) & 0777);
    if (out < 0) continue;
    CopyEnd end = CopyEntry(
        [&](char* data, size_t size) { return archive_read_data(a.get(), data, size); },
        out, buf, budget, stop);
    ::close(out);
    if (end == CopyEnd::kOverBudget)
      return Fail(archive, dest, files,
                  base::Error(std::string(kBombPrefix) + entry_name));
    if (end == CopyEnd::kCanceled) return Canceled(archive, dest);
    if (end == CopyEnd::kDone) files++;
  }
  TrashArchive(trash, files, archive);
  return {ExtractResult{archive, dest, files, ""}, base::Ok()};
}

std::pair<ExtractResult, base::Status> ExtractZip(std::stop_token stop,
                                                  const std::string& archive,
                                                  const std::string& output_dir,
                                                  bool trash) {
  return ExtractZipLimited(std::move(stop), archive, output_dir, trash, ExtractLimits{});
}

std::pair<ExtractResult, base::Status> ExtractTarGz(std::stop_token stop,
                                                    const std::string& archive,
                                                    const std::string& output_dir,
                                                    bool trash) {
  return ExtractTarGzLimited(std::move(stop), archive, output_dir, trash,
                             ExtractLimits{});
}

}  // namespace larkspur::archiver
