#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace larkspur::base {

// One entry of a folder listing: its name at names[offset] (followed by a
// NUL), the name's length and its DT_* type from the listing.
struct DirItem {
  uint32_t offset;
  uint32_t length;
  unsigned char type;
};

// Lists the entries of the open folder fd, without "." and "..", sorted by
// name (byte order): every name is appended to names with its NUL and one
// item to items. Returns 0, or the errno of a failed read (EINTR is
// retried); what was listed before a failure stays.
int ListFolder(int fd, std::vector<DirItem>& items, std::string& names);

}  // namespace larkspur::base
