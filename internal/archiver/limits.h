// Bounds that stop archive bombs. Extraction uses the defaults; tests and the
// fuzzer pass smaller ones.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <utility>

#include "internal/archiver/archiver.h"

namespace larkspur::archiver {

struct ExtractLimits {
  // An entry may grow to the larger of this and the archive's own size.
  uint64_t entry_bytes = uint64_t{4} << 30;
  // An archive may write the larger of ratio times its size and total_bytes.
  uint64_t ratio = 100;
  uint64_t total_bytes = uint64_t{32} << 30;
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
