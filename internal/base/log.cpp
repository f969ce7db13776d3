#include "internal/base/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "internal/base/timeutil.h"

namespace larkspur::base {
namespace {

std::atomic<bool> g_diagnostics{true};

}  // namespace

void SetDiagnostics(bool on) { g_diagnostics.store(on, std::memory_order_relaxed); }

bool DiagnosticsEnabled() { return g_diagnostics.load(std::memory_order_relaxed); }

std::string DiagnosticPrefix() { return FormatLocal(Clock::now(), "%Y/%m/%d %H:%M:%S "); }

void LogLine(std::string_view message) {
  if (!DiagnosticsEnabled()) return;
  std::string line = DiagnosticPrefix();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  static std::mutex mu;
  std::lock_guard lock(mu);
  fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace larkspur::base
