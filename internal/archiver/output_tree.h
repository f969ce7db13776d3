// Writing extracted entries under one output folder without ever following a
// symbolic link: every folder below the output folder is opened relative to
// its parent with O_NOFOLLOW, so a link planted in the tree (before or during
// extraction) cannot redirect a write outside it.
#pragma once

#include <sys/types.h>

#include <cstdint>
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

  // Creates base (and its parents) and, when wrapper is not empty, a new
  // folder inside it named wrapper, or "wrapper (1)", "wrapper (2)"... when
  // that name is taken (by anything, a link included): what is already there
  // is never written into. The tree's root is that folder; its name goes to
  // *made when given.
  base::Status Open(const std::string& base, const std::string& wrapper,
                    std::string* made = nullptr);

  // A name in the root folder that nothing holds yet: name, or "stem (1).ext"
  // and so on.
  std::string FreeName(const std::string& name) const;

  // Creates the folder at rel (a clean relative path) and its missing parents.
  bool MakeDir(std::string_view rel, mode_t mode);

  // A file being written. A file that already exists is not touched until
  // Commit: the new content goes to a temporary file beside it, which then
  // replaces it (so another hard link to the old file keeps the old content,
  // and a failed entry leaves the old file as it was).
  struct Pending {
    int fd = -1;
    int dir = -1;      // the parent folder, owned by the pending file
    std::string name;  // in dir
    std::string temp;  // in dir; empty when writing to name directly
  };

  // Starts the regular file at rel, creating its parent folders; false when
  // any part of the way is not a plain folder or the target exists and is
  // not a regular file.
  bool Begin(std::string_view rel, mode_t mode, Pending& out);
  // Puts the written file in place; false (and the file removed) on failure.
  bool Commit(Pending& p);
  // Removes what was written; an existing file under the name stays as it was.
  void Abort(Pending& p);

  // Makes rel another name of the regular file at target_rel (a copy where
  // the file system refuses the link), replacing a regular file at rel.
  bool Link(std::string_view target_rel, std::string_view rel, mode_t mode);

  // Removes the folder Open made when nothing went into it (a failed
  // archive leaves no empty folder behind); true when it is gone.
  bool RemoveIfEmpty();

  // Removes the regular file at rel.
  void RemoveFile(std::string_view rel);

  // Sets the modification time of the folder at rel (the root when empty).
  void SetDirTime(std::string_view rel, int64_t sec, int64_t nsec);

  // The root folder's descriptor, for file-system queries.
  int root() const { return root_; }

 private:
  int DirFd(std::string_view rel_dir);
  // A descriptor of the folder at rel_dir that the caller owns, or -1.
  int OpenDir(std::string_view rel_dir);

  int root_ = -1;
  int base_ = -1;     // the folder holding the one Open made
  std::string made_;  // the name of the folder Open made, if it made one
  int cached_fd_ = -1;
  std::string cached_rel_;
};

}  // namespace larkspur::archiver
