#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace larkspur::base {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// Milliseconds since 1970-01-01 UTC, and back.
int64_t UnixMillis(TimePoint t);
TimePoint FromUnixMillis(int64_t ms);
int64_t NowMillis();

// Local broken-down time of t (the process's time zone).
struct LocalTime {
  int year, month, day, hour, minute, second;
  long nanos;
  long utc_offset_seconds;
  int weekday;  // 0 = Sunday
};
LocalTime ToLocal(TimePoint t);

// strftime over the local time of t.
std::string FormatLocal(TimePoint t, const char* strftime_format);

// RFC 3339 in local time with the local offset ("Z" for UTC) and the
// fractional seconds, trailing zeros removed, only when not zero.
std::string FormatRFC3339Local(TimePoint t);

// Parses an RFC 3339 date-time ("2024-01-02T03:04:05Z",
// "2024-01-02T03:04:05.123+08:00"); nullopt when malformed.
std::optional<TimePoint> ParseRFC3339(std::string_view text);

}  // namespace larkspur::base
