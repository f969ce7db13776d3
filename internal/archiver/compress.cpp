#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/archiver/archiver.h"
#include "internal/archiver/detail.h"
#include "internal/archiver/zipwriter.h"
#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/timeutil.h"

namespace larkspur::archiver {
namespace {

// Files above this size are deflated while being written rather than in
// memory ahead of time.
constexpr int64_t kStreamAbove = 8 << 20;
// How far the compressing threads may run ahead of the writer.
constexpr size_t kWindowEntries = 512;
constexpr uint64_t kWindowBytes = 96 << 20;

enum class Mode { kStrict, kLenient };

struct Item {
  std::string name;
  std::string path;
  struct stat st {};
  size_t source = 0;  // index of the source it came from
};

struct Plan {
  std::vector<Item> items;
  // Strict mode: the problem that ended the walk, after the items before it.
  std::optional<base::Error> error;
  // Lenient mode: what was left out, and why.
  std::vector<std::string> left_out;
};

// Collects the entries of one source in walk order (lexical within each
// folder, links not followed), named relative to the source's parent folder.
class Walker {
 public:
  Walker(Plan& plan, Mode mode, const ZipWriter& archive, std::stop_token stop)
      : plan_(plan), mode_(mode), archive_(archive), stop_(std::move(stop)) {}

  // False when the walk was stopped (strict mode error or cancellation).
  bool Source(const std::string& source, size_t index) {
    const std::string clean = base::Clean(source);
    parent_ = base::Dir(clean);
    index_ = index;
    struct stat st {};
    if (::lstat(clean.c_str(), &st) != 0)
      return Problem(base::ErrnoError("lstat", clean));
    // A selected link to a folder stands for the folder: its contents go in.
    struct stat target {};
    if (S_ISLNK(st.st_mode) && ::stat(clean.c_str(), &target) == 0 &&
        S_ISDIR(target.st_mode)) {
      st = target;
    }
    return Visit(clean, st);
  }

 private:
  bool Problem(base::Error err) {
    if (mode_ == Mode::kLenient) {
      plan_.left_out.push_back(err.message());
      return true;
    }
    plan_.error = std::move(err);
    return false;
  }

