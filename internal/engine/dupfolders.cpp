#include "internal/engine/dupfolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/path.h"
#include "internal/engine/content.h"
#include "internal/engine/dedup.h"
#include "internal/engine/flatmap.h"

namespace larkspur::engine {
namespace {

constexpr uint32_t kNone = UINT32_MAX;
constexpr int64_t kNoTime = INT64_MIN;
constexpr int64_t kProgressEvery = 4096;
// Every empty file has the same content.
constexpr uint32_t kEmptyFile = 1;

enum Kind : uint8_t { kFile, kDir, kLink, kOther };

// One walked entry. Children of a folder sit side by side in name order,
// so a folder is compared with another by one pass over two ranges.
struct Node {
  uint32_t parent = kNone;
  uint32_t first = 0;  // folders: index of the first child
  uint32_t count = 0;  // folders: number of children
  uint32_t cls = 0;    // content class; equal classes (of one kind) are copies
  uint64_t nameOff = 0;
  uint16_t nameLen = 0;
  uint16_t height = 0;  // folders: 1 + the height of the highest subfolder
  Kind kind = kOther;
  uint8_t flags = 0;
  int64_t size = 0;   // files and links: their size; folders: all below
  int64_t files = 0;  // folders: non-folder entries below
  int64_t mtime = kNoTime;
};

enum Flag : uint8_t {
  kBroken = 1,  // a folder that could not be read whole
  kGone = 2,    // a copy that is not kept
  kKept = 4,    // the kept copy of a reported folder set
};

class Finder {
 public:
  explicit Finder(const DuplicateOptions& o) : opt_(o) {}

  base::Result<DuplicateResult> Run() {
    LARKSPUR_RETURN_IF_ERROR(AddRoots());
    LARKSPUR_RETURN_IF_ERROR(Walk());
    LARKSPUR_RETURN_IF_ERROR(ClassifyFiles());
    ClassifyFolders();
    PickFolders();
    PickFiles();
    result_.Entries =
        static_cast<int64_t>(nodes_.size()) - static_cast<int64_t>(roots_.size());
    auto larger = [](const DuplicateSet& a, const DuplicateSet& b) {
      if (a.Size != b.Size) return a.Size > b.Size;
      return a.Copies[0].Path < b.Copies[0].Path;
    };
    std::sort(result_.Folders.begin(), result_.Folders.end(), larger);
    std::sort(result_.Files.begin(), result_.Files.end(), larger);
    return std::move(result_);
  }

 private:
  std::string_view Name(const Node& n) const {
    return {names_.data() + n.nameOff, n.nameLen};
  }

  // The absolute path of node i.
  std::string PathOf(uint32_t i) const {
    std::vector<uint32_t> chain;
    for (uint32_t k = i; k != kNone; k = nodes_[k].parent) chain.push_back(k);
    std::string out(Name(nodes_[chain.back()]));
    for (size_t k = chain.size() - 1; k-- > 0;) {
      if (out.empty() || out.back() != '/') out.push_back('/');
      out.append(Name(nodes_[chain[k]]));
    }
    return out;
  }

  // The walked root node i belongs to.
  uint32_t RootOf(uint32_t i) const {
    while (nodes_[i].parent != kNone) i = nodes_[i].parent;
    return i;
  }

  std::string RelOf(uint32_t i) const {
    std::string abs = PathOf(i);
    std::string_view root = Name(nodes_[RootOf(i)]);
    if (abs.size() <= root.size()) return "";
    return abs.substr(root == "/" ? 1 : root.size() + 1);
  }

  void AddName(std::string_view name, Node& n) {
    n.nameOff = names_.size();
    n.nameLen = static_cast<uint16_t>(std::min<size_t>(name.size(), UINT16_MAX));
    names_.append(name.substr(0, n.nameLen));
  }

  bool Stopped() const { return opt_.Stop.stop_requested(); }

