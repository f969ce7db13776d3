#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "internal/archiver/archiver.h"
#include "internal/archiver/detail.h"
#include "internal/archiver/limits.h"
#include "internal/archiver/output_tree.h"
#include "internal/archiver/zipread.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/trash/trash.h"

namespace larkspur::archiver {
namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

using Outcome = std::pair<ExtractResult, base::Status>;

Outcome Fail(const std::string& archive, std::string output_dir, int files,
             base::Error err) {
  ExtractResult r{archive, std::move(output_dir), files, err.message(), ""};
  return {std::move(r), std::move(err)};
}

Outcome Canceled(const std::string& archive, const std::string& dest) {
  return {ExtractResult{archive, dest, 0, std::string(kCanceledText), ""}, base::Canceled()};
}

bool PWriteAll(int fd, const char* data, size_t n, uint64_t offset) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return true;
}

std::string Bytes(uint64_t n) {
  if (n < 1024) return fmt::format("{} bytes", n);
  const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(n) / 1024;
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    u++;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
}

std::string EntryName(std::string_view name) { return "entry " + base::Quote(name); }

// Keeps the destination's file system from filling up: an entry may only
// be written while the reserve stays free.
class SpaceGuard {
 public:
  SpaceGuard(const ExtractLimits& limits, int fd) : limits_(limits), fd_(fd) {}

  // Whether `size` more bytes fit above the reserve; the message otherwise,
  // which names what the entry still needs (`needed`, at least size).
  bool Fits(std::string_view name, uint64_t size, std::string& why, uint64_t needed = 0) {
    uint64_t free = 0, total = 0;
    if (!Measure(free, total)) return true;
    const uint64_t reserve =
        std::min(limits_.reserve_bytes, total / 100 * limits_.reserve_percent);
    if (free >= reserve && free - reserve >= size) return true;
    why = fmt::format("not enough free space for {}: it needs {}, {} is free and {} must "
                      "stay free",
                      EntryName(name), Bytes(std::max(size, needed)), Bytes(free),
                      Bytes(reserve));
    return false;
  }

  void StartEntry() { since_ = 0; }
  // Counts n written bytes of an entry that still has `left` to come.
  bool Wrote(std::string_view name, uint64_t n, uint64_t left, std::string& why) {
    since_ += n;
    if (since_ < limits_.recheck_bytes) return true;
    since_ = 0;
    return Fits(name, std::min(left, limits_.recheck_bytes), why, left);
  }

 private:
  bool Measure(uint64_t& free, uint64_t& total) {
    if (limits_.measure) return limits_.measure(fd_, free, total);
    struct statvfs vfs {};
    if (::fstatvfs(fd_, &vfs) != 0) return false;
    free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    return true;
  }

  const ExtractLimits& limits_;
  int fd_;
  uint64_t since_ = 0;
};

// The entries of one archive that could not be extracted, for its result.
class EntryFailures {
 public:
  void Add(std::string message) {
    count_++;
    if (messages_.size() < kShown) messages_.push_back(std::move(message));
  }
  bool empty() const { return count_ == 0; }
  std::string Text() const {
    std::string out;
    for (const std::string& m : messages_) {
      if (!out.empty()) out += "; ";
      out += m;
    }
    if (count_ > messages_.size()) {
      out += fmt::format("; and {} more entries failed", count_ - messages_.size());
    }
    return out;
  }

 private:
  static constexpr size_t kShown = 10;
  std::vector<std::string> messages_;
  size_t count_ = 0;
};

// How writing one entry ended.
enum class EntryEnd { kDone, kFailed, kNoSpace, kCanceled };

void SetFileTime(int fd, int64_t sec, int64_t nsec) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(sec);
  times[1].tv_nsec = static_cast<long>(nsec);
  ::futimens(fd, times);
}

// Folder times are set once everything inside is written, deepest first.
struct DirTime {
  std::string rel;
  int64_t sec, nsec;
};
void ApplyDirTimes(OutputTree& tree, std::vector<DirTime>& dirs) {
  std::stable_sort(dirs.begin(), dirs.end(), [](const DirTime& a, const DirTime& b) {
    return std::count(a.rel.begin(), a.rel.end(), '/') >
           std::count(b.rel.begin(), b.rel.end(), '/');
  });
  for (const DirTime& d : dirs) tree.SetDirTime(d.rel, d.sec, d.nsec);
}

void TrashArchive(bool trash, int files, const std::string& archive) {
  // The archive is kept when nothing came out of it; a failed move is ignored.
  if (trash && files > 0) (void)trash::MoveToTrash(archive);
}

