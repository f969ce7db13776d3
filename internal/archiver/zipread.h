// Reading the data of one zip entry: its local header, then its content
// decoded by whichever method wrote it (stored, deflate, Deflate64, bzip2,
// LZMA, XZ, Zstandard).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/archiver/detail.h"

namespace larkspur::archiver {

class ZipEntryReader {
 public:
  // Why an entry cannot be opened.
  enum class Refusal { kNone, kEncrypted, kUnsupported, kDamaged };

  ZipEntryReader(int fd, uint64_t file_size);
  ~ZipEntryReader();
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;

  // Prepares reading the entry; on a refusal, detail() tells more.
  Refusal Open(const ZipDirEntry& e);

  // Decoded bytes into out: the count, 0 at the end of the entry's data, or
  // -1 when the data is damaged (detail() says how).
  ssize_t Read(char* out, size_t n);

  const std::string& detail() const { return detail_; }

  struct Decoder;

 private:
  // Fills the input buffer from the entry's compressed data; false at its end.
  bool Fill();

  int fd_;
  uint64_t file_size_;
  uint64_t pos_ = 0;   // next byte of compressed data in the file
  uint64_t left_ = 0;  // compressed bytes not read yet
  std::vector<unsigned char> in_;
  size_t in_begin_ = 0, in_end_ = 0;
  uint16_t method_ = 0;
  bool done_ = false;
  std::string detail_;
  std::unique_ptr<Decoder> dec_;
};

}  // namespace larkspur::archiver