  base::Status AddRoots() {
    struct Root {
      std::string path;
      size_t index;
    };
    std::vector<Root> roots;
    for (size_t i = 0; i < opt_.Roots.size(); i++) {
      const std::string& r = opt_.Roots[i];
      if (r.empty()) return base::Error("an empty folder name was given");
      std::unique_ptr<char, decltype(&std::free)> real(realpath(r.c_str(), nullptr),
                                                       &std::free);
      if (!real) return base::ErrnoError("open", r);
      struct stat st {};
      if (stat(real.get(), &st) != 0) return base::ErrnoError("stat", r);
      if (!S_ISDIR(st.st_mode)) return base::Errorf("{}: not a folder", r);
      roots.push_back({real.get(), i});
    }
    std::stable_sort(roots.begin(), roots.end(),
                     [](const Root& a, const Root& b) { return a.path < b.path; });
    auto inside = [](const std::string& dir, const std::string& p) {
      return p == dir || dir == "/" || (p.starts_with(dir) && p[dir.size()] == '/');
    };
    std::vector<std::string> kept;
    for (const Root& r : roots) {
      // Shorter paths sort first, so a folder holding this one is in already.
      if (std::any_of(kept.begin(), kept.end(),
                      [&](const std::string& k) { return inside(k, r.path); })) {
        continue;
      }
      kept.push_back(r.path);
      Node n;
      n.kind = kDir;
      AddName(r.path, n);
      roots_.push_back(static_cast<uint32_t>(nodes_.size()));
      rootIndex_.push_back(r.index);
      nodes_.push_back(n);
    }
    for (const std::string& s : opt_.Skip) {
      if (!s.empty()) skip_.push_back(base::Clean(s));
    }
    return base::Ok();
  }

  bool Skipped(const std::string& path) const {
    return std::find(skip_.begin(), skip_.end(), path) != skip_.end();
  }

  void Report(std::string_view phase, int64_t done, int64_t total) {
    if (!opt_.Progress) return;
    DuplicateProgress p;
    p.Phase = phase;
    p.Entries = static_cast<int64_t>(nodes_.size() - roots_.size());
    p.Done = done;
    p.Total = total;
    opt_.Progress(p);
  }

  uint32_t Fresh() { return next_++; }

  // Lists the children of every folder, breadth first, so that the
  // children of one folder are contiguous and come after it.
  base::Status Walk() {
    flatMap<std::string_view, uint32_t> link_class;
    std::vector<std::unique_ptr<std::string>> link_targets;
    std::vector<std::string> entries;
    int64_t next_report = kProgressEvery;
    for (size_t i = 0; i < nodes_.size(); i++) {
      if (nodes_[i].kind != kDir) continue;
      if (Stopped()) return base::Canceled();
      if (static_cast<int64_t>(nodes_.size()) >= next_report) {
        Report("walk", 0, 0);
        next_report = static_cast<int64_t>(nodes_.size()) + kProgressEvery;
      }
      std::string path = PathOf(static_cast<uint32_t>(i));
      if (Skipped(path)) {
        nodes_[i].flags |= kBroken;
        continue;
      }
      int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
      if (dir == nullptr) {
        if (fd >= 0) close(fd);
        nodes_[i].flags |= kBroken;
        result_.Unreadable.push_back(path);
        continue;
      }
      std::unique_ptr<DIR, void (*)(DIR*)> closer(dir, [](DIR* d) { closedir(d); });
      {
        struct stat st {};
        if (fstat(fd, &st) == 0) {
          nodes_[i].mtime =
              int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000;
          // A folder met again (a bind mount of another one) is that same
          // folder, not a copy of it: removing "the copy" would remove both.
          if (!seen_[st.st_dev].insert(st.st_ino).second) {
            nodes_[i].flags |= kBroken;
            continue;
          }
        }
      }
      entries.clear();
      errno = 0;
      while (dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
          continue;
        entries.emplace_back(e->d_name);
      }
      if (errno != 0) {
        nodes_[i].flags |= kBroken;
        result_.Unreadable.push_back(path);
        continue;
      }
      std::sort(entries.begin(), entries.end());
      if (nodes_.size() + entries.size() >= kNone) {
        return base::Error("too many entries to compare");
      }
      nodes_[i].first = static_cast<uint32_t>(nodes_.size());
      nodes_[i].count = static_cast<uint32_t>(entries.size());
      for (const std::string& name : entries) {
        Node n;
        n.parent = static_cast<uint32_t>(i);
        AddName(name, n);
        struct stat st {};
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          n.kind = kOther;
          n.cls = Fresh();
          result_.Unreadable.push_back(base::Join({path, name}));
        } else {
          n.mtime = int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000;
          if (S_ISREG(st.st_mode)) {
            n.kind = kFile;
            n.size = st.st_size;
          } else if (S_ISDIR(st.st_mode)) {
            n.kind = kDir;
          } else if (S_ISLNK(st.st_mode)) {
            n.kind = kLink;
            // A link weighs the length of its target, as the file system
            // counts it: a folder of links is no empty folder.
            n.size = st.st_size;
            std::string target(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1,
                               '\0');
            ssize_t len = readlinkat(fd, name.c_str(), target.data(), target.size());
            if (len < 0 || static_cast<size_t>(len) >= target.size()) {
              // Unreadable, or changed while being read.
              n.cls = Fresh();
            } else {
              target.resize(static_cast<size_t>(len));
              link_targets.push_back(std::make_unique<std::string>(std::move(target)));
              auto [slot, fresh] = link_class.emplace(*link_targets.back(), next_);
              if (fresh) {
                next_++;
              } else {
                link_targets.pop_back();
              }
              n.cls = *slot;
            }
          } else {
            n.kind = kOther;
            n.cls = Fresh();
          }
        }
        nodes_.push_back(n);
      }
    }
    Report("walk", 0, 0);
    return base::Ok();
  }

