// Finding files with byte-for-byte identical content among files of equal
// size, reading as little as possible.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace larkspur::engine {

struct contentFile {
  std::string path;  // relative to the root
  int64_t size = 0;  // the size the scan saw
};

// How much a detection may hold in memory and open at once; tests shrink
// these to reach the paths taken for very large sets of alike files.
struct contentLimits {
  size_t bufferBudget = size_t{64} << 20;  // bytes of read buffers per worker
  size_t maxOpenPerWorker = 64;            // files kept open by one worker
  unsigned threads = 0;                    // 0: one per core
};

// Labels every file with a class: two files get the same label (0 or more)
// exactly when both have the same scanned size, both could be read whole,
// and their contents are identical. Files that share their content with no
// other file, or could not be read, get -1.
//
// Identity is proven by comparing the bytes, never by a hash alone. Only
// files that share their scanned size with another are opened. A first look
// reads files up to 8 KiB whole and larger ones at their first and last
// 4 KiB; only files still alike after it are read whole, side by side and
// sequentially, and a file stops being read as soon as it is unlike all the
// others. (A small file that still has a twin after the first look is read
// a second time for the comparison; more alike files than fit the limits
// below are hashed whole before being compared.) The work is spread over
// all cores. Anything that is not a regular file, changes size while being
// read, or fails to read is left out.
std::vector<int64_t> contentClasses(const std::string& root,
                                    const std::vector<contentFile>& files,
                                    const contentLimits& limits = {});

}  // namespace larkspur::engine
