// Moving files and folders to the user's Trash, from where they can be
// restored. This is the only way the program deletes anything.
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"

namespace larkspur::trash {

// Moves the file or folder at path to the Trash through the current
// implementation. Errors read "trash: <reason>"; an empty path gives
// "trash: empty path". Nothing is ever deleted outright.
base::Status MoveToTrash(const std::string& path);

// An implementation returns an empty string on success, else the reason.
using Implementation = std::function<std::string(const std::string& path)>;

// Replaces the implementation (tests install fakes); returns the previous one.
Implementation SetImplementation(Implementation impl);

// The desktop's trash through GIO (freedesktop.org Trash specification).
std::string GioTrash(const std::string& path);

}  // namespace larkspur::trash
