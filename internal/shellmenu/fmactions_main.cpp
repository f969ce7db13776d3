// Writes the file-manager actions the package installs into the system's
// data folder: fmactions OUTDIR writes OUTDIR/nemo/actions/... and
// OUTDIR/kio/servicemenus/..., naming the program "larkspur".
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "internal/shellmenu/shellmenu.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  for (const auto& [rel, text] :
       larkspur::shellmenu::SystemFileManagerFiles("larkspur")) {
    fs::path path = fs::path(argv[1]) / rel;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
