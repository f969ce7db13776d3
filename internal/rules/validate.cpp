/*
 * Checks and normalises rule pack fields. ParseSize trims and upper-cases the text, strips one
 * unit suffix, requires a plain decimal, converts it with from_chars and clamps the byte count to
 * the int64 range. The path checks split a relative path on "/" and reject traversal, backslashes
 * and names that Windows cannot hold. validateTemplate pairs each "{" with the next "}" and
 * accepts only listed placeholders, and two list helpers drop blank entries.
 */
#include "internal/rules/validate.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "internal/base/quote.h"
#include "internal/rules/text.h"

namespace larkspur::rules {
namespace {

// Matched exactly, case included, so {YYYY} and {year} are unsupported.
constexpr auto kPlaceholders =
    std::to_array<std::string_view>({"{yyyy}", "{MM}", "{dd}", "{extension}", "{stem}"});

constexpr auto kReservedDeviceNames = std::to_array<std::string_view>({
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
    "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
    "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
});

// Accepts a plain decimal number: optional sign, digits with an optional
// fraction, optional exponent. Hexadecimal forms, infinities and NaN are not
// sizes, so they are rejected here rather than left to the converter.
bool IsDecimalNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++, digits++;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++, digits++;
  }
  // Fraction digits count too, so ".5" and "5." pass while ".", "+" and "" fail.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++, exp_digits++;
    if (exp_digits == 0) return false;
  }
  // Anything left over, as in "1.2.3" or "0X10", fails here.
  return i == s.size();
}

// Only ASCII letters are folded; every other byte must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

base::Result<int64_t> ParseSize(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return int64_t{0};
  // Upper-casing lets the units match in any case. The error messages then show the upper-cased
  // number, such as "TEN" for "ten MB".
  std::string upper = ToUpper(trimmed);
  std::string_view num = upper;
  double unit = 1;
  auto strip = [&](std::string_view suffix, double value) {
    if (num.size() < suffix.size() || num.substr(num.size() - suffix.size()) != suffix) {
      return false;
    }
    num.remove_suffix(suffix.size());
    unit = value;
    return true;
  };
  // Only the first matching suffix is stripped, and the two-letter units come before B because
  // each of them also ends in B. Example: " 0.5 MB " trims to "0.5 MB", loses MB, trims to "0.5"
  // and gives 0.5 * 1048576 = 524288.
  strip("TB", 1099511627776.0) || strip("GB", 1073741824.0) || strip("MB", 1048576.0) ||
      strip("KB", 1024.0) || strip("B", 1.0);
  num = TrimSpace(num);

  // "MB" alone leaves an empty number, reported as "".
  if (!IsDecimalNumber(num)) {
    return base::Errorf("invalid size {}: parsing {}: invalid syntax", base::Quote(num),
                        base::Quote(num));
  }
  std::string_view digits = num;
  bool negative = false;
  // The sign is removed here because from_chars does not accept a leading '+'.
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Underflow to a tiny number is harmless; only an overflow is an error.
    bool overflow = false;
    for (char c : digits) {
      if (c == 'E' || c == 'e') break;
      if (c >= '1' && c <= '9') overflow = true;
    }
    // A mantissa with a non-zero digit and an out-of-range result overflowed
    // unless the exponent was negative.
    size_t e = digits.find('E');
    if (e != std::string_view::npos && e + 1 < digits.size() && digits[e + 1] == '-') {
      overflow = false;
    }
    if (overflow) {
      return base::Errorf("invalid size {}: parsing {}: value out of range",
                          base::Quote(num), base::Quote(num));
    }
    // An underflow such as "1e-400" counts as zero bytes.
    value = 0;
  } else if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return base::Errorf("invalid size {}: parsing {}: invalid syntax", base::Quote(num),
                        base::Quote(num));
  }
  if (negative) value = -value;
  // Truncation goes toward zero: "1.9" gives 1 byte and "-1KB" gives -1024.
  double bytes = std::trunc(value * unit);
  // Converting a double outside the int64 range is undefined, so sizes beyond
  // it are held at the largest (or smallest) representable byte count.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // "9e18KB" is about 9.2e21 bytes, past 2^63, so it becomes the int64 maximum.
  if (bytes >= kLimit) return std::numeric_limits<int64_t>::max();
  if (bytes <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(bytes);
}

// The whole-path checks run first, then each segment in order, so the first bad segment decides
// the message. "nul/.." reports the device name and "../nul" the traversal, and a trailing slash
// leaves an empty last segment.
base::Status validateRelativePath(std::string_view path) {
  if (path.empty()) return base::Error("empty path");
  if (path.front() == '/') return base::Error("absolute path not allowed");
  if (path.find('\\') != std::string_view::npos) {
    return base::Error("反斜杠路径不合法，请使用正斜杠");
  }
  for (std::string_view seg : Split(path, '/')) {
    if (seg.empty() || seg == "." || seg == "..") {
      return base::Error("path traversal / empty segment not allowed");
    }
    LARKSPUR_RETURN_IF_ERROR(validatePathSegment(seg));
  }
  return base::Ok();
}

base::Status validatePathSegment(std::string_view segment) {
  // Reserved characters are checked first, then the last character, then the device name.
  if (segment.find_first_of("<>:\"/\\|?*") != std::string_view::npos) {
    return base::Errorf("segment {} 包含 Windows 保留字符 < > : \" | ? *",
                        base::Quote(segment));
  }
  if (!segment.empty() && (segment.back() == ' ' || segment.back() == '.')) {
    return base::Errorf("segment {} 不能以空格或点结尾（Windows 会静默剥离）",
                        base::Quote(segment));
  }
  // Without a dot, the whole segment is the stem.
  std::string_view stem = segment.substr(0, segment.find('.'));
  for (std::string_view name : kReservedDeviceNames) {
    if (EqualFoldASCII(stem, name)) {
      return base::Errorf("segment {} 使用 Windows 保留设备名 {}", base::Quote(segment),
                          name);
    }
  }
  return base::Ok();
}

base::Status validateTemplate(std::string_view tmpl) {
  size_t pos = 0;
  // Each "{" pairs with the next "}" after it, and the text between, braces included, must equal a
  // placeholder, so "{{yyyy}" is one unknown placeholder. A "}" with no "{" before it is plain
  // text.
  while ((pos = tmpl.find('{', pos)) != std::string_view::npos) {
    size_t close = tmpl.find('}', pos + 1);
    if (close == std::string_view::npos) {
      return base::Errorf("unclosed placeholder in template {}", base::Quote(tmpl));
    }
    std::string_view placeholder = tmpl.substr(pos, close - pos + 1);
    bool known = false;
    for (std::string_view p : kPlaceholders) known = known || p == placeholder;
    if (!known) {
      return base::Errorf("unsupported placeholder {} in template {}",
                          base::Quote(placeholder), base::Quote(tmpl));
    }
    pos = close + 1;
  }
  return base::Ok();
}

std::vector<std::string> nonEmpty(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& s : list) {
    // Kept entries stay untrimmed.
    if (!IsBlank(s)) out.push_back(s);
  }
  return out;
}

std::vector<std::string> normalizeExtensions(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& s : list) {
    std::string ext = ToLower(TrimSpace(s));
    if (ext.empty()) continue;
    // ".TAR.GZ" becomes ".tar.gz" and " JPG" becomes ".jpg".
    if (ext.front() != '.') ext.insert(ext.begin(), '.');
    out.push_back(std::move(ext));
  }
  return out;
}

}  // namespace larkspur::rules
