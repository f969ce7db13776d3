// Runs one archive or large-file operation for the timing script
// (run_archive_bench.sh), so that it can be measured beside other tools.
#include <cstdio>
#include <string>

#include "internal/archiver/archiver.h"
#include "internal/storage/storage.h"

using namespace larkspur;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: archive_bench extract ARCHIVE OUTDIR | compress SRC ARCHIVE | "
                 "scan ROOT\n");
    return 2;
  }
  const std::string mode = argv[1];
  // Extract takes exactly one archive, so success means that exactly one archive succeeded.
  if (mode == "extract" && argc == 4) {
    archiver::BatchExtractResult r =
        archiver::BatchExtract({}, {argv[2]}, argv[3], false);
    // Results[0] is read only after this check.
    if (r.Succeeded != 1) return 1;
    std::printf("%d files\n", r.Results[0].ExtractedFiles);
    return 0;
  }
  if (mode == "compress" && argc == 4) {
    base::Status st = archiver::CompressItem({}, argv[2], argv[3]);
    if (!st.ok()) std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return st.ok() ? 0 : 1;
  }
  // Scan needs only ROOT, and any further arguments are ignored.
  if (mode == "scan") {
    auto items = storage::Scanner().Scan({}, argv[2], 0, 0, 500);
    if (!items.ok()) return 1;
    std::printf("%zu items\n", items->size());
    return 0;
  }
  // An unknown mode, or extract or compress with the wrong argument count, ends with the same code
  // as the usage error.
  return 2;
}
