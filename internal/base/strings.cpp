/*
 * Lower-cases and trims UTF-8 text rune by rune, decoding with DecodeRune and re-encoding with
 * AppendRune from quote.h. Non-ASCII lowering goes through towlower_l with one shared C.UTF-8
 * locale. Trimming tests runes against a fixed white-space set from both ends.
 */
#include "internal/base/strings.h"

#include <locale.h>
#include <wctype.h>

#include "internal/base/quote.h"

namespace larkspur::base {
namespace {

locale_t Utf8Locale() {
  // Created on the first call and then shared by every later ToLower call.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // Besides the listed code points, U+2000 to U+200A count as space.
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string ToLower(std::string_view s) {
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out;
  out.reserve(s.size());
  // Every byte is below 0x80, so shifting A to Z by 32 gives the whole result without decoding.
  if (ascii) {
    for (char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    return out;
  }
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    s.remove_prefix(d.size);
    char32_t r = d.rune;
    if (r >= 'A' && r <= 'Z') {
      r += 32;
    } else if (r >= 0x80 && r != 0xFFFD) {
      r = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), Utf8Locale()));
    }
    AppendRune(out, r);
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!(d.size > 0 && IsSpaceRune(d.rune) && !(d.rune == 0xFFFD && d.size == 1))) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    // Walk back to the start of the last rune.
    size_t start = s.size() - 1;
    // At most three continuation bytes are stepped over, since a UTF-8 rune is at most four bytes
    // long.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           s.size() - start < 4) {
      start--;
    }
    DecodedRune d = DecodeRune(s.substr(start));
    // A tail that does not decode as exactly one rune, such as an invalid or truncated sequence,
    // ends the trimming.
    if (d.size != s.size() - start || !IsSpaceRune(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

}  // namespace larkspur::base
