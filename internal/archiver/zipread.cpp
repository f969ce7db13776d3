#include "internal/archiver/zipread.h"

#include <bzlib.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

namespace larkspur::archiver {
namespace {

constexpr size_t kInput = 256 * 1024;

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

}  // namespace

// The decoding state of the methods beyond stored data; each library's
// stream is set up once and reset for every entry.
struct ZipEntryReader::Decoder {
  z_stream z{};
  bool z_ready = false;
  bz_stream bz{};
  bool bz_open = false;
  lzma_stream xz = LZMA_STREAM_INIT;
  bool xz_open = false;
  ZSTD_DStream* zstd = nullptr;

  ~Decoder() {
    if (z_ready) inflateEnd(&z);
    if (bz_open) BZ2_bzDecompressEnd(&bz);
    if (xz_open) lzma_end(&xz);
    if (zstd != nullptr) ZSTD_freeDStream(zstd);
  }
  void CloseBzip2() {
    if (bz_open) BZ2_bzDecompressEnd(&bz);
    bz_open = false;
  }
};

ZipEntryReader::ZipEntryReader(int fd, uint64_t file_size)
    : fd_(fd), file_size_(file_size), in_(kInput), dec_(std::make_unique<Decoder>()) {}

ZipEntryReader::~ZipEntryReader() = default;

bool ZipEntryReader::Fill() {
  if (in_begin_ < in_end_) return true;
  if (left_ == 0) return false;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in_.size()));
  if (!ReadAt(fd_, pos_, in_.data(), n)) return false;
  pos_ += n;
  left_ -= n;
  in_begin_ = 0;
  in_end_ = n;
  return true;
}

ZipEntryReader::Refusal ZipEntryReader::Open(const ZipDirEntry& e) {
  detail_.clear();
  done_ = false;
  in_begin_ = in_end_ = 0;
  method_ = e.method;
  Decoder& d = *dec_;
  d.CloseBzip2();
  if ((e.flags & 0x1) != 0 || e.method == 99) return Refusal::kEncrypted;
  switch (e.method) {
    case 0: case 8: case 12: case 14: case 20: case 93: case 95:
      break;
    default:
      detail_ = ZipMethodName(e.method);
      return Refusal::kUnsupported;
  }
  unsigned char h[30];
  if (e.local_offset > file_size_ || !ReadAt(fd_, e.local_offset, h, 30) ||
      U32(h) != 0x04034b50) {
    detail_ = "no local header";
    return Refusal::kDamaged;
  }
  pos_ = e.local_offset + 30 + U16(h + 26) + U16(h + 28);
  if (pos_ > file_size_ || e.compressed_size > file_size_ - pos_) {
    detail_ = "data beyond the end of the archive";
    return Refusal::kDamaged;
  }
  left_ = e.compressed_size;
  switch (e.method) {
    case 8:
      if (!d.z_ready) {
        if (inflateInit2(&d.z, -MAX_WBITS) != Z_OK) return Refusal::kDamaged;
        d.z_ready = true;
      } else {
        inflateReset(&d.z);
      }
      break;
    case 12:
      d.bz = bz_stream{};
      if (BZ2_bzDecompressInit(&d.bz, 0, 0) != BZ_OK) {
        detail_ = "bzip2 setup failed";
        return Refusal::kDamaged;
      }
      d.bz_open = true;
      break;
    case 14: {
      // A small header (version, size of the properties), the properties,
      // then a raw LZMA stream, with an end marker when flag bit 1 says so.
      unsigned char lh[4 + 5];
      if (e.compressed_size < sizeof lh || !ReadAt(fd_, pos_, lh, sizeof lh) ||
          U16(lh + 2) != 5) {
        detail_ = "bad LZMA header";
        return Refusal::kDamaged;
      }
      pos_ += sizeof lh;
      left_ -= sizeof lh;
      lzma_filter filters[2]{};
      filters[0].id = LZMA_FILTER_LZMA1;
      if (lzma_properties_decode(&filters[0], nullptr, lh + 4, 5) != LZMA_OK) {
        detail_ = "bad LZMA properties";
        return Refusal::kDamaged;
      }
      auto* opt = static_cast<lzma_options_lzma*>(filters[0].options);
      filters[0].id = LZMA_FILTER_LZMA1EXT;
      const uint64_t size = (e.flags & 0x2) != 0 ? UINT64_MAX : e.uncompressed_size;
      opt->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
      opt->ext_size_low = static_cast<uint32_t>(size);
      opt->ext_size_high = static_cast<uint32_t>(size >> 32);
      filters[1].id = LZMA_VLI_UNKNOWN;
      lzma_ret rc = lzma_raw_decoder(&d.xz, filters);
      free(opt);
      if (rc != LZMA_OK) {
        detail_ = "LZMA setup failed";
        return Refusal::kDamaged;
      }
      d.xz_open = true;
      break;
    }
    case 95:
      if (lzma_stream_decoder(&d.xz, UINT64_MAX, 0) != LZMA_OK) {
        detail_ = "XZ setup failed";
        return Refusal::kDamaged;
      }
      d.xz_open = true;
      break;
    case 20: case 93:
      if (d.zstd == nullptr) d.zstd = ZSTD_createDStream();
      if (d.zstd == nullptr || ZSTD_isError(ZSTD_initDStream(d.zstd))) {
        detail_ = "Zstandard setup failed";
        return Refusal::kDamaged;
      }
      break;
    default:
      break;
  }
  return Refusal::kNone;
}

