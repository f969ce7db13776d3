/*
 * Streams the data of one zip entry at a time, read with pread from the archive descriptor. Open
 * checks the entry (encryption, method, local header, bounds), points pos_ and left_ at its
 * compressed bytes and resets the matching decoder. Read then returns decoded bytes, filling a 256
 * KiB input buffer through Fill as the decoder needs more. The decoder streams live in Decoder and
 * are reused from entry to entry. Deflate64 is decoded by the local Inflate64 class, which zlib
 * cannot do. Open must come before each entry's Reads. Read gives 0 at the end and -1 with detail_
 * set on damage.
 */
#include "internal/archiver/zipread.h"

#include <bzlib.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "internal/archiver/detail.h"

namespace larkspur::archiver {
namespace {

// The size of the input buffer, and so the most read from the archive per Fill.
constexpr size_t kInput = 256 * 1024;

// Raw Deflate64 ("enhanced deflate", method 9), which zlib does not read:
// deflate with a 64 KiB window, length code 285 carrying 16 extra bits and
// the distance codes 30 and 31. Decoded symbol by symbol; bytes are pulled
// from a source as needed and output stops at any byte, so a block can span
// many reads.
class Inflate64 {
 public:
  // Must run before each entry. The window is not cleared, but resetting total_ makes the distance
  // check reject any reference to the previous entry's bytes.
  void Reset() {
    bitbuf_ = 0;
    bitcnt_ = 0;
    last_ = false;
    huffman_ = false;
    stored_left_ = 0;
    copy_len_ = 0;
    total_ = 0;
    wpos_ = 0;
  }

  // Up to n bytes into out: the count, 0 at the end of the stream, -1 on
  // damage (why says what). next() gives the next input byte, -1 at its end.
  template <typename Next>
  ssize_t Read(Next&& next, unsigned char* out, size_t n, std::string& why) {
    size_t produced = 0;
    // Bits arrive least significant first. With an empty buffer, bits(3) pulls one byte, returns
    // its low 3 bits and keeps the other 5. On -1 the bytes already pulled stay in the buffer.
    auto bits = [&](int need) -> int64_t {
      while (bitcnt_ < need) {
        int b = next();
        if (b < 0) return -1;
        bitbuf_ |= uint64_t(b) << bitcnt_;
        bitcnt_ += 8;
      }
      int64_t v = static_cast<int64_t>(bitbuf_ & ((uint64_t{1} << need) - 1));
      bitbuf_ >>= need;
      bitcnt_ -= need;
      return v;
    };
    // -1: input ended, -2: no such code.
    auto decode = [&](const Huffman& h) -> int {
      // Canonical decoding, one bit at a time: first is the first code of the current length and
      // index is where that length's symbols start. With lengths A:1, B:2, C:2, bit 0 gives A.
      // Bits 1,0 give code 2 at length 2, with first 2 and index 1, so symbol[1] = B.
      int code = 0, first = 0, index = 0;
      for (int len = 1; len <= 15; len++) {
        int64_t b = bits(1);
        if (b < 0) return -1;
        code |= static_cast<int>(b);
        const int count = h.count[len];
        if (code - count < first) return h.symbol[index + (code - first)];
        index += count;
        first += count;
        first <<= 1;
        code <<= 1;
      }
      return -2;
    };
    // Every output byte also goes into the 64 KiB ring window, so later back-references can copy
    // it.
    auto emit = [&](unsigned char b) {
      window_[wpos_] = b;
      wpos_ = (wpos_ + 1) & kMask;
      out[produced++] = b;
      total_++;
    };
    auto fail = [&](const char* text) -> ssize_t {
      why = text;
      return -1;
    };
    // A state machine that can stop at any byte and pick up on the next call. It finishes a
    // pending copy first, then stored bytes, then the current Huffman block, and only then reads a
    // new block header.
    while (produced < n) {
      if (copy_len_ > 0) {
        while (copy_len_ > 0 && produced < n) {
          emit(window_[(wpos_ - copy_dist_) & kMask]);
          copy_len_--;
        }
        continue;
      }
      if (stored_left_ > 0) {
        int64_t b = bits(8);
        if (b < 0) return fail("unexpected end of data");
        emit(static_cast<unsigned char>(b));
        stored_left_--;
        continue;
      }
      if (huffman_) {
        int sym = decode(lencode_);
        if (sym == -1) return fail("unexpected end of data");
        if (sym < 0) return fail("invalid Deflate64 code");
        if (sym < 256) {
          emit(static_cast<unsigned char>(sym));
          continue;
        }
        if (sym == 256) {
          huffman_ = false;
          continue;
        }
        sym -= 257;
        if (sym >= 29) return fail("invalid Deflate64 length");
        int64_t extra = bits(kLengthExtra[sym]);
        int dsym = decode(distcode_);
        if (extra < 0 || dsym == -1) return fail("unexpected end of data");
        if (dsym < 0 || dsym >= 32) return fail("invalid Deflate64 distance");
        int64_t dextra = bits(kDistExtra[dsym]);
        if (dextra < 0) return fail("unexpected end of data");
        const uint32_t dist = kDistBase[dsym] + static_cast<uint32_t>(dextra);
        // A distance may reach back neither past the start of the entry's output nor beyond the 64
        // KiB window.
        if (dist > std::min<uint64_t>(total_, kMask + 1)) {
          return fail("Deflate64 distance too far back");
        }
        // Length code 285 (sym 28) is base 3 plus 16 extra bits, so 3 to 65538 bytes, far more
        // than deflate's 258.
        copy_len_ = kLengthBase[sym] + static_cast<uint32_t>(extra);
        copy_dist_ = dist;
        continue;
      }
      // The final block has ended, so the call returns what it produced. A later call producing 0
      // marks the end of the stream.
      if (last_) break;
      int64_t head = bits(3);
      if (head < 0) return fail("unexpected end of data");
      last_ = (head & 1) != 0;
      const int type = static_cast<int>(head >> 1);
      if (type == 0) {
        // Stored blocks start on a byte boundary, so the bits left of the current byte are
        // dropped.
        bitbuf_ >>= bitcnt_ % 8;
        bitcnt_ -= bitcnt_ % 8;
        int64_t len = bits(16), nlen = bits(16);
        if (len < 0 || nlen < 0) return fail("unexpected end of data");
        // NLEN must be the one's complement of LEN in 16 bits.
        if (len != (~nlen & 0xffff)) return fail("invalid stored block lengths");
        stored_left_ = static_cast<uint32_t>(len);
      } else if (type == 1) {
        FixedTables();
        huffman_ = true;
      } else if (type == 2) {
        const char* err = DynamicTables(bits, decode);
        if (err != nullptr) return fail(err);
        huffman_ = true;
      } else {
        return fail("invalid block type");
      }
    }
    return static_cast<ssize_t>(produced);
  }

