#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kUsage =
    "Larkspur 1.4.0 - tidies folders\n"
    "\n"
    "Usage: larkspur [options] [paths...]\n"
    "\n"
    "  --help, -h     show this help and exit\n"
    "  --version      print the version and exit\n";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("1.4.0\n");
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  std::fputs(kUsage, stdout);
  return 0;
}
