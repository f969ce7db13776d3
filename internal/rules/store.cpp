/*
 * Keeps rule pack files in two folders under the application data directory: "rules" for built-in
 * packs and "rules/custom" for the user's. LoadFolder parses each .toml file and turns every
 * failure into a problem entry instead of failing the load. The compiled-in files seed and
 * version-refresh the built-in folder, serve as the fallback in BuiltinPacks, and supply
 * builtinIDSet, which keeps user IDs apart from shipped ones. Save and delete derive file names
 * with sanitizePackFile or check them with validPackFileName.
 */
#include "internal/rules/store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/config/config.h"
#include "internal/rules/parse.h"
#include "internal/rules/text.h"

namespace larkspur::rules {
namespace {

// Folders and pack files created here are readable and writable by the owner only.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// Other files in either folder are skipped without being reported as problems.
bool IsPackFileName(std::string_view name) { return name.ends_with(".toml"); }

const EmbeddedFile* FindCompiled(std::string_view name) {
  for (const EmbeddedFile& f : compiledPackFiles()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Highest priority comes first. The sort is stable, so packs of equal priority keep their
// insertion order, which for LoadFolder is file-name order.
void SortByPriority(std::vector<domain::RulePack>& packs) {
  std::ranges::stable_sort(packs,
                           [](const domain::RulePack& a, const domain::RulePack& b) {
                             return a.Priority > b.Priority;
                           });
}

struct DirListing {
  std::vector<std::string> files;  // non-folder entries, in name order
  std::optional<base::Error> error;
  // missing is kept apart from error so that an absent folder reads as empty rather than as a
  // problem.
  bool missing = false;
};

// When d_type is unknown, lstat decides what the entry is. lstat does not follow links, so a link
// to a folder is listed as a file, and an entry lstat cannot read is kept. The names are sorted
// because readdir order is unspecified.
DirListing ListFiles(const std::string& dir) {
  DirListing out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) {
      out.missing = true;
    } else {
      out.error = base::ErrnoError("open", dir);
    }
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(base::Join({dir, name}).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        type = DT_DIR;
      }
    }
    if (type == DT_DIR) continue;
    out.files.push_back(std::move(name));
  }
  ::closedir(d);
  std::ranges::sort(out.files);
  return out;
}

enum class Folder { kBuiltin, kUser };

// Outcomes in order: an unresolvable data directory gives one problem under a fixed label, a
// missing folder gives an empty set, and an unopenable folder gives one problem under its path.
// Each file that cannot be read, fails Parse, or (in the user folder) reuses a shipped ID becomes
// a problem under its file name and is skipped.
PackSet LoadFolder(Folder which) {
  PackSet out;
  const bool user = which == Folder::kUser;
  base::Result<std::string> dir = user ? userPacksDir() : builtinPacksDir();
  if (!dir.ok()) {
    out.problems.push_back({user ? "rules/custom" : "rules", dir.error().message()});
    return out;
  }
  DirListing listing = ListFiles(*dir);
  if (listing.missing) return out;
  if (listing.error) {
    out.problems.push_back({*dir, listing.error->message()});
    return out;
  }
  for (const std::string& name : listing.files) {
    if (!IsPackFileName(name)) continue;
    base::Result<std::string> data = base::ReadFile(base::Join({*dir, name}));
    if (!data.ok()) {
      out.problems.push_back({name, data.error().message()});
      continue;
    }
    base::Result<domain::RulePack> pack = Parse(*data);
    if (!pack.ok()) {
      out.problems.push_back({name, pack.error().message()});
      continue;
    }
    if (user && builtinIDSet().contains(pack->ID)) {
      out.problems.push_back(
          {name, fmt::format("pack id {} 已被内置规则包占用，请重命名或删除该自定义包",
                             base::Quote(pack->ID))});
      continue;
    }
    pack->BuiltIn = !user;
    pack->SourceFile = name;
    out.packs.push_back(std::move(*pack));
  }
  SortByPriority(out.packs);
  return out;
}

// A file that is already gone sets ENOENT, which counts as success; any other errno is returned.
base::Status RemoveIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::ErrnoError("remove", path);
  }
  return base::Ok();
}

}  // namespace

nlohmann::ordered_json ToJSON(const UserPackProblem& p) {
  return nlohmann::ordered_json{{"file", p.File}, {"error", p.Error}};
}

base::Result<std::string> builtinPacksDir() {
  base::Result<std::string> data = config::AppDataDir();
  if (!data.ok()) return data.error();
  return base::Join({*data, "rules"});
}

base::Result<std::string> userPacksDir() {
  base::Result<std::string> data = config::AppDataDir();
  if (!data.ok()) return data.error();
  return base::Join({*data, "rules", "custom"});
}

