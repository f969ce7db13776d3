/*
 * Writes the program's log, keeping the caller's thread off the disk. log formats each line on the
 * calling thread, pushes it onto a bounded deque under mu_, and wakes one writer thread. The
 * writer takes lines off one at a time, checks the file size, rotates by hard link or rename, and
 * prunes old rotations before appending. Error lines are also echoed to standard error and handed
 * to an optional CrashReporter. Init builds the one process-wide Logger and publishes it through
 * an atomic pointer that the free logging functions read.
 */
#include "internal/logging/logging.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <tuple>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/base/timeutil.h"

#ifndef LARKSPUR_SENTRY_DSN
#define LARKSPUR_SENTRY_DSN ""
#endif

namespace larkspur::logging {
namespace {

// g_logger owns the process logger; g_global is the lock-free view that Global() reads, set only
// after the logger is fully built.
std::once_flag g_once;
std::unique_ptr<Logger> g_logger;
std::atomic<Logger*> g_global{nullptr};

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Millisecond precision comes from the nanoseconds field: 123456789 ns prints as ".123".
std::string NowStamp() {
  base::TimePoint now = base::Clock::now();
  base::LocalTime t = base::ToLocal(now);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", t.year, t.month, t.day,
                     t.hour, t.minute, t.second, t.nanos / 1000000);
}

FILE* OpenAppend(const std::string& path, std::string* error) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // error may be null (rotation passes nullptr), so the message is built only when asked for.
    if (error) *error = fmt::format("open {}: {}", path, std::strerror(errno));
    return nullptr;
  }
  // The log names the user's folders and files: it is the owner's alone,
  // also when an older version made it readable to others.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0600);
  FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) {
    if (error) *error = fmt::format("open {}: {}", path, std::strerror(errno));
    ::close(fd);
  }
  return f;
}

// Writes to the standard logger (standard error with the date prefix); these
// lines are about logging itself, so they bypass the diagnostics switch.
void StandardLog(std::string_view text) {
  std::string line = base::DiagnosticPrefix();
  line.append(text).push_back('\n');
  // A single fwrite of the whole line keeps it together on standard error.
  fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only for a value outside the four enumerators.
  return "INFO";
}

// Example: FormatLine("t", kWarn, "a.cpp", 7, "moved", {"n", "2", "x"}) gives "t [WARN] a.cpp:7
// moved n=" followed by base::Quote("2") and a newline; the lone "x" is dropped.
std::string FormatLine(std::string_view time, Level level, std::string_view file,
                       int line, std::string_view message, Pairs pairs) {
  std::string out =
      fmt::format("{} [{}] {}:{} {}", time, LevelName(level), file, line, message);
  auto it = pairs.begin();
  // Counting down by two stops before a trailing odd element, so the iterator never passes the
  // end.
  for (size_t left = pairs.size(); left >= 2; left -= 2) {
    std::string_view key = *it++;
    std::string_view value = *it++;
    out.push_back(' ');
    out.append(key).push_back('=');
    out.append(base::Quote(value));
  }
  out.push_back('\n');
  return out;
}

std::string RotatedName(const std::string& path) {
  // The stamp has one-second resolution, so two rotations in the same second produce the same
  // name; rotateIfNeeded then adds a numeric suffix.
  return path + "." + base::FormatLocal(base::Clock::now(), "%Y%m%d-%H%M%S");
}

void PruneRotated(const std::string& path, size_t keep) {
  const std::string dir = base::Dir(path);
  const std::string prefix = base::Base(path) + ".";
  // Rotated names carry the second of their rotation; within one second a
  // freed name may be taken again, so the time of the last write decides.
  struct Rotated {
    std::string stamp;  // YYYYMMDD-HHMMSS
    int64_t written = 0;
    std::string name;
  };
  std::vector<Rotated> rotated;
  std::error_code ec;
  // With ec set, an unreadable directory yields no entries, so nothing is pruned and no exception
  // is thrown.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string rest = name.substr(prefix.size());
    // Requires a 15-character stamp with its dash at position 8; other files that share the prefix
    // are left alone.
    if (rest.size() < 15 || rest[8] != '-') continue;  // not one of ours
    struct stat st {};
    // lstat rather than stat, so symbolic links and non-regular entries are never counted or
    // removed.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    rotated.push_back({rest.substr(0, 15),
                       int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
                       std::move(name)});
  }
  if (rotated.size() <= keep) return;
  // Orders oldest first by stamp, then by last-write time within the same second, then by name,
  // which also sorts the ".N" suffixes.
  std::sort(rotated.begin(), rotated.end(), [](const Rotated& a, const Rotated& b) {
    return std::tie(a.stamp, a.written, a.name) < std::tie(b.stamp, b.written, b.name);
  });
  // Removes the first size - keep entries: with 7 rotated files and keep 5, indexes 0 and 1 go.
  for (size_t i = 0; i + keep < rotated.size(); i++) {
    ::unlink(base::Join({dir, rotated[i].name}).c_str());
  }
}

