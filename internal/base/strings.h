#pragma once

#include <string>
#include <string_view>

namespace larkspur::base {

// Lower-cases text rune by rune with Unicode simple case mapping. Invalid
// UTF-8 bytes become U+FFFD, as Go's strings.ToLower does.
std::string ToLower(std::string_view text);

// Trims white space (Unicode White_Space in the ASCII and Latin-1 ranges
// and the common wide spaces) from both ends.
std::string_view TrimSpace(std::string_view text);

}  // namespace larkspur::base