  // Gives every regular file its content class.
  base::Status ClassifyFiles() {
    std::vector<uint32_t> files;
    for (uint32_t i = 0; i < nodes_.size(); i++) {
      if (nodes_[i].kind != kFile) continue;
      if (nodes_[i].size == 0) {
        nodes_[i].cls = kEmptyFile;
      } else {
        files.push_back(i);
      }
    }
    std::sort(files.begin(), files.end(),
              [&](uint32_t a, uint32_t b) { return nodes_[a].size < nodes_[b].size; });
    // Files of a size no other file has are unique without being read.
    std::vector<uint32_t> alike;
    for (size_t k = 0; k < files.size();) {
      size_t end = k;
      while (end < files.size() && nodes_[files[end]].size == nodes_[files[k]].size)
        end++;
      if (end - k == 1) {
        nodes_[files[k]].cls = Fresh();
      } else {
        alike.insert(alike.end(), files.begin() + static_cast<ptrdiff_t>(k),
                     files.begin() + static_cast<ptrdiff_t>(end));
      }
      k = end;
    }
    files = {};
    // Compared in batches of whole sizes, for progress and cancelling.
    const size_t batch = std::max<size_t>(alike.size() / 32, 2048);
    int64_t done = 0;
    Report("compare", 0, static_cast<int64_t>(alike.size()));
    for (size_t k = 0; k < alike.size();) {
      if (Stopped()) return base::Canceled();
      size_t end = std::min(alike.size(), k + batch);
      while (end < alike.size() && nodes_[alike[end]].size == nodes_[alike[end - 1]].size)
        end++;
      std::vector<contentFile> inputs;
      inputs.reserve(end - k);
      for (size_t m = k; m < end; m++) {
        inputs.push_back(contentFile{PathOf(alike[m]).substr(1), nodes_[alike[m]].size});
      }
      std::vector<int64_t> labels = contentClasses("/", inputs);
      std::unordered_map<int64_t, uint32_t> cls;
      for (size_t m = k; m < end; m++) {
        int64_t label = labels[m - k];
        if (label < 0) {
          nodes_[alike[m]].cls = Fresh();
          continue;
        }
        auto [it, fresh] = cls.emplace(label, next_);
        if (fresh) next_++;
        nodes_[alike[m]].cls = it->second;
      }
      done += static_cast<int64_t>(end - k);
      Report("compare", done, static_cast<int64_t>(alike.size()));
      k = end;
    }
    return base::Ok();
  }

