// Writing extracted entries under one output folder without ever following a
// symbolic link: every folder below the output folder is opened relative to
// its parent with O_NOFOLLOW, so a link planted in the tree (before or during
// extraction) cannot redirect a write outside it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace larkspur::archiver {

class OutputTree {
 public:
  OutputTree() = default;
  ~OutputTree();
  OutputTree(const OutputTree&) = delete;
  OutputTree& operator=(const OutputTree&) = delete;

  // Creates base (and its parents) and, when wrapper is not empty, the folder
  // wrapper inside it, which must not be a link. The tree's root is base/wrapper.
  base::Status Open(const std::string& base, const std::string& wrapper);

  // Creates the folder at rel (a clean relative path) and its missing parents.
  bool MakeDir(std::string_view rel, mode_t mode);

  // Creates or truncates the regular file at rel for writing, creating its
  // parent folders; -1 when any part of the way is not a plain folder or the
  // target is not a regular file.
  int CreateFile(std::string_view rel, mode_t mode);

 private:
  int DirFd(std::string_view rel_dir);

  int root_ = -1;
  int cached_fd_ = -1;
  std::string cached_rel_;
};

}  // namespace larkspur::archiver
