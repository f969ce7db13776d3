#include "internal/archiver/zipwriter.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <future>
#include <optional>
#include <thread>

#include "internal/archiver/archiver.h"
#include "internal/archiver/detail.h"
#include "internal/base/quote.h"
#include "internal/base/timeutil.h"

namespace larkspur::archiver {
namespace {

constexpr size_t kBufferSize = 1 << 20;
constexpr uint32_t kMax32 = 0xFFFFFFFF;
constexpr int kLevel = 6;
// A streamed file this large reserves room for 64-bit sizes in its header,
// since its deflated size could pass 4 GiB.
constexpr uint64_t kStreamZip64From = 0xF0000000;

void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v & 0xFFFF));
  Put16(s, static_cast<uint16_t>(v >> 16));
}
void Put64(std::string& s, uint64_t v) {
  Put32(s, static_cast<uint32_t>(v & kMax32));
  Put32(s, static_cast<uint32_t>(v >> 32));
}

uint16_t NameFlags(std::string_view name) {
  return !IsASCII(name) && base::ValidUTF8(name) ? 0x800 : 0;
}

// MS-DOS time and date in local time; before 1980 they cannot be expressed.
void DosTime(int64_t sec, uint16_t& time, uint16_t& date) {
  base::LocalTime t = base::ToLocal(base::Clock::from_time_t(static_cast<time_t>(sec)));
  if (t.year < 1980) {
    time = 0;
    date = (1 << 5) | 1;
    return;
  }
  time = static_cast<uint16_t>(t.hour << 11 | t.minute << 5 | t.second / 2);
  date = static_cast<uint16_t>((t.year - 1980) << 9 | t.month << 5 | t.day);
}

// The extended timestamp field (modification time only), when it fits.
std::string TimeExtra(int64_t sec) {
  std::string e;
  if (sec < 0 || sec > int64_t{kMax32}) return e;
  Put16(e, 0x5455);
  Put16(e, 5);
  e.push_back(1);
  Put32(e, static_cast<uint32_t>(sec));
  return e;
}

// A name that is not UTF-8 is stored as the file system's bytes, unflagged,
// as unzip on Linux reads it. Two extra fields go with it: our own mark that
// the bytes are exact, so that extracting gives back the same name, and the
// Unicode Path field with the name's most plausible reading for tools that
// show names as text.
std::string NameExtra(std::string_view name) {
  std::string e;
  if (IsASCII(name) || base::ValidUTF8(name)) return e;
  Put16(e, kRawNameTag);
  Put16(e, 1);
  e.push_back(1);
  std::string text = decodeFilename(name, true);
  if (base::ValidUTF8(text)) {
    Put16(e, 0x7075);
    Put16(e, static_cast<uint16_t>(5 + text.size()));
    e.push_back(1);
    Put32(e, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(name.data()),
                                         static_cast<uInt>(name.size()))));
    e += text;
  }
  return e;
}

uint32_t ExternalAttrs(mode_t mode) {
  uint32_t attrs = static_cast<uint32_t>(mode & 0xFFFF) << 16;
  if (S_ISDIR(mode)) attrs |= 0x10;
  if ((mode & 0200) == 0) attrs |= 0x01;
  return attrs;
}

constexpr size_t kChunkSize = 1 << 20;
constexpr size_t kDictSize = 32 << 10;

struct DeflatedChunk {
  std::string out;
  uint32_t crc = 0;
  size_t size = 0;
};

// Raw deflate of one chunk of a larger stream: primed with the data before
// it and ended with a sync flush, not as the last block.
DeflatedChunk DeflateChunk(std::string in, std::string dict) {
  DeflatedChunk c;
  c.size = in.size();
  c.crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(in.size())));
  z_stream zs{};
  deflateInit2(&zs, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  if (!dict.empty()) {
    deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dict.data()),
                         static_cast<uInt>(dict.size()));
  }
  c.out.resize(deflateBound(&zs, in.size()) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(c.out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(c.out.size() - zs.total_out);
    deflate(&zs, Z_SYNC_FLUSH);
    if (zs.avail_out != 0) break;
    c.out.resize(c.out.size() * 2);
  }
  c.out.resize(zs.total_out);
  deflateEnd(&zs);
  return c;
}

}  // namespace

