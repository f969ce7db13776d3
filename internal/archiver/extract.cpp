#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <unordered_map>
#include <cstring>
#include <limits>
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
  return {ExtractResult{archive, dest, 0, std::string(kCanceledText), ""},
          base::Canceled()};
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
    why = fmt::format(
        "not enough free space for {}: it needs {}, {} is free and {} must "
        "stay free",
        EntryName(name), Bytes(std::max(size, needed)), Bytes(free), Bytes(reserve));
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
  int count() const { return static_cast<int>(count_); }
  // Entries never reached because the extraction had to stop.
  void Lost(size_t n) { count_ += n; }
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

std::string ShortenParts(std::string_view rel);
std::string WithNumber(std::string_view rel, int n);

// What became of an archive's entries so far.
struct Tally {
  int entries = 0;
  int files = 0;
  int folders = 0;
  EntryFailures failed;
  int skipped = 0;
  std::vector<std::string> skipped_text;
  std::vector<std::string> renamed;

  void Skip(std::string why) {
    skipped++;
    if (skipped_text.size() < kListed) skipped_text.push_back(std::move(why));
  }
  void Rename(std::string_view from, std::string_view to) {
    if (renamed.size() < kListed) {
      renamed.push_back(
          fmt::format("{} was written as {}: its name is too long for the "
                      "file system",
                      EntryName(from), base::Quote(to)));
    }
  }
  // rel with its too-long parts shortened. Two long names can shorten
  // alike; the later one then gets " (1)", " (2)"... so that neither
  // replaces the other. The same name always gets the same answer.
  std::string Short(const std::string& rel) {
    if (auto it = shortened_.find(rel); it != shortened_.end()) return it->second;
    std::string out = ShortenParts(rel);
    if (out == rel) return out;
    const std::string base = out;
    for (int n = 1; given_.contains(out); n++) out = WithNumber(base, n);
    given_.insert(out);
    shortened_.emplace(rel, out);
    return out;
  }
  // What Short gave rel, or would give it first, without taking a name.
  std::string KnownShort(const std::string& rel) const {
    if (auto it = shortened_.find(rel); it != shortened_.end()) return it->second;
    return ShortenParts(rel);
  }
  std::unordered_map<std::string, std::string> shortened_;
  std::unordered_set<std::string> given_;

  // A damaged stream: what follows the last entry read is lost.
  void Damaged(std::string_view last, std::string_view detail) {
    entries++;
    failed.Add(last.empty() ? fmt::format("the archive is damaged ({})", detail)
                            : fmt::format("the archive is damaged after {} ({}); the "
                                          "entries after it are lost",
                                          EntryName(last), detail));
  }

  static constexpr size_t kListed = 50;
};

// An entry that could not be created where it goes.
std::string NotCreated(std::string_view name, int err) {
  if (err == ENOTDIR || err == EISDIR || err == EEXIST || err == ELOOP) {
    return fmt::format(
        "{} could not be created: another entry or a link of that name is "
        "in the way",
        EntryName(name));
  }
  return fmt::format("{} could not be created: {}", EntryName(name), std::strerror(err));
}

// The path rel with every part longer than a file name may be (255 bytes)
// shortened, keeping its extension and whole UTF-8 characters.
std::string ShortenParts(std::string_view rel) {
  constexpr size_t kMax = 255;
  std::string out;
  size_t pos = 0;
  while (pos <= rel.size()) {
    size_t slash = rel.find('/', pos);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string_view part = rel.substr(pos, slash - pos);
    if (!out.empty() || pos > 0) out += '/';
    if (part.size() <= kMax) {
      out += part;
    } else {
      std::string_view ext;
      if (size_t dot = part.rfind('.');
          dot != std::string_view::npos && dot > 0 && part.size() - dot <= 32) {
        ext = part.substr(dot);
      }
      size_t keep = kMax - ext.size();
      while (keep > 0 && (static_cast<unsigned char>(part[keep]) & 0xC0) == 0x80) keep--;
      out += part.substr(0, keep);
      out += ext;
    }
    pos = slash + 1;
  }
  return out;
}