  bool Visit(const std::string& path, const struct stat& st) {
    if (mode_ == Mode::kStrict && stop_.stop_requested()) {
      plan_.error = base::Canceled();
      return false;
    }
    // The archive being written never goes into itself.
    if (st.st_dev == archive_.dev() && st.st_ino == archive_.ino()) return true;
    // FIFOs, sockets and devices have no content to store, and opening a
    // FIFO would wait for a writer that never comes.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return true;
    base::Result<std::string> rel = base::Rel(parent_, path);
    if (!rel.ok()) return Problem(rel.error());
    if (*rel != ".") {
      Item item{*rel, path, st, index_};
      if (S_ISDIR(st.st_mode)) item.name += "/";
      plan_.items.push_back(std::move(item));
    }
    if (!S_ISDIR(st.st_mode)) return true;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return Problem(base::ErrnoError("open", path));
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* d = ::readdir(dir)) {
      std::string_view n = d->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    int read_err = errno;
    std::sort(names.begin(), names.end());
    std::vector<std::pair<std::string, struct stat>> children;
    children.reserve(names.size());
    bool ok = true;
    for (const std::string& n : names) {
      struct stat cst {};
      std::string child = path == "/" ? "/" + n : path + "/" + n;
      if (::fstatat(::dirfd(dir), n.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) {
        if (!Problem(base::ErrnoError("lstat", child))) {
          ok = false;
          break;
        }
        continue;
      }
      children.emplace_back(std::move(child), cst);
    }
    ::closedir(dir);
    if (!ok) return false;
    if (read_err != 0 && !Problem(base::ErrnoError("readdir", path, read_err)))
      return false;
    for (const auto& [child, cst] : children) {
      if (!Visit(child, cst)) return false;
    }
    return true;
  }

  Plan& plan_;
  Mode mode_;
  const ZipWriter& archive_;
  std::stop_token stop_;
  std::string parent_;
  size_t index_ = 0;
};

bool IsStreamed(const Item& item) {
  return S_ISREG(item.st.st_mode) && item.st.st_size > kStreamAbove;
}

ZipEntryInfo InfoOf(const Item& item) {
  return {item.name, item.st.st_mode, static_cast<int64_t>(item.st.st_mtim.tv_sec)};
}

// The deflated content of one entry, prepared ahead of the writer.
struct Job {
  bool done = false;
  std::optional<base::Error> error;
  std::string deflated;
  uint32_t crc = 0;
  uint64_t size = 0;
  uint16_t method = 8;  // 0 when the content is stored as it is
};

base::Status ReadWhole(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open", path);
  struct stat st {};
  ::fstat(fd, &st);
  out.clear();
  out.reserve(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1);
  char chunk[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::Error err = base::ErrnoError("read", path);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return base::Ok();
}

void Prepare(const Item& item, Job& job) {
  std::string content;
  if (S_ISLNK(item.st.st_mode)) {
    // A link is stored the usual unix way: its target is the content.
    content.resize(4096);
    ssize_t n = ::readlink(item.path.c_str(), content.data(), content.size());
    if (n < 0) {
      job.error = base::ErrnoError("readlink", item.path);
      return;
    }
    content.resize(static_cast<size_t>(n));
  } else if (base::Status s = ReadWhole(item.path, content); !s.ok()) {
    job.error = s.error();
    return;
  }
  job.size = content.size();
  Deflate(content, job.deflated, job.crc);
  // What deflate cannot shrink (tiny files, packed formats) is stored.
  if (job.deflated.size() >= content.size()) {
    job.deflated = std::move(content);
    job.method = 0;
  }
}

// Deflates the planned entries on every core while this thread writes them,
// in plan order, into the archive. Strict mode stops at the first problem,
// lenient mode leaves the entry out and goes on.
base::Status WriteEntries(std::stop_token stop, ZipWriter& zip, Plan& plan, Mode mode) {
  const std::vector<Item>& items = plan.items;
  std::vector<Job> jobs(items.size());
  std::mutex mu;
  std::condition_variable cv;
  size_t next = 0, written = 0;
  uint64_t in_flight = 0;
  bool abort = false;

  auto needs_work = [&](size_t i) {
    return !S_ISDIR(items[i].st.st_mode) && !IsStreamed(items[i]);
  };
  auto worker = [&] {
    for (;;) {
      size_t i;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] {
          return abort || next >= items.size() ||
                 (next < written + kWindowEntries && in_flight < kWindowBytes);
        });
        if (abort || next >= items.size()) return;
        i = next++;
        if (needs_work(i)) in_flight += static_cast<uint64_t>(items[i].st.st_size);
      }
      Job job;
      if (needs_work(i)) Prepare(items[i], job);
      {
        std::lock_guard lock(mu);
        job.done = true;
        jobs[i] = std::move(job);
      }
      cv.notify_all();
    }
  };
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  size_t work = 0;
  for (size_t i = 0; i < items.size() && work < cores; i++) work += needs_work(i) ? 1 : 0;
  std::vector<std::jthread> threads;
  for (size_t t = 0; t < std::max<size_t>(work, 1); t++) threads.emplace_back(worker);
  auto finish = [&](base::Status st) {
    {
      std::lock_guard lock(mu);
      abort = true;
    }
    cv.notify_all();
    threads.clear();
    return st;
  };

  for (size_t i = 0; i < items.size(); i++) {
    const Item& item = items[i];
    if (mode == Mode::kStrict && stop.stop_requested()) return finish(base::Canceled());
    // Lenient mode looks at cancellation only between sources.
    if (mode == Mode::kLenient && (i == 0 || items[i - 1].source != item.source) &&
        stop.stop_requested()) {
      return finish(base::Canceled());
    }
    Job job;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return jobs[i].done; });
      job = std::move(jobs[i]);
    }
    base::Status st;
    if (S_ISDIR(item.st.st_mode)) {
      st = zip.AddFolder(InfoOf(item));
    } else if (IsStreamed(item)) {
      int fd = ::open(item.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        st = base::ErrnoError("open", item.path);
      } else {
        st = zip.AddStreamed(InfoOf(item), fd, static_cast<uint64_t>(item.st.st_size),
                             mode == Mode::kStrict ? stop : std::stop_token());
        ::close(fd);
      }
    } else if (job.error) {
      st = *job.error;
    } else {
      st = zip.AddDeflated(InfoOf(item), job.crc, job.size, job.deflated, job.method);
    }
    {
      std::lock_guard lock(mu);
      written = i + 1;
      if (needs_work(i)) in_flight -= static_cast<uint64_t>(item.st.st_size);
    }
    cv.notify_all();
    // A file that cannot be read may be left out; an archive that cannot be
    // written ends the run in either mode.
    if (zip.broken()) return finish(*zip.broken());
    if (!st.ok() && mode == Mode::kStrict) return finish(st);
    if (!st.ok()) plan.left_out.push_back(st.error().message());
  }
  if (plan.error) return finish(*plan.error);
  return finish(base::Ok());
}

}  // namespace

