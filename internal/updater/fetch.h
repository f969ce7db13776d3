// HTTP(S) reads of the updater, and the failure codes helper (internal to
// the package).
#pragma once

#include <stop_token>
#include <string>

#include "internal/updater/updater.h"

namespace larkspur::updater {

// GETs url and returns the body of a 200 answer of at most max_bytes.
base::Result<std::string> FetchText(const std::string& url, size_t max_bytes,
                                    std::stop_token stop, std::string* code = nullptr);

// Sets *code (when code is given) and gives back err.
inline base::Error Coded(std::string* code, const char* what, base::Error err) {
  if (code != nullptr && !err.canceled()) *code = what;
  return err;
}

}  // namespace larkspur::updater
