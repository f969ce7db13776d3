/*
 * Runs the --duplicates command-line mode. It parses folders and options, checks each folder, and
 * calls engine::FindDuplicates with the saved keep rule and the protected folders to skip. The
 * result prints either as wire JSON or as readable sets with a closing total. Exit status is 0 on
 * success, 1 when a folder, the search or a write fails, and 2 for bad usage.
 */
#include "internal/app/duplicates_cmd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "internal/app/app.h"
#include "internal/app/cli_text.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/engine/dupfolders.h"
#include "internal/scanner/scanner.h"
#include "internal/shell/wirejson.h"

namespace larkspur::app {
namespace {

// Prints the message and the usage line and returns status 2, so DuplicatesMode can return its
// result directly.
int Bad(const char* message) {
  std::fprintf(stderr, "larkspur: %s\n", message);
  std::fputs("Usage: larkspur --duplicates DIR... [--json] [--min-size N[K|M|G]]\n",
             stderr);
  return 2;
}

// A byte count, optionally followed by K, M or G (powers of 1024).
bool ParseSize(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  int shift = 0;
  switch (text.back()) {
    case 'k':
    case 'K':
      shift = 10;
      break;
    case 'm':
    case 'M':
      shift = 20;
      break;
    case 'g':
    case 'G':
      shift = 30;
      break;
    default:
      break;
  }
  // With a suffix the digits come before it; a bare "K" leaves nothing and fails.
  if (shift != 0) text.remove_suffix(1);
  // At most 18 digits keeps v below 10^18, so v * 10 cannot overflow int64 while reading.
  if (text.empty() || text.size() > 18) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // The shifted value must still fit: "2M" gives 2 << 20 = 2097152, while 9999999999G exceeds
  // INT64_MAX >> 30 and is refused.
  if (v > (INT64_MAX >> shift)) return false;
  out = v << shift;
  return true;
}

// Uses decimal steps of 1000, unlike ParseSize's 1024: 1536000 bytes becomes 1536 kB, then 1.536,
// printed "1.5 MB". Values of 10 or more drop the decimal, and PB is the largest unit.
std::string Size(int64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static const char* const kUnits[] = {"kB", "MB", "GB", "TB", "PB"};
  double v = static_cast<double>(bytes);
  int u = -1;
  while (v >= 1000 && u < 4) {
    v /= 1000;
    u++;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, v < 10 ? "%.1f %s" : "%.0f %s", v, kUnits[u]);
  return buf;
}

void PrintSets(const char* title, const std::vector<engine::DuplicateSet>& sets) {
  if (sets.empty()) return;
  std::printf("%s\n", title);
  for (const engine::DuplicateSet& s : sets) {
    // Folder sets also give the file count of each copy, and their paths end with a slash.
    if (s.Folder) {
      std::printf("\n%s, %" PRId64 " %s, %zu copies\n", Size(s.Size).c_str(), s.Files,
                  s.Files == 1 ? "file" : "files", s.Copies.size());
    } else {
      std::printf("\n%s, %zu copies\n", Size(s.Size).c_str(), s.Copies.size());
    }
    for (const engine::DuplicateCopy& c : s.Copies) {
      std::printf("  %s%s\n", Shown(c.Path).c_str(), s.Folder ? "/" : "");
    }
  }
}

}  // namespace

int DuplicatesMode(const std::vector<std::string>& args) {
  engine::DuplicateOptions options;
  bool json = false;
  for (size_t i = 1; i < args.size(); i++) {
    if (args[i] == "--json") {
      json = true;
    } else if (args[i] == "--min-size" || args[i].starts_with("--min-size=")) {
      std::string value;
      if (args[i] == "--min-size") {
        if (i + 1 >= args.size()) return Bad("--min-size needs a size in bytes");
        value = args[++i];
      } else {
        value = args[i].substr(std::strlen("--min-size="));
      }
      if (!ParseSize(value, options.MinSize)) {
        std::string msg = "--min-size needs a size in bytes (or with K, M or G), not " +
                          base::Quote(value);
        return Bad(msg.c_str());
      }
    } else if (args[i].starts_with("-") && args[i] != "-") {
      std::string msg = "unexpected argument " + Shown(args[i]);
      return Bad(msg.c_str());
    } else {
      options.Roots.push_back(args[i]);
    }
  }
  if (options.Roots.empty()) return Bad("--duplicates needs at least one folder");
  // Each root is made absolute in place, so the search and every message use full paths. The first
  // root that is missing or not a folder ends the run with status 1 before any search starts.
  for (std::string& root : options.Roots) {
    root = Absolute(root);
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
      int err = errno;
      std::fprintf(
          stderr, "larkspur: cannot look for duplicates in %s: %s\n", Shown(root).c_str(),
          err == ENOENT || err == ENOTDIR ? "no such folder" : std::strerror(err));
      return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "larkspur: cannot look for duplicates in %s: not a folder\n",
                   Shown(root).c_str());
      return 1;
    }
  }
  options.Keep = config::Load().config.DuplicateKeep;
  options.Skip = scanner::ProtectedFolders();
  // Progress is drawn only when stderr is a terminal. Each update returns to the line start with
  // \r, the trailing spaces cover a longer earlier text, and the line is cleared once the search
  // ends.
  const bool live = isatty(STDERR_FILENO) != 0;
  if (live) {
    options.Progress = [](const engine::DuplicateProgress& p) {
      if (p.Phase == "walk") {
        std::fprintf(stderr, "\rLooking through %" PRId64 " entries", p.Entries);
      } else {
        std::fprintf(stderr, "\rComparing %" PRId64 "/%" PRId64 " files      ", p.Done,
                     p.Total);
      }
      std::fflush(stderr);
    };
  }
  base::Result<engine::DuplicateResult> found = engine::FindDuplicates(options);
  if (live) std::fprintf(stderr, "\r\033[K");
  if (!found.ok()) {
    std::fprintf(stderr, "larkspur: cannot look for duplicates: %s\n",
                 found.error().message().c_str());
    return 1;
  }
  // Unreadable files are reported but do not fail the run.
  for (const std::string& path : found->Unreadable) {
    std::fprintf(stderr, "larkspur: cannot read %s; it counts as unlike anything\n",
                 Shown(path).c_str());
  }
  if (json) {
    nlohmann::ordered_json doc = *found;
    std::string text = shell::DumpWire(doc);
    text.push_back('\n');
    // A failed write or flush gives status 1, so cut-off JSON is never reported as a success.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
      std::fprintf(stderr, "larkspur: cannot write the result: %s\n",
                   std::strerror(errno));
      return 1;
    }
    return 0;
  }
  if (found->Folders.empty() && found->Files.empty()) {
    std::printf("No duplicates.\n");
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  PrintSets("Duplicate folders:", found->Folders);
  if (!found->Folders.empty() && !found->Files.empty()) std::printf("\n");
  PrintSets("Duplicate files:", found->Files);
  int64_t extra = 0, freed = 0;
  // Each set keeps one copy, so it adds Copies.size() - 1 extra copies, and the space it frees
  // comes from Reclaimable().
  for (const auto* list : {&found->Folders, &found->Files}) {
    for (const engine::DuplicateSet& s : *list) {
      extra += static_cast<int64_t>(s.Copies.size()) - 1;
      freed += s.Reclaimable();
    }
  }
  std::printf("\n%" PRId64
              " extra %s; removing them would free %s. The first of each set "
              "is the one a tidy keeps.\n",
              extra, extra == 1 ? "copy" : "copies", Size(freed).c_str());
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "larkspur: cannot write the result: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace larkspur::app