  bool SameChildren(const Node& a, const Node& b) const {
    if (a.count != b.count) return false;
    for (uint32_t k = 0; k < a.count; k++) {
      const Node& x = nodes_[a.first + k];
      const Node& y = nodes_[b.first + k];
      if (x.kind != y.kind || x.cls != y.cls || Name(x) != Name(y)) return false;
    }
    return true;
  }

  // Gives every folder its class, children before parents: two folders
  // share a class exactly when their child lists are equal entry by entry.
  void ClassifyFolders() {
    flatMap<uint64_t, uint32_t> first_of;  // signature -> first folder with it
    std::unordered_map<uint64_t, std::vector<uint32_t>> others;  // rare clashes
    for (size_t i = nodes_.size(); i-- > 0;) {
      Node& n = nodes_[i];
      if (n.kind != kDir) continue;
      uint64_t sig = XXH3_64bits_withSeed(nullptr, 0, n.count);
      for (uint32_t k = 0; k < n.count; k++) {
        const Node& c = nodes_[n.first + k];
        std::string_view name = Name(c);
        uint64_t h = XXH3_64bits_withSeed(name.data(), name.size(),
                                          (uint64_t{c.cls} << 8) | c.kind);
        sig = XXH3_64bits_withSeed(&h, sizeof h, sig);
        if (c.kind == kDir) {
          n.height = std::max<uint16_t>(
              n.height, static_cast<uint16_t>(std::min(c.height + 1, UINT16_MAX - 1)));
          n.files += c.files;
        } else {
          n.files++;
        }
        n.size += c.size;
      }
      if (n.flags & kBroken) {
        n.cls = Fresh();
        continue;
      }
      auto [slot, fresh] = first_of.emplace(sig, static_cast<uint32_t>(i));
      if (fresh) {
        n.cls = Fresh();
        continue;
      }
      if (SameChildren(n, nodes_[*slot])) {
        n.cls = nodes_[*slot].cls;
        continue;
      }
      std::vector<uint32_t>& list = others[sig];
      auto same = std::find_if(list.begin(), list.end(),
                               [&](uint32_t o) { return SameChildren(n, nodes_[o]); });
      if (same != list.end()) {
        n.cls = nodes_[*same].cls;
      } else {
        n.cls = Fresh();
        list.push_back(static_cast<uint32_t>(i));
      }
    }
  }

  // Whether an ancestor of i carries the flag.
  bool Under(uint32_t i, uint8_t flag) const {
    for (uint32_t p = nodes_[i].parent; p != kNone; p = nodes_[p].parent) {
      if (nodes_[p].flags & flag) return true;
    }
    return false;
  }

