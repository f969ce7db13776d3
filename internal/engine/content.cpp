#include "internal/engine/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace larkspur::engine {
namespace {

// Files up to twice this size are read whole at the first look; larger ones
// only at both ends.
constexpr size_t kEdge = 4096;
constexpr size_t kMinChunk = size_t{64} << 10;
constexpr size_t kMaxChunk = size_t{1} << 20;
// Sets of alike files with at least this many bytes in all are read by all
// workers together, one set at a time, so that a single large set (say, a
// few big copies of one video) still keeps every core busy.
constexpr uint64_t kTeamBytes = uint64_t{64} << 20;

// Runs fn(i, worker) for i in [0, n) on up to `threads` threads, the
// calling one included; worker is the index of the thread (0 = caller).
template <typename F>
void ParallelFor(size_t n, unsigned threads, F&& fn) {
  if (n == 0) return;
  size_t workers = std::min<size_t>(std::max(threads, 1u), n);
  std::atomic<size_t> next{0};
  auto work = [&](size_t worker) {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) fn(i, worker);
  };
  std::vector<std::jthread> pool;
  pool.reserve(workers - 1);
  for (size_t t = 1; t < workers; t++) pool.emplace_back(work, t);
  work(0);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    Reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Opens a regular file for reading. Anything else a path may have turned
// into since the scan (a pipe, a device, a folder) is refused: reading a
// pipe could block for ever and a device could never end.
Fd OpenRegular(int dir, const std::string& path, int64_t* size) {
  Fd fd(openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.ok()) return fd;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fd();
  *size = st.st_size;
  return fd;
}

// Reads exactly n bytes at off; false on an error or an early end.
bool ReadFull(int fd, char* buf, size_t n, int64_t off) {
  while (n > 0) {
    ssize_t r = pread(fd, buf, n, off);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
    off += r;
  }
  return true;
}

// Whether the file ends at size, that is, it has not grown while read.
bool EndsAt(int fd, int64_t size) {
  char c;
  for (;;) {
    ssize_t r = pread(fd, &c, 1, size);
    if (r < 0 && errno == EINTR) continue;
    return r == 0;
  }
}

struct Probe {
  bool ok = false;
  int64_t size = 0;  // the size found on opening
  XXH128_hash_t key{};
};

// Reads up to n bytes at off, stopping early only at the end of the file;
// -1 on an error.
ssize_t ReadUpTo(int fd, char* buf, size_t n, int64_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, buf + got, n - got, off + static_cast<int64_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// The first look at one file: its current size and a hash of its whole
// content (small files) or of its first and last 4 KiB. Files whose probes
// differ cannot be identical; files whose probes agree still have to be
// compared.
Probe ProbeFile(int dir, const std::string& path, int64_t scanned) {
  Probe p;
  char buf[2 * kEdge + 1];
  if (scanned > 0 && static_cast<uint64_t>(scanned) <= 2 * kEdge) {
    // A small file is read whole at once, which also tells its current
    // size, so it needs no stat. It was a regular file when scanned (only
    // those have a size); a pipe put in its place fails to pread, and
    // anything that now holds more than the buffer takes the general path.
    Fd fd(openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.ok()) return p;
    ssize_t n = ReadUpTo(fd.get(), buf, sizeof buf, 0);
    if (n < 0) return p;
    if (static_cast<size_t>(n) <= 2 * kEdge) {
      p.size = n;
      p.key = XXH3_128bits(buf, static_cast<size_t>(n));
      p.ok = true;
      return p;
    }
  }
  Fd fd = OpenRegular(dir, path, &p.size);
  if (!fd.ok()) return p;
  size_t n = 0;
  if (static_cast<uint64_t>(p.size) <= 2 * kEdge) {
    n = static_cast<size_t>(p.size);
    if (!ReadFull(fd.get(), buf, n, 0)) return p;
  } else {
    n = 2 * kEdge;
    if (!ReadFull(fd.get(), buf, kEdge, 0) ||
        !ReadFull(fd.get(), buf + kEdge, kEdge, p.size - static_cast<int64_t>(kEdge))) {
      return p;
    }
  }
  p.key = XXH3_128bits(buf, n);
  p.ok = true;
  return p;
}

using Members = std::vector<size_t>;

// Read buffers kept by one worker from set to set, so that memory is not
// allocated (and faulted in) afresh for every set.
struct Scratch {
  std::vector<char> arena;
  char* Get(size_t bytes) {
    if (arena.size() < bytes) arena.resize(bytes);
    return arena.data();
  }
};

class Comparer {
 public:
  Comparer(int dir, const std::vector<contentFile>& files, const contentLimits& limits)
      : dir_(dir), files_(files), limits_(limits) {}

  // Splits files of one size whose probes agree into sets of identical
  // content; sets of one are dropped.
  std::vector<Members> Refine(const Members& members, int64_t size, unsigned team,
                              Scratch& scratch) {
    size_t k = members.size();
    if (Chunk(k, size) >= static_cast<uint64_t>(size) || k <= limits_.maxOpenPerWorker) {
      return Lockstep(members, size, team, scratch);
    }
    return HashThenCompare(members, size, team, scratch);
  }

 private:
  // Bytes read per file and round: whole files when all fit the budget,
  // else pieces of at most 1 MiB that do.
  size_t Chunk(size_t count, int64_t size) const {
    uint64_t whole = static_cast<uint64_t>(size);
    uint64_t budget = limits_.bufferBudget;
    if (whole <= kMaxChunk && whole * count <= budget) return static_cast<size_t>(whole);
    uint64_t chunk =
        std::clamp<uint64_t>(budget / std::max<size_t>(count, 1), kMinChunk, kMaxChunk);
    return static_cast<size_t>(std::min(chunk, whole));
  }

  // Reads all members side by side, chunk by chunk, and splits them wherever
  // their chunks differ; a member alone in its set is not read further.
  // When a chunk holds the whole file each file is opened only for its one
  // read, so any number of small files can be compared; otherwise the files
  // stay open from chunk to chunk.
  std::vector<Members> Lockstep(const Members& members, int64_t size, unsigned team,
                                Scratch& scratch) {
    size_t k = members.size();
    size_t chunk = Chunk(k, size);
    bool single = static_cast<uint64_t>(chunk) >= static_cast<uint64_t>(size);
    std::vector<Fd> fds(k);
    std::vector<char> alive(k, 1);
    std::vector<uint64_t> hashes(k, 0);
    char* arena = scratch.Get(std::max<size_t>(chunk * k, 1));
    auto buf = [&](size_t m) { return arena + m * chunk; };

    std::vector<Members> sets(1);
    for (size_t m = 0; m < k; m++) sets[0].push_back(m);
    Members active;
    int64_t off = 0;
    do {
      size_t n =
          static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk), size - off));
      active.clear();
      for (const Members& s : sets) active.insert(active.end(), s.begin(), s.end());
      bool hashed = active.size() > kCompareDirectly;
      ParallelFor(active.size(), n * active.size() >= kTeamBytes / 8 ? team : 1,
                  [&](size_t a, size_t) {
                    size_t m = active[a];
                    if (!fds[m].ok()) {
                      int64_t now = -1;
                      fds[m] = OpenRegular(dir_, files_[members[m]].path, &now);
                      if (now != size) fds[m].Reset();
                    }
                    bool ok = fds[m].ok() && ReadFull(fds[m].get(), buf(m), n, off) &&
                              (!single || EndsAt(fds[m].get(), size));
                    if (ok && hashed) hashes[m] = XXH3_64bits(buf(m), n);
                    if (!ok) alive[m] = 0;
                    if (!ok || single) fds[m].Reset();
                  });
      std::vector<Members> next;
      for (const Members& s : sets) Split(s, n, alive, hashes, buf, next);
      sets = std::move(next);
      // Members left alone need no more reading.
      std::vector<char> keep(k, 0);
      for (const Members& s : sets) {
        for (size_t m : s) keep[m] = 1;
      }
      for (size_t m = 0; m < k; m++) {
        if (!keep[m]) fds[m].Reset();
      }
      off += static_cast<int64_t>(n);
    } while (off < size && !sets.empty());

