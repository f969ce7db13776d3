// Moving files and folders to the user's Trash, from where they can be
// restored. This is the only way the program deletes anything.
//
// The desktop's trash is laid out as freedesktop.org defines it: the
// home trash under $XDG_DATA_HOME/Trash, or the $topdir/.Trash/$uid and
// $topdir/.Trash-$uid folders of the file's own file system. An item is
// moved there by descriptor, from the folder the caller has already checked,
// so a folder swapped for a link in between cannot redirect the move.
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"

namespace larkspur::trash {

// Moves the file or folder at path to the Trash through the current
// implementation. Errors read "trash: <reason>"; an empty path gives
// "trash: empty path". Nothing is ever deleted outright. The folders of the
// path are followed as they are at the moment of the call.
base::Status MoveToTrash(const std::string& path);

// Moves the entry `name` of the folder open as dir_fd to the Trash. path is
// where that entry lives, for the restore information and for messages; it
// is never used to find the entry. name must be a single path segment.
// When entry is given, it receives where the item went: the absolute path
// of its entry in the trash's files folder, or an empty string when the
// desktop's trash (GIO) or an installed implementation took it and the
// place is not known.
base::Status MoveToTrashAt(int dir_fd, const std::string& name, const std::string& path,
                           std::string* entry = nullptr);

// The restore record (.trashinfo) that belongs to a trash entry given as
// the absolute path of the entry in the trash's files folder.
std::string InfoPathOf(const std::string& entry);

// An implementation returns an empty string on success, else the reason.
// Tests install one to stand in for the desktop's trash; it receives the
// path of the entry.
using Implementation = std::function<std::string(const std::string& path)>;

// Replaces the implementation and returns the previous one. An empty
// implementation means the desktop's trash, which is the default.
Implementation SetImplementation(Implementation impl);

// The desktop's trash through GIO, by path. Used only where the file's file
// system holds no usable trash folder.
std::string GioTrash(const std::string& path);

}  // namespace larkspur::trash