// ---- Logger -----------------------------------------------------------------

Logger::Logger(std::string path, FILE* file, Level level, int64_t max_size)
    : file_(file), file_path_(std::move(path)), max_size_(max_size), level_(level) {}

base::Result<std::unique_ptr<Logger>> Logger::New(const std::string& path, Level level,
                                                  int64_t max_size) {
  std::string error;
  FILE* f = OpenAppend(path, &error);
  if (f == nullptr) return base::Error(error);
  std::unique_ptr<Logger> logger(new Logger(path, f, level, max_size));
  // The thread captures the raw pointer; moving the unique_ptr later does not move the Logger, so
  // the pointer stays valid until the destructor joins the thread.
  logger->writer_ = std::thread([l = logger.get()] { l->writeLoop(); });
  return logger;
}

Logger::~Logger() {
  // The writer is joined before fclose, so no thread is still using file_ when it is closed.
  Close();
  if (file_ != nullptr) std::fclose(file_);
}

void Logger::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Releasing a hold here lets the writer drain the queue instead of waiting forever on a held
    // queue.
    held_ = false;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void Logger::HoldWriter(bool hold) {
  {
    std::lock_guard lock(mu_);
    held_ = hold;
  }
  // Wakes the writer so that releasing the hold resumes writing at once.
  cv_.notify_all();
}

void Logger::SetCrashReporter(std::shared_ptr<CrashReporter> reporter) {
  std::lock_guard lock(mu_);
  sentry_ = std::move(reporter);
}

bool Logger::sentryEnabled() const {
  std::lock_guard lock(mu_);
  return sentry_ != nullptr;
}

void Logger::log(Level level, const Message& msg, Pairs pairs) {
  // The level check comes first, so filtered lines cost neither the clock read nor the formatting.
  if (level < level_) return;
  std::string line = FormatLine(NowStamp(), level, BaseName(msg.where.file_name()),
                                static_cast<int>(msg.where.line()), msg.text, pairs);
  std::shared_ptr<CrashReporter> sentry;
  {
    std::lock_guard lock(mu_);
    // A closed logger or a full queue (kQueueCapacity lines) drops the file copy silently; error
    // lines still reach standard error and the reporter below.
    if (!closed_ && write_ch_.size() < kQueueCapacity) {
      // Error lines are copied because line is still written to standard error afterwards; other
      // lines are moved.
      write_ch_.push_back(level >= Level::kError ? line : std::move(line));
      cv_.notify_one();
    }
    // A copy of the shared_ptr taken under the lock keeps the reporter alive for Send, even if
    // SetCrashReporter replaces it meanwhile, and Send runs without mu_ held.
    sentry = sentry_;
  }
  if (level < Level::kError) return;
  fwrite(line.data(), 1, line.size(), stderr);
  if (sentry) sentry->Send(std::string(msg.text));
}

void Logger::writeLoop() {
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(mu_);
      // Once closed_ is set, the hold no longer blocks the writer, so Close always drains the
      // queue.
      cv_.wait(lock, [&] { return closed_ || (!held_ && !write_ch_.empty()); });
      // The queue is empty here only when closed_ caused the wake-up, so the thread exits after
      // writing every queued line.
      if (write_ch_.empty()) return;  // closed and drained
      line = std::move(write_ch_.front());
      write_ch_.pop_front();
    }
    // Checking before each write means the line that pushes the file past max_size_ is written
    // first and the next line starts the new file.
    rotateIfNeeded();
    // After a failed rotation file_ stays null and each line taken off the queue is discarded.
    if (file_ == nullptr) continue;
    fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }
}