    if (!single) {
      for (const Members& s : sets) {
        for (size_t m : s) {
          if (!EndsAt(fds[m].get(), size)) alive[m] = 0;
        }
      }
    }
    std::vector<Members> out;
    for (const Members& s : sets) {
      Members real;
      for (size_t m : s) {
        if (alive[m]) real.push_back(members[m]);
      }
      if (real.size() >= 2) out.push_back(std::move(real));
    }
    return out;
  }

  // Sets of up to this many files are split by comparing chunks directly;
  // larger ones first bucket their chunks by a hash so that a set that falls
  // apart into many pieces does not cost a comparison per pair.
  static constexpr size_t kCompareDirectly = 8;

  template <typename Buf>
  static void Split(const Members& set, size_t n, const std::vector<char>& alive,
                    const std::vector<uint64_t>& hashes, Buf buf,
                    std::vector<Members>& out) {
    std::vector<Members> subs;
    std::unordered_multimap<uint64_t, size_t> by_hash;
    bool hashed = set.size() > kCompareDirectly;
    for (size_t m : set) {
      if (!alive[m]) continue;
      bool placed = false;
      auto try_sub = [&](size_t i) {
        if (std::memcmp(buf(subs[i].front()), buf(m), n) != 0) return false;
        subs[i].push_back(m);
        return true;
      };
      if (hashed) {
        auto [lo, hi] = by_hash.equal_range(hashes[m]);
        for (auto it = lo; it != hi && !placed; ++it) placed = try_sub(it->second);
      } else {
        for (size_t i = 0; i < subs.size() && !placed; i++) placed = try_sub(i);
      }
      if (placed) continue;
      if (hashed) by_hash.emplace(hashes[m], subs.size());
      subs.push_back(Members{m});
    }
    for (Members& s : subs) {
      if (s.size() >= 2) out.push_back(std::move(s));
    }
  }

  // For more alike files than can be held open or in memory together: hash
  // each file whole, then compare the files whose hashes agree, in batches
  // that each include one representative.
  std::vector<Members> HashThenCompare(const Members& members, int64_t size,
                                       unsigned team, Scratch& scratch) {
    std::vector<XXH128_hash_t> digest(members.size());
    std::vector<char> ok(members.size(), 0);
    std::vector<std::vector<char>> bufs(std::max(team, 1u));
    ParallelFor(members.size(), team, [&](size_t i, size_t worker) {
      ok[i] = HashWhole(dir_, files_[members[i]].path, size, bufs[worker], &digest[i]);
    });
    std::vector<size_t> order;
    for (size_t i = 0; i < members.size(); i++) {
      if (ok[i]) order.push_back(i);
    }
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return std::tie(digest[a].high64, digest[a].low64, a) <
             std::tie(digest[b].high64, digest[b].low64, b);
    });
    std::vector<Members> out;
    for (size_t i = 0; i < order.size();) {
      size_t j = i + 1;
      while (j < order.size() && XXH128_isEqual(digest[order[i]], digest[order[j]])) j++;
      if (j - i >= 2) {
        Members pending;
        for (size_t x = i; x < j; x++) pending.push_back(members[order[x]]);
        ConfirmAlike(std::move(pending), size, team, scratch, out);
      }
      i = j;
    }
    return out;
  }

  void ConfirmAlike(Members pending, int64_t size, unsigned team, Scratch& scratch,
                    std::vector<Members>& out) {
    size_t batch = std::max<size_t>(limits_.maxOpenPerWorker, 2) - 1;
    while (pending.size() >= 2) {
      if (pending.size() <= batch + 1) {
        for (Members& s : Lockstep(pending, size, team, scratch))
          out.push_back(std::move(s));
        return;
      }
      size_t rep = pending.front();
      Members same{rep};
      Members rest;
      for (size_t b = 1; b < pending.size(); b += batch) {
        Members group{rep};
        size_t end = std::min(pending.size(), b + batch);
        group.insert(group.end(), pending.begin() + static_cast<ptrdiff_t>(b),
                     pending.begin() + static_cast<ptrdiff_t>(end));
        Members with_rep;
        for (Members& s : Lockstep(group, size, team, scratch)) {
          if (std::find(s.begin(), s.end(), rep) != s.end()) with_rep = std::move(s);
        }
        for (size_t x = 1; x < group.size(); x++) {
          size_t f = group[x];
          if (std::find(with_rep.begin(), with_rep.end(), f) != with_rep.end()) {
            same.push_back(f);
          } else {
            rest.push_back(f);
          }
        }
      }
      if (same.size() >= 2) out.push_back(std::move(same));
      pending = std::move(rest);
    }
  }

  static bool HashWhole(int dir, const std::string& path, int64_t size,
                        std::vector<char>& buf, XXH128_hash_t* out) {
    int64_t now = -1;
    Fd fd = OpenRegular(dir, path, &now);
    if (!fd.ok() || now != size) return false;
    std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(),
                                                                   &XXH3_freeState);
    if (!state || XXH3_128bits_reset(state.get()) != XXH_OK) return false;
    buf.resize(kMaxChunk);
    for (int64_t off = 0; off < size;) {
      size_t n = static_cast<size_t>(
          std::min<int64_t>(static_cast<int64_t>(buf.size()), size - off));
      if (!ReadFull(fd.get(), buf.data(), n, off)) return false;
      XXH3_128bits_update(state.get(), buf.data(), n);
      off += static_cast<int64_t>(n);
    }
    if (!EndsAt(fd.get(), size)) return false;
    *out = XXH3_128bits_digest(state.get());
    return true;
  }

  int dir_;
  const std::vector<contentFile>& files_;
  contentLimits limits_;
};

}  // namespace