 private:
  static constexpr uint32_t kMask = 0xFFFF;
  static constexpr uint16_t kLengthBase[29] = {
      3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
  // The last length code carries 16 extra bits here, where deflate would give it none.
  static constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1,
                                               1, 1, 2, 2, 2, 2, 3, 3, 3, 3,
                                               4, 4, 4, 4, 5, 5, 5, 5, 16};
  // Codes 30 and 31 reach from 32769 and 49153 with 14 extra bits each, covering distances up to
  // 65536.
  static constexpr uint32_t kDistBase[32] = {
      1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
      49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
      2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
  static constexpr uint8_t kDistExtra[32] = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3, 4,
                                             4,  5,  5,  6,  6,  7,  7,  8,  8,  9, 9,
                                             10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

  // count holds the number of codes of each length from 1 to 15. symbol holds the symbols ordered
  // by code length, then by symbol value.
  struct Huffman {
    int16_t count[16];
    int16_t symbol[320];
  };

  // Canonical codes from code lengths; false when over-subscribed.
  // Incomplete codes are allowed (a block may use a single distance code).
  static bool Build(Huffman& h, const uint8_t* lengths, int n) {
    std::fill(std::begin(h.count), std::end(h.count), 0);
    for (int i = 0; i < n; i++) h.count[lengths[i]]++;
    // Length 0 means the symbol is unused, so it must not take a place among the codes.
    h.count[0] = 0;
    // left is the number of codes still free at each length. With three codes of length 1 it falls
    // to 2 − 3 = −1, and the table is refused.
    int left = 1;
    for (int len = 1; len <= 15; len++) {
      left <<= 1;
      left -= h.count[len];
      if (left < 0) return false;
    }
    int16_t offs[16];
    offs[1] = 0;
    // offs[len] is the first slot in symbol for codes of that length, so symbols are placed by
    // length and then by value.
    for (int len = 1; len < 15; len++)
      offs[len + 1] = static_cast<int16_t>(offs[len] + h.count[len]);
    for (int i = 0; i < n; i++) {
      if (lengths[i] != 0) h.symbol[offs[lengths[i]]++] = static_cast<int16_t>(i);
    }
    return true;
  }

  void FixedTables() {
    uint8_t lengths[320];
    int i = 0;
    for (; i < 144; i++) lengths[i] = 8;
    for (; i < 256; i++) lengths[i] = 9;
    for (; i < 280; i++) lengths[i] = 7;
    for (; i < 288; i++) lengths[i] = 8;
    Build(lencode_, lengths, 288);
    // Unlike deflate, all 32 fixed distance codes are valid, since codes 30 and 31 are used.
    for (i = 0; i < 32; i++) lengths[i] = 5;
    Build(distcode_, lengths, 32);
  }

  template <typename Bits, typename Decode>
  const char* DynamicTables(Bits& bits, Decode& decode) {
    static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                           11, 4,  12, 3, 13, 2, 14, 1, 15};
    // The block header gives the literal/length, distance and code-length code counts, biased by
    // 257, 1 and 4.
    int64_t nlen = bits(5), ndist = bits(5), ncode = bits(4);
    if (nlen < 0 || ndist < 0 || ncode < 0) return "unexpected end of data";
    nlen += 257;
    ndist += 1;
    ncode += 4;
    if (nlen > 286 || ndist > 32) return "invalid Deflate64 table sizes";
    uint8_t lengths[320] = {};
    for (int i = 0; i < ncode; i++) {
      int64_t v = bits(3);
      if (v < 0) return "unexpected end of data";
      lengths[kOrder[i]] = static_cast<uint8_t>(v);
    }
    // lencode_ briefly holds the code-length code; it is rebuilt from the decoded lengths below.
    if (!Build(lencode_, lengths, 19)) return "invalid Deflate64 code lengths";
    int index = 0;
    while (index < nlen + ndist) {
      int sym = decode(lencode_);
      if (sym == -1) return "unexpected end of data";
      if (sym < 0) return "invalid Deflate64 code lengths";
      if (sym < 16) {
        lengths[index++] = static_cast<uint8_t>(sym);
        continue;
      }
      uint8_t value = 0;
      int64_t repeat;
      // Code 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros and 18 writes 11
      // to 138 zeros.
      if (sym == 16) {
        if (index == 0) return "invalid Deflate64 code lengths";
        value = lengths[index - 1];
        repeat = bits(2);
        if (repeat >= 0) repeat += 3;
      } else if (sym == 17) {
        repeat = bits(3);
        if (repeat >= 0) repeat += 3;
      } else {
        repeat = bits(7);
        if (repeat >= 0) repeat += 11;
      }
      if (repeat < 0) return "unexpected end of data";
      // A repeat may not run past the total count of literal and distance lengths.
      if (index + repeat > nlen + ndist) return "invalid Deflate64 code lengths";
      while (repeat-- > 0) lengths[index++] = value;
    }
    // Without a length for symbol 256 the block could never end.
    if (lengths[256] == 0) return "Deflate64 block without an end code";
    if (!Build(lencode_, lengths, static_cast<int>(nlen)))
      return "invalid Deflate64 literal codes";
    if (!Build(distcode_, lengths + nlen, static_cast<int>(ndist))) {
      return "invalid Deflate64 distance codes";
    }
    return nullptr;
  }

