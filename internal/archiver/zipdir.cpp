#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "internal/archiver/detail.h"

namespace larkspur::archiver {
namespace {

uint16_t U16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t U32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
         uint32_t{p[3]} << 24;
}
uint64_t U64(const unsigned char* p) {
  return uint64_t{U32(p)} | uint64_t{U32(p + 4)} << 32;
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

base::Error Invalid() { return base::Error("zip: not a valid zip file"); }

// Applies the zip64 extra field (tag 1) to the values the fixed header left
// at their maximum.
void ApplyZip64(const unsigned char* extra, size_t len, ZipDirEntry& e, bool usize,
                bool csize, bool offset) {
  size_t i = 0;
  while (i + 4 <= len) {
    uint16_t tag = U16(extra + i);
    uint16_t size = U16(extra + i + 2);
    if (i + 4 + size > len) return;
    if (tag == 0x0001) {
      const unsigned char* p = extra + i + 4;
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
      return;
    }
    i += 4 + size;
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
  if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
    unsigned char loc[20];
    if (eocd_pos < 20 || !ReadAt(fd, eocd_pos - 20, loc, 20) || U32(loc) != 0x07064b50) {
      return Invalid();
    }
    unsigned char rec[56];
    if (!ReadAt(fd, U64(loc + 8), rec, 56) || U32(rec) != 0x06064b50) return Invalid();
    count = U64(rec + 32);
    cd_size = U64(rec + 40);
    cd_offset = U64(rec + 48);
  }
  if (cd_offset > file_size || cd_size > file_size - cd_offset) return Invalid();
  // Every entry takes at least 46 bytes, which bounds what a forged count can ask for.
  if (count > cd_size / 46) return Invalid();
  std::vector<unsigned char> cd(cd_size);
  if (cd_size > 0 && !ReadAt(fd, cd_offset, cd.data(), cd_size)) return Invalid();

  std::vector<ZipDirEntry> entries;
  entries.reserve(count);
  size_t pos = 0;
  for (uint64_t n = 0; n < count; n++) {
    if (pos + 46 > cd.size() || U32(&cd[pos]) != 0x02014b50) return Invalid();
    const unsigned char* h = &cd[pos];
    ZipDirEntry e;
    e.version_made_by = U16(h + 4);
    e.flags = U16(h + 8);
    e.method = U16(h + 10);
    e.compressed_size = U32(h + 20);
    e.uncompressed_size = U32(h + 24);
    const size_t name_len = U16(h + 28), extra_len = U16(h + 30),
                 comment_len = U16(h + 32);
    e.external_attrs = U32(h + 38);
    e.local_offset = U32(h + 42);
    if (pos + 46 + name_len + extra_len + comment_len > cd.size()) return Invalid();
    e.raw_name.assign(reinterpret_cast<const char*>(h + 46), name_len);
    ApplyZip64(h + 46 + name_len, extra_len, e, e.uncompressed_size == 0xFFFFFFFF,
               e.compressed_size == 0xFFFFFFFF, e.local_offset == 0xFFFFFFFF);
    entries.push_back(std::move(e));
    pos += 46 + name_len + extra_len + comment_len;
  }
  return entries;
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
