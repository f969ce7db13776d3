// `larkspur --duplicates DIR... [--json] [--min-size N]`: lists the duplicate
// folders and files under the folders given; nothing is moved.
#pragma once

#include <string>
#include <vector>

namespace larkspur::app {

// Runs the mode; args[0] is "--duplicates". Returns the exit code: 0 when
// the search ran (with or without duplicates), 1 when it failed, 2 for bad
// arguments.
int DuplicatesMode(const std::vector<std::string>& args);

}  // namespace larkspur::app
