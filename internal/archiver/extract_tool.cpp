// Extracts archives the way the application does and prints each result as
// one JSON line, for the corpus check (corpus_test.py).
// Usage: archiver_extract_tool OUTDIR ARCHIVE...
#include <cstdio>
#include <string>
#include <vector>

#include "internal/archiver/archiver.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: archiver_extract_tool OUTDIR ARCHIVE...\n");
    return 2;
  }
  std::vector<std::string> archives(argv + 2, argv + argc);
  larkspur::archiver::BatchExtractResult r =
      larkspur::archiver::BatchExtract({}, archives, argv[1], false);
  for (const auto& one : r.Results) {
    std::printf("%s\n", nlohmann::ordered_json(one).dump().c_str());
  }
  return 0;
}