void Logger::rotateIfNeeded() {
  if (file_ == nullptr) return;
  struct stat st {};
  if (::fstat(fileno(file_), &st) != 0) return;
  // Rotation happens only when the file is strictly larger than max_size_.
  if (st.st_size <= max_size_) return;
  std::fclose(file_);
  file_ = nullptr;
  // link() never replaces an existing name, so a second rotation within the
  // same second takes the next free suffix; the oldest beyond the last few
  // rotated files are removed afterwards.
  std::string target = RotatedName(file_path_);
  bool moved = ::link(file_path_.c_str(), target.c_str()) == 0;
  // Tries target.1 up to target.999 while the name is taken; any other link error, such as no
  // hard-link support, ends the loop at once.
  for (int n = 1; !moved && errno == EEXIST && n < 1000; n++) {
    moved = ::link(file_path_.c_str(), fmt::format("{}.{}", target, n).c_str()) == 0;
  }
  if (moved) {
    ::unlink(file_path_.c_str());
    file_ = OpenAppend(file_path_, nullptr);
    PruneRotated(file_path_, kKeepRotated);
    return;
  }
  // The file system may not support hard links: fall back to rename when
  // the name is free.
  struct stat probe {};
  // When the rotated name already exists, nothing is moved and the same, still oversized file is
  // reopened below.
  if (::stat(target.c_str(), &probe) != 0 &&
      ::rename(file_path_.c_str(), target.c_str()) != 0) {
    return;  // keep logging into nothing rather than into a file we could not move
  }
  file_ = OpenAppend(file_path_, nullptr);
  PruneRotated(file_path_, kKeepRotated);
}

// ---- global logger ------------------------------------------------------------

void Init(const std::string& dir) {
  // call_once also completes when the lambda returns early after a failure, so a failed Init is
  // not retried and Global() stays null.
  std::call_once(g_once, [&] {
    // The logs and the data directory above them are private (0700).
    if (base::Status made = base::MakeDirs(dir, 0700); !made.ok()) {
      StandardLog(fmt::format("logging: cannot create log dir {}: {}", dir,
                              made.error().message()));
      return;
    }
    struct stat st {};
    // Narrows group and other bits on an existing directory; lstat with S_ISDIR keeps a symbolic
    // link from being chmod-ed.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        (st.st_mode & 077) != 0) {
      ::chmod(dir.c_str(), st.st_mode & 0700);
    }
    std::string path = base::Join({dir, "larkspur.log"});
    auto logger = Logger::New(path, Level::kDebug, kMaxSize);
    if (!logger.ok()) {
      StandardLog(fmt::format("logging: cannot open log file {}: {}", path,
                              logger.error().message()));
      return;
    }
    g_logger = std::move(*logger);
    // Publishing with release after g_logger is set pairs with the acquire in Global(), so readers
    // see a fully built logger.
    g_global.store(g_logger.get(), std::memory_order_release);
    g_logger->log(Level::kInfo, "logging: initialized", {"path", path});
  });
}

const std::string& BuiltinDSN() {
  // The DSN comes from a compile-time macro that defaults to empty, which BuiltinDSN's callers
  // take as reporting off.
  static const std::string dsn = LARKSPUR_SENTRY_DSN;
  return dsn;
}

void InitSentry(const std::string& dsn) {
  Logger* logger = Global();
  if (logger == nullptr) {
    StandardLog("logging: InitSentry called before Init");
    return;
  }
  auto reporter = CrashReporter::New(dsn);
  if (!reporter.ok()) {
    // The reporter is not installed yet, so this error line goes to the file and standard error
    // only.
    logger->log(Level::kError, "sentry init failed",
                {"error", reporter.error().message()});
    return;
  }
  logger->SetCrashReporter(std::move(*reporter));
  logger->log(Level::kInfo, "sentry: enabled", {});
}

// Callers must handle nullptr: before Init, or after a failed Init, every logging call is a no-op.
Logger* Global() { return g_global.load(std::memory_order_acquire); }

// Debug, Info, Warn and Error only choose the level; the level filter and formatting happen in
// Logger::log.
void Debug(const Message& msg, Pairs pairs) {
  if (Logger* l = Global()) l->log(Level::kDebug, msg, pairs);
}
void Info(const Message& msg, Pairs pairs) {
  if (Logger* l = Global()) l->log(Level::kInfo, msg, pairs);
}
void Warn(const Message& msg, Pairs pairs) {
  if (Logger* l = Global()) l->log(Level::kWarn, msg, pairs);
}
void Error(const Message& msg, Pairs pairs) {
  if (Logger* l = Global()) l->log(Level::kError, msg, pairs);
}

}  // namespace larkspur::logging
