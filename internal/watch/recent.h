// The files tidied runs moved away in the last day. A file that comes back
// to the place a run took it from (by undo, or moved back by hand) is the
// user's choice and is left where it is.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/domain.h"

namespace larkspur::watch {

class RecentMoves {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  explicit RecentMoves(std::chrono::seconds window = std::chrono::hours(24))
      : window_(window) {}

  // A run moved the file at source to target at the time given; the file now
  // at target identifies it when it comes back.
  void Note(const std::string& source, const std::string& target, TimePoint at);
  // A move as the history has it: the file is known by the identity it had
  // when it moved (when the history holds one), wherever it is now. Without
  // one, the file now at target identifies it, as with Note.
  void Note(const std::string& source, const std::string& target, TimePoint at,
            const std::optional<domain::FileIdentity>& identity);
  // A move known only by its source (from the history at start-up): any file
  // that shows up there within the window counts as put back.
  void NotePath(const std::string& source, TimePoint at);

  // True when the file now at path is one a run took from there within the
  // window before now.
  bool PutBack(const std::string& path, TimePoint now);
  // True when the file at path is one a run put there within the window (a
  // recursive watch sees the files its own runs file into new folders).
  bool Placed(const std::string& path, TimePoint now);

 private:
  struct Entry {
    TimePoint at;
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t size = 0, mtime_ns = 0;
  };
  void pruneLocked(TimePoint now);

  std::chrono::seconds window_;
  std::mutex mu_;
  std::multimap<std::string, Entry> by_path_;
  std::multimap<std::string, Entry> by_target_;
};

}  // namespace larkspur::watch
