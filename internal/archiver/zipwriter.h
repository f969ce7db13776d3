// A zip archive writer: deflated files, stored folders, modification times,
// unix permission bits, UTF-8 names flagged as such, zip64 when sizes or
// offsets need it. Entries are appended in order; Close writes the central
// directory.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace larkspur::archiver {

// What the archive records about one entry besides its content.
struct ZipEntryInfo {
  std::string name;  // folders end in "/"
  mode_t mode = 0;   // type and permission bits, as from lstat
  int64_t mtime_sec = 0;
};

class ZipWriter {
 public:
  ZipWriter() = default;
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Creates the archive file (0666 before the umask); fails when anything
  // exists under the name.
  base::Status Create(const std::string& path);
  // The archive file's identity, so that a walk can leave it out.
  dev_t dev() const { return dev_; }
  ino_t ino() const { return ino_; }

  base::Status AddFolder(const ZipEntryInfo& info);
  // Adds an entry whose raw-deflated content is already at hand, or with
  // method 0 its content stored as it is.
  base::Status AddDeflated(const ZipEntryInfo& info, uint32_t crc, uint64_t size,
                           std::string_view deflated, uint16_t method = 8);
  // Deflates the open file fd into a new entry. On failure the entry is
  // taken back out, leaving the archive as it was before the call.
  base::Status AddStreamed(const ZipEntryInfo& info, int fd, uint64_t size_hint,
                           std::stop_token stop);

  // Writes the central directory and closes the file; safe to call twice.
  base::Status Close();

  // The failure to write the archive itself ("no space left to write ..."
  // when the disk is full), after which every call fails with it; unset
  // while the archive is sound.
  const std::optional<base::Error>& broken() const { return broken_; }

 private:
  struct Central {
    ZipEntryInfo info;
    uint16_t method;
    uint32_t crc;
    uint64_t csize, usize, offset;
  };
  base::Status Write(const void* data, size_t n);
  base::Status Flush();
  base::Error WriteError(std::string_view op) const;
  std::string LocalHeader(const ZipEntryInfo& info, uint16_t method, uint32_t crc,
                          uint64_t csize, uint64_t usize, bool zip64) const;

  std::string path_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  uint64_t offset_ = 0;
  std::string buf_;
  std::vector<Central> central_;
  std::optional<base::Error> broken_;
};

// Raw deflate (level 6) of data, with its CRC-32.
void Deflate(std::string_view data, std::string& out, uint32_t& crc);

}  // namespace larkspur::archiver
