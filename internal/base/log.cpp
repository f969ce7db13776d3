/*
 * Writes timestamped diagnostic lines to standard error behind a process-wide on/off flag. Each
 * line is written whole under a mutex, so lines from concurrent threads do not interleave.
 */
#include "internal/base/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "internal/base/timeutil.h"

namespace larkspur::base {

namespace {
std::atomic<bool> diagnostics{true};
}  // namespace

void SetDiagnostics(bool on) { diagnostics.store(on); }

void LogLine(std::string_view message) {
  if (!diagnostics.load()) return;
  std::string line = FormatLocal(Clock::now(), "%Y/%m/%d %H:%M:%S ");
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // The line is built before locking, so only the fwrite is serialised.
  static std::mutex mu;
  std::lock_guard lock(mu);
  fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace larkspur::base
