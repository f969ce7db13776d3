// The JSON text that crosses between the interface and the native side.
//
// File names on Linux are bytes, not always UTF-8. Such names cross the bridge
// losslessly: each byte that is not part of valid UTF-8 is written as the lone
// surrogate U+DC80..U+DCFF (the byte plus 0xDC00, "\udcXX" in the JSON text),
// and those escapes turn back into the raw bytes when a text is read. A page
// sees the surrogates as ordinary string contents and sends them back as is.
//
// Reading also limits nesting, so that a hostile request cannot exhaust the
// stack of whatever walks the value afterwards.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/shell/registry.h"

namespace larkspur::shell {

inline constexpr int kMaxJSONDepth = 128;

struct WireParseError {
  bool too_deep = false;  // nested deeper than kMaxJSONDepth
  std::string message;
};

// Parses one JSON value (surrounding white space allowed). Returns false and
// fills error on malformed or too deeply nested text.
bool ParseWire(std::string_view text, Json& out, WireParseError& error);

// Writes j as compact JSON, non-ASCII UTF-8 kept as is and invalid bytes as
// \udcXX escapes.
std::string DumpWire(const Json& j);
void AppendWire(std::string& out, const Json& j);
// Appends s as one JSON string the same way.
void AppendWireString(std::string& out, std::string_view s);

}  // namespace larkspur::shell
