#include <iconv.h>

#include <algorithm>
#include <cctype>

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

namespace {

// Whether bytes read as GB18030 give only ASCII and the characters of
// GB2312, the common set: its punctuation and full-width rows (0xA1-0xA3)
// and its Chinese characters (0xB0-0xF7), each with a trail byte 0xA1-0xFE.
bool OnlyCommonGB(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); i++) {
    const auto lead = static_cast<unsigned char>(raw[i]);
    if (lead < 0x80) continue;
    if (i + 1 >= raw.size()) return false;
    const auto trail = static_cast<unsigned char>(raw[++i]);
    const bool row = (lead >= 0xA1 && lead <= 0xA3) || (lead >= 0xB0 && lead <= 0xF7);
    if (!row || trail < 0xA1 || trail > 0xFE) return false;
  }
  return true;
}

// Whether every character of valid UTF-8 beyond ASCII is a letter of the
// Latin, Greek or Cyrillic alphabets or lies beyond U+07FF (CJK and the
// like). Chinese names in GB18030 that happen to be valid UTF-8 read as
// symbols, combining marks and Hebrew or Arabic signs instead.
bool LooksLikeText(std::string_view utf8) {
  while (!utf8.empty()) {
    base::DecodedRune r = base::DecodeRune(utf8);
    utf8.remove_prefix(r.size);
    const char32_t c = r.rune;
    if (c < 0x80 || c >= 0x800) continue;
    const bool latin = c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7;
    const bool greek = c >= 0x386 && c <= 0x3CE;
    const bool cyrillic = c >= 0x400 && c <= 0x4FF;
    if (!latin && !greek && !cyrillic) return false;
  }
  return true;
}

}  // namespace

std::string decodeFilename(std::string_view raw, bool not_utf8) {
  // Plain ASCII reads the same in every encoding concerned.
  if (IsASCII(raw)) return std::string(raw);
  const bool utf8 = base::ValidUTF8(raw);
  if (!not_utf8 && utf8) return std::string(raw);
  std::string decoded;
  const bool gb = DecodeGB18030(raw, decoded) && base::ValidUTF8(decoded);
  if (!utf8) return gb ? decoded : std::string(raw);
  // Valid UTF-8 without the flag, as many tools write it: it stays UTF-8
  // unless it reads as common Chinese in GB18030 and as no plausible text
  // in UTF-8.
  if (gb && OnlyCommonGB(raw) && !LooksLikeText(raw)) return decoded;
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

namespace {

// The first path segment every named entry shares ("" when there is none or
// they differ), and whether that top-level item is a file.
struct TopLevel {
  std::string first;
  bool scattered = false;
  bool file = false;
};

TopLevel FindTopLevel(const std::vector<ArchiveEntry>& entries) {
  TopLevel top;
  bool seen = false;
  std::vector<std::pair<std::string, bool>> stripped;
  stripped.reserve(entries.size());
  for (const ArchiveEntry& e : entries) {
    // Empty and "." segments ("./a.txt", "a//b") name nothing of their own.
    std::string name;
    std::string_view rest = e.Name;
    while (!rest.empty()) {
      size_t slash = rest.find('/');
      std::string_view segment = rest.substr(0, slash);
      rest =
          slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (segment.empty() || segment == ".") continue;
      if (!name.empty()) name += '/';
      name += segment;
    }
    if (name.empty()) continue;
    std::string_view segment = std::string_view(name).substr(0, name.find('/'));
    if (!seen) {
      top.first = segment;
      seen = true;
    } else if (segment != top.first) {
      top.scattered = true;
      top.first.clear();
      return top;
    }
    stripped.emplace_back(std::move(name), e.IsDir);
  }
  for (const auto& [name, is_dir] : stripped) {
    if (name == top.first && !is_dir) top.file = true;
  }
  return top;
}

}  // namespace

std::string determineSmartWrapperFolder(const std::vector<ArchiveEntry>& entries,
                                        std::string_view archive_base) {
  TopLevel top = FindTopLevel(entries);
  if (top.scattered || top.file) return std::string(archive_base);
  return "";
}

std::string singleTopFolder(const std::vector<ArchiveEntry>& entries) {
  TopLevel top = FindTopLevel(entries);
  if (top.scattered || top.file) return "";
  return top.first;
}

}  // namespace larkspur::archiver
