/*
 * Implements the rule text helpers on UTF-8 text. IsBlank reuses TrimSpace, ToUpper decodes rune
 * by rune and maps non-ASCII runes through a C.UTF-8 locale, and Split cuts on a single byte.
 */
#include "internal/rules/text.h"

#include <locale.h>
#include <wctype.h>

#include "internal/base/quote.h"

namespace larkspur::rules {
namespace {

// The locale is made once, on first use. If C.UTF-8 cannot be made it stays 0, and ToUpper then
// leaves non-ASCII runes as they are.
locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

bool IsBlank(std::string_view text) { return TrimSpace(text).empty(); }

std::string ToUpper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    base::DecodedRune d = base::DecodeRune(text);
    text.remove_prefix(d.size);
    char32_t r = d.rune;
    if (r >= 'a' && r <= 'z') {
      r -= 32;
    } else if (r >= 0x80 && r != 0xFFFD && Utf8Locale() != static_cast<locale_t>(0)) {
      r = static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), Utf8Locale()));
    }
    if (r < 0x80) {
      out.push_back(static_cast<char>(r));
    } else {
      base::AppendRune(out, r);
    }
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    // Adjacent separators give an empty part, so "a//b" splits into a, "" and b.
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace larkspur::rules
