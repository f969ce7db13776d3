/*
 * Converts between system_clock time points, Unix milliseconds, local broken-down time and RFC
 * 3339 text. ToLocal and FormatLocal floor the time to whole seconds before localtime_r, so times
 * before 1970 land in the right second. FormatRFC3339Local builds on ToLocal. ParseRFC3339 checks
 * each field by hand, turns the civil date into seconds with DaysFromCivil, and subtracts the zone
 * offset.
 */
#include "internal/base/timeutil.h"

#include <time.h>

#include <cstdio>

namespace larkspur::base {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

int64_t UnixMillis(TimePoint t) {
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

TimePoint FromUnixMillis(int64_t ms) {
  return TimePoint(duration_cast<Clock::duration>(milliseconds(ms)));
}

int64_t NowMillis() { return UnixMillis(Clock::now()); }

LocalTime ToLocal(TimePoint t) {
  int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Floor division: -1.5 s gives ns = -1500000000, so secs -1 and frac -500000000 are corrected to
  // secs -2 and frac 500000000.
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                   tm.tm_hour,        tm.tm_min,     tm.tm_sec,
                   static_cast<long>(frac), tm.tm_gmtoff, tm.tm_wday};
}

std::string FormatLocal(TimePoint t, const char* strftime_format) {
  time_t tt = Clock::to_time_t(t);
  // to_time_t truncates toward zero; keep floor semantics for times before 1970.
  if (t.time_since_epoch().count() < 0 &&
      Clock::from_time_t(tt) != t) {
    tt -= 1;
  }
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[256];
  // strftime returns 0 when the result does not fit in 256 bytes, which yields an empty string.
  size_t n = strftime(buf, sizeof buf, strftime_format, &tm);
  return std::string(buf, n);
}

std::string FormatRFC3339Local(TimePoint t) {
  LocalTime lt = ToLocal(t);
  char buf[64];
  int n = snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", lt.year,
                   lt.month, lt.day, lt.hour, lt.minute, lt.second);
  std::string out(buf, n);
  if (lt.nanos != 0) {
    // Nine digits with the trailing zeros dropped, so 120000000 ns prints as ".12".
    snprintf(buf, sizeof buf, "%09ld", lt.nanos);
    std::string frac(buf);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = lt.utc_offset_seconds;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // Hours and minutes come from the magnitude of the offset: -19800 s gives "-05:30".
  snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return out + buf;
}

namespace {

// Reads exactly count decimal digits at pos. On failure out is left untouched, including when the
// digits would run past the end.
bool Digits(std::string_view s, size_t pos, size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + count; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Days from 1970-01-01 in the proleptic Gregorian calendar, with years counted from March so the
// leap day falls last. For 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and
// 4·146097 + 135080 − 719468 = 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<TimePoint> ParseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The size check runs after the first four digits are read and before any fixed index is used.
  // It requires the 19 date-time characters plus at least one for the zone.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' ||
      !Digits(s, 5, 2, month) || s[7] != '-' || !Digits(s, 8, 2, day) ||
      (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' ||
      !Digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  int max_day = kDays[month - 1] + (month == 2 && LeapYear(year) ? 1 : 0);
  if (day > max_day || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    // Each digit is weighted by its place in nanoseconds. After nine digits the scale is 0, so
    // further digits are accepted but add nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      pos++;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    pos++;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 60 + om) * 60;
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // The offset is subtracted to reach UTC, so 00:00:00+08:00 becomes 16:00 on the previous day.
  int64_t secs = DaysFromCivil(year, month, day) * 86400 + hour * 3600 +
                 minute * 60 + second - offset;
  return TimePoint(duration_cast<Clock::duration>(
      std::chrono::seconds(secs) + nanoseconds(nanos)));
}

}  // namespace larkspur::base
