/*
 * Splits file stems into words and judges them: tokenizeStem and SplitStem cut at the same four
 * separators, isNoiseToken drops years, versions and release or language tags, and isNameWord
 * decides whether a lower-cased word names something rather than numbering or labelling it. The
 * stemParts built by splitStem and splitProjectStem hold each kept word lower-cased in core, as
 * written in display and with its leading separator run in sep, the three lists index-aligned.
 * containsTokens, fitsFolder, related and clusterName compare those core lists by contiguous runs.
 * The remaining helpers split paths into folder, last element, stem and extension and count UTF-8
 * code points. Every word set is a function-local static built on first use and only read.
 */
#include "internal/engine/stem.h"

#include <algorithm>
#include <unordered_set>

#include "internal/base/strings.h"

namespace larkspur::engine {
namespace {

using StringSet = std::unordered_set<std::string_view>;

// Looked up with lower-cased tokens; since "-" separates tokens, tags such as blu-ray or web-dl
// appear here as their halves.
const StringSet& NoiseWords() {
  static const StringSet set = {
      "480p",  "720p",  "1080p",  "2160p",  "4k",     "8k",     "webrip", "webdl",
      "web",   "dl",    "dvd",    "dvdr",   "dvdr5",  "dvdrip", "bdrip",  "hdtv",
      "hdrip", "brrip", "remux",  "proper", "bluray", "blu",    "ray",    "x264",
      "x265",  "h264",  "h265",   "hevc",   "avc",    "av1",    "aac",    "ac3",
      "eac3",  "dts",   "truehd", "hdr",    "sdr",    "hdr10",  "dovi",   "hlg",
      "zh",    "en",    "eng",    "chs",    "cht",    "sc",     "tc",     "cn",
      "tw",    "hk",    "hans",   "hant",   "jp",     "ja",     "ko",     "fr",
      "de",    "es",    "ru",     "it",     "pt",     "ar",     "th",     "vi",
      "id",    "ms",    "forced", "sdh",    "cc",     "multi",  "dual",
  };
  return set;
}

// Entries are lower-case with the dot, so callers pass extensions through normExt first.
const StringSet& MediaExts() {
  static const StringSet set = {
      ".flac", ".mp3",  ".m4a", ".wav", ".ogg", ".opus", ".aac", ".wma", ".aiff",
      ".aif",  ".mkv",  ".mp4", ".m4v", ".avi", ".mov",  ".wmv", ".flv", ".webm",
      ".ts",   ".m2ts", ".vob", ".ogv", ".3gp", ".rmvb", ".rm",
  };
  return set;
}

const StringSet& SubtitleExts() {
  static const StringSet set = {".srt", ".ass", ".ssa", ".vtt", ".sub", ".idx", ".lrc"};
  return set;
}

bool IsSeparator(char c) { return c == ' ' || c == '-' || c == '.' || c == '_'; }

// Any four digits count, "0042" too; SplitStem separates 19xx and 20xx years itself.
bool IsYear(std::string_view s) {
  return s.size() == 4 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether needle occurs as a contiguous run of equal strings in hay.
bool ContainsRun(const std::vector<std::string>& hay,
                 const std::vector<std::string>& needle, size_t from, size_t len) {
  // Compares needle[from, from + len) against every window of hay; callers always pass a window
  // that lies inside needle.
  if (len > hay.size()) return false;
  for (size_t start = 0; start + len <= hay.size(); start++) {
    bool all = true;
    for (size_t i = 0; i < len; i++) {
      if (hay[start + i] != needle[from + i]) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

}  // namespace

// Each token keeps its text as written and the separator run in front of it: "_a--b." gives ("a",
// "_") and ("b", "--"), and the trailing "." is dropped.
std::vector<stemToken> tokenizeStem(std::string_view stem) {
  std::vector<stemToken> out;
  size_t i = 0;
  while (i < stem.size()) {
    size_t sep_start = i;
    while (i < stem.size() && IsSeparator(stem[i])) i++;
    size_t tok_start = i;
    while (i < stem.size() && !IsSeparator(stem[i])) i++;
    if (tok_start == i) break;  // trailing separators produce nothing
    out.push_back(stemToken{std::string(stem.substr(tok_start, i - tok_start)),
                            std::string(stem.substr(sep_start, tok_start - sep_start))});
  }
  return out;
}

namespace {

// False on empty input, so "s1e" is no episode code.
bool AllDigits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "v2", "v10": the version of a document, not part of its name.
bool IsVersion(std::string_view lower) {
  return lower.size() >= 2 && lower[0] == 'v' && AllDigits(lower.substr(1));
}

// The prefixes cameras and phones put in front of their running numbers.
const StringSet& CameraPrefixes() {
  static const StringSet set = {
      "img", "dsc", "dscf", "dscn", "dsci", "gopr", "gp",  "gx",  "gh",
      "mvi", "pxl", "vid",  "dji",  "sam",  "imag", "pic", "mov", "wp",
  };
  return set;
}

}  // namespace

// Expects a lower-cased token: "2020", "v3" and "1080p" are all noise.
bool isNoiseToken(std::string_view lower) {
  return IsYear(lower) || IsVersion(lower) || NoiseWords().contains(lower);
}

bool isEpisodeCode(std::string_view lower) {
  // "s01e02", "s1e2"
  if (lower.size() < 4 || lower[0] != 's') return false;
  // The first "e" after the "s" splits the code: "s01e02" gives "01" and "02"; "se01" fails
  // because nothing stands between s and e.
  size_t e = lower.find('e', 1);
  return e != std::string_view::npos && e > 1 && AllDigits(lower.substr(1, e - 1)) &&
         AllDigits(lower.substr(e + 1));
}

// Words that say how far along or which copy a file is, or join other
// words: many unrelated files share them.
const StringSet& CommonWords() {
  static const StringSet set = {
      "final",    "draft", "copy",    "new",    "old",    "edit",   "edited",
      "version",  "rev",   "revised", "latest", "backup", "temp",   "tmp",
      "untitled", "the",   "and",     "of",     "for",    "with",   "from",
      "part",     "track", "disc",    "cd",     "scan",   "export", "screenshot",
  };
  return set;
}

bool isNameWord(std::string_view lower) {
  // Single characters, episode codes and common words never name anything.
  if (runeCount(lower) < 2 || isEpisodeCode(lower) || CommonWords().contains(lower)) {
    return false;
  }
  // Letters of any other script name things too.
  size_t letters = 0;
  // Reads the leading ASCII letters; a non-ASCII byte met before any other character makes the
  // word a name at once.
  while (letters < lower.size()) {
    unsigned char c = static_cast<unsigned char>(lower[letters]);
    if (c >= 0x80) return true;
    if (c < 'a' || c > 'z') break;
    letters++;
  }
  std::string_view head = lower.substr(0, letters);
  std::string_view rest = lower.substr(letters);
  // No leading letter: "3d" passes, but "2023" has no letter and "1080p" or "4k" consist only of
  // digits, p and k.
  if (head.empty()) {
    // "1.5.4", "2023", "01": numbers; "3d" or "4you" still say something.
    return std::any_of(lower.begin(), lower.end(),
                       [](char c) {
                         return static_cast<unsigned char>(c) >= 0x80 ||
                                (c >= 'a' && c <= 'z');
                       }) &&
           !std::all_of(lower.begin(), lower.end(), [](char c) {
             return (c >= '0' && c <= '9') || c == 'p' || c == 'k';
           });
  }
  // All letters: a name unless it is a bare camera prefix such as "img".
  if (rest.empty()) return !CameraPrefixes().contains(head);
  // Letters followed by something other than plain digits, as in "h264ab", still name something.
  if (!AllDigits(rest)) return true;
  // "IMG1234", "v8", "e05", "ep12", "s02", "cd1", "track07": a prefix and a
  // running number.
  return !CameraPrefixes().contains(head) && head.size() > 2 && head != "track" &&
         head != "disc" && head != "part";
}

namespace {

stemParts SplitStem(std::string_view stem, bool calendar_years_only);

}  // namespace

stemParts splitStem(std::string_view stem) { return SplitStem(stem, false); }
stemParts splitProjectStem(std::string_view stem) { return SplitStem(stem, true); }

namespace {

stemParts SplitStem(std::string_view stem, bool calendar_years_only) {
  // Walks the stem the way tokenizeStem does, without building the token
  // list first; this runs for every planned file.
  stemParts p;
  // Counts token starts so the three lists are sized once.
  size_t count = 0;
  for (size_t i = 0; i < stem.size(); i++) {
    if (!IsSeparator(stem[i]) && (i == 0 || IsSeparator(stem[i - 1]))) count++;
  }
  p.core.reserve(count);
  p.display.reserve(count);
  p.sep.reserve(count);
  size_t i = 0;
  while (i < stem.size()) {
    size_t sep_start = i;
    while (i < stem.size() && IsSeparator(stem[i])) i++;
    size_t tok_start = i;
    while (i < stem.size() && !IsSeparator(stem[i])) i++;
    if (tok_start == i) break;
    std::string_view text = stem.substr(tok_start, i - tok_start);
    std::string lower = base::ToLower(text);
    // splitStem drops every noise token; splitProjectStem keeps only four-digit numbers outside
    // 19xx and 20xx, so "Report 2021 0042" gives ["report"] and ["report", "0042"] respectively.
    if (isNoiseToken(lower)) {
      bool calendar = lower.size() != 4 || !IsYear(lower) || lower.starts_with("19") ||
                      lower.starts_with("20");
      if (!calendar_years_only || calendar) continue;
    }
    // charLen counts code points of the kept tokens only.
    p.charLen += runeCount(lower);
    p.core.push_back(std::move(lower));
    p.display.emplace_back(text);
    // A dropped token takes its separator with it: "Movie.2020.Cut" keeps core ["movie", "cut"]
    // with sep ["", "."].
    p.sep.emplace_back(stem.substr(sep_start, tok_start - sep_start));
  }
  return p;
}

}  // namespace

bool containsTokens(const stemParts& outer, const stemParts& inner) {
  // The inner name needs at least two code points, a token, no more tokens than the outer one, and
  // at least one name word.
  if (inner.charLen < 2 || inner.core.empty() || inner.core.size() > outer.core.size()) {
    return false;
  }
  if (std::none_of(inner.core.begin(), inner.core.end(),
                   [](const std::string& t) { return isNameWord(t); })) {
    return false;
  }
  // One word binds only as the start of the other name: "left" is no part of
  // "portrait left".
  if (inner.core.size() == 1) return outer.core.front() == inner.core.front();
  return ContainsRun(outer.core, inner.core, 0, inner.core.size());
}

// The same test as containsTokens, except that a single word may match anywhere in the outer name.
bool fitsFolder(const stemParts& outer, const stemParts& inner) {
  if (inner.charLen < 2 || inner.core.empty() || inner.core.size() > outer.core.size()) {
    return false;
  }
  if (std::none_of(inner.core.begin(), inner.core.end(),
                   [](const std::string& t) { return isNameWord(t); })) {
    return false;
  }
  return ContainsRun(outer.core, inner.core, 0, inner.core.size());
}

// True when either name's tokens lie inside the other's.
bool related(const stemParts& a, const stemParts& b) {
  return containsTokens(a, b) || containsTokens(b, a);
}

// The reference is the member with the fewest tokens, the first one on ties; windows of it are
// tried longest first, then leftmost first, and the first window of at least two code points,
// holding a name word and present in every member, wins. "Trip Paris Day1" and "Trip Paris Day2"
// give "Trip Paris"; no such window gives "".
std::string clusterName(const std::vector<const stemParts*>& members) {
  if (members.empty()) return "";
  const stemParts* ref = members.front();
  for (const stemParts* m : members) {
    if (m->core.size() < ref->core.size()) ref = m;
  }
  size_t n = ref->core.size();
  // With no reference tokens the loop never runs, since w starts at zero.
  for (size_t w = n; w >= 1; w--) {
    for (size_t s = 0; s + w <= n; s++) {
      int64_t chars = 0;
      bool named = false;
      for (size_t i = s; i < s + w; i++) {
        chars += runeCount(ref->core[i]);
        named = named || isNameWord(ref->core[i]);
      }
      if (chars < 2 || !named) continue;
      bool everywhere = std::all_of(
          members.begin(), members.end(),
          [&](const stemParts* m) { return ContainsRun(m->core, ref->core, s, w); });
      if (!everywhere) continue;
      // The separator in front of the window's first token is left out so the
      // name never starts with one (a dropped year may have stood there).
      std::string name = ref->display[s];
      // Inner separators come from the reference as written.
      for (size_t i = s + 1; i < s + w; i++) name += ref->sep[i] + ref->display[i];
      return name;
    }
  }
  return "";
}

// "a/b/c" gives "a"; a path with no slash gives an empty view.
std::string_view firstSegment(std::string_view path) {
  size_t slash = path.find('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// A given extension wins, lower-cased; otherwise the text from the last dot of the last path
// element, and "" when there is no dot.
std::string normExt(std::string_view ext, std::string_view path) {
  if (!ext.empty()) return base::ToLower(ext);
  std::string_view name = lastElement(path);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return base::ToLower(name.substr(dot));
}

// Counts one per code point by the lead byte's length: two-byte "é" counts 1, and six-byte "電影"
// counts 2.
int64_t runeCount(std::string_view text) {
  int64_t n = 0;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 1;
    // A sequence cut short or with a bad continuation byte counts byte by byte.
    bool valid = i + len <= text.size();
    for (size_t k = 1; valid && k < len; k++) {
      valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    }
    // An invalid sequence advances a single byte, so its remaining bytes are counted on their own;
    // a three-byte lead with only one byte after it counts as two.
    i += valid ? len : 1;
    n++;
  }
  return n;
}

std::string_view lastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Cuts at the last dot: "archive.tar.gz" gives "archive.tar", ".mkv" gives "", and a name without
// a dot stays whole.
std::string_view stemOf(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

std::string_view folderOf(std::string_view path) {
  size_t slash = path.rfind('/');
  // Top-level files get the empty folder, so they all share one key.
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Both sets hold lower-case extensions with the dot.
bool isMediaExt(std::string_view ext) { return MediaExts().contains(ext); }
bool isSubtitleExt(std::string_view ext) { return SubtitleExts().contains(ext); }

}  // namespace larkspur::engine
