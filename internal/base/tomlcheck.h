// A quick look over a TOML text before the TOML library parses it. The
// library follows dotted keys and table headers recursively, so a key of a
// hundred thousand segments exhausts the stack; texts nested beyond what any
// real file needs are refused here instead.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace larkspur::base {

// The deepest nesting a TOML text may use: segments of one key path or table
// header, and arrays or inline tables inside one another.
inline constexpr int kMaxTOMLNesting = 64;

// Fails with "line L, column C: ..." when the text nests deeper than
// kMaxTOMLNesting; any other fault is left to the parser.
Status CheckTOMLNesting(std::string_view text);

}  // namespace larkspur::base