  // Orders copies: inside a kept folder first, then as the duplicate step
  // orders file copies (clean name under clean_name, newest, clean name),
  // then the shallower, then by path. A folder's own time says when its
  // entries last changed, which is when the copy was made, so among folders a
  // copy-marked name ("Photos (copy)") always loses to a clean one.
  void Order(std::vector<uint32_t>& copies) {
    struct Key {
      uint32_t node;
      bool kept;
      int64_t dirt;
      size_t depth;
      std::string path;
    };
    std::vector<Key> keys;
    for (uint32_t c : copies) {
      std::string path = PathOf(c);
      size_t depth = static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
      keys.push_back(
          {c, Under(c, kKept), nameDirt(Name(nodes_[c])), depth, std::move(path)});
    }
    const bool clean = opt_.Keep == kKeepCleanName ||
                       (!copies.empty() && nodes_[copies[0]].kind == kDir);
    std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
      if (a.kept != b.kept) return a.kept;
      if (clean && a.dirt != b.dirt) return a.dirt < b.dirt;
      int64_t ta = nodes_[a.node].mtime, tb = nodes_[b.node].mtime;
      if (ta != tb) return ta > tb;
      if (a.dirt != b.dirt) return a.dirt < b.dirt;
      // A copy deeper down is more likely the backup.
      if (a.depth != b.depth) return a.depth < b.depth;
      return a.path < b.path;
    });
    for (size_t k = 0; k < keys.size(); k++) copies[k] = keys[k].node;
  }

  DuplicateSet MakeSet(bool folder, const std::vector<uint32_t>& copies) {
    DuplicateSet s;
    s.Folder = folder;
    s.Size = nodes_[copies[0]].size;
    s.Files = folder ? nodes_[copies[0]].files : 1;
    for (uint32_t c : copies) {
      DuplicateCopy d;
      d.Path = PathOf(c);
      d.RelativePath = RelOf(c);
      uint32_t root = RootOf(c);
      for (size_t r = 0; r < roots_.size(); r++) {
        if (roots_[r] == root) d.Root = rootIndex_[r];
      }
      if (nodes_[c].mtime != kNoTime)
        d.ModifiedAt = base::FromUnixMillis(nodes_[c].mtime);
      s.Copies.push_back(std::move(d));
    }
    return s;
  }

  // The members of each class with two or more members among the selected
  // nodes, larger folders' classes first.
  std::vector<std::vector<uint32_t>> Classes(Kind kind, int64_t min_size) {
    std::vector<uint32_t> count(next_, 0);
    for (const Node& n : nodes_) {
      if (n.kind == kind && n.size > 0 && n.size >= min_size) count[n.cls]++;
    }
    std::vector<uint32_t> picked;
    for (uint32_t i = 0; i < nodes_.size(); i++) {
      const Node& n = nodes_[i];
      if (n.kind == kind && n.size > 0 && n.size >= min_size && count[n.cls] >= 2) {
        picked.push_back(i);
      }
    }
    // A folder's copies have the height of the folder, and any folder
    // holding one is higher: sets are settled from the outside in.
    std::stable_sort(picked.begin(), picked.end(), [&](uint32_t a, uint32_t b) {
      if (nodes_[a].height != nodes_[b].height)
        return nodes_[a].height > nodes_[b].height;
      return nodes_[a].cls < nodes_[b].cls;
    });
    std::vector<std::vector<uint32_t>> out;
    for (size_t k = 0; k < picked.size();) {
      size_t end = k;
      while (end < picked.size() && nodes_[picked[end]].cls == nodes_[picked[k]].cls)
        end++;
      out.emplace_back(picked.begin() + static_cast<ptrdiff_t>(k),
                       picked.begin() + static_cast<ptrdiff_t>(end));
      k = end;
    }
    return out;
  }

  bool Ineligible(uint32_t m) const { return opt_.Eligible && !opt_.Eligible(RelOf(m)); }

  void PickFolders() {
    for (std::vector<uint32_t>& members :
         Classes(kDir, std::max<int64_t>(opt_.MinSize, 1))) {
      std::erase_if(members,
                    [&](uint32_t m) { return Under(m, kGone) || Ineligible(m); });
      if (members.size() < 2) continue;
      Order(members);
      nodes_[members[0]].flags |= kKept;
      for (size_t k = 1; k < members.size(); k++) nodes_[members[k]].flags |= kGone;
      result_.Folders.push_back(MakeSet(true, members));
    }
  }

  void PickFiles() {
    for (std::vector<uint32_t>& members :
         Classes(kFile, std::max<int64_t>(opt_.MinSize, 1))) {
      std::erase_if(members,
                    [&](uint32_t m) { return Under(m, kGone) || Ineligible(m); });
      if (members.size() < 2) continue;
      Order(members);
      result_.Files.push_back(MakeSet(false, members));
    }
  }

  const DuplicateOptions& opt_;
  std::vector<Node> nodes_;
  std::string names_;
  std::vector<uint32_t> roots_;    // walked root nodes
  std::vector<size_t> rootIndex_;  // their index in the options
  std::vector<std::string> skip_;
  std::unordered_map<dev_t, std::unordered_set<ino_t>> seen_;  // folders walked
  uint32_t next_ = kEmptyFile + 1;
  DuplicateResult result_;
};

}  // namespace

