// Walks a source root into the flat list of files that the rule analysis and
// the planner work on. It never changes anything on disk.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/domain/domain.h"

namespace larkspur::scanner {

struct Scanner {
  // Lists the files under root, depth-first with each directory's entries in
  // byte-wise name order. Hidden entries (unless include_hidden), ".git",
  // "node_modules", "__pycache__", well-known clutter files and symbolic
  // links are left out; with recursive off only the root's own files are
  // listed. When the token is set the entries found so far are returned
  // without error; any other failure returns the error and no entries.
  base::Result<std::vector<domain::FileEntry>> Scan(std::stop_token stop,
                                                    const std::string& root,
                                                    bool recursive,
                                                    bool include_hidden) const;
};

// The lower-cased extension of a file name, dot included: "Photo.JPG" gives
// ".jpg", ".bashrc" and "README" give "", "notes." gives ".".
std::string ExtensionOf(std::string_view name);

}  // namespace larkspur::scanner
