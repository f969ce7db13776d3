// Scans a folder the way a tidy does and reports the count, the time and the
// memory the result takes.
//
//   larkspur_scanbench ROOT [--quiet] [--plain]
//
// By default the scan has the options a tidy gives it (files without an
// extension typed by content, files changed moments ago looked at again);
// --plain scans with none.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "internal/scanner/scanner.h"

namespace {

long PeakRssKiB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ROOT [--quiet] [--plain]\n", argv[0]);
    return 2;
  }
  bool quiet = false, plain = false;
  for (int i = 2; i < argc; i++) {
    quiet = quiet || std::strcmp(argv[i], "--quiet") == 0;
    plain = plain || std::strcmp(argv[i], "--plain") == 0;
  }
  larkspur::scanner::Scanner scanner;
  if (!plain) {
    scanner.sniff_content = true;
    scanner.recent_window = std::chrono::seconds(5);
    scanner.recheck_pause = std::chrono::milliseconds(250);
  }
  long before = PeakRssKiB();
  auto start = std::chrono::steady_clock::now();
  auto result = scanner.Scan(std::stop_token{}, argv[1], true, false);
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (!result.ok()) {
    std::fprintf(stderr, "scan failed: %s\n", result.error().message().c_str());
    return 1;
  }
  long after = PeakRssKiB();
  if (!quiet) {
    size_t n = result->size();
    double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    std::printf("files: %zu\ntime: %.1f ms (%.0f files/s)\n", n, ms, n / (ms / 1000));
    std::printf("peak RSS: %ld KiB before, %ld KiB after; %.0f bytes per entry\n", before,
                after, n ? (after - before) * 1024.0 / n : 0.0);
  }
  return 0;
}
