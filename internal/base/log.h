#pragma once

#include <string_view>

#include <fmt/format.h>

namespace larkspur::base {

// Writes one diagnostic line to standard error, prefixed with the local date
// and time as "YYYY/MM/DD HH:MM:SS ". The message carries its own tag, such as
// "[scan] ".
void LogLine(std::string_view message);

// Switches the diagnostic lines on or off for the whole process (on by
// default). The command line switches them off unless asked to be verbose.
void SetDiagnostics(bool on);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace larkspur::base
