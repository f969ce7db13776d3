#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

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

namespace {

// Converts raw from one of the legacy encodings below to UTF-8; false when the
// bytes are not valid in it. Converters are opened once per thread.
enum class Legacy { kGB18030, kShiftJIS, kCP437 };

bool DecodeLegacy(std::string_view raw, Legacy from, std::string& out) {
  static const char* const kNames[] = {"GB18030", "CP932", "CP437"};
  thread_local iconv_t cds[3] = {reinterpret_cast<iconv_t>(-1),
                                 reinterpret_cast<iconv_t>(-1),
                                 reinterpret_cast<iconv_t>(-1)};
  iconv_t& cd = cds[static_cast<int>(from)];
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    cd = iconv_open("UTF-8", kNames[static_cast<int>(from)]);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  }
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  out.assign(raw.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(raw.data());
  size_t in_left = raw.size();
  char* dst = out.data();
  size_t out_left = out.size();
  size_t rc = iconv(cd, &in, &in_left, &dst, &out_left);
  bool ok = rc != static_cast<size_t>(-1) && in_left == 0;
  if (ok) ok = iconv(cd, nullptr, nullptr, &dst, &out_left) != static_cast<size_t>(-1);
  out.resize(out.size() - out_left);
  return ok && base::ValidUTF8(out);
}

}  // namespace

std::string ArchiveBaseName(std::string_view archive) {
  std::string name = base::Base(archive);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return name;
  return name.substr(0, dot);
}