// Unlike LoadFolder, the first compiled-in file that fails Parse fails the whole call, and the
// message names that file.
base::Result<std::vector<domain::RulePack>> parseCompiledPacks(
    std::span<const EmbeddedFile> files) {
  std::vector<domain::RulePack> packs;
  for (const EmbeddedFile& f : files) {
    if (!IsPackFileName(f.name)) continue;
    base::Result<domain::RulePack> pack = Parse(f.data);
    if (!pack.ok()) {
      return base::Errorf("builtin pack {}: {}", f.name, pack.error().message());
    }
    pack->BuiltIn = true;
    pack->SourceFile = std::string(f.name);
    packs.push_back(std::move(*pack));
  }
  SortByPriority(packs);
  return packs;
}

base::Result<std::vector<domain::RulePack>> embeddedBuiltinPacks() {
  return parseCompiledPacks(compiledPackFiles());
}

// Built once on the first call. The heap set is never freed, so the reference stays valid for the
// whole run. If the compiled-in packs fail to parse, the set is empty and no ID counts as shipped.
const std::set<std::string, std::less<>>& builtinIDSet() {
  // The compiled-in files never change while the program runs.
  static const auto* ids = [] {
    auto* set = new std::set<std::string, std::less<>>();
    base::Result<std::vector<domain::RulePack>> packs = embeddedBuiltinPacks();
    if (packs.ok()) {
      for (const domain::RulePack& p : *packs) set->insert(p.ID);
    }
    return set;
  }();
  return *ids;
}

// Keeps only the digits of each dot-separated part. "1.4" gives {1, 4}. "2.0-rc1" gives {2, 1},
// because "0-rc1" keeps the digits 0 and 1. A part with no digits gives 0.
std::vector<uint64_t> versionNums(std::string_view version) {
  std::vector<uint64_t> nums;
  for (std::string_view part : Split(version, '.')) {
    uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') continue;
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      // Absurdly long digit runs saturate instead of wrapping around.
      if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
        n = std::numeric_limits<uint64_t>::max();
      } else {
        n = n * 10 + digit;
      }
    }
    nums.push_back(n);
  }
  return nums;
}

// Absent parts count as 0, so "1.4" and "1.4.0" are equal, and false is returned both ways. "1.10"
// is newer than "1.9" because 10 > 9.
bool packVersionLess(std::string_view a, std::string_view b) {
  const std::vector<uint64_t> x = versionNums(a);
  const std::vector<uint64_t> y = versionNums(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); i++) {
    const uint64_t p = i < x.size() ? x[i] : 0;
    const uint64_t q = i < y.size() ? y[i] : 0;
    if (p != q) return p < q;
  }
  return false;
}

// Returns true only when both texts parse and the disk version is strictly older. An equal or
// higher version on disk, or a disk file that fails to parse, is kept.
bool needRefreshBuiltin(std::string_view disk, std::string_view shipped) {
  base::Result<domain::RulePack> on_disk = Parse(disk);
  if (!on_disk.ok()) return false;
  base::Result<domain::RulePack> ours = Parse(shipped);
  if (!ours.ok()) return false;
  return packVersionLess(on_disk->Version, ours->Version);
}

// A file is written when reading it fails for any reason or when it is older than the shipped
// copy. The first write error ends the loop and leaves later files unwritten.
base::Status EnsureBuiltinPacks() {
  base::Result<std::string> dir = builtinPacksDir();
  if (!dir.ok()) return dir.error();
  LARKSPUR_RETURN_IF_ERROR(base::MakeDirs(*dir, kDirMode));
  for (const EmbeddedFile& f : compiledPackFiles()) {
    if (!IsPackFileName(f.name)) continue;
    const std::string path = base::Join({*dir, f.name});
    base::Result<std::string> disk = base::ReadFile(path);
    if (disk.ok() && !needRefreshBuiltin(*disk, f.data)) continue;
    LARKSPUR_RETURN_IF_ERROR(base::WriteFileAtomic(path, f.data, kFileMode));
  }
  return base::Ok();
}

PackSet LoadBuiltinPacks() { return LoadFolder(Folder::kBuiltin); }

PackSet LoadUserPacks() { return LoadFolder(Folder::kUser); }

base::Result<std::vector<domain::RulePack>> BuiltinPacks() {
  PackSet loaded = LoadBuiltinPacks();
  // Falls back whenever zero packs load, whether the folder is missing or every file failed. The
  // disk problems are discarded.
  if (!loaded.packs.empty()) return std::move(loaded.packs);
  return embeddedBuiltinPacks();
}

// Parse runs first, so text that fails any check is never written. The file name comes from the
// ID, and data is written exactly as given.
base::Result<domain::RulePack> SavePack(std::string_view data, PackKind kind) {
  base::Result<domain::RulePack> pack = Parse(data);
  if (!pack.ok()) return pack.error();
  base::Result<std::string> file = sanitizePackFile(pack->ID);
  if (!file.ok()) return file.error();
  const bool shipped_id = builtinIDSet().contains(pack->ID);
  base::Result<std::string> dir = std::string();
  if (kind == PackKind::kBuiltin) {
    if (!shipped_id) {
      return base::Errorf("内置规则包 id 不可修改（{} 不是内置规则包）",
                          base::Quote(pack->ID));
    }
    dir = builtinPacksDir();
    pack->BuiltIn = true;
  } else {
    if (shipped_id) {
      return base::Errorf("pack id {} 已被内置规则包占用，请换一个 id",
                          base::Quote(pack->ID));
    }
    dir = userPacksDir();
  }
  if (!dir.ok()) return dir.error();
  LARKSPUR_RETURN_IF_ERROR(base::MakeDirs(*dir, kDirMode));
  LARKSPUR_RETURN_IF_ERROR(
      base::WriteFileAtomic(base::Join({*dir, *file}), data, kFileMode));
  return pack;
}