// The end of an extraction: folder times, the Trash, the result. An archive
// with entries that could not be extracted fails and stays where it is.
Outcome Finish(OutputTree& tree, std::vector<DirTime>& dirs, const EntryFailures& failed,
               bool trash, int files, const std::string& archive,
               const std::string& dest) {
  ApplyDirTimes(tree, dirs);
  if (!failed.empty()) return Fail(archive, dest, files, base::Error(failed.Text()));
  TrashArchive(trash, files, archive);
  return {ExtractResult{archive, dest, files, "", ""}, base::Ok()};
}

// Names the archive's own top-level folder in the result when the entries
// went into one (and it is a real folder, not a link planted there).
Outcome WithTopFolder(Outcome out, const std::string& dest, const std::string& top) {
  if (top.empty()) return out;
  base::Result<std::string> path = sanitizeExtractPath(dest, top);
  if (!path.ok() || base::Dir(*path) != base::Clean(dest)) return out;
  struct stat st {};
  if (::lstat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.first.TopFolder = *path;
  return out;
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

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The name of a zip entry: the Unicode Path field of a name not marked as
// UTF-8, else the name itself, decoded.
std::string ZipEntryName(const ZipDirEntry& e) {
  const bool not_utf8 = (e.flags & 0x800) == 0;
  if (not_utf8 && !e.unicode_name.empty()) return e.unicode_name;
  return decodeFilename(e.raw_name, not_utf8);
}

// Decodes one zip entry into the open file out, checking its size and CRC
// against the central directory.
EntryEnd CopyZipEntry(ZipEntryReader& reader, const ZipDirEntry& e, const std::string& name,
                      int out, std::vector<char>& buf, SpaceGuard& space,
                      const std::stop_token& stop, std::string& why) {
  uint64_t total = 0;
  uint32_t crc = 0;
  space.StartEntry();
  for (;;) {
    ssize_t n = reader.Read(buf.data(), buf.size());
    if (n < 0) {
      why = fmt::format("{} is damaged ({})", EntryName(name), reader.detail());
      return EntryEnd::kFailed;
    }
    if (n == 0) break;
    const auto got = static_cast<uint64_t>(n);
    if (got > e.uncompressed_size - total) {
      why = fmt::format("{} holds more data than the {} it declares", EntryName(name),
                        Bytes(e.uncompressed_size));
      return EntryEnd::kFailed;
    }
    if (!PWriteAll(out, buf.data(), got, total)) {
      why = fmt::format("{} could not be written: {}", EntryName(name),
                        std::strerror(errno));
      return EntryEnd::kFailed;
    }
    total += got;
    crc = static_cast<uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(got)));
    if (!space.Wrote(name, got, e.uncompressed_size - total, why)) return EntryEnd::kNoSpace;
    if (stop.stop_requested()) return EntryEnd::kCanceled;
  }
  if (total != e.uncompressed_size) {
    why = fmt::format("{} is damaged (size mismatch: {} bytes instead of {})",
                      EntryName(name), total, e.uncompressed_size);
    return EntryEnd::kFailed;
  }
  if (crc != e.crc) {
    why = fmt::format("{} is damaged (CRC mismatch)", EntryName(name));
    return EntryEnd::kFailed;
  }
  return EntryEnd::kDone;
}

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

  base::Result<std::vector<ZipDirEntry>> dir = ReadZipDirectory(fd, archive_size);
  if (!dir.ok()) return Fail(archive, "", 0, dir.error());
  const std::vector<ZipDirEntry>& entries = *dir;
  std::vector<std::string> names;
  std::vector<ArchiveEntry> listing;
  names.reserve(entries.size());
  listing.reserve(entries.size());
  for (const ZipDirEntry& e : entries) {
    names.push_back(ZipEntryName(e));
    listing.push_back({names.back(), ModeOf(e, names.back()).dir});
  }
  if (std::optional<size_t> bad = FindZipOverlap(fd, archive_size, entries)) {
    return Fail(archive, "", 0, base::Error(std::string(kBombPrefix) + names[*bad]));
  }

  const std::string base_dir = BaseDir(archive, output_dir);
  const std::string wrapper =
      determineSmartWrapperFolder(listing, ArchiveBaseName(archive));
  const std::string dest = wrapper.empty() ? base_dir : base::Join({base_dir, wrapper});
  const std::string top = wrapper.empty() ? singleTopFolder(listing) : "";
  OutputTree tree;
  if (base::Status s = tree.Open(base_dir, wrapper); !s.ok()) {
    return Fail(archive, dest, 0, s.error());
  }

  ZipEntryReader reader(fd, archive_size);
  SpaceGuard space(limits, tree.root());
  EntryFailures failed;
  std::vector<DirTime> dirs;
  std::vector<char> buf(kCopyBuffer);
  int files = 0;
  for (size_t i = 0; i < entries.size(); i++) {
    if (stop.stop_requested()) return Canceled(archive, dest);
    const ZipDirEntry& e = entries[i];
    const std::string& name = names[i];
    base::Result<std::string> target = sanitizeExtractPath(dest, name);
    if (!target.ok()) continue;
    base::Result<std::string> rel = base::Rel(dest, *target);
    if (!rel.ok() || *rel == ".") continue;
    const ZipMode mode = ModeOf(e, name);
    if (mode.dir) {
      if (tree.MakeDir(*rel, mode.perm)) {
        dirs.push_back({*rel, ZipEntryMtime(e), e.mtime ? e.mtime_nsec : 0});
      }
      continue;
    }
    // Links are not recreated: one could point anywhere on the disk.
    if (mode.symlink) continue;
    switch (reader.Open(e)) {
      case ZipEntryReader::Refusal::kNone:
        break;
      case ZipEntryReader::Refusal::kEncrypted:
        failed.Add(EntryName(name) + " is encrypted");
        continue;
      case ZipEntryReader::Refusal::kUnsupported:
        failed.Add(fmt::format("{} uses a compression method Larkspur cannot read ({})",
                               EntryName(name), reader.detail()));
        continue;
      case ZipEntryReader::Refusal::kDamaged:
        failed.Add(fmt::format("{} is damaged ({})", EntryName(name), reader.detail()));
        continue;
    }
    std::string why;
    if (!space.Fits(name, e.uncompressed_size, why)) {
      failed.Add(why);
      return WithTopFolder(Finish(tree, dirs, failed, trash, files, archive, dest), dest, top);
    }
    OutputTree::Pending out;
    if (!tree.Begin(*rel, mode.perm, out)) continue;
    EntryEnd end = CopyZipEntry(reader, e, name, out.fd, buf, space, stop, why);
    if (end != EntryEnd::kDone) {
      tree.Abort(out);
      if (end == EntryEnd::kCanceled) return Canceled(archive, dest);
      failed.Add(why);
      if (end == EntryEnd::kNoSpace) {
        return WithTopFolder(Finish(tree, dirs, failed, trash, files, archive, dest), dest, top);
      }
      continue;
    }
    SetFileTime(out.fd, ZipEntryMtime(e), e.mtime ? e.mtime_nsec : 0);
    if (tree.Commit(out)) {
      files++;
    } else {
      failed.Add(fmt::format("{} could not be written", EntryName(name)));
    }
  }
  return WithTopFolder(Finish(tree, dirs, failed, trash, files, archive, dest), dest, top);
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

  // Set when the compressed data proved damaged (a bad checksum included).
  bool damaged() const { return damaged_; }

  // Inflates what the tar reader left unread (its end and the checksum
  // after it), so that damage there shows too.
  void Drain() {
    const void* block = nullptr;
    while (!done_ && !failed_ && Next(&block) > 0) {
    }
  }

 private:
  la_ssize_t Next(const void** buffer) {
    if (failed_) return -1;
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
      if (rc == Z_DATA_ERROR) damaged_ = true;
      if ((rc != Z_OK && rc != Z_BUF_ERROR) || (rc == Z_BUF_ERROR && zs_.avail_in != 0)) {
        // What was inflated before the damage is handed out first.
        failed_ = true;
        break;
      }
    }
    *buffer = out_.data();
    const size_t produced = out_.size() - zs_.avail_out;
    if (produced == 0 && failed_) return -1;
    return static_cast<la_ssize_t>(produced);
  }

  int fd_;
  z_stream zs_{};
  std::vector<char> in_;
  std::vector<char> out_;
  bool done_ = false;
  bool damaged_ = false;
  bool failed_ = false;
};

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// The bytes a tar entry occupies on disk: the data of a sparse file only.
uint64_t TarDataSize(struct archive_entry* entry, uint64_t size) {
  if (archive_entry_sparse_reset(entry) <= 0) return size;
  uint64_t data = 0;
  la_int64_t offset = 0, length = 0;
  while (archive_entry_sparse_next(entry, &offset, &length) == ARCHIVE_OK) {
    if (length > 0) data += static_cast<uint64_t>(length);
  }
  return std::min(data, size);
}

