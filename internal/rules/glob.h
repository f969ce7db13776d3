// Shell-style glob matching over one file name: case-sensitive and covering
// the whole name. "*" matches any run of characters other than "/", "?" one
// such character, "[...]" a character class ("^" negates, "a-z" is a range)
// and a backslash escapes the next character. A malformed pattern (an
// unclosed or empty class, a dangling backslash, a range with a missing end)
// never matches anything.
#pragma once

#include <string_view>

namespace larkspur::rules {

bool GlobMatch(std::string_view pattern, std::string_view name);

// Whether the pattern is well formed.
bool ValidGlob(std::string_view pattern);

}  // namespace larkspur::rules
