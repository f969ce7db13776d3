#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <optional>

#include "internal/archiver/detail.h"
#include "internal/base/quote.h"

namespace larkspur::archiver {

uint16_t U16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t U32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
         uint32_t{p[3]} << 24;
}
bool ReadAt(int fd, uint64_t offset, void* buf, size_t n) {
  auto* dst = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = ::pread(fd, dst, n, static_cast<off_t>(offset));
    if (got <= 0) return false;
    dst += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

namespace {

uint64_t U64(const unsigned char* p) {
  return uint64_t{U32(p)} | uint64_t{U32(p + 4)} << 32;
}

base::Error Invalid() { return base::Error("zip: not a valid zip file"); }

// Reads the extra fields of a central directory entry: zip64 sizes and
// offset (tag 1) for the values the fixed header left at their maximum,
// modification times and the Unicode Path field.
void ApplyExtra(const unsigned char* extra, size_t len, ZipDirEntry& e, bool usize,
                bool csize, bool offset) {
  std::optional<int64_t> ext_time, ntfs_time, unix_time;
  int64_t ntfs_nsec = 0;
  size_t i = 0;
  while (i + 4 <= len) {
    const uint16_t tag = U16(extra + i);
    const uint16_t size = U16(extra + i + 2);
    if (i + 4 + size > len) break;
    const unsigned char* p = extra + i + 4;
    if (tag == 0x0001) {
      size_t left = size;
      auto take = [&](uint64_t& v) {
        if (left < 8) return;
        v = U64(p);
        p += 8;
        left -= 8;
      };
      if (usize) take(e.uncompressed_size);
      if (csize) take(e.compressed_size);
      if (offset) take(e.local_offset);
    } else if (tag == 0x5455 && size >= 5 && (p[0] & 1) != 0) {
      // Extended timestamp: flags, then the modification time first.
      // Read unsigned, as current tools write it: times after January 2038
      // (the sign bit of the old reading) stay in the future.
      ext_time = int64_t{U32(p + 1)};
    } else if (tag == 0x000a && size >= 32) {
      // NTFS: 4 reserved bytes, then attributes; tag 1 holds three FILETIMEs.
      size_t j = 4;
      while (j + 4 <= size) {
        const uint16_t attr = U16(p + j), attr_size = U16(p + j + 2);
        if (j + 4 + attr_size > size) break;
        if (attr == 1 && attr_size >= 24) {
          const uint64_t ft = U64(p + j + 4);  // 100 ns since 1601
          ntfs_time = static_cast<int64_t>(ft / 10000000) - 11644473600LL;
          ntfs_nsec = static_cast<int64_t>(ft % 10000000) * 100;
        }
        j += 4 + attr_size;
      }
    } else if (tag == 0x5855 && size >= 8) {
      unix_time = int64_t{U32(p + 4)};  // access time, then modification
    } else if (tag == kRawNameTag && size >= 1 && p[0] == 1) {
      e.exact_name = true;
    } else if (tag == 0x7075 && size >= 5 && p[0] == 1) {
      // Unicode Path: valid only while it belongs to the name beside it.
      const uint32_t crc = U32(p + 1);
      const uint32_t name_crc = static_cast<uint32_t>(
          crc32(0, reinterpret_cast<const Bytef*>(e.raw_name.data()),
                static_cast<uInt>(e.raw_name.size())));
      std::string_view name(reinterpret_cast<const char*>(p + 5), size - 5u);
      if (crc == name_crc && !name.empty() && base::ValidUTF8(name)) {
        e.unicode_name.assign(name);
      }
    }
    i += 4 + size;
  }
  // NTFS times are the most precise (100 ns).
  if (ntfs_time) {
    e.mtime = ntfs_time;
    e.mtime_nsec = ntfs_nsec;
  } else {
    e.mtime = ext_time ? ext_time : unix_time;
  }
}

}  // namespace

base::Result<std::vector<ZipDirEntry>> ReadZipDirectory(int fd, uint64_t file_size) {
  if (file_size < 22) return Invalid();
  const uint64_t tail_len = std::min<uint64_t>(file_size, 22 + 65535);
  std::vector<unsigned char> tail(tail_len);
  if (!ReadAt(fd, file_size - tail_len, tail.data(), tail_len)) return Invalid();
  int64_t at = -1;
  for (int64_t i = static_cast<int64_t>(tail_len) - 22; i >= 0; i--) {
    if (U32(&tail[i]) == 0x06054b50 && i + 22 + U16(&tail[i + 20]) <= int64_t(tail_len)) {
      at = i;
      break;
    }
  }
  if (at < 0) return Invalid();
  const unsigned char* eocd = &tail[at];
  const uint64_t eocd_pos = file_size - tail_len + static_cast<uint64_t>(at);
  uint64_t count = U16(eocd + 10);
  uint64_t cd_size = U32(eocd + 12);
  uint64_t cd_offset = U32(eocd + 16);
  // Where the central directory should end: at the end record, or at the
  // zip64 end record before it.
  uint64_t cd_end = eocd_pos;
  bool has_zip64 = false;
  const bool needs64 =
      count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF;
  unsigned char loc[20];
  if (eocd_pos >= 20 && ReadAt(fd, eocd_pos - 20, loc, 20) && U32(loc) == 0x07064b50) {
    unsigned char rec[56];
    uint64_t rec_pos = U64(loc + 8);
    if (!ReadAt(fd, rec_pos, rec, 56) || U32(rec) != 0x06064b50) {
      // A stub in front of the archive moves the record without the locator
      // knowing: it then sits right before the locator.
      rec_pos = eocd_pos >= 76 ? eocd_pos - 76 : 0;
      if (eocd_pos < 76 || !ReadAt(fd, rec_pos, rec, 56) || U32(rec) != 0x06064b50) {
        return Invalid();
      }
    }
    if (needs64) {
      count = U64(rec + 32);
      cd_size = U64(rec + 40);
      cd_offset = U64(rec + 48);
    }
    cd_end = rec_pos;
    has_zip64 = true;
  } else if (needs64) {
    return Invalid();
  }
  // A self-extracting archive made by prepending a stub to a zip keeps the
  // zip's own offsets; they are then short by the stub's length.
  uint64_t shift = 0;
  if (count > 0 && cd_size <= cd_end && cd_offset < cd_end - cd_size) {
    unsigned char sig[4];
    const bool at_declared = cd_offset + 4 <= file_size &&
                             ReadAt(fd, cd_offset, sig, 4) && U32(sig) == 0x02014b50;
    const uint64_t moved = cd_end - cd_size;
    if (!at_declared && ReadAt(fd, moved, sig, 4) && U32(sig) == 0x02014b50) {
      shift = moved - cd_offset;
      cd_offset = moved;
    }
  }
  if (cd_offset > file_size || cd_size > file_size - cd_offset) return Invalid();
  // Every entry takes at least 46 bytes, which bounds what a forged count can ask for.
  if (count > cd_size / 46) return Invalid();
  std::vector<unsigned char> cd(cd_size);
  if (cd_size > 0 && !ReadAt(fd, cd_offset, cd.data(), cd_size)) return Invalid();

  std::vector<ZipDirEntry> entries;
  entries.reserve(count);
  size_t pos = 0;
  // Without a zip64 record the 16-bit count wraps past 65,535 entries (some
  // writers never add one): the directory's size is trusted then, and the
  // records that follow the counted ones are read too.
  for (uint64_t n = 0;; n++) {
    if (n >= count) {
      if (has_zip64 || pos + 46 > cd.size() || U32(&cd[pos]) != 0x02014b50) break;
    }
    if (pos + 46 > cd.size() || U32(&cd[pos]) != 0x02014b50) return Invalid();
    const unsigned char* h = &cd[pos];
    ZipDirEntry e;
    e.version_made_by = U16(h + 4);
    e.flags = U16(h + 8);
    e.method = U16(h + 10);
    e.dos_time = U16(h + 12);
    e.dos_date = U16(h + 14);
    e.crc = U32(h + 16);
    e.compressed_size = U32(h + 20);
    e.uncompressed_size = U32(h + 24);
    const size_t name_len = U16(h + 28), extra_len = U16(h + 30),
                 comment_len = U16(h + 32);
    e.external_attrs = U32(h + 38);
    e.local_offset = U32(h + 42);
    if (pos + 46 + name_len + extra_len + comment_len > cd.size()) return Invalid();
    e.raw_name.assign(reinterpret_cast<const char*>(h + 46), name_len);
    ApplyExtra(h + 46 + name_len, extra_len, e, e.uncompressed_size == 0xFFFFFFFF,
               e.compressed_size == 0xFFFFFFFF, e.local_offset == 0xFFFFFFFF);
    e.local_offset += shift;
    entries.push_back(std::move(e));
    pos += 46 + name_len + extra_len + comment_len;
  }
  return entries;
}

int64_t ZipEntryMtime(const ZipDirEntry& e) {
  if (e.mtime) return *e.mtime;
  std::tm tm{};
  tm.tm_year = ((e.dos_date >> 9) & 0x7f) + 80;
  tm.tm_mon = ((e.dos_date >> 5) & 0xf) - 1;
  tm.tm_mday = e.dos_date & 0x1f;
  tm.tm_hour = (e.dos_time >> 11) & 0x1f;
  tm.tm_min = (e.dos_time >> 5) & 0x3f;
  tm.tm_sec = (e.dos_time & 0x1f) * 2;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

std::string ZipMethodName(uint16_t method) {
  switch (method) {
    case 1:
      return "Shrink";
    case 2:
    case 3:
    case 4:
    case 5:
      return "Reduce";
    case 6:
      return "Implode";
    case 9:
      return "Deflate64";
    case 10:
      return "PKWARE DCL Implode";
    case 12:
      return "bzip2";
    case 14:
      return "LZMA";
    case 16:
      return "IBM z/OS CMPSC";
    case 18:
      return "IBM TERSE";
    case 19:
      return "IBM LZ77";
    case 20:
    case 93:
      return "Zstandard";
    case 94:
      return "MP3";
    case 95:
      return "XZ";
    case 96:
      return "JPEG";
    case 97:
      return "WavPack";
    case 98:
      return "PPMd";
    case 99:
      return "AES";
    default:
      return "method " + std::to_string(method);
  }
}

std::optional<size_t> FindZipOverlap(int fd, uint64_t file_size,
                                     const std::vector<ZipDirEntry>& entries) {
  struct Span {
    uint64_t begin, end;
    size_t index;
  };
  std::vector<Span> spans;
  spans.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); i++) {
    const ZipDirEntry& e = entries[i];
    unsigned char h[30];
    // An entry whose local header cannot be read fails on its own later.
    if (e.local_offset > file_size || !ReadAt(fd, e.local_offset, h, 30) ||
        U32(h) != 0x04034b50) {
      continue;
    }
    uint64_t begin = e.local_offset;
    // Sizes beyond the file cannot be right; capping them keeps the sum from wrapping.
    uint64_t end = std::min(
        begin + 30 + U16(h + 26) + U16(h + 28) + std::min(e.compressed_size, file_size),
        file_size + 3);
    spans.push_back({begin, end, i});
  }
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  for (size_t i = 1; i < spans.size(); i++) {
    if (spans[i - 1].end > spans[i].begin + 2) {
      return spans[i].index;
    }
  }
  return std::nullopt;
}

}  // namespace larkspur::archiver
