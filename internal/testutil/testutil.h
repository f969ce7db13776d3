// Helpers shared by the unit tests: temporary folders and small file fixtures.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspur::testutil {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with rel.
  std::string Path(std::string_view rel) const;

 private:
  std::string path_;
};

// Points HOME at a fresh temporary directory for the lifetime of the object
// and restores the previous value afterwards.
class ScopedHome {
 public:
  ScopedHome();
  ~ScopedHome();
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string old_;
  bool had_old_ = false;
  // The XDG folder variables, unset for the scope so that everything falls
  // under the scratch home.
  std::vector<std::pair<std::string, std::optional<std::string>>> xdg_;
};

// Writes a file, creating its parent folders.
void WriteFile(const std::string& path, std::string_view content);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
// Sets the file's modification time (seconds since 1970).
void SetMtime(const std::string& path, long seconds);

// The exit code InOwnMounts gives when this machine allows no user and mount
// namespace, or the mounts of setup could not be made.
inline constexpr int kNoMount = 77;

// Runs body in a forked child that is root of a user and mount namespace of
// its own, after setup (which makes its mounts there and says whether they
// worked). Returns body's result as the child's exit code, kNoMount, or -1
// when the child could not run or died.
int InOwnMounts(const std::function<bool()>& setup, const std::function<int()>& body);
// The same with a tmpfs of the given options (e.g. "size=1m") mounted at dir.
int InChildWithTmpfs(const std::string& dir, const std::string& opts,
                     const std::function<int()>& body);

}  // namespace larkspur::testutil
