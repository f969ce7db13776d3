#include <sys/random.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "internal/domain/domain.h"

namespace larkspur::domain {
namespace {

std::atomic<RandomSource> g_source{nullptr};

// Identifiers are made by the hundred thousand during a scan, so random bytes
// are drawn from the kernel a block at a time into a per-thread buffer.
struct RandomBuffer {
  unsigned char bytes[4096];
  size_t used = sizeof bytes;
};

bool OsRandom(unsigned char* out, size_t len) {
  thread_local RandomBuffer buf;
  if (buf.used + len > sizeof buf.bytes) {
    size_t filled = 0;
    while (filled < sizeof buf.bytes) {
      ssize_t n = getrandom(buf.bytes + filled, sizeof buf.bytes - filled, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      filled += static_cast<size_t>(n);
    }
    buf.used = 0;
  }
  for (size_t i = 0; i < len; i++) out[i] = buf.bytes[buf.used + i];
  // Never hand out the same bytes twice.
  for (size_t i = 0; i < len; i++) buf.bytes[buf.used + i] = 0;
  buf.used += len;
  return true;
}

std::string Hex(const unsigned char* data, size_t len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (size_t i = 0; i < len; i++) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0xF];
  }
  return out;
}

}  // namespace

void SetRandomSourceForTesting(RandomSource source) { g_source.store(source); }

std::string NewID() {
  unsigned char bytes[12];
  RandomSource source = g_source.load(std::memory_order_relaxed);
  bool ok = source != nullptr ? source(bytes, sizeof bytes) : OsRandom(bytes, sizeof bytes);
  if (ok) return Hex(bytes, sizeof bytes);

  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  localtime_r(&ts.tv_sec, &tm);
  char text[32];
  int n = snprintf(text, sizeof text, "%02d%02d%02d.%09ld", tm.tm_hour, tm.tm_min,
                   tm.tm_sec, ts.tv_nsec);
  return Hex(reinterpret_cast<const unsigned char*>(text), static_cast<size_t>(n));
}

}  // namespace larkspur::domain
