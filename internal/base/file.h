#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "internal/base/error.h"

namespace larkspur::base {

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

// Truncates (or creates with mode) and writes the file in place.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Writes data to path + ".tmp", flushes it, then renames it over path, so a
// reader sees either the old or the new content. The temporary file is
// removed when anything fails.
Status WriteFileAtomic(const std::string& path, std::string_view data,
                       mode_t mode);

// Creates the directory and its missing parents with mode (like mkdir -p).
Status MakeDirs(const std::string& path, mode_t mode);

}  // namespace larkspur::base
