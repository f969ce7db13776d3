// The one limit extraction keeps: free space on the destination's file
// system. Extraction uses the defaults; tests and the fuzzer pass their own.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>

#include "internal/archiver/archiver.h"

namespace larkspur::archiver {

struct ExtractLimits {
  // Extraction stops before the free space would drop below the smaller of
  // these two: a fixed amount and a share of the file system's size.
  uint64_t reserve_bytes = uint64_t{1} << 30;
  uint64_t reserve_percent = 5;
  // While an entry is written, free space is measured again after this many
  // bytes.
  uint64_t recheck_bytes = uint64_t{16} << 20;
  // Measures the file system holding the open folder fd: free bytes (for an
  // unprivileged user) and its size. False when it cannot tell; extraction
  // then goes on. Empty: fstatvfs.
  std::function<bool(int fd, uint64_t& free, uint64_t& size)> measure;
};

std::pair<ExtractResult, base::Status> ExtractZipLimited(std::stop_token stop,
                                                         const std::string& archive,
                                                         const std::string& output_dir,
                                                         bool trash,
                                                         const ExtractLimits& limits);
std::pair<ExtractResult, base::Status> ExtractTarGzLimited(std::stop_token stop,
                                                           const std::string& archive,
                                                           const std::string& output_dir,
                                                           bool trash,
                                                           const ExtractLimits& limits);

}  // namespace larkspur::archiver