ssize_t ZipEntryReader::Read(char* out, size_t n) {
  if (done_ || n == 0) return 0;
  Decoder& d = *dec_;
  auto truncated = [&]() -> ssize_t {
    detail_ = "unexpected end of data";
    return -1;
  };
  if (method_ == 0) {
    if (left_ == 0) {
      done_ = true;
      return 0;
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(left_, n));
    if (!ReadAt(fd_, pos_, out, take)) return truncated();
    pos_ += take;
    left_ -= take;
    return static_cast<ssize_t>(take);
  }
  for (;;) {
    const bool have = Fill();
    const size_t avail = in_end_ - in_begin_;
    unsigned char* in = in_.data() + in_begin_;
    size_t produced = 0, consumed = 0;
    bool end = false;
    switch (method_) {
      case 8: {
        d.z.next_in = in;
        d.z.avail_in = static_cast<uInt>(avail);
        d.z.next_out = reinterpret_cast<Bytef*>(out);
        d.z.avail_out = static_cast<uInt>(n);
        int rc = inflate(&d.z, Z_NO_FLUSH);
        consumed = avail - d.z.avail_in;
        produced = n - d.z.avail_out;
        if (rc == Z_STREAM_END) {
          end = true;
        } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && avail == 0)) {
          detail_ = d.z.msg != nullptr ? d.z.msg : "invalid deflate data";
          return -1;
        }
        break;
      }
      case 12: {
        d.bz.next_in = reinterpret_cast<char*>(in);
        d.bz.avail_in = static_cast<unsigned>(avail);
        d.bz.next_out = out;
        d.bz.avail_out = static_cast<unsigned>(n);
        int rc = BZ2_bzDecompress(&d.bz);
        consumed = avail - d.bz.avail_in;
        produced = n - d.bz.avail_out;
        if (rc == BZ_STREAM_END) {
          end = true;
          d.CloseBzip2();
        } else if (rc != BZ_OK) {
          detail_ = "invalid bzip2 data";
          return -1;
        }
        break;
      }
      case 14: case 95: {
        d.xz.next_in = in;
        d.xz.avail_in = avail;
        d.xz.next_out = reinterpret_cast<uint8_t*>(out);
        d.xz.avail_out = n;
        lzma_ret rc = lzma_code(&d.xz, have ? LZMA_RUN : LZMA_FINISH);
        consumed = avail - d.xz.avail_in;
        produced = n - d.xz.avail_out;
        if (rc == LZMA_STREAM_END) {
          end = true;
        } else if (rc != LZMA_OK && rc != LZMA_BUF_ERROR) {
          detail_ = method_ == 14 ? "invalid LZMA data" : "invalid XZ data";
          return -1;
        }
        break;
      }
      case 20: case 93: {
        ZSTD_inBuffer zi{in, avail, 0};
        ZSTD_outBuffer zo{out, n, 0};
        size_t rc = ZSTD_decompressStream(d.zstd, &zo, &zi);
        if (ZSTD_isError(rc)) {
          detail_ = ZSTD_getErrorName(rc);
          return -1;
        }
        consumed = zi.pos;
        produced = zo.pos;
        // A frame is complete; further frames may follow in the same entry.
        if (rc == 0 && zi.pos == avail && left_ == 0) end = true;
        break;
      }
      default:
        return truncated();
    }
    in_begin_ += consumed;
    if (end) {
      done_ = true;
      return static_cast<ssize_t>(produced);
    }
    if (produced > 0) return static_cast<ssize_t>(produced);
    if (!have && consumed == 0) return truncated();
  }
}

}  // namespace larkspur::archiver
