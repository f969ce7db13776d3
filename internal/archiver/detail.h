// Helpers shared by the extraction and compression code of this package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace larkspur::archiver {

bool IsASCII(std::string_view s);
// ASCII lower case, for comparing file name suffixes.
std::string Lower(std::string s);
// The whole percent of `done` out of `total`, truncated toward zero.
int Percent(int done, int total);

// The archive's file name without its extension (from the last ".").
std::string ArchiveBaseName(std::string_view archive);

// The extra field with which our own zips mark a name that is the file
// system's exact bytes (not UTF-8 and not to be decoded).
inline constexpr uint16_t kRawNameTag = 0x6b4c;

// One entry of a zip archive's central directory.
struct ZipDirEntry {
  std::string raw_name;
  // The UTF-8 name of an Info-ZIP Unicode Path extra field (0x7075) whose
  // checksum matches raw_name; empty without one.
  std::string unicode_name;
  // Marked by kRawNameTag: raw_name is to be used byte for byte.
  bool exact_name = false;
  uint16_t version_made_by = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  uint32_t crc = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_offset = 0;
  uint32_t external_attrs = 0;
  // Modification time in seconds since 1970 from an extra field (extended
  // timestamp, NTFS or the old Info-ZIP Unix field), when there is one.
  std::optional<int64_t> mtime;
  int64_t mtime_nsec = 0;
};

// Reads the central directory of the zip archive open at fd (of file_size
// bytes), in archive order. Offsets are corrected for data prepended to an
// archive that does not account for it (a self-extracting stub).
base::Result<std::vector<ZipDirEntry>> ReadZipDirectory(int fd, uint64_t file_size);

// The entry's modification time: from its extra fields, else its MS-DOS
// date and time read as local time.
int64_t ZipEntryMtime(const ZipDirEntry& e);

// The name of a zip compression method, for messages ("PPMd").
std::string ZipMethodName(uint16_t method);

// The index of an entry whose data overlaps another's by more than two bytes,
// the trick that lets a small archive expand the same bytes many times over.
std::optional<size_t> FindZipOverlap(int fd, uint64_t file_size,
                                     const std::vector<ZipDirEntry>& entries);

// Little-endian fields of zip records, and a read of exactly n bytes at an
// offset (false on an error or a short file). Shared by the directory reader
// and the entry reader.
uint16_t U16(const unsigned char* p);
uint32_t U32(const unsigned char* p);
bool ReadAt(int fd, uint64_t offset, void* buf, size_t n);

}  // namespace larkspur::archiver
