#pragma once

#include <string_view>

#include <fmt/format.h>

namespace larkspur::base {

// Writes one diagnostic line to standard error, prefixed with the local date
// and time as "YYYY/MM/DD HH:MM:SS ". The message carries its own tag, such as
// "[scan] ".
void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace larkspur::base
