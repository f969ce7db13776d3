// Small text helpers shared by the rule pack parser and matcher. Case folding
// and white space follow Unicode, so that a pack written in any language
// compares the way its author expects.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/strings.h"

namespace larkspur::rules {

using base::ToLower;
using base::TrimSpace;

// Whether text is empty or only white space.
bool IsBlank(std::string_view text);

// Upper-cases every rune (simple case mapping). Invalid UTF-8 bytes come out
// as U+FFFD; ASCII text takes a fast path.
std::string ToUpper(std::string_view text);

// Splits text on every occurrence of sep; an empty text gives one empty part.
std::vector<std::string_view> Split(std::string_view text, char sep);

}  // namespace larkspur::rules