// rel (already within the length limit) with " (n)" before the extension
// of its last part, shortened again so that the part stays within 255 bytes.
std::string WithNumber(std::string_view rel, int n) {
  constexpr size_t kMax = 255;
  const size_t slash = rel.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? "" : rel.substr(0, slash + 1);
  const std::string_view part = rel.substr(dir.size());
  std::string_view ext;
  if (size_t dot = part.rfind('.');
      dot != std::string_view::npos && dot > 0 && part.size() - dot <= 32) {
    ext = part.substr(dot);
  }
  const std::string mark = fmt::format(" ({})", n);
  std::string_view stem = part.substr(0, part.size() - ext.size());
  size_t keep = std::min(stem.size(), kMax - ext.size() - mark.size());
  while (keep > 0 && keep < stem.size() &&
         (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) {
    keep--;
  }
  return std::string(dir) + std::string(stem.substr(0, keep)) + mark + std::string(ext);
}

// The end of an extraction: folder times, the Trash, the result. An archive
// with entries that could not be extracted fails and stays where it is; one
// with skipped entries stays too.
Outcome Finish(OutputTree& tree, std::vector<DirTime>& dirs, const Tally& t, bool trash,
               const std::string& archive, const std::string& dest) {
  ApplyDirTimes(tree, dirs);
  ExtractResult r{archive, dest, t.files, "", ""};
  r.Entries = t.entries;
  r.ExtractedFolders = t.folders;
  r.FailedEntries = t.failed.count();
  r.SkippedEntries = t.skipped;
  r.Skipped = t.skipped_text;
  r.Renamed = t.renamed;
  if (!t.failed.empty()) {
    r.Error = t.failed.Text();
    if (t.files == 0 && t.folders == 0 && tree.RemoveIfEmpty()) r.OutputDir.clear();
    base::Error err(r.Error);
    return {std::move(r), std::move(err)};
  }
  // A failed move to the Trash is ignored: the files are out.
  if (trash && t.files > 0 && t.skipped == 0) (void)trash::MoveToTrash(archive);
  return {std::move(r), base::Ok()};
}

// Names the archive's own top-level folder in the result when the entries
// went into one (and it is a real folder, not a link planted there).
Outcome WithTopFolder(Outcome out, const std::string& dest, const std::string& top) {
  if (top.empty()) return out;
  base::Result<std::string> path = sanitizeExtractPath(dest, top);
  if (!path.ok() || base::Dir(*path) != base::Clean(dest)) return out;
  struct stat st {};
  if (::lstat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    out.first.TopFolder = *path;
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

// The name of a zip entry: the exact bytes of a name we stored so, the
// Unicode Path field of a name not marked as UTF-8, else the name itself,
// decoded.
std::string ZipEntryName(const ZipDirEntry& e) {
  const bool not_utf8 = (e.flags & 0x800) == 0;
  if (not_utf8 && e.exact_name) return e.raw_name;
  if (not_utf8 && !e.unicode_name.empty()) return e.unicode_name;
  return decodeFilename(e.raw_name, not_utf8);
}

// Decodes one zip entry into the open file out, checking its size and CRC
// against the central directory.
EntryEnd CopyZipEntry(ZipEntryReader& reader, const ZipDirEntry& e,
                      const std::string& name, int out, std::vector<char>& buf,
                      SpaceGuard& space, const std::stop_token& stop, std::string& why) {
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
    if (!space.Wrote(name, got, e.uncompressed_size - total, why))
      return EntryEnd::kNoSpace;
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
  std::string wrapper = determineSmartWrapperFolder(listing, ArchiveBaseName(archive));
  std::string top = wrapper.empty() ? singleTopFolder(listing) : "";
  // The archive's own top folder goes where nothing of that name exists: a
  // taken name gets a new folder ("proj (1)") with the top folder's contents.
  std::string strip;
  if (!top.empty()) {
    struct stat existing {};
    base::Result<std::string> top_path = sanitizeExtractPath(base_dir, top);
    if (!top_path.ok() || ::lstat(top_path->c_str(), &existing) == 0 || errno != ENOENT) {
      strip = top;
      wrapper = top;
      top.clear();
    }
  }
  OutputTree tree;
  std::string made;
  if (base::Status s = tree.Open(base_dir, wrapper, &made); !s.ok()) {
    return Fail(archive, wrapper.empty() ? base_dir : base::Join({base_dir, wrapper}), 0,
                s.error());
  }
  const std::string dest = wrapper.empty() ? base_dir : base::Join({base_dir, made});
  // Entry names are checked against the folder they name themselves into.
  const std::string names_root = strip.empty() ? dest : base_dir;

  ZipEntryReader reader(fd, archive_size);
  SpaceGuard space(limits, tree.root());
  Tally tally;
  std::vector<DirTime> dirs;
  std::vector<char> buf(kCopyBuffer);
  for (size_t i = 0; i < entries.size(); i++) {
    if (stop.stop_requested()) return Canceled(archive, dest);
    tally.entries++;
    const ZipDirEntry& e = entries[i];
    const std::string& name = names[i];
    base::Result<std::string> target = sanitizeExtractPath(names_root, name);
    if (!target.ok()) {
      tally.Skip(fmt::format("{}: {}", EntryName(name), target.error().message()));
      continue;
    }
    base::Result<std::string> named = base::Rel(names_root, *target);
    if (!named.ok()) {
      tally.Skip(fmt::format("{} leaves the output folder", EntryName(name)));
      continue;
    }
    std::string rel_path = *named;
    if (!strip.empty()) {
      rel_path = rel_path == strip ? "." : rel_path.substr(strip.size() + 1);
    }
    const ZipMode mode = ModeOf(e, name);
    if (rel_path == ".") {  // the output folder itself
      tally.folders++;
      continue;
    }
    const std::string short_rel = tally.Short(rel_path);
    if (short_rel != rel_path) tally.Rename(name, short_rel);
    const std::string* rel = &short_rel;
    if (mode.dir) {
      if (tree.MakeDir(*rel, mode.perm)) {
        tally.folders++;
        dirs.push_back({*rel, ZipEntryMtime(e), e.mtime ? e.mtime_nsec : 0});
      } else {
        tally.failed.Add(NotCreated(name, errno));
      }
      continue;
    }
    // Links are not recreated: one could point anywhere on the disk.
    if (mode.symlink) {
      tally.Skip(EntryName(name) + " is a symbolic link; links are not created");
      continue;
    }
    EntryFailures& failed = tally.failed;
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
      // Nothing more is written: the entries left are lost with it.
      tally.entries = static_cast<int>(entries.size());
      failed.Lost(entries.size() - i - 1);
      return WithTopFolder(Finish(tree, dirs, tally, trash, archive, dest), dest, top);
    }
    OutputTree::Pending out;
    if (!tree.Begin(*rel, mode.perm, out)) {
      failed.Add(NotCreated(name, errno));
      continue;
    }
    EntryEnd end = CopyZipEntry(reader, e, name, out.fd, buf, space, stop, why);
    if (end != EntryEnd::kDone) {
      tree.Abort(out);
      if (end == EntryEnd::kCanceled) return Canceled(archive, dest);
      failed.Add(why);
      if (end == EntryEnd::kNoSpace) {
        tally.entries = static_cast<int>(entries.size());
        failed.Lost(entries.size() - i - 1);
        return WithTopFolder(Finish(tree, dirs, tally, trash, archive, dest), dest, top);
      }
      continue;
    }
    SetFileTime(out.fd, ZipEntryMtime(e), e.mtime ? e.mtime_nsec : 0);
    if (tree.Commit(out)) {
      tally.files++;
    } else {
      failed.Add(fmt::format("{} could not be written", EntryName(name)));
    }
  }
  return WithTopFolder(Finish(tree, dirs, tally, trash, archive, dest), dest, top);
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
          // The file ends inside a member: it was cut short.
          if (in_member_) {
            damaged_ = true;
            failed_ = true;
          } else {
            done_ = true;
          }
          break;
        }
        zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
        zs_.avail_in = static_cast<uInt>(n);
      }
      int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        in_member_ = false;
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
        in_member_ = true;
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
  bool in_member_ = true;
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
EntryEnd CopyTarEntry(struct archive* a, const std::string& name, uint64_t size,
                      bool sized, int out, SpaceGuard& space, const std::stop_token& stop,
                      std::string& why) {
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
  if (sized && end < size && ::ftruncate(out, static_cast<off_t>(size)) != 0) {
    why =
        fmt::format("{} could not be written: {}", EntryName(name), std::strerror(errno));
    return EntryEnd::kFailed;
  }
  return EntryEnd::kDone;
}

}  // namespace

