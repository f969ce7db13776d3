#pragma once

#include <string>
#include <string_view>

namespace larkspur::base {

// Quote returns text in double quotes with backslash escapes, the way Go's
// strconv.Quote does: printable Unicode is kept, \" \\ \a \b \f \n \r \t \v
// are escaped, other control and invalid bytes become \xHH, and non-printable
// runes become \uHHHH or \UHHHHHHHH.
std::string Quote(std::string_view text);

// Decodes one UTF-8 rune at the start of text. Returns the rune and its length
// in bytes; an invalid or truncated sequence yields U+FFFD with length 1 (and
// an empty text length 0).
struct DecodedRune {
  char32_t rune;
  size_t size;
};
DecodedRune DecodeRune(std::string_view text);

// Whether the rune counts as printable: letters, marks, numbers, punctuation,
// symbols and the ASCII space.
bool IsPrint(char32_t rune);

// Appends the UTF-8 encoding of rune to out.
void AppendRune(std::string& out, char32_t rune);

bool ValidUTF8(std::string_view text);

}  // namespace larkspur::base