void Deflate(std::string_view data, std::string& out, uint32_t& crc) {
  crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                    static_cast<uInt>(data.size())));
  z_stream zs{};
  deflateInit2(&zs, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  out.resize(deflateBound(&zs, data.size()));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
}

ZipWriter::~ZipWriter() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status ZipWriter::Create(const std::string& path) {
  path_ = path;
  // Always a new file: an existing one (or a link planted under the name)
  // is never written through.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd_ < 0) return base::ErrnoError("open", path);
  struct stat st {};
  if (::fstat(fd_, &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  buf_.reserve(kBufferSize);
  return base::Ok();
}

base::Status ZipWriter::Flush() {
  const char* p = buf_.data();
  size_t n = buf_.size();
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      broken_ = WriteError("write");
      buf_.clear();
      return *broken_;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  buf_.clear();
  return base::Ok();
}

base::Error ZipWriter::WriteError(std::string_view op) const {
  if (errno == ENOSPC || errno == EDQUOT)
    return base::Error("no space left to write " + path_);
  return base::ErrnoError(op, path_);
}

base::Status ZipWriter::Write(const void* data, size_t n) {
  // Once the archive could not be written, nothing more goes in.
  if (broken_) return *broken_;
  if (buf_.size() + n > kBufferSize) LARKSPUR_RETURN_IF_ERROR(Flush());
  offset_ += n;
  if (n >= kBufferSize) {
    buf_.assign(static_cast<const char*>(data), n);
    return Flush();
  }
  buf_.append(static_cast<const char*>(data), n);
  return base::Ok();
}

std::string ZipWriter::LocalHeader(const ZipEntryInfo& info, uint16_t method,
                                   uint32_t crc, uint64_t csize, uint64_t usize,
                                   bool zip64) const {
  uint16_t time, date;
  DosTime(info.mtime_sec, time, date);
  std::string extra;
  if (zip64) {
    Put16(extra, 0x0001);
    Put16(extra, 16);
    Put64(extra, usize);
    Put64(extra, csize);
  }
  extra += TimeExtra(info.mtime_sec);
  extra += NameExtra(info.name);
  std::string h;
  Put32(h, 0x04034b50);
  Put16(h, zip64 ? 45 : 20);
  Put16(h, NameFlags(info.name));
  Put16(h, method);
  Put16(h, time);
  Put16(h, date);
  Put32(h, crc);
  Put32(h, zip64 ? kMax32 : static_cast<uint32_t>(csize));
  Put32(h, zip64 ? kMax32 : static_cast<uint32_t>(usize));
  Put16(h, static_cast<uint16_t>(info.name.size()));
  Put16(h, static_cast<uint16_t>(extra.size()));
  h += info.name;
  h += extra;
  return h;
}

base::Status ZipWriter::AddFolder(const ZipEntryInfo& info) {
  central_.push_back({info, 0, 0, 0, 0, offset_});
  std::string h = LocalHeader(info, 0, 0, 0, 0, false);
  return Write(h.data(), h.size());
}

base::Status ZipWriter::AddDeflated(const ZipEntryInfo& info, uint32_t crc, uint64_t size,
                                    std::string_view deflated, uint16_t method) {
  const bool zip64 = size >= kMax32 || deflated.size() >= kMax32;
  central_.push_back({info, method, crc, deflated.size(), size, offset_});
  std::string h = LocalHeader(info, method, crc, deflated.size(), size, zip64);
  LARKSPUR_RETURN_IF_ERROR(Write(h.data(), h.size()));
  return Write(deflated.data(), deflated.size());
}

base::Status ZipWriter::AddStreamed(const ZipEntryInfo& info, int fd, uint64_t size_hint,
                                    std::stop_token stop) {
  const uint64_t start = offset_;
  const bool zip64 = size_hint >= kStreamZip64From;
  std::string h = LocalHeader(info, 8, 0, 0, 0, zip64);
  // Takes the partial entry back out so that the archive stays readable.
  auto rollback = [&](base::Error err) -> base::Status {
    buf_.clear();
    if (::ftruncate(fd_, static_cast<off_t>(start)) != 0 ||
        ::lseek(fd_, static_cast<off_t>(start), SEEK_SET) < 0) {
      return base::ErrnoError("truncate", path_);
    }
    offset_ = start;
    return err;
  };
  if (base::Status s = Write(h.data(), h.size()); !s.ok()) return rollback(s.error());

  // The file is cut into chunks deflated on every core at once, each primed
  // with the 32 KiB before it and ended on a byte boundary, so that joined
  // in order they make one deflate stream (closed by an empty final block).
  const size_t window = 2 * std::max(1u, std::thread::hardware_concurrency());
  std::deque<std::future<DeflatedChunk>> pending;
  std::string dict;
  uint32_t crc = 0;
  uint64_t usize = 0, csize = 0;
  std::optional<base::Error> failure;
  for (bool eof = false; !failure;) {
    if (stop.stop_requested()) {
      failure = base::Canceled();
      break;
    }
    if (!eof && pending.size() < window) {
      std::string chunk(kChunkSize, '\0');
      size_t have = 0;
      while (have < chunk.size()) {
        ssize_t n = ::read(fd, chunk.data() + have, chunk.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failure = base::ErrnoError("read", info.name);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
      }
      if (failure) break;
      eof = have < chunk.size();
      if (have == 0) continue;
      chunk.resize(have);
      // The last 32 KiB read so far primes the next chunk.
      std::string next_dict =
          dict + chunk.substr(chunk.size() - std::min(chunk.size(), kDictSize));
      if (next_dict.size() > kDictSize) next_dict.erase(0, next_dict.size() - kDictSize);
      // On its own thread, or on this one when no thread can be had.
      pending.push_back(std::async(std::launch::async | std::launch::deferred,
                                   DeflateChunk, std::move(chunk), std::move(dict)));
      dict = std::move(next_dict);
      continue;
    }
    if (pending.empty()) break;
    DeflatedChunk c = pending.front().get();
    pending.pop_front();
    crc = static_cast<uint32_t>(crc32_combine(crc, c.crc, static_cast<z_off_t>(c.size)));
    usize += c.size;
    csize += c.out.size();
    if (base::Status s = Write(c.out.data(), c.out.size()); !s.ok()) failure = s.error();
  }
  // Waits for chunks still being deflated before their inputs go.
  for (auto& f : pending) f.wait();
  if (!failure) {
    static constexpr char kEmptyFinalBlock[] = {0x03, 0x00};
    csize += sizeof kEmptyFinalBlock;
    if (base::Status s = Write(kEmptyFinalBlock, sizeof kEmptyFinalBlock); !s.ok()) {
      failure = s.error();
    }
  }
  if (!failure && !zip64 && (usize >= kMax32 || csize >= kMax32)) {
    failure = base::Error(info.name + ": file grew past 4 GiB while being compressed");
  }
  if (failure) return rollback(*failure);

  // The sizes are known only now: write them into the header already on disk.
  LARKSPUR_RETURN_IF_ERROR(Flush());
  std::string sizes;
  Put32(sizes, crc);
  Put32(sizes, zip64 ? kMax32 : static_cast<uint32_t>(csize));
  Put32(sizes, zip64 ? kMax32 : static_cast<uint32_t>(usize));
  bool ok =
      ::pwrite(fd_, sizes.data(), sizes.size(), static_cast<off_t>(start + 14)) == 12;
  if (ok && zip64) {
    std::string big;
    Put64(big, usize);
    Put64(big, csize);
    ok = ::pwrite(fd_, big.data(), 16,
                  static_cast<off_t>(start + 30 + info.name.size() + 4)) == 16;
  }
  if (!ok) {
    broken_ = WriteError("write");
    return rollback(*broken_);
  }
  central_.push_back({info, 8, crc, csize, usize, start});
  return base::Ok();
}

base::Status ZipWriter::Close() {
  if (fd_ < 0) return base::Ok();
  const uint64_t cd_start = offset_;
  std::optional<base::Error> failure;
  auto write = [&](const std::string& s) {
    if (failure) return;
    if (base::Status st = Write(s.data(), s.size()); !st.ok()) failure = st.error();
  };
  for (const Central& c : central_) {
    const bool zip64 = c.usize >= kMax32 || c.csize >= kMax32 || c.offset >= kMax32;
    uint16_t time, date;
    DosTime(c.info.mtime_sec, time, date);
    std::string extra;
    if (zip64) {
      Put16(extra, 0x0001);
      Put16(extra, 24);
      Put64(extra, c.usize);
      Put64(extra, c.csize);
      Put64(extra, c.offset);
    }
    extra += TimeExtra(c.info.mtime_sec);
    extra += NameExtra(c.info.name);
    std::string h;
    Put32(h, 0x02014b50);
    Put16(h, static_cast<uint16_t>(3 << 8 | (zip64 ? 45 : 20)));
    Put16(h, zip64 ? 45 : 20);
    Put16(h, NameFlags(c.info.name));
    Put16(h, c.method);
    Put16(h, time);
    Put16(h, date);
    Put32(h, c.crc);
    Put32(h, zip64 ? kMax32 : static_cast<uint32_t>(c.csize));
    Put32(h, zip64 ? kMax32 : static_cast<uint32_t>(c.usize));
    Put16(h, static_cast<uint16_t>(c.info.name.size()));
    Put16(h, static_cast<uint16_t>(extra.size()));
    Put16(h, 0);  // comment
    Put16(h, 0);  // disk
    Put16(h, 0);  // internal attributes
    Put32(h, ExternalAttrs(c.info.mode));
    Put32(h, zip64 ? kMax32 : static_cast<uint32_t>(c.offset));
    h += c.info.name;
    h += extra;
    write(h);
  }
  const uint64_t cd_end = offset_;
  const uint64_t cd_size = cd_end - cd_start;
  const uint64_t count = central_.size();
  std::string tail;
  if (count >= 0xFFFF || cd_size >= kMax32 || cd_start >= kMax32) {
    Put32(tail, 0x06064b50);
    Put64(tail, 44);
    Put16(tail, 3 << 8 | 45);
    Put16(tail, 45);
    Put32(tail, 0);
    Put32(tail, 0);
    Put64(tail, count);
    Put64(tail, count);
    Put64(tail, cd_size);
    Put64(tail, cd_start);
    Put32(tail, 0x07064b50);
    Put32(tail, 0);
    Put64(tail, cd_end);
    Put32(tail, 1);
  }
  Put32(tail, 0x06054b50);
  Put16(tail, 0);
  Put16(tail, 0);
  Put16(tail, static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
  Put16(tail, static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
  Put32(tail, static_cast<uint32_t>(std::min<uint64_t>(cd_size, kMax32)));
  Put32(tail, static_cast<uint32_t>(std::min<uint64_t>(cd_start, kMax32)));
  Put16(tail, 0);
  write(tail);
  if (!failure) {
    if (base::Status st = Flush(); !st.ok()) failure = st.error();
  }
  if (::close(fd_) != 0 && !failure) failure = WriteError("close");
  fd_ = -1;
  if (failure) return *failure;
  return base::Ok();
}

}  // namespace larkspur::archiver