namespace {

// How readily a character turns up in the names people give their files.
// A reading of a name with one kBad character is not that name.
enum Fit : int { kBad = -1, kRare = 0, kFair = 1, kCommon = 2 };

// The alphabets a name rarely mixes: letters of two of them in one name mean
// the bytes were read in the wrong encoding.
enum class Script { kNone, kLatin, kGreek, kCyrillic, kArmenian, kHebrew, kArabic };

struct Judged {
  Fit fit;
  Script script = Script::kNone;
  bool mark = false;  // a combining mark, plausible only after its letters
};

bool In(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

bool AsciiLetter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// What a character beyond ASCII is, whatever encoding it was read from.
Judged JudgeRune(char32_t c) {
  using S = Script;
  if (In(c, 0x80, 0x9F)) return {kBad};
  if (In(c, 0xA0, 0xBF)) {
    // Signs of everyday names: 25°C, ©, ±5%, ½, ¿Qué?, «», £, µm, m².
    static constexpr std::u32string_view kSigns =
        U"\u00a0\u00a1\u00a2\u00a3\u00a5\u00a7\u00a9\u00aa\u00ab\u00ae\u00b0\u00b1\u00b2"
        U"\u00b3\u00b5\u00b7\u00b9\u00ba\u00bb\u00bc\u00bd\u00be\u00bf";
    return {kSigns.find(c) != std::u32string_view::npos ? kFair : kRare};
  }
  if (c == 0xD7 || c == 0xF7) return {kFair};
  if (In(c, 0xC0, 0x24F) || In(c, 0x1E00, 0x1EFF)) return {kCommon, S::kLatin};
  if (In(c, 0x250, 0x2FF)) return {kBad};  // phonetics and modifier letters
  if (In(c, 0x300, 0x36F)) return {kFair, S::kLatin, true};
  if (c == 0x386 || (In(c, 0x388, 0x3CE) && c != 0x38B && c != 0x38D && c != 0x3A2)) {
    return {kCommon, S::kGreek};
  }
  if (In(c, 0x370, 0x3FF)) return {kBad};
  if (In(c, 0x400, 0x4FF)) return {kCommon, S::kCyrillic};
  if (In(c, 0x500, 0x52F)) return {kRare, S::kCyrillic};
  if (In(c, 0x531, 0x556) || In(c, 0x561, 0x587)) return {kCommon, S::kArmenian};
  if (In(c, 0x5D0, 0x5EA)) return {kCommon, S::kHebrew};
  if (In(c, 0x5F0, 0x5F4)) return {kFair, S::kHebrew};
  if (In(c, 0x5B0, 0x5C7)) return {kFair, S::kHebrew, true};
  if (In(c, 0x621, 0x64A) || In(c, 0x660, 0x669) || In(c, 0x671, 0x6D3) ||
      In(c, 0x6F0, 0x6FC) || c == 0x6D5) {
    return {kCommon, S::kArabic};
  }
  if (c == 0x60C || c == 0x61B || c == 0x61F) return {kFair, S::kArabic};
  if (In(c, 0x64B, 0x65F) || c == 0x670) return {kFair, S::kArabic, true};
  if (In(c, 0x530, 0x7FF)) return {kBad};    // other signs, Syriac, Thaana, NKo
  if (In(c, 0x800, 0x1DFF)) return {kFair};  // Indic, Thai, Georgian, jamo, ...
  if (In(c, 0x1F00, 0x1FFF)) return {kFair, S::kGreek};
  if (In(c, 0x2500, 0x259F)) return {kBad};  // box drawing and blocks
  if (In(c, 0x2000, 0x2FFF)) {
    // Dashes, quotes, bullet, ellipsis, per mille, primes, euro, numero, TM.
    static constexpr std::u32string_view kPunct =
        U"\u2010\u2011\u2013\u2014\u2018\u2019\u201c\u201d\u2022\u2026\u2030\u2032\u2033"
        U"\u20ac\u2116\u2122";
    return {kPunct.find(c) != std::u32string_view::npos ? kFair : kRare};
  }
  if (In(c, 0x3000, 0x30FF)) return {kCommon};  // CJK punctuation, kana
  if (In(c, 0x4E00, 0x9FFF) || In(c, 0xAC00, 0xD7AF)) return {kCommon};
  if (In(c, 0xD800, 0xF8FF)) return {kBad};                            // private use
  if (In(c, 0xFF01, 0xFF5E) || In(c, 0xFFE0, 0xFFEE)) return {kFair};  // full width
  if (In(c, 0xFFF0, 0xFFFF) || c >= 0xF0000) return {kBad};
  if (In(c, 0x1F300, 0x1FAFF)) return {kFair};  // emoji
  return {kRare};
}

bool Ideograph(char32_t c) { return In(c, 0x4E00, 0x9FFF); }

// A plausibility score of one reading of a name: the sum of its characters'
// fits beyond ASCII, over their count.
struct Score {
  bool plausible = false;
  int total = 0;
  int count = 0;
  bool Beats(const Score& o) const {
    return plausible && (!o.plausible || total * o.count > o.total * count);
  }
};

// Scores decoded UTF-8 text, with per-character fits refined by refine(index
// of the character among those beyond ASCII, its judgement). Scripts must not
// mix and marks must follow letters of their own script.
template <typename Refine>
Score ScoreText(std::string_view text, Refine refine) {
  Score s;
  Script alphabet = Script::kNone;  // the one non-Latin alphabet used
  Script previous = Script::kNone;  // the script of the character before
  for (int i = 0; !text.empty();) {
    base::DecodedRune r = base::DecodeRune(text);
    text.remove_prefix(r.size);
    if (r.rune < 0x80) {
      previous = AsciiLetter(static_cast<unsigned char>(r.rune)) ? Script::kLatin
                                                                 : Script::kNone;
      continue;
    }
    Judged j = JudgeRune(r.rune);
    Fit fit = refine(i++, r.rune, j.fit);
    if (j.mark && previous != j.script &&
        !(j.script == Script::kLatin &&
          (previous == Script::kGreek || previous == Script::kCyrillic))) {
      fit = kBad;
    }
    if (j.script != Script::kNone && j.script != Script::kLatin) {
      if (alphabet != Script::kNone && alphabet != j.script) fit = kBad;
      alphabet = j.script;
    }
    if (!j.mark) previous = j.script;
    if (fit == kBad) return s;
    s.total += fit;
    s.count++;
  }
  s.plausible = s.count > 0 && s.total >= s.count;
  return s;
}

// One character of a double-byte encoding: its bytes in the raw name.
struct RawChar {
  size_t at;
  size_t size;
};

// Splits raw into the characters of GB18030 or Shift-JIS, ASCII included.
std::vector<RawChar> SplitDoubleByte(std::string_view raw, Legacy enc) {
  std::vector<RawChar> chars;
  for (size_t i = 0; i < raw.size();) {
    const auto b = static_cast<unsigned char>(raw[i]);
    size_t n = 1;
    if (enc == Legacy::kGB18030 && b >= 0x81) {
      const bool four = i + 1 < raw.size() && raw[i + 1] >= '0' && raw[i + 1] <= '9';
      n = four ? 4 : 2;
    } else if (enc == Legacy::kShiftJIS && (In(b, 0x81, 0x9F) || In(b, 0xE0, 0xFC))) {
      n = 2;
    }
    n = std::min(n, raw.size() - i);
    chars.push_back({i, n});
    i += n;
  }
  return chars;
}

// How common a Chinese character of GB18030, or a kanji of Shift-JIS, is by
// where its code lies: the first level of GB2312 (B0-D7) and JIS X 0208
// (889F-9872) hold the everyday characters, the second level rarer ones,
// and everything beyond (GBK's and the vendors' additions) is seldom seen.
Fit IdeographFit(std::string_view bytes, Legacy enc) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  const auto trail = static_cast<unsigned char>(bytes[1]);
  if (enc == Legacy::kGB18030) {
    if (trail < 0xA1) return kRare;
    if (In(lead, 0xB0, 0xD7)) return kCommon;
    return In(lead, 0xD8, 0xF7) ? kFair : kRare;
  }
  if (In(lead, 0x88, 0x97) || (lead == 0x98 && trail <= 0x72)) return kCommon;
  return In(lead, 0x98, 0x9F) || In(lead, 0xE0, 0xEA) ? kFair : kRare;
}

// Scores the GB18030 or Shift-JIS reading of raw, decoded as text.
Score ScoreDoubleByte(std::string_view raw, std::string_view text, Legacy enc) {
  std::vector<RawChar> chars = SplitDoubleByte(raw, enc);
  std::vector<RawChar> wide;  // the characters beyond ASCII, in order
  for (size_t k = 0; k < chars.size(); k++) {
    const RawChar& c = chars[k];
    if (c.size == 1 && static_cast<unsigned char>(raw[c.at]) < 0x80) continue;
    if (c.size == 4) return {};  // four-byte forms are not found in names
    // A lone character inside a Latin word ("Gr?e", "?ber") is a letter of
    // some other encoding, not Chinese or Japanese.
    auto ascii_letter = [&](size_t at) {
      return chars[at].size == 1 &&
             AsciiLetter(static_cast<unsigned char>(raw[chars[at].at]));
    };
    const bool word_before = k == 0 || ascii_letter(k - 1);
    const bool word_after = k + 1 < chars.size() && ascii_letter(k + 1) &&
                            raw[chars[k + 1].at] >= 'a' && raw[chars[k + 1].at] <= 'z';
    if (word_before && word_after) return {};
    wide.push_back(c);
  }
  return ScoreText(text, [&](int i, char32_t rune, Fit fit) {
    if (static_cast<size_t>(i) >= wide.size()) return kBad;
    const RawChar& c = wide[static_cast<size_t>(i)];
    if (Ideograph(rune) && c.size == 2) return IdeographFit(raw.substr(c.at, 2), enc);
    return fit;
  });
}

// Scores the CP437 reading of raw by its bytes: the accented letters of the
// DOS code page and a few signs; its box drawing, Greek and mathematical signs
// mean another encoding. A letter counts in full when it sits in a word.
Score ScoreCP437(std::string_view raw) {
  Score s;
  for (size_t i = 0; i < raw.size(); i++) {
    const auto b = static_cast<unsigned char>(raw[i]);
    if (b < 0x80) continue;
    Fit fit = kBad;
    if (In(b, 0x80, 0x9A) || In(b, 0xA0, 0xA5) || b == 0xE1) {
      const bool in_word =
          (i > 0 && AsciiLetter(static_cast<unsigned char>(raw[i - 1]))) ||
          (i + 1 < raw.size() && AsciiLetter(static_cast<unsigned char>(raw[i + 1])));
      fit = in_word ? kCommon : kFair;
    } else if (In(b, 0x9B, 0x9D) || In(b, 0xA6, 0xA8) || In(b, 0xAB, 0xAF) || b == 0xE6 ||
               b == 0xF1 || b == 0xF8 || b == 0xFA || b == 0xFD) {
      fit = kFair;  // ¢ £ ¥ ª º ¿ ½ ¼ ¡ « » µ ± ° · ²
    } else if (b == 0x9E || b == 0x9F || b == 0xA9 || b == 0xAA || b == 0xF6) {
      fit = kRare;
    }
    if (fit == kBad) return {};
    s.total += fit;
    s.count++;
  }
  s.plausible = s.count > 0 && s.total >= s.count;
  return s;
}

}  // namespace

std::string decodeFilename(std::string_view raw, bool not_utf8) {
  // Plain ASCII reads the same in every encoding concerned.
  if (IsASCII(raw)) return std::string(raw);
  const bool utf8 = base::ValidUTF8(raw);
  if (!not_utf8 && utf8) return std::string(raw);
  // Valid UTF-8 without the flag, as many tools write it, stays UTF-8 while
  // it reads as a plausible name.
  if (utf8 && ScoreText(raw, [](int, char32_t, Fit f) { return f; }).plausible) {
    return std::string(raw);
  }
  // Else the legacy encoding whose reading is the most plausible, in this
  // order when they tie.
  Score best;
  std::string chosen, decoded;
  for (Legacy enc : {Legacy::kGB18030, Legacy::kShiftJIS, Legacy::kCP437}) {
    if (!DecodeLegacy(raw, enc, decoded)) continue;
    Score s =
        enc == Legacy::kCP437 ? ScoreCP437(raw) : ScoreDoubleByte(raw, decoded, enc);
    if (s.Beats(best)) {
      best = s;
      chosen = decoded;
    }
  }
  // None fits: the bytes stay as they are rather than become invented text.
  return best.plausible ? chosen : std::string(raw);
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
