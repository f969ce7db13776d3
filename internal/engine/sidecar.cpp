#include "internal/engine/sidecar.h"

#include <unordered_map>
#include <unordered_set>

#include "internal/base/strings.h"
#include "internal/engine/stem.h"

namespace larkspur::engine {
namespace {

// The three families of main files. Every sidecar extension belongs to
// exactly one of them, so a sidecar only ever meets the mains of its family.
enum Family { kVideo, kAudio, kRaw, kFamilies };

struct Tables {
  std::unordered_map<std::string_view, Family> main_family;
  std::unordered_map<std::string_view, Family> sidecar_family;
  std::vector<std::string_view> accepted[kFamilies];
};

const Tables& SidecarTables() {
  static const Tables tables = [] {
    Tables t;
    t.accepted[kVideo] = {".srt", ".ass", ".ssa", ".vtt", ".sub", ".idx"};
    t.accepted[kAudio] = {".lrc"};
    t.accepted[kRaw] = {".xmp"};
    for (std::string_view e :
         {".mp4", ".mkv", ".mov", ".avi", ".webm", ".m4v", ".wmv", ".flv"}) {
      t.main_family[e] = kVideo;
    }
    for (std::string_view e :
         {".mp3", ".flac", ".wav", ".aac", ".ogg", ".m4a", ".wma", ".aiff", ".aif"}) {
      t.main_family[e] = kAudio;
    }
    for (std::string_view e :
         {".cr2", ".cr3", ".nef", ".arw", ".dng", ".raf", ".orf", ".rw2"}) {
      t.main_family[e] = kRaw;
    }
    for (int f = 0; f < kFamilies; f++) {
      for (std::string_view e : t.accepted[f])
        t.sidecar_family[e] = static_cast<Family>(f);
    }
    return t;
  }();
  return tables;
}

const std::unordered_set<std::string_view>& SidecarTags() {
  static const std::unordered_set<std::string_view> set = {
      "1080p",  "720p",   "480p",  "2160p",  "4k",    "8k",     "bluray", "blu-ray",
      "webrip", "web-dl", "webdl", "hdr",    "sdr",   "x264",   "x265",   "h264",
      "h265",   "hevc",   "aac",   "dts",    "remux", "proper", "zh",     "zh-cn",
      "zh-tw",  "zh-hk",  "en",    "eng",    "chs",   "cht",    "sc",     "tc",
      "jp",     "ja",     "ko",    "forced", "sdh",   "cc",
  };
  return set;
}

bool IsFieldSeparator(char c) { return c == '-' || c == '.' || c == '_' || c == ' '; }

bool HasDotPrefix(std::string_view text, std::string_view prefix) {
  return text.size() > prefix.size() && text[prefix.size()] == '.' &&
         text.substr(0, prefix.size()) == prefix;
}

// One main or sidecar file with its lower-cased stems.
struct Named {
  const domain::FileEntry* file;
  std::string stem;  // lower-cased
  std::string soft;  // already lower-case
  std::string name;  // the whole name, lower-cased
};

Named Describe(const domain::FileEntry& f) {
  std::string_view stem = stemOf(f.Name);
  return Named{&f, base::ToLower(stem), softStem(stem), base::ToLower(f.Name)};
}

using Index = std::unordered_map<std::string, std::vector<size_t>>;

// Mains of one family in one folder, indexed by every key that a sidecar's
// names can be looked up with.
struct MainIndex {
  std::vector<Named> mains;
  Index by_stem;
  Index by_soft;
  Index by_stem_dot_prefix;  // every prefix of the stem that ends before a "."
  Index by_name;

  void Add(Named n) {
    size_t i = mains.size();
    by_name[n.name].push_back(i);
    by_stem[n.stem].push_back(i);
    by_soft[n.soft].push_back(i);
    for (size_t p = n.stem.find('.'); p != std::string::npos;
         p = n.stem.find('.', p + 1)) {
      by_stem_dot_prefix[n.stem.substr(0, p)].push_back(i);
    }
    mains.push_back(std::move(n));
  }
};

// Collects the distinct leaders of one sidecar, stopping at two.
class Leaders {
 public:
  explicit Leaders(const MainIndex& index) : index_(index) {}

