/*
 * Lists an open folder with the raw getdents64 system call, keeping every entry except "." and
 * "..". Each entry is stored as an offset into one shared names string rather than as its own
 * string. When the reads stop, at the folder's end or on an error, the items are sorted by their
 * name bytes through those offsets.
 */
#include "internal/base/dirlist.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

namespace larkspur::base {

int ListFolder(int fd, std::vector<DirItem>& items, std::string& names) {
  constexpr size_t kBufferSize = 128 * 1024;
  // thread_local: each thread allocates its 128 KiB buffer on its first call and reuses it after
  // that.
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer.reset(new char[kBufferSize]);
  int err = 0;
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buffer.get(), kBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    for (long pos = 0; pos < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buffer.get() + pos);
      pos += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
        continue;
      }
      size_t len = std::strlen(name);
      items.push_back(DirItem{static_cast<uint32_t>(names.size()), static_cast<uint32_t>(len),
                              d->d_type});
      // Appending len + 1 bytes keeps the NUL, so every name in names stays a C string.
      names.append(name, len + 1);
    }
  }
  auto name = [&names](const DirItem& it) {
    return std::string_view(names.data() + it.offset, it.length);
  };
  std::sort(items.begin(), items.end(),
            [&](const DirItem& a, const DirItem& b) { return name(a) < name(b); });
  return err;
}

}  // namespace larkspur::base
