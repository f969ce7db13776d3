#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace larkspur::base {

// Writes one diagnostic line to standard error, prefixed with the local date
// and time as "YYYY/MM/DD HH:MM:SS ". The message carries its own tag, such as
// "[scan] ". Lines are whole: concurrent callers never interleave.
void LogLine(std::string_view message);

// Diagnostics are on by default. A front end that owns the terminal (the
// command-line tidy) turns them off unless the user asked for them.
void SetDiagnostics(bool on);
bool DiagnosticsEnabled();

// The prefix of a diagnostic line for the current local time.
std::string DiagnosticPrefix();

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  if (!DiagnosticsEnabled()) return;
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace larkspur::base
