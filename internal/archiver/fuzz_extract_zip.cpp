// libFuzzer target: extracts arbitrary bytes as a zip archive into a temporary
// folder and aborts when anything outside the output folder changed.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/archiver/limits.h"

namespace fs = std::filesystem;
using larkspur::archiver::ExtractLimits;
using larkspur::archiver::ExtractZipLimited;

namespace {

// Creates one private temporary folder per process on first use and reuses it for every input; if
// mkdtemp fails, the fuzzer aborts.
const std::string& Cage() {
  static const std::string dir = [] {
    std::string tmpl = fs::temp_directory_path().string() + "/larkspur-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    return tmpl;
  }();
  return dir;
}

void Write(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

// Each input rewrites the sentinel and the archive, extracts into out, and checks that the
// sentinel is unchanged and that the folder holds only its three names.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string cage = Cage();
  const std::string sentinel = cage + "/sentinel.txt";
  const std::string out = cage + "/out";
  static const std::string kSentinel = "untouched";
  Write(sentinel, reinterpret_cast<const uint8_t*>(kSentinel.data()), kSentinel.size());
  const std::string archive = cage + "/in.zip";
  Write(archive, data, size);
  fs::create_directories(out);

  // Pretends a small disk, so that no entry may declare more than 4 MiB.
  ExtractLimits limits;
  limits.reserve_bytes = 0;
  // With reserve_bytes at 0, the reserve is min(0, 5% of 1 GiB) = 0, so the whole reported 4 MiB
  // may be written.
  limits.measure = [](int, uint64_t& free, uint64_t& total) {
    free = 4 << 20;
    total = uint64_t{1} << 30;
    return true;
  };
  (void)ExtractZipLimited({}, archive, out, false, limits);

  std::ifstream in(sentinel, std::ios::binary);
  std::string seen((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  if (seen != kSentinel) {
    fprintf(stderr, "sentinel changed\n");
    abort();
  }
  // Only the folder's own top-level names are checked; anything inside out is allowed.
  for (const auto& e : fs::directory_iterator(cage)) {
    std::string name = e.path().filename().string();
    if (name != "sentinel.txt" && name != "in.zip" && name != "out") {
      fprintf(stderr, "written outside the output folder: %s\n", name.c_str());
      abort();
    }
  }
  std::error_code ec;
  // Clearing out means the next input starts with an empty output folder; an error is ignored
  // rather than thrown.
  fs::remove_all(out, ec);
  return 0;
}