std::vector<int64_t> contentClasses(const std::string& root,
                                    const std::vector<contentFile>& files,
                                    const contentLimits& limits) {
  std::vector<int64_t> label(files.size(), -1);
  // Paths are opened relative to the root, which spares the kernel from
  // walking the root's own path again for every file.
  Fd dir(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return label;
  unsigned threads = limits.threads;
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);

  // Only files that share their scanned size with another can have a twin.
  std::vector<size_t> order(files.size());
  for (size_t i = 0; i < files.size(); i++) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::tie(files[a].size, a) < std::tie(files[b].size, b);
  });
  std::vector<size_t> shared;
  for (size_t i = 0; i < order.size();) {
    size_t j = i + 1;
    while (j < order.size() && files[order[j]].size == files[order[i]].size) j++;
    if (j - i >= 2)
      shared.insert(shared.end(), order.begin() + static_cast<ptrdiff_t>(i),
                    order.begin() + static_cast<ptrdiff_t>(j));
    i = j;
  }

  std::vector<Probe> probes(shared.size());
  ParallelFor(shared.size(), threads, [&](size_t i, size_t) {
    probes[i] = ProbeFile(dir.get(), files[shared[i]].path, files[shared[i]].size);
  });

  // Sets of files whose scanned size, current size and probe all agree.
  std::vector<size_t> alike;
  for (size_t i = 0; i < shared.size(); i++) {
    if (probes[i].ok) alike.push_back(i);
  }
  auto probe_key = [&](size_t i) {
    return std::make_tuple(files[shared[i]].size, probes[i].size, probes[i].key.high64,
                           probes[i].key.low64);
  };
  std::sort(alike.begin(), alike.end(), [&](size_t a, size_t b) {
    return std::make_pair(probe_key(a), shared[a]) <
           std::make_pair(probe_key(b), shared[b]);
  });
  struct Job {
    Members members;
    int64_t size;
  };
  std::vector<Job> team_jobs, solo_jobs;
  for (size_t i = 0; i < alike.size();) {
    size_t j = i + 1;
    while (j < alike.size() && probe_key(alike[j]) == probe_key(alike[i])) j++;
    if (j - i >= 2) {
      Job job{{}, probes[alike[i]].size};
      for (size_t x = i; x < j; x++) job.members.push_back(shared[alike[x]]);
      uint64_t bytes = static_cast<uint64_t>(job.size) * job.members.size();
      (bytes >= kTeamBytes ? team_jobs : solo_jobs).push_back(std::move(job));
    }
    i = j;
  }

  std::vector<std::vector<Members>> results(team_jobs.size() + solo_jobs.size());
  Comparer comparer(dir.get(), files, limits);
  std::vector<Scratch> scratch(threads);
  for (size_t i = 0; i < team_jobs.size(); i++) {
    results[i] =
        comparer.Refine(team_jobs[i].members, team_jobs[i].size, threads, scratch[0]);
  }
  ParallelFor(solo_jobs.size(), threads, [&](size_t i, size_t worker) {
    results[team_jobs.size() + i] =
        comparer.Refine(solo_jobs[i].members, solo_jobs[i].size, 1, scratch[worker]);
  });

  int64_t next = 0;
  for (const std::vector<Members>& sets : results) {
    for (const Members& s : sets) {
      for (size_t f : s) label[f] = next;
      next++;
    }
  }
  return label;
}

}  // namespace larkspur::engine
