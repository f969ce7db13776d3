/*
 * Prepares what the command-line modes take and print: paths resolved against the current folder,
 * and names quoted when they hold control characters or invalid UTF-8.
 */
#include "internal/app/cli_text.h"

#include <unistd.h>

#include "internal/base/path.h"
#include "internal/base/quote.h"

namespace larkspur::app {

std::string Absolute(const std::string& path) {
  if (base::IsAbs(path)) return base::Clean(path);
  char cwd[4096];
  // When the current folder cannot be read, the path stays relative, only cleaned.
  if (getcwd(cwd, sizeof cwd) == nullptr) return base::Clean(path);
  return base::Join({cwd, path});
}

std::string Shown(std::string_view name) {
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) return base::Quote(name);
      i++;
      continue;
    }
    base::DecodedRune r = base::DecodeRune(name.substr(i));
    // A replacement rune of size 1 marks a byte that is not UTF-8, while a real U+FFFD decodes
    // from three bytes and is kept; runes 0x80 to 0x9F are C1 controls.
    if ((r.rune == 0xFFFD && r.size == 1) || (r.rune >= 0x80 && r.rune < 0xA0)) {
      return base::Quote(name);
    }
    i += r.size;
  }
  return std::string(name);
}

}  // namespace larkspur::app
