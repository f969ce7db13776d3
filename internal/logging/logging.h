// The program's log: one process-wide Logger that formats lines on the
// caller's thread and hands them through a bounded queue to a single writer
// thread, which appends them to larkspur.log and rotates the file by size.
// Only the last few rotated files are kept.
// ERROR lines also go to standard error at once and, when crash reporting is
// on, to the crash-report service.
//
// Logging never fails and never blocks its caller on disk: set-up failures
// are written to standard error and leave logging off, a full queue drops
// the line, and write or rotation errors are ignored.
#pragma once

#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/error.h"

namespace larkspur::logging {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// "DEBUG", "INFO", "WARN" or "ERROR".
const char* LevelName(Level level);

inline constexpr int64_t kMaxSize = 10 * 1024 * 1024;
inline constexpr size_t kQueueCapacity = 1024;
// Rotated logs kept beside the current one; older ones are removed.
inline constexpr size_t kKeepRotated = 5;

// A log message together with the source position of the code that wrote it.
// It converts implicitly from a text, so that the caller's position is taken
// where the logging function is called.
struct Message {
  template <typename S>
  requires std::convertible_to<S, std::string_view> Message(
      const S& text,  // NOLINT: implicit on purpose
      std::source_location where = std::source_location::current())
      : text(std::string_view(text)), where(where) {}

  std::string_view text;
  std::source_location where;
};

// Key/value strings in pairs; a trailing lone key is dropped.
using Pairs = std::initializer_list<std::string_view>;

class CrashReporter;

class Logger {
 public:
  // Opens path for appending (created 0600 when missing, narrowed to 0600 when
  // others could read it) and starts the writer.
  static base::Result<std::unique_ptr<Logger>> New(const std::string& path, Level level,
                                                   int64_t max_size);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void log(Level level, const Message& msg, Pairs pairs);

  // Closes the queue and waits until the writer has written what it holds.
  void Close();

  const std::string& filePath() const { return file_path_; }
  void SetCrashReporter(std::shared_ptr<CrashReporter> reporter);
  bool sentryEnabled() const;

  // For tests: while held, the writer takes no line off the queue.
  void HoldWriter(bool hold);

 private:
  Logger(std::string path, FILE* file, Level level, int64_t max_size);
  void writeLoop();
  void rotateIfNeeded();

  FILE* file_ = nullptr;  // touched by the writer thread only
  std::string file_path_;
  int64_t max_size_;
  Level level_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> write_ch_;
  bool closed_ = false;
  bool held_ = false;
  std::shared_ptr<CrashReporter> sentry_;
  std::thread writer_;
};

// Formats one line as written to the file, without reading the clock or the
// caller's position (used by log and by tests).
std::string FormatLine(std::string_view time, Level level, std::string_view file,
                       int line, std::string_view message, Pairs pairs);

// The rotated name for path at the current local time:
// path + ".YYYYMMDD-HHMMSS".
std::string RotatedName(const std::string& path);

// Removes the rotated files of path (path + ".YYYYMMDD-HHMMSS[.N]") but the
// newest keep.
void PruneRotated(const std::string& path, size_t keep);

// Opens the process's logger in dir (larkspur.log) once; later calls do
// nothing.
void Init(const std::string& dir);
// Turns crash reporting on with dsn; needs Init first.
void InitSentry(const std::string& dsn);
// The crash-report address this build was made with (empty: off).
const std::string& BuiltinDSN();

// The process's logger, or nullptr before Init (or when it failed).
Logger* Global();

void Debug(const Message& msg, Pairs pairs = {});
void Info(const Message& msg, Pairs pairs = {});
void Warn(const Message& msg, Pairs pairs = {});
void Error(const Message& msg, Pairs pairs = {});

// ---- crash reports ----------------------------------------------------------

// Sends message events to a crash-report service's store endpoint, on a
// background thread of its own. A failed or slow send never reaches the
// caller; events beyond a small backlog are dropped.
class CrashReporter {
 public:
  // dsn: "scheme://KEY@host[:port]/PROJECT". The text of a returned error
  // never contains the key.
  static base::Result<std::shared_ptr<CrashReporter>> New(const std::string& dsn);
  ~CrashReporter();

  void Send(std::string message);
  // For tests: waits until every queued event was sent or given up.
  void Drain();

  const std::string& storeURL() const { return store_url_; }

 private:
  CrashReporter(std::string store_url, std::string key);
  void loop();
  struct Event {
    std::string message;
    std::string stack;  // JSON array text of frames
  };

  std::string store_url_;
  std::string key_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> queue_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace larkspur::logging
