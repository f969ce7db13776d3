/*
 * Quotes byte strings for display. Quote decodes UTF-8 one rune at a time with DecodeRune, copies
 * printable runes unchanged and escapes the rest, showing each invalid byte as \x and two hex
 * digits. IsPrint checks a table of rejected ranges first and then asks iswprint_l under a C.UTF-8
 * locale that is created on first use. ValidUTF8 and AppendRune share the same decoding and
 * encoding rules.
 */
#include "internal/base/quote.h"

#include <locale.h>
#include <wctype.h>

#include <array>

namespace larkspur::base {
namespace {

struct Range {
  char32_t lo, hi;
};

// Runes glibc calls printable that are not letters, marks, numbers,
// punctuation or symbols: the space separators other than U+0020, the format
// characters and the private use areas.
constexpr auto kNotPrintable = std::to_array<Range>({
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
});

locale_t Utf8Locale() {
  // As a function-local static, newlocale runs once on first use, and the locale then lives for
  // the rest of the process.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

void AppendHex(std::string& out, char32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Emits the low digits*4 bits, most significant nibble first; for example, value 0x7F with 2
  // digits gives "7f".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(value >> shift) & 0xF]);
  }
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  // Empty input reports size 0, so each caller checks for empty before advancing by size.
  if (s.empty()) return {0xFFFD, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  auto bits = [&](size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i]) & 0x3F);
  };
  // Lead bytes 0xC0 and 0xC1 are excluded because they could only start overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    // Each failure reports size 1, so the caller skips only the lead byte and resumes at the next
    // byte.
    if (!cont(1)) return {0xFFFD, 1};
    return {(static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {0xFFFD, 1};
    char32_t r = (static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) |
                 bits(2);
    // Rejects overlong three-byte forms and UTF-16 surrogates.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {0xFFFD, 1};
    char32_t r = (static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) |
                 (bits(2) << 6) | bits(3);
    if (r < 0x10000 || r > 0x10FFFF) return {0xFFFD, 1};
    return {r, 4};
  }
  return {0xFFFD, 1};
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.rune == 0xFFFD && d.size == 1) {
      // A literal U+FFFD is three bytes long, so size 1 means invalid.
      return false;
    }
    s.remove_prefix(d.size);
  }
  return true;
}

bool IsPrint(char32_t r) {
  // ASCII is decided directly: only 0x20 through 0x7E print, so the plain space counts as
  // printable.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  for (const Range& range : kNotPrintable) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  return iswprint_l(static_cast<wint_t>(r), Utf8Locale()) != 0;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    // An invalid byte is escaped by its value and is the only byte consumed; for example, a lone
    // 0xFF byte gives \xff.
    if (d.size == 1 && d.rune == 0xFFFD) {
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    char32_t r = d.rune;
    s.remove_prefix(d.size);
    // The quote and the backslash are checked before IsPrint, which would otherwise copy them
    // unescaped.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out.append("\\a"); continue;
      case '\b': out.append("\\b"); continue;
      case '\f': out.append("\\f"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      case '\v': out.append("\\v"); continue;
      default: break;
    }
    if (r < ' ' || r == 0x7F) {
      out.append("\\x");
      AppendHex(out, r, 2);
    } else if (r < 0x10000) {
      out.append("\\u");
      AppendHex(out, r, 4);
    } else {
      out.append("\\U");
      AppendHex(out, r, 8);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace larkspur::base
