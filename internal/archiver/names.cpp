#include <algorithm>
#include <cctype>
#include <iconv.h>

#include "internal/archiver/archiver.h"
#include "internal/archiver/detail.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"

namespace larkspur::archiver {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

int Percent(int done, int total) {
  return static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * 100.0);
}

bool IsASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
namespace {

// GB18030 to UTF-8 through iconv; false when the bytes are not GB18030.
bool DecodeGB18030(std::string_view raw, std::string& out) {
  iconv_t cd = iconv_open("UTF-8", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out.assign(raw.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(raw.data());
  size_t in_left = raw.size();
  char* dst = out.data();
  size_t out_left = out.size();
  size_t rc = iconv(cd, &in, &in_left, &dst, &out_left);
  bool ok = rc != static_cast<size_t>(-1) && in_left == 0;
  if (ok) ok = iconv(cd, nullptr, nullptr, &dst, &out_left) != static_cast<size_t>(-1);
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return ok;
}

}  // namespace

std::string ArchiveBaseName(std::string_view archive) {
  std::string name = base::Base(archive);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return name;
  return name.substr(0, dot);
}

std::string decodeFilename(std::string_view raw, bool not_utf8) {
  if (!not_utf8 && base::ValidUTF8(raw)) return std::string(raw);
  // Plain ASCII reads the same in GB18030.
  if (IsASCII(raw)) return std::string(raw);
  std::string decoded;
  if (DecodeGB18030(raw, decoded) && base::ValidUTF8(decoded)) return decoded;
  return std::string(raw);
}

base::Result<std::string> sanitizeExtractPath(std::string_view output_dir,
                                              std::string_view name) {
  std::string dest = base::Clean(output_dir);
  std::string target = base::Clean(dest + "/" + std::string(name));
  // A NUL byte would cut the name short when it reaches the system.
  bool inside = name.find('\0') == std::string_view::npos &&
                (target == dest || (dest == "/" && base::IsAbs(target)) ||
                 (target.size() > dest.size() && target.starts_with(dest) &&
                  target[dest.size()] == '/'));
  if (inside) return target;
  return base::Error("非法文件路径（检测到越界穿越风险）: " + std::string(name));
}

std::string determineSmartWrapperFolder(const std::vector<ArchiveEntry>& entries,
                                        std::string_view archive_base) {
  std::string first;
  bool seen = false;
  std::vector<std::pair<std::string_view, bool>> stripped;
  stripped.reserve(entries.size());
  for (const ArchiveEntry& e : entries) {
    std::string_view name = e.Name;
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    if (name.empty()) continue;
    std::string_view segment = name.substr(0, name.find('/'));
    if (!seen) {
      first = segment;
      seen = true;
    } else if (segment != first) {
      return std::string(archive_base);
    }
    stripped.emplace_back(name, e.IsDir);
  }
  for (const auto& [name, is_dir] : stripped) {
    if (name == first && !is_dir) return std::string(archive_base);
  }
  return "";
}

}  // namespace larkspur::archiver