  void From(const Index& map, const std::string& key) {
    if (Done()) return;
    auto it = map.find(key);
    if (it == map.end()) return;
    for (size_t i : it->second) {
      const domain::ShortString& id = index_.mains[i].file->ID;
      if (count_ == 0) {
        first_ = &id;
        count_ = 1;
      } else if (id != *first_) {
        count_ = 2;
        return;
      }
    }
  }

  bool Done() const { return count_ >= 2; }
  const domain::ShortString* Single() const { return count_ == 1 ? first_ : nullptr; }

 private:
  const MainIndex& index_;
  const domain::ShortString* first_ = nullptr;
  int count_ = 0;
};

// What a camera or phone writes for one shot.
enum Shot { kShotRaw, kShotPhoto, kShotVideo, kShotExtra, kShotKinds };

int ShotKind(std::string_view ext) {
  static const std::unordered_map<std::string_view, Shot> kinds = {
      {".cr2", kShotRaw},    {".cr3", kShotRaw},    {".nef", kShotRaw},
      {".arw", kShotRaw},    {".dng", kShotRaw},    {".raf", kShotRaw},
      {".orf", kShotRaw},    {".rw2", kShotRaw},    {".pef", kShotRaw},
      {".srw", kShotRaw},    {".jpg", kShotPhoto},  {".jpeg", kShotPhoto},
      {".heic", kShotPhoto}, {".heif", kShotPhoto}, {".mov", kShotVideo},
      {".mp4", kShotVideo},  {".thm", kShotExtra},  {".aae", kShotExtra},
  };
  auto it = kinds.find(ext);
  return it == kinds.end() ? -1 : it->second;
}

// The files of one shot share their stem: the JPEG of a RAW + JPEG pair and
// a live photo's clip follow the raw file (or the photo when there is no raw
// file), and the thumbnail or edit record (.THM, .AAE) follows the shot. A
// shot with two files of the kind that would lead it is left alone.
void PairCameraFiles(const std::vector<domain::FileEntry>& files,
                     const std::vector<std::string>& exts,
                     std::map<std::string, std::string>& follow) {
  struct Files {
    std::vector<const domain::FileEntry*> of[kShotKinds];
  };
  // Only folders that hold two kinds of one stem matter; first find them.
  std::unordered_map<std::string, Files> shots;
  for (size_t i = 0; i < files.size(); i++) {
    const domain::FileEntry& f = files[i];
    if (f.IsDir) continue;
    int kind = ShotKind(exts[i]);
    if (kind < 0) continue;
    std::string key(folderOf(f.RelativePath));
    key += '/';
    key += base::ToLower(stemOf(f.Name));
    shots[key].of[kind].push_back(&f);
  }
  for (auto& [key, shot] : shots) {
    const domain::FileEntry* leader = nullptr;
    for (int kind = kShotRaw; kind <= kShotVideo && leader == nullptr; kind++) {
      if (shot.of[kind].empty()) continue;
      if (shot.of[kind].size() > 1) break;
      leader = shot.of[kind].front();
    }
    if (leader == nullptr) continue;
    for (int kind = kShotRaw; kind < kShotKinds; kind++) {
      for (const domain::FileEntry* f : shot.of[kind]) {
        if (f != leader) follow.emplace(std::string(f->ID), std::string(leader->ID));
      }
    }
  }
}

}  // namespace

const std::vector<std::string_view>& acceptedSidecars(std::string_view mainExt) {
  static const std::vector<std::string_view> none;
  const Tables& t = SidecarTables();
  auto it = t.main_family.find(mainExt);
  return it == t.main_family.end() ? none : t.accepted[it->second];
}

bool isSidecarExt(std::string_view ext) {
  return SidecarTables().sidecar_family.contains(ext);
}

std::string softStem(std::string_view stem) {
  std::string out;
  size_t i = 0;
  while (i < stem.size()) {
    while (i < stem.size() && IsFieldSeparator(stem[i])) i++;
    size_t start = i;
    while (i < stem.size() && !IsFieldSeparator(stem[i])) i++;
    if (start == i) break;
    std::string field = base::ToLower(stem.substr(start, i - start));
    if (SidecarTags().contains(field)) continue;
    if (!out.empty()) out.push_back('.');
    out += field;
  }
  if (out.empty()) return base::ToLower(stem);
  return out;
}

bool stemsMatch(std::string_view mainStem, std::string_view sidecarStem,
                std::string_view mainSoft, std::string_view sidecarSoft) {
  std::string ms = base::ToLower(mainStem);
  std::string ss = base::ToLower(sidecarStem);
  std::string msoft = base::ToLower(mainSoft);
  std::string ssoft = base::ToLower(sidecarSoft);
  if (ms == ss) return true;
  if (!msoft.empty() && !ssoft.empty() && msoft == ssoft) return true;
  if (!msoft.empty() && (ss == msoft || HasDotPrefix(ss, msoft))) return true;
  if (ssoft.empty()) return false;
  return ms == ssoft || HasDotPrefix(ms, ssoft);
}

std::map<std::string, std::string> PairSidecars(
    const std::vector<domain::FileEntry>& files) {
  const Tables& t = SidecarTables();
  struct Folder {
    MainIndex mains[kFamilies];
    std::vector<std::pair<Family, Named>> sidecars;
  };
  // Which families have sidecars in each folder: only those folders' main
  // files of those families are worth indexing.
  std::vector<std::string> exts;
  exts.reserve(files.size());
  std::unordered_map<std::string_view, unsigned> sidecar_families;
  for (const domain::FileEntry& f : files) {
    exts.push_back(f.IsDir ? std::string() : normExt(f.Extension, f.RelativePath));
    if (auto st = t.sidecar_family.find(exts.back()); st != t.sidecar_family.end()) {
      sidecar_families[folderOf(f.RelativePath)] |= 1u << st->second;
    }
  }
  std::unordered_map<std::string_view, Folder> folders;
  for (size_t i = 0; i < files.size(); i++) {
    const domain::FileEntry& f = files[i];
    if (f.IsDir) continue;
    const std::string& ext = exts[i];
    if (auto it = t.main_family.find(ext); it != t.main_family.end()) {
      auto wanted = sidecar_families.find(folderOf(f.RelativePath));
      if (wanted == sidecar_families.end() ||
          (wanted->second & (1u << it->second)) == 0) {
        continue;
      }
      folders[folderOf(f.RelativePath)].mains[it->second].Add(Describe(f));
    } else if (auto st = t.sidecar_family.find(ext); st != t.sidecar_family.end()) {
      folders[folderOf(f.RelativePath)].sidecars.emplace_back(st->second, Describe(f));
    }
  }

  // The lookups below are stemsMatch turned around: instead of testing every
  // main of the folder, they fetch the mains whose names can satisfy one of
  // its rules for this sidecar.
  std::map<std::string, std::string> follow;
  for (auto& [dir, folder] : folders) {
    for (const auto& [family, side] : folder.sidecars) {
      const MainIndex& index = folder.mains[family];
      if (index.mains.empty()) continue;
      // A sidecar named after the whole file name ("DSC_0042.NEF.xmp", as
      // several raw editors write them) belongs to that file alone.
      Leaders exact(index);
      exact.From(index.by_name, side.stem);
      if (const domain::ShortString* leader = exact.Single()) {
        follow[side.file->ID] = *leader;
        continue;
      }
      Leaders leaders(index);
      leaders.From(index.by_stem, side.stem);
      if (!side.soft.empty()) leaders.From(index.by_soft, side.soft);
      if (!side.stem.empty()) leaders.From(index.by_soft, side.stem);
      for (size_t p = side.stem.find('.'); p != std::string::npos && !leaders.Done();
           p = side.stem.find('.', p + 1)) {
        if (p > 0) leaders.From(index.by_soft, side.stem.substr(0, p));
      }
      if (!side.soft.empty()) {
        leaders.From(index.by_stem, side.soft);
        leaders.From(index.by_stem_dot_prefix, side.soft);
      }
      if (const domain::ShortString* leader = leaders.Single())
        follow[side.file->ID] = *leader;
    }
  }
  PairCameraFiles(files, exts, follow);
  // A follower never leads: whoever follows it follows its own leader.
  for (auto& [follower, leader] : follow) {
    for (size_t hops = 0; hops < 4; hops++) {
      auto up = follow.find(leader);
      if (up == follow.end() || up->second == follower) break;
      leader = up->second;
    }
  }
  std::erase_if(follow, [](const auto& kv) { return kv.first == kv.second; });
  return follow;
}

}  // namespace larkspur::engine
