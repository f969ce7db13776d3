#include "internal/rules/text.h"

#include <locale.h>
#include <wctype.h>

#include "internal/base/quote.h"

namespace larkspur::rules {
namespace {

locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

bool IsASCII(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

template <typename AsciiFn, typename WideFn>
std::string MapRunes(std::string_view text, AsciiFn ascii, WideFn wide) {
  std::string out;
  out.reserve(text.size());
  if (IsASCII(text)) {
    for (char c : text) out.push_back(ascii(c));
    return out;
  }
  locale_t loc = Utf8Locale();
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text);
    text.remove_prefix(r.size);
    char32_t mapped = r.rune;
    if (r.rune < 0x80) {
      mapped = static_cast<unsigned char>(ascii(static_cast<char>(r.rune)));
    } else if (loc != static_cast<locale_t>(0) && r.rune != 0xFFFD) {
      mapped = static_cast<char32_t>(wide(static_cast<wint_t>(r.rune), loc));
    }
    base::AppendRune(out, mapped);
  }
  return out;
}

}  // namespace

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text);
    if (r.size == 1 && r.rune == 0xFFFD) break;  // invalid byte, not space
    if (!IsSpace(r.rune)) break;
    text.remove_prefix(r.size);
  }
  // Walk back over trailing runes: find the start of the last rune by
  // skipping continuation bytes, then decode it.
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      start--;
    }
    base::DecodedRune r = base::DecodeRune(text.substr(start));
    if (r.size != text.size() - start || !IsSpace(r.rune)) break;
    text.remove_suffix(r.size);
  }
  return text;
}

bool IsBlank(std::string_view text) { return TrimSpace(text).empty(); }

std::string ToLower(std::string_view text) {
  return MapRunes(
      text, [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; },
      [](wint_t r, locale_t loc) { return towlower_l(r, loc); });
}

std::string ToUpper(std::string_view text) {
  return MapRunes(
      text, [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; },
      [](wint_t r, locale_t loc) { return towupper_l(r, loc); });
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
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace larkspur::rules