  // Holds input bits not yet used, with bitcnt_ counting them; they carry over between Read calls.
  uint64_t bitbuf_ = 0;
  int bitcnt_ = 0;
  bool last_ = false;
  bool huffman_ = false;
  uint32_t stored_left_ = 0;
  // A back-reference cut short when the output filled up; it goes on at the next Read.
  uint32_t copy_len_ = 0;
  uint32_t copy_dist_ = 0;
  // Bytes produced so far in this entry, which bound how far a distance may reach.
  uint64_t total_ = 0;
  uint32_t wpos_ = 0;
  Huffman lencode_{};
  Huffman distcode_{};
  unsigned char window_[kMask + 1]{};
};

}  // namespace

// The decoding state of the methods beyond stored data; each library's
// stream is set up once and reset for every entry.
struct ZipEntryReader::Decoder {
  z_stream z{};
  // Once initialised, the zlib stream is kept and only reset for later entries.
  bool z_ready = false;
  bz_stream bz{};
  // bzip2 is set up anew for each entry and ended when its stream finishes or when the next entry
  // opens.
  bool bz_open = false;
  lzma_stream xz = LZMA_STREAM_INIT;
  bool xz_open = false;
  // Created once, on the first Zstandard entry, and initialised again for each one.
  ZSTD_DStream* zstd = nullptr;
  Inflate64 inflate64;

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

// True while unread input is buffered. It refills only once the buffer is used up, reading
// min(left_, 256 KiB) bytes at pos_. False when the entry's compressed bytes are spent or the read
// fails.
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
  // A bzip2 entry left unfinished by its caller still holds an open stream, which is ended here.
  d.CloseBzip2();
  // Flag bit 0 marks an encrypted entry. Method 99 is refused the same way.
  if ((e.flags & 0x1) != 0 || e.method == 99) return Refusal::kEncrypted;
  switch (e.method) {
    case 0:
    case 8:
    case 9:
    case 12:
    case 14:
    case 20:
    case 93:
    case 95:
      break;
    default:
      // Any other method is refused, with its name as the detail.
      detail_ = ZipMethodName(e.method);
      return Refusal::kUnsupported;
  }
  unsigned char h[30];
  if (e.local_offset > file_size_ || !ReadAt(fd_, e.local_offset, h, 30) ||
      U32(h) != 0x04034b50) {
    detail_ = "no local header";
    return Refusal::kDamaged;
  }
  // The data follows the 30-byte local header plus the name and extra field lengths stored in that
  // local header, which may differ from the central directory. Offset 100 with a 8-byte name and 4
  // extra bytes puts the data at 142.
  pos_ = e.local_offset + 30 + U16(h + 26) + U16(h + 28);
  // Written as a subtraction so that a huge compressed size cannot wrap the sum.
  if (pos_ > file_size_ || e.compressed_size > file_size_ - pos_) {
    detail_ = "data beyond the end of the archive";
    return Refusal::kDamaged;
  }
  left_ = e.compressed_size;
  switch (e.method) {
    case 9:
      d.inflate64.Reset();
      break;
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
      // The 4-byte header must announce exactly 5 property bytes. Both are skipped, so only the
      // raw LZMA stream is left for Read.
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
      // With flag bit 1 the size is unknown, and the stream ends at its end marker; otherwise the
      // declared uncompressed size ends it.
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
    case 20:
    case 93:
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
  // After the end, or with no room for output, a call returns 0 without reading.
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
    // Stored data is copied straight from the archive, at most n bytes and never past the entry's
    // compressed size.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(left_, n));
    if (!ReadAt(fd_, pos_, out, take)) return truncated();
    pos_ += take;
    left_ -= take;
    return static_cast<ssize_t>(take);
  }
  if (method_ == 9) {
    // Input reaches Inflate64 byte by byte from the same buffer, refilled through Fill; -1 marks
    // the end of the entry's bytes.
    auto next = [this]() -> int {
      if (in_begin_ == in_end_ && !Fill()) return -1;
      return in_[in_begin_++];
    };
    ssize_t got =
        d.inflate64.Read(next, reinterpret_cast<unsigned char*>(out), n, detail_);
    if (got == 0) done_ = true;
    return got;
  }
  for (;;) {
    // have is false once the entry's input is spent. The decoder is still called, so it can flush
    // output or report the end of its stream.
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
      case 14:
      case 95: {
        d.xz.next_in = in;
        d.xz.avail_in = avail;
        d.xz.next_out = reinterpret_cast<uint8_t*>(out);
        d.xz.avail_out = n;
        // LZMA_FINISH tells liblzma no more input will come. LZMA_BUF_ERROR is left to the
        // no-progress check below.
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
      case 20:
      case 93: {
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
    // Returns as soon as some output exists, so a call may give fewer than n bytes.
    if (produced > 0) return static_cast<ssize_t>(produced);
    // With no input left and nothing consumed or produced, the data ended before its stream did;
    // otherwise the loop feeds the decoder again.
    if (!have && consumed == 0) return truncated();
  }
}

}  // namespace larkspur::archiver