base::Status CompressItem(std::stop_token stop, const std::string& source,
                          const std::string& archive) {
  // A missing source makes no archive at all.
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return base::ErrnoError("stat", source);
  ZipWriter zip;
  LARKSPUR_RETURN_IF_ERROR(zip.Create(archive));
  Plan plan;
  Walker(plan, Mode::kStrict, zip, stop).Source(source, 0);
  base::Status written = WriteEntries(stop, zip, plan, Mode::kStrict);
  base::Status closed = zip.Close();
  // A cut archive is worse than none: it goes.
  if (!written.ok() || !closed.ok()) ::unlink(archive.c_str());
  if (!written.ok()) return written;
  return closed;
}

base::Status CompressMultiple(std::stop_token stop,
                              const std::vector<std::string>& sources,
                              const std::string& archive,
                              std::vector<std::string>* left_out) {
  ZipWriter zip;
  LARKSPUR_RETURN_IF_ERROR(zip.Create(archive));
  Plan plan;
  Walker walker(plan, Mode::kLenient, zip, stop);
  for (size_t i = 0; i < sources.size(); i++) {
    if (stop.stop_requested()) {
      (void)zip.Close();
      ::unlink(archive.c_str());
      return base::Canceled();
    }
    walker.Source(sources[i], i);
  }
  base::Status written = WriteEntries(stop, zip, plan, Mode::kLenient);
  base::Status closed = zip.Close();
  if (!written.ok() || !closed.ok()) ::unlink(archive.c_str());
  if (!written.ok()) return written;
  if (!closed.ok()) return closed;
  if (left_out != nullptr) *left_out = std::move(plan.left_out);
  return base::Ok();
}

namespace {

// dir/name, or "stem (1).zip" and so on when anything holds that name.
std::string FreeArchivePath(const std::string& dir, const std::string& name) {
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (int n = 0; n < 10000; n++) {
    std::string path =
        base::Join({dir, n == 0 ? name : fmt::format("{} ({}){}", stem, n, ext)});
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return path;
  }
  return base::Join({dir, name});
}

}  // namespace

BatchCompressResult BatchCompress(std::stop_token stop,
                                  const std::vector<std::string>& sources,
                                  const ProgressFunc& progress,
                                  const std::string& output_dir,
                                  const std::string& archive_name, bool separate) {
  BatchCompressResult result;
  if (sources.empty()) return result;
  const std::string out_dir = output_dir.empty() ? base::Dir(sources[0]) : output_dir;
  (void)base::MakeDirs(out_dir, 0755);
  const int total = static_cast<int>(sources.size());
  if (separate) {
    for (int i = 0; i < total; i++) {
      if (stop.stop_requested()) return result;
      const std::string name = base::Base(sources[i]);
      const std::string archive = FreeArchivePath(out_dir, name + ".zip");
      if (progress) progress(i + 1, total, name, Percent(i, total));
      if (base::Status st = CompressItem(stop, sources[i], archive); !st.ok()) {
        result.Errors.push_back(fmt::format("{}: {}", name, st.error().message()));
        result.Failed++;
        continue;
      }
      result.OutputPaths.push_back(archive);
      result.TotalArchives++;
    }
  } else {
    // A source that does not exist is named, and when none is left no
    // archive is written at all.
    std::vector<std::string> present;
    for (const std::string& src : sources) {
      struct stat st {};
      if (::lstat(src.c_str(), &st) == 0) {
        present.push_back(src);
      } else {
        result.Errors.push_back(base::ErrnoError("lstat", src).message());
      }
    }
    if (present.empty()) {
      result.Failed = 1;
      if (progress) progress(1, 1, "", 100);
      return result;
    }
    std::string name = archive_name;
    if (name.empty()) {
      name = total == 1
                 ? base::Base(sources[0]) + ".zip"
                 : "Archive_" + base::FormatLocal(base::Clock::now(), "%Y%m%d_%H%M%S") +
                       ".zip";
    }
    if (!Lower(name).ends_with(".zip")) name += ".zip";
    if (progress) progress(1, 1, name, 50);
    const std::string archive = FreeArchivePath(out_dir, name);
    std::vector<std::string> left_out;
    if (base::Status st = CompressMultiple(stop, present, archive, &left_out); !st.ok()) {
      result.Failed = 1;
      result.Errors.push_back(st.error().message());
    } else {
      result.TotalArchives = 1;
      result.OutputPaths.push_back(archive);
      // The archive holds everything else; each file left out is named.
      for (std::string& why : left_out) result.Errors.push_back("left out: " + why);
    }
  }
  if (progress) progress(1, 1, "", 100);
  return result;
}

}  // namespace larkspur::archiver