namespace {

// The name endings of single compressed files (not archives).
constexpr std::string_view kCompressedFile[] = {".gz",   ".bz2", ".xz",  ".zst",
                                                ".lzma", ".lz",  ".lz4", ".z"};

// A single compressed file rather than a compressed tar archive, by its name.
bool IsCompressedFileName(std::string_view archive) {
  const std::string lower = Lower(base::Base(archive));
  if (lower.find(".tar.") != std::string::npos) return false;
  for (std::string_view e : kCompressedFile) {
    if (lower.ends_with(e) && lower.size() > e.size()) return true;
  }
  return false;
}

// The folder name for an archive's entries: its name without the archive
// and compression endings ("a.tar.xz" and "a.tgz" give "a").
std::string FolderName(const std::string& archive) {
  std::string name = ArchiveBaseName(archive);
  if (name.size() > 4 && Lower(name).ends_with(".tar")) name.resize(name.size() - 4);
  return name;
}

}  // namespace

namespace {

// Names stored as Unicode (7z, rar, pax) are converted to the locale's
// character set by the archive library: a UTF-8 locale for this thread
// while it reads, whatever the process was started with.
class Utf8Names {
 public:
  Utf8Names() : utf8_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
    if (utf8_ != static_cast<locale_t>(0)) old_ = ::uselocale(utf8_);
  }
  ~Utf8Names() {
    if (utf8_ == static_cast<locale_t>(0)) return;
    ::uselocale(old_);
    ::freelocale(utf8_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t utf8_;
  locale_t old_ = static_cast<locale_t>(0);
};

}  // namespace

Outcome ExtractTarGzLimited(std::stop_token stop, const std::string& archive,
                            const std::string& output_dir, bool trash,
                            const ExtractLimits& limits) {
  Utf8Names utf8_names;
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(archive, "", 0, base::ErrnoError("open", archive));
  FdCloser fd_closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return Fail(archive, "", 0, base::ErrnoError("stat", archive));
  unsigned char magic[3] = {0, 0, 0};
  const bool gzip = ::pread(fd, magic, 3, 0) == 3 && magic[0] == 0x1f && magic[1] == 0x8b;
  if (gzip && magic[2] != 8)
    return Fail(archive, "", 0, base::Error("gzip: invalid header"));
  const bool single_file = IsCompressedFileName(archive);

  // gzip is inflated here (its checksums checked, a cut stream noticed);
  // the other compressions by the archive library.
  GzipSource source(fd);
  std::unique_ptr<struct archive, ArchiveCloser> a(archive_read_new());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_7zip(a.get());
  archive_read_support_format_rar(a.get());
  archive_read_support_format_rar5(a.get());
  archive_read_support_format_cpio(a.get());
  if (single_file) archive_read_support_format_raw(a.get());
  int opened = ARCHIVE_FATAL;
  if (gzip) {
    opened = archive_read_open(a.get(), &source, nullptr, GzipSource::Read, nullptr);
  } else {
    for (auto add : {archive_read_support_filter_bzip2, archive_read_support_filter_xz,
                     archive_read_support_filter_lzma, archive_read_support_filter_lzip,
                     archive_read_support_filter_zstd, archive_read_support_filter_lz4,
                     archive_read_support_filter_compress}) {
      add(a.get());
    }
    opened = archive_read_open_fd(a.get(), fd, kCopyBuffer);
  }
  if (opened != ARCHIVE_OK) {
    const char* msg = archive_error_string(a.get());
    if (source.damaged()) {
      return Fail(archive, "", 0,
                  base::Error("the archive is damaged: the compressed data is "
                              "damaged or cut short"));
    }
    return Fail(
        archive, "", 0,
        base::Error(fmt::format("the archive is damaged or not of a format Larkspur "
                                "reads ({})",
                                msg != nullptr ? msg : "unknown format")));
  }
  struct archive_entry* entry = nullptr;
  int rc = archive_read_next_header(a.get(), &entry);
  const bool raw = rc >= ARCHIVE_WARN && archive_format(a.get()) == ARCHIVE_FORMAT_RAW;
  if (raw && !gzip && archive_filter_code(a.get(), 0) == ARCHIVE_FILTER_NONE) {
    return Fail(archive, "", 0,
                base::Error("the file is not compressed in a format "
                            "Larkspur reads"));
  }

  const std::string base_dir = BaseDir(archive, output_dir);
  OutputTree tree;
  std::string made;
  // A single compressed file comes out beside the archive, under its own
  // name without the compression ending; an archive into a folder of its own.
  if (base::Status s = tree.Open(base_dir, raw ? "" : FolderName(archive), &made);
      !s.ok()) {
    return Fail(archive, "", 0, s.error());
  }
  const std::string dest = raw ? base_dir : base::Join({base_dir, made});
  SpaceGuard space(limits, tree.root());
  Tally tally;
  std::vector<DirTime> dirs;
  // The regular files written so far, for the hard links that follow them.
  std::unordered_set<std::string> written;
  std::string last_entry;
  // The file written last: when the compressed stream proves damaged right
  // after it, its data came from the damaged part.
  std::string last_file, last_file_name;
  auto blame_last_file = [&] {
    if (!gzip || !source.damaged() || last_file.empty()) return;
    tree.RemoveFile(last_file);
    tally.files--;
    tally.failed.Add(fmt::format("{} is damaged (the compressed data breaks off in it)",
                                 EntryName(last_file_name)));
    last_file.clear();
  };
  bool in_damage = false;
  for (;; rc = archive_read_next_header(a.get(), &entry)) {
    if (rc == ARCHIVE_EOF) break;
    if (rc == ARCHIVE_FATAL) {
      const char* msg = archive_error_string(a.get());
      blame_last_file();
      tally.Damaged(last_entry, source.damaged()
                                    ? "the compressed data is damaged or cut short"
                                : msg != nullptr ? msg
                                                 : "read error");
      break;
    }
    if (stop.stop_requested()) return Canceled(archive, dest);
    if (rc == ARCHIVE_RETRY) {
      // A damaged header: the reader looks for the next good one, and the
      // entry it belonged to is lost (counted once however long the search).
      if (!in_damage) {
        const char* msg = archive_error_string(a.get());
        tally.entries++;
        tally.failed.Add(fmt::format(
            "the entry after {} is lost ({})",
            last_entry.empty() ? std::string("the start") : EntryName(last_entry),
            msg != nullptr ? msg : "damaged header"));
      }
      in_damage = true;
      continue;
    }
    in_damage = false;
    tally.entries++;
    const char* path = archive_entry_pathname(entry);
    if (path == nullptr) path = archive_entry_pathname_utf8(entry);
    if (rc == ARCHIVE_FAILED || path == nullptr) {
      const char* msg = archive_error_string(a.get());
      tally.failed.Add(fmt::format("{} could not be read ({})",
                                   path != nullptr ? EntryName(path)
                                   : last_entry.empty()
                                       ? std::string("the first entry")
                                       : "the entry after " + EntryName(last_entry),
                                   msg != nullptr ? msg : "damaged header"));
      continue;
    }
    const std::string entry_name =
        raw ? tree.FreeName(ArchiveBaseName(archive)) : std::string(path);
    last_entry = entry_name;
    base::Result<std::string> target = sanitizeExtractPath(dest, entry_name);
    if (!target.ok()) {
      tally.Skip(fmt::format("{}: {}", EntryName(entry_name), target.error().message()));
      continue;
    }
    base::Result<std::string> named = base::Rel(dest, *target);
    if (!named.ok()) {
      tally.Skip(fmt::format("{} leaves the output folder", EntryName(entry_name)));
      continue;
    }
    const mode_t type = raw ? AE_IFREG : archive_entry_filetype(entry);
    if (*named == ".") {  // the output folder itself
      if (type == AE_IFDIR) {
        tally.folders++;
      } else {
        tally.Skip(fmt::format("{} has no name of its own", EntryName(entry_name)));
      }
      continue;
    }
    const std::string rel = tally.Short(*named);
    if (rel != *named) tally.Rename(entry_name, rel);
    const bool has_mtime = !raw && archive_entry_mtime_is_set(entry) != 0;
    const int64_t mtime = has_mtime ? archive_entry_mtime(entry) : 0;
    const int64_t mtime_ns = has_mtime ? archive_entry_mtime_nsec(entry) : 0;
    const mode_t perm = raw ? (st.st_mode & 0666) : archive_entry_perm(entry) & 0777;
    if (type == AE_IFDIR) {
      if (tree.MakeDir(rel, perm)) {
        tally.folders++;
        if (has_mtime) dirs.push_back({rel, mtime, mtime_ns});
      } else {
        tally.failed.Add(NotCreated(entry_name, errno));
      }
      continue;
    }
    if (const char* link = raw ? nullptr : archive_entry_hardlink(entry);
        link != nullptr) {
      // A hard link becomes one when its target came out of this archive;
      // one pointing elsewhere is left out like other links.
      base::Result<std::string> link_target = sanitizeExtractPath(dest, link);
      base::Result<std::string> link_rel =
          link_target.ok() ? base::Rel(dest, *link_target) : link_target;
      if (!link_rel.ok() || !written.contains(tally.KnownShort(*link_rel))) {
        tally.Skip(fmt::format("{} is a hard link to {}, which is not in this archive",
                               EntryName(entry_name), base::Quote(link)));
        continue;
      }
      if (tree.Link(tally.KnownShort(*link_rel), rel, perm)) {
        tally.files++;
        written.insert(rel);
      } else {
        tally.failed.Add(NotCreated(entry_name, errno));
      }
      continue;
    }
    if (type == AE_IFLNK) {
      tally.Skip(EntryName(entry_name) + " is a symbolic link; links are not created");
      continue;
    }
    if (type != AE_IFREG) {
      tally.Skip(EntryName(entry_name) +
                 " is a device, FIFO or socket; those are not created");
      continue;
    }
    if (archive_entry_is_encrypted(entry)) {
      tally.failed.Add(EntryName(entry_name) + " is encrypted");
      continue;
    }
    // A single compressed file does not declare its size: it is bounded by
    // the free space alone.
    const bool sized = !raw && archive_entry_size_is_set(entry);
    const uint64_t size = sized ? static_cast<uint64_t>(archive_entry_size(entry))
                                : std::numeric_limits<int64_t>::max();
    std::string why;
    if (!space.Fits(entry_name, sized ? TarDataSize(entry, size) : 0, why)) {
      tally.failed.Add(why);
      return Finish(tree, dirs, tally, trash, archive, dest);
    }
    OutputTree::Pending out;
    if (!tree.Begin(rel, perm, out)) {
      tally.failed.Add(NotCreated(entry_name, errno));
      continue;
    }
    EntryEnd end =
        CopyTarEntry(a.get(), entry_name, size, sized, out.fd, space, stop, why);
    if (end == EntryEnd::kDone && gzip) {
      // Damage the tar reader stepped over shows once the data is read.
      if (source.damaged()) {
        why = fmt::format("{} is damaged (the compressed data is damaged or cut short)",
                          EntryName(entry_name));
        end = EntryEnd::kFailed;
      }
    }
    if (end != EntryEnd::kDone) {
      tree.Abort(out);
      if (end == EntryEnd::kCanceled) return Canceled(archive, dest);
      tally.failed.Add(why);
      if (end == EntryEnd::kNoSpace)
        return Finish(tree, dirs, tally, trash, archive, dest);
      // The stream is broken: nothing after this entry can be read.
      if (source.damaged()) break;
      continue;
    }
    if (has_mtime) SetFileTime(out.fd, mtime, mtime_ns);
    if (tree.Commit(out)) {
      tally.files++;
      written.insert(rel);
      last_file = rel;
      last_file_name = entry_name;
    } else {
      tally.failed.Add(fmt::format("{} could not be written", EntryName(entry_name)));
    }
  }
  if (gzip && !source.damaged()) {
    source.Drain();
    if (source.damaged()) {
      if (last_file.empty()) {
        tally.Damaged(last_entry, "the compressed data is damaged or cut short");
      } else {
        blame_last_file();
      }
    }
  }
  return Finish(tree, dirs, tally, trash, archive, dest);
}

bool IsSupportedArchive(std::string_view path) {
  const std::string lower = Lower(base::Base(path));
  for (std::string_view e : {".zip", ".tar", ".tgz", ".tbz2", ".tbz", ".txz", ".tzst",
                             ".tlz", ".7z", ".rar", ".cpio"}) {
    if (lower.ends_with(e)) return true;
  }
  return IsCompressedFileName(path) || lower.find(".tar.") != std::string::npos;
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