base::Result<DuplicateResult> FindDuplicates(const DuplicateOptions& options) {
  return Finder(options).Run();
}

bool insideAnyFolder(std::string_view rel, const std::vector<std::string>& folders) {
  for (const std::string& f : folders) {
    if (rel.starts_with(f) && (rel.size() == f.size() || rel[f.size()] == '/'))
      return true;
  }
  return false;
}

namespace {

// Folders a tidy never looks into, so never sends to the Trash either:
// hidden ones and those of tools.
bool OutOfTidy(std::string_view rel) {
  for (size_t start = 0; start <= rel.size();) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view part = rel.substr(start, end - start);
    if (part.starts_with('.') || part == "node_modules" || part == "__pycache__")
      return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

base::Result<std::vector<domain::Operation>> dropFolderCopies(
    DuplicateOptions options, std::vector<domain::FileEntry>& files,
    domain::RuleAnalysis& analysis) {
  options.Roots.resize(1);
  options.MinSize = 1;
  options.Eligible = [](std::string_view rel) { return !OutOfTidy(rel); };
  base::Result<DuplicateResult> found = FindDuplicates(options);
  if (!found.ok()) return found.error();
  std::vector<domain::Operation> ops;
  std::vector<std::string> gone;
  for (const DuplicateSet& s : found->Folders) {
    const DuplicateCopy& keep = s.Copies[0];
    for (size_t k = 1; k < s.Copies.size(); k++) {
      const DuplicateCopy& extra = s.Copies[k];
      // The root itself never goes.
      if (extra.RelativePath.empty()) continue;
      domain::Operation op;
      op.ID = domain::NewID();
      op.Type = std::string(domain::kOpTrash);
      op.SourceRel = extra.RelativePath;
      op.TargetRel = keep.RelativePath;
      op.SourceType = std::string(domain::kSourceDedup);
      op.Confidence = 1.0;
      op.Reason = std::string(kReasonDuplicate) + base::Base(keep.RelativePath) + "/";
      op.Status = std::string(domain::kStatusPrepared);
      ops.push_back(std::move(op));
      gone.push_back(extra.RelativePath);
    }
  }
  if (gone.empty()) return ops;
  std::unordered_set<std::string> dropped;
  std::erase_if(files, [&](const domain::FileEntry& f) {
    if (!insideAnyFolder(f.RelativePath, gone)) return false;
    dropped.insert(std::string(f.ID));
    return true;
  });
  std::erase_if(analysis.Matched,
                [&](const domain::RuleMatch& m) { return dropped.contains(m.FileID); });
  std::erase_if(analysis.Unmatched, [&](const domain::FileEntry& f) {
    return insideAnyFolder(f.RelativePath, gone);
  });
  return ops;
}

void to_json(nlohmann::ordered_json& j, const DuplicateCopy& copy) {
  j = nlohmann::ordered_json{
      {"path", copy.Path},
      {"relative_path", copy.RelativePath},
      {"root", copy.Root},
      {"modified_at", copy.ModifiedAt ? nlohmann::ordered_json(
                                            base::FormatRFC3339Local(*copy.ModifiedAt))
                                      : nlohmann::ordered_json(nullptr)}};
}

void to_json(nlohmann::ordered_json& j, const DuplicateSet& set) {
  j = nlohmann::ordered_json{{"kind", set.Folder ? "folder" : "file"},
                             {"size", set.Size},
                             {"files", set.Files},
                             {"reclaimable", set.Reclaimable()},
                             {"copies", set.Copies}};
}

void to_json(nlohmann::ordered_json& j, const DuplicateResult& result) {
  j = nlohmann::ordered_json{{"folders", result.Folders},
                             {"files", result.Files},
                             {"entries", result.Entries},
                             {"unreadable", result.Unreadable}};
}

}  // namespace larkspur::engine
