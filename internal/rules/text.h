// Small text helpers shared by the rule pack parser and matcher. Case folding
// and white space follow Unicode, so that a pack written in any language
// compares the way its author expects.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace larkspur::rules {

// Whether the rune is Unicode white space (the ASCII blanks, U+0085, U+00A0
// and the space separators).
bool IsSpace(char32_t rune);

// text without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view text);

// Whether text is empty or only white space.
bool IsBlank(std::string_view text);

// Lower-cases every rune (simple case mapping). Invalid UTF-8 bytes come out
// as U+FFFD; ASCII text takes a fast path.
std::string ToLower(std::string_view text);

// Upper-cases every rune, like ToLower.
std::string ToUpper(std::string_view text);

// Splits text on every occurrence of sep (which must be non-empty); an empty
// text gives one empty part.
std::vector<std::string_view> Split(std::string_view text, char sep);

}  // namespace larkspur::rules
