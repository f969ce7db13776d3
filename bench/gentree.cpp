// Generates synthetic folder trees for the benchmarks.
//
//   larkspur_gentree nested DIR   10,000 folders (3 levels) x 20 files = 200,000 files
//   larkspur_gentree flat DIR     one folder of 50,000 files
//
// Names, extensions and sizes are drawn from a fixed seed, so every run makes
// the same tree. Files are small (0-2 KiB) so the tree is quick to make.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Each format gets two ints from Name. Formats with a single %d use only the first one, 0 to 8999,
// and the second is ignored.
const char* const kStems[] = {
    "IMG_2023%04d_%06d", "DSC%05d",         "Invoice-2023-%02d-%04d", "meeting notes %d",
    "report_final_v%d",  "Screenshot %04d-%02d", "song %d - artist",   "chapter_%02d_draft",
    "scan%06d",          "budget %d",        "photo (%d)",              "lecture-%02d-%02d",
    "backup_%d",         "design_v%d_final", "contract %04d",           "notes-%d",
};
const char* const kExts[] = {".jpg", ".png", ".pdf", ".docx", ".xlsx", ".mp3", ".mp4",
                             ".txt", ".md",  ".zip", ".heic", ".mov", ".srt", ".psd",
                             ".csv", ".pptx", ".json", ".cr2", ".xmp", ".epub"};
const char* const kDirs[] = {"Photos", "Work", "Music", "Projects", "Archive",
                             "Clients", "Travel", "School", "Downloads", "Misc"};

// An existing folder is accepted, so the generator can run again over a tree it already made.
void MakeDir(const std::string& p) {
  if (mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) {
    std::perror(p.c_str());
    std::exit(1);
  }
}

// Writes the first size bytes of a 4096-byte buffer of 'x'. Every caller passes a size below 2048,
// so the buffer always covers it. A short write is not retried.
void MakeFile(const std::string& p, size_t size) {
  static const std::string data(4096, 'x');
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    std::perror(p.c_str());
    std::exit(1);
  }
  if (size > 0 && write(fd, data.data(), size) < 0) std::perror("write");
  close(fd);
}

// Draws a stem, fills it with two random numbers and appends a random extension. A 128-byte buffer
// holds any expanded stem, because snprintf truncates rather than overflows.
std::string Name(std::mt19937& rng) {
  char buf[128];
  const char* stem = kStems[rng() % std::size(kStems)];
  std::snprintf(buf, sizeof buf, stem, static_cast<int>(rng() % 9000),
                static_cast<int>(rng() % 999999));
  return std::string(buf) + kExts[rng() % std::size(kExts)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "nested") != 0 && std::strcmp(argv[1], "flat") != 0)) {
    std::fprintf(stderr, "usage: %s nested|flat DIR\n", argv[0]);
    return 2;
  }
  // A fixed seed makes every run produce the same names and sizes.
  std::mt19937 rng(20261216);
  std::string root = argv[2];
  MakeDir(root);
  long files = 0;
  if (std::strcmp(argv[1], "flat") == 0) {
    for (int i = 0; i < 50000; i++) {
      // The loop-index prefix keeps names unique even when Name repeats a combination.
      MakeFile(root + "/" + std::to_string(i) + "_" + Name(rng), rng() % 2048);
      files++;
    }
  } else {
    // 20 x 25 x 20 = 10,000 leaf folders of 20 files each.
    for (int a = 0; a < 20; a++) {
      // a % 10 reuses each folder word twice, and the number suffix keeps the 20 top folders
      // apart, for example "Photos 0" and "Photos 10".
      std::string da = root + "/" + kDirs[a % 10] + " " + std::to_string(a);
      MakeDir(da);
      for (int b = 0; b < 25; b++) {
        // The second level is named by year, from 2000 to 2024, plus a rotating folder word.
        std::string db = da + "/" + std::to_string(2000 + b) + "-" + kDirs[(a + b) % 10];
        MakeDir(db);
        for (int c = 0; c < 20; c++) {
          std::string dc = db + "/set " + std::to_string(c);
          MakeDir(dc);
          for (int f = 0; f < 20; f++) {
            // The index f keeps the 20 names in a leaf folder distinct.
            MakeFile(dc + "/" + std::to_string(f) + " " + Name(rng), rng() % 2048);
            files++;
          }
        }
      }
    }
  }
  std::printf("%ld files under %s\n", files, root.c_str());
  return 0;
}
