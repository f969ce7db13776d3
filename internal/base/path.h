// Lexical path helpers for "/"-separated paths, with the semantics of Go's
// path/filepath on Unix. None of them touches the file system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace larkspur::base {

// Shortest lexically equivalent path: repeated "/" collapsed, "." segments
// dropped, ".." resolved against the preceding segment, no trailing "/".
// An empty path yields ".".
std::string Clean(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; all empty gives "".
std::string Join(std::initializer_list<std::string_view> elems);

// Path of target relative to base, both cleaned first. Fails when one is
// absolute and the other is not, or when base holds ".." segments that cannot
// be walked back: "Rel: can't make TARGET relative to BASE".
Result<std::string> Rel(std::string_view base, std::string_view target);

// Last element, trailing slashes removed; "" gives "." and "/" gives "/".
std::string Base(std::string_view path);

// Everything but the last element, cleaned; "" gives ".".
std::string Dir(std::string_view path);

// Extension of the last element: from its last "." on, or "" when none.
std::string Ext(std::string_view path);

bool IsAbs(std::string_view path);

}  // namespace larkspur::base
