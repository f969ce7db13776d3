// Small helpers the command-line modes share for paths they are given and
// names they print.
#pragma once

#include <string>
#include <string_view>

namespace larkspur::app {

// path made absolute against the current folder, cleaned.
std::string Absolute(const std::string& path);

// A name as it can be shown on a terminal: as it is, or quoted with escapes
// when it holds a line break, another control character or bytes that are
// not UTF-8, which would break the lines or drive the terminal.
std::string Shown(std::string_view name);

}  // namespace larkspur::app