// Writes one tar entry's data into out at the offsets the archive gives, so
// that the holes of a sparse file stay holes.
EntryEnd CopyTarEntry(struct archive* a, const std::string& name, uint64_t size, int out,
                      SpaceGuard& space, const std::stop_token& stop, std::string& why) {
  uint64_t end = 0;
  space.StartEntry();
  for (;;) {
    const void* block = nullptr;
    size_t n = 0;
    la_int64_t offset = 0;
    int rc = archive_read_data_block(a, &block, &n, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      const char* msg = archive_error_string(a);
      why = fmt::format("{} is damaged ({})", EntryName(name),
                        msg != nullptr ? msg : "read error");
      return EntryEnd::kFailed;
    }
    if (n == 0) continue;
    const auto at = static_cast<uint64_t>(offset);
    if (offset < 0 || at > size || n > size - at) {
      why = fmt::format("{} holds more data than the {} it declares", EntryName(name),
                        Bytes(size));
      return EntryEnd::kFailed;
    }
    if (!PWriteAll(out, static_cast<const char*>(block), n, at)) {
      why = fmt::format("{} could not be written: {}", EntryName(name),
                        std::strerror(errno));
      return EntryEnd::kFailed;
    }
    end = std::max<uint64_t>(end, at + n);
    if (!space.Wrote(name, n, size - std::min(size, end), why)) return EntryEnd::kNoSpace;
    if (stop.stop_requested()) return EntryEnd::kCanceled;
  }
  // A hole at the end of a sparse file.
  if (end < size && ::ftruncate(out, static_cast<off_t>(size)) != 0) {
    why = fmt::format("{} could not be written: {}", EntryName(name), std::strerror(errno));
    return EntryEnd::kFailed;
  }
  return EntryEnd::kDone;
}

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
    if (source.damaged()) {
      return Fail(archive, dest, 0, base::Error("the compressed data is damaged"));
    }
    return {ExtractResult{archive, dest, 0, "", ""}, base::Ok()};
  }
  SpaceGuard space(limits, tree.root());
  EntryFailures failed;
  std::vector<DirTime> dirs;
  // The regular files written so far, for the hard links that follow them.
  std::unordered_set<std::string> written;
  std::string last_entry;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF || rc < ARCHIVE_WARN) break;
    if (stop.stop_requested()) return Canceled(archive, dest);
    const char* path = archive_entry_pathname(entry);
    if (path == nullptr) path = archive_entry_pathname_utf8(entry);
    if (path == nullptr) continue;
    const std::string entry_name(path);
    last_entry = entry_name;
    base::Result<std::string> target = sanitizeExtractPath(dest, entry_name);
    if (!target.ok()) continue;
    base::Result<std::string> rel = base::Rel(dest, *target);
    if (!rel.ok() || *rel == ".") continue;
    const mode_t type = archive_entry_filetype(entry);
    const bool has_mtime = archive_entry_mtime_is_set(entry) != 0;
    const int64_t mtime = has_mtime ? archive_entry_mtime(entry) : 0;
    const int64_t mtime_ns = has_mtime ? archive_entry_mtime_nsec(entry) : 0;
    if (type == AE_IFDIR) {
      if (tree.MakeDir(*rel, 0755) && has_mtime) dirs.push_back({*rel, mtime, mtime_ns});
      continue;
    }
    const mode_t perm = archive_entry_perm(entry) & 0777;
    if (const char* link = archive_entry_hardlink(entry); link != nullptr) {
      // A hard link becomes one when its target came out of this archive;
      // one pointing elsewhere is left out like other links.
      base::Result<std::string> link_target = sanitizeExtractPath(dest, link);
      if (!link_target.ok()) continue;
      base::Result<std::string> link_rel = base::Rel(dest, *link_target);
      if (!link_rel.ok() || !written.contains(*link_rel)) continue;
      if (tree.Link(*link_rel, *rel, perm)) {
        files++;
        written.insert(*rel);
      }
      continue;
    }
    // Symbolic links, devices and FIFOs are not created.
    if (type != AE_IFREG) continue;
    const uint64_t size =
        archive_entry_size_is_set(entry) ? static_cast<uint64_t>(archive_entry_size(entry))
                                         : 0;
    std::string why;
    if (!space.Fits(entry_name, TarDataSize(entry, size), why)) {
      failed.Add(why);
      return Finish(tree, dirs, failed, trash, files, archive, dest);
    }
    OutputTree::Pending out;
    if (!tree.Begin(*rel, perm, out)) continue;
    EntryEnd end = CopyTarEntry(a.get(), entry_name, size, out.fd, space, stop, why);
    if (end != EntryEnd::kDone) {
      tree.Abort(out);
      if (end == EntryEnd::kCanceled) return Canceled(archive, dest);
      failed.Add(why);
      if (end == EntryEnd::kNoSpace) {
        return Finish(tree, dirs, failed, trash, files, archive, dest);
      }
      continue;
    }
    if (has_mtime) SetFileTime(out.fd, mtime, mtime_ns);
    if (tree.Commit(out)) {
      files++;
      written.insert(*rel);
    } else {
      failed.Add(fmt::format("{} could not be written", EntryName(entry_name)));
    }
  }
  source.Drain();
  if (source.damaged()) {
    failed.Add(last_entry.empty()
                   ? std::string("the compressed data is damaged")
                   : fmt::format("the compressed data is damaged after {}",
                                 EntryName(last_entry)));
  }
  return Finish(tree, dirs, failed, trash, files, archive, dest);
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