// The name is validated first, and only a name equal to a compiled-in file can be reset. The
// shipped text replaces whatever is on disk.
base::Status ResetBuiltinPack(std::string_view fileName) {
  if (!validPackFileName(fileName)) {
    return base::Errorf("invalid rule file name {}", base::Quote(fileName));
  }
  const EmbeddedFile* shipped = FindCompiled(fileName);
  if (shipped == nullptr) {
    return base::Errorf("no builtin pack file {}", base::Quote(fileName));
  }
  base::Result<std::string> dir = builtinPacksDir();
  if (!dir.ok()) return dir.error();
  LARKSPUR_RETURN_IF_ERROR(base::MakeDirs(*dir, kDirMode));
  return base::WriteFileAtomic(base::Join({*dir, fileName}), shipped->data, kFileMode);
}

base::Status DeleteUserPack(std::string_view packID) {
  base::Result<std::string> file = sanitizePackFile(packID);
  if (!file.ok()) return file.error();
  base::Result<std::string> dir = userPacksDir();
  if (!dir.ok()) return dir.error();
  return RemoveIfPresent(base::Join({*dir, *file}));
}

// Takes the file name itself, so a file can be removed even when its contents never parse into a
// pack ID.
base::Status DeleteUserPackFile(std::string_view fileName) {
  if (!validPackFileName(fileName)) {
    return base::Errorf("invalid rule file name {}", base::Quote(fileName));
  }
  base::Result<std::string> dir = userPacksDir();
  if (!dir.ok()) return dir.error();
  const std::string path = base::Join({*dir, fileName});
  if (!within(*dir, path)) {
    return base::Errorf("rule file escapes rules dir: {}", base::Quote(fileName));
  }
  return RemoveIfPresent(path);
}

base::Result<std::string> PackRaw(std::string_view packID) {
  base::Result<std::string> file = sanitizePackFile(packID);
  if (!file.ok()) return file.error();
  // The user folder is tried first. An unresolvable folder or any failed read moves on to the next
  // folder, and kNotFound is returned only when both fail.
  for (auto dir_of : {userPacksDir, builtinPacksDir}) {
    base::Result<std::string> dir = dir_of();
    if (!dir.ok()) continue;
    base::Result<std::string> text = base::ReadFile(base::Join({*dir, *file}));
    if (text.ok()) return text;
  }
  return base::Error("file does not exist", base::ErrorKind::kNotFound);
}

// Every code point other than ASCII letters, digits, '-' and '_' becomes '_', while non-ASCII code
// points are kept. "my pack.v2" gives "my_pack_v2.toml". The mapping is not one to one: "a.b" and
// "a b" share a file.
base::Result<std::string> sanitizePackFile(std::string_view id) {
  std::string_view trimmed = TrimSpace(id);
  if (trimmed.empty()) return base::Error("pack id is empty");
  if (trimmed.find_first_of("/\\") != std::string_view::npos) {
    return base::Error("pack id 不能包含路径分隔符");
  }
  std::string out;
  while (!trimmed.empty()) {
    base::DecodedRune r = base::DecodeRune(trimmed);
    trimmed.remove_prefix(r.size);
    const bool keep = (r.rune >= 'a' && r.rune <= 'z') ||
                      (r.rune >= 'A' && r.rune <= 'Z') ||
                      (r.rune >= '0' && r.rune <= '9') || r.rune == '-' ||
                      r.rune == '_' || r.rune >= 0x80;
    base::AppendRune(out, keep ? r.rune : U'_');
  }
  if (out.empty()) return base::Error("pack id 无法作为文件名");
  return out + ".toml";
}

// This check is looser than sanitizePackFile, since '.' and spaces are allowed anywhere in the
// name.
bool validPackFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (!IsPackFileName(name)) return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  while (!name.empty()) {
    base::DecodedRune r = base::DecodeRune(name);
    name.remove_prefix(r.size);
    const bool ok = (r.rune >= 'a' && r.rune <= 'z') ||
                    (r.rune >= 'A' && r.rune <= 'Z') ||
                    (r.rune >= '0' && r.rune <= '9') || r.rune == '-' || r.rune == '_' ||
                    r.rune == '.' || r.rune == ' ' || r.rune >= 0x80;
    if (!ok) return false;
  }
  return true;
}

// Returns true when path is root itself or lies under it. Rel gives ".." or a "../" prefix for
// anything outside, and a failed Rel also counts as outside.
bool within(std::string_view root, std::string_view path) {
  base::Result<std::string> rel = base::Rel(root, path);
  if (!rel.ok()) return false;
  return *rel != ".." && !rel->starts_with("../");
}

}  // namespace larkspur::rules
