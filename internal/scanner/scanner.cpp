#include "internal/scanner/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_set>

#include "internal/base/dirlist.h"
#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/scanner/sniff.h"

namespace larkspur::scanner {
namespace {

using domain::FileEntry;

// The walk is split in two. Reading a folder (listing it, sorting the names
// and reading each file's metadata) is nearly all system calls, so folders
// are read by a small pool of threads, deepest-first, ahead of need. The
// calling thread then assembles the result from the folders in the exact
// walk order, polling the cancellation token once per visited entry, so the
// result and the first error reported are the same as a plain sequential
// walk's.

bool SkippedDir(std::string_view name) {
  return name == ".git" || name == "node_modules" || name == "__pycache__";
}

bool SkippedFile(std::string_view name) {
  return name == ".DS_Store" || name == "Thumbs.db" || name == ".Thumbs.db" ||
         name == "desktop.ini";
}

// Suffixes a browser or download manager gives a file it is still writing;
// the file of the final name beside it, if any, is an empty placeholder.
constexpr std::string_view kPartialSuffixes[] = {
    ".part", ".crdownload", ".download", ".opdownload", ".partial", ".!qb"};
// A download manager's control file, beside the file it is filling in.
constexpr std::string_view kControlSuffix = ".aria2";

bool EndsWithFolded(std::string_view name, std::string_view lower_suffix) {
  if (name.size() < lower_suffix.size()) return false;
  std::string_view tail = name.substr(name.size() - lower_suffix.size());
  for (size_t i = 0; i < tail.size(); i++) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_suffix[i]) return false;
  }
  return true;
}

// An entry of Folder::names, as the listing gave it.
using Item = base::DirItem;

// What the walk does with one listed entry.
enum class Action : uint8_t { kSkip, kFile, kEnter, kError, kInUse };

struct FileStat {
  int64_t size;
  struct timespec mtime;
};

struct Folder {
  std::string abs;
  std::string rel;  // "" for the root

  // Filled in by Read().
  std::optional<base::Error> list_error;
  std::string names;
  std::vector<Item> items;
  // One action per item, in order; shorter than items when reading stopped
  // at an error (the last action is then kError) or at cancellation.
  std::vector<Action> actions;
  std::vector<FileStat> files;                    // for kFile, in order
  std::vector<SkipReason> in_use;                 // for kInUse, in order
  std::vector<std::unique_ptr<Folder>> children;  // for kEnter, in order
  std::optional<base::Error> item_error;

  enum State { kPending, kClaimed, kDone };
  std::atomic<int> state{kPending};

  std::string_view Name(const Item& it) const {
    return std::string_view(names).substr(it.offset, it.length);
  }
};

// The entries in walk order, in blocks mapped on their own. A growing vector
// would hold its old and new storage at once each time it doubles; here the
// blocks are moved into a vector of the exact size at the end and each block
// goes back to the system as soon as it has been moved.
class EntryBlocks {
 public:
  EntryBlocks() = default;
  EntryBlocks(const EntryBlocks&) = delete;
  EntryBlocks& operator=(const EntryBlocks&) = delete;
  ~EntryBlocks() {
    for (Block& b : blocks_) Free(b);
  }

  FileEntry& emplace_back() {
    if (blocks_.empty() || blocks_.back().used == kPerBlock) {
      void* mem = mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mem == MAP_FAILED) throw std::bad_alloc();
      blocks_.push_back(Block{static_cast<FileEntry*>(mem), 0});
    }
    Block& b = blocks_.back();
    FileEntry* e = new (b.entries + b.used) FileEntry();
    b.used++;
    size_++;
    return *e;
  }

  size_t size() const { return size_; }

  void MoveTo(std::vector<FileEntry>& out) {
    out.reserve(out.size() + size_);
    for (Block& b : blocks_) {
      for (size_t i = 0; i < b.used; i++) out.push_back(std::move(b.entries[i]));
      Free(b);
    }
    blocks_.clear();
    size_ = 0;
  }

 private:
  static constexpr size_t kPerBlock = 4096;
  static constexpr size_t kBlockBytes = kPerBlock * sizeof(FileEntry);
  struct Block {
    FileEntry* entries;
    size_t used;
  };
  static void Free(Block& b) {
    if (b.entries == nullptr) return;
    std::destroy_n(b.entries, b.used);
    munmap(b.entries, kBlockBytes);
    b.entries = nullptr;
    b.used = 0;
  }

  std::vector<Block> blocks_;
  size_t size_ = 0;
};

class Walk {
 public:
  Walk(std::stop_token stop, bool recursive, bool include_hidden,
       std::vector<std::string> protected_folders, std::vector<SkippedEntry>* skipped)
      : stop_(std::move(stop)),
        recursive_(recursive),
        include_hidden_(include_hidden),
        protected_(std::move(protected_folders)),
        skipped_(skipped) {}

  ~Walk() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    quit_flag_ = true;
    work_cv_.notify_all();
    // jthreads join here.
  }

  // Assembles folder's files into out in walk order.
  base::Status Assemble(Folder& folder, EntryBlocks& out);

  bool canceled() const { return canceled_; }

 private:
  void Read(Folder& folder);
  void Publish(Folder& folder);
  void Worker();
  bool Stopping() const { return stop_.stop_requested() || quit_flag_.load(); }

  std::stop_token stop_;
  const bool recursive_;
  const bool include_hidden_;
  const std::vector<std::string> protected_;
  std::vector<SkippedEntry>* const skipped_;
  bool canceled_ = false;

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<Folder*> queue_;  // back = next to read
  bool quit_ = false;
  std::atomic<bool> quit_flag_{false};
  std::vector<std::jthread> workers_;
};

void Walk::Read(Folder& f) {
  int fd = open(f.abs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    f.list_error = base::ErrnoError("open", f.abs);
    return;
  }
  if (int err = base::ListFolder(fd, f.items, f.names); err != 0) {
    f.list_error = base::ErrnoError("readdirent", f.abs, err);
    close(fd);
    return;
  }

  // Read the metadata of every entry that needs it. A large folder is split
  // between this thread and a helper, since those reads are where the time goes.
  struct Meta {
    int err = -1;  // -1: not read
    mode_t mode = 0;
    int64_t size = 0;
    struct timespec mtime {};
  };
  std::vector<Meta> meta(f.items.size());
  std::vector<uint32_t> wanted;
  for (uint32_t i = 0; i < f.items.size(); i++) {
    const Item& item = f.items[i];
    std::string_view name = f.Name(item);
    if (!include_hidden_ && name[0] == '.') continue;
    if (item.type == DT_DIR) continue;
    if (item.type != DT_UNKNOWN && SkippedFile(name)) continue;
    wanted.push_back(i);
  }
  auto read_meta = [&](size_t from, size_t to) {
    struct stat st {};
    for (size_t k = from; k < to; k++) {
      if ((k & 255) == 0 && Stopping()) return;
      uint32_t i = wanted[k];
      Meta& m = meta[i];
      if (fstatat(fd, f.Name(f.items[i]).data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        m.err = errno;
        continue;
      }
      m.err = 0;
      m.mode = st.st_mode;
      m.size = st.st_size;
      m.mtime = st.st_mtim;
    }
  };
  constexpr size_t kSplitAt = 4096;
  if (wanted.size() >= kSplitAt) {
    size_t half = wanted.size() / 2;
    std::thread helper([&] { read_meta(half, wanted.size()); });
    read_meta(0, half);
    helper.join();
  } else {
    read_meta(0, wanted.size());
  }

  // Names of downloads in progress, to find the placeholders beside them.
  std::unordered_set<std::string_view> partial;
  for (const Item& item : f.items) {
    std::string_view name = f.Name(item);
    if (InUseName(name) == SkipReason::kDownload) partial.insert(name);
  }
  auto placeholder = [&](std::string_view name, int64_t size) {
    if (partial.empty()) return false;
    std::string probe;
    for (std::string_view suffix : kPartialSuffixes) {
      if (size != 0) break;
      // The suffix is matched case-insensitively; try the two usual spellings.
      for (bool upper : {false, true}) {
        probe.assign(name).append(suffix);
        if (upper) {
          for (size_t i = name.size(); i < probe.size(); i++) {
            if (probe[i] >= 'a' && probe[i] <= 'z')
              probe[i] = static_cast<char>(probe[i] - 32);
          }
        }
        if (partial.count(probe) != 0) return true;
      }
    }
    probe.assign(name).append(kControlSuffix);
    return partial.count(probe) != 0;
  };

  f.actions.reserve(f.items.size());
  std::string child_abs;
  for (uint32_t i = 0; i < f.items.size(); i++) {
    const Item& item = f.items[i];
    if (Stopping()) break;
    std::string_view name = f.Name(item);
    if (!include_hidden_ && name[0] == '.') {
      f.actions.push_back(Action::kSkip);
      continue;
    }
    child_abs.assign(f.abs == "/" ? "" : f.abs).append("/").append(name);
    unsigned char type = item.type;
    const Meta& m = meta[i];
    if (type == DT_UNKNOWN) {
      // Some file systems leave the type out of the listing.
      if (m.err < 0) break;  // abandoned: the walk is stopping
      if (m.err != 0) {
        f.item_error = base::ErrnoError("lstat", child_abs, m.err);
        f.actions.push_back(Action::kError);
        break;
      }
      type = S_ISDIR(m.mode) ? DT_DIR : S_ISLNK(m.mode) ? DT_LNK : DT_REG;
    }
    if (type != DT_DIR && SkippedFile(name)) {
      f.actions.push_back(Action::kSkip);
      continue;
    }
    if (type == DT_DIR) {
      // Hidden folders hold settings and caches, never files to tidy.
      if (SkippedDir(name) || !recursive_ || name[0] == '.' ||
          InUseName(name).has_value() ||
          std::find(protected_.begin(), protected_.end(), child_abs) !=
              protected_.end()) {
        f.actions.push_back(Action::kSkip);
        continue;
      }
      auto child = std::make_unique<Folder>();
      child->abs = child_abs;
      child->rel.reserve(f.rel.size() + 1 + name.size());
      child->rel.assign(f.rel);
      if (!child->rel.empty()) child->rel.push_back('/');
      child->rel.append(name);
      f.children.push_back(std::move(child));
      f.actions.push_back(Action::kEnter);
      continue;
    }
    if (m.err != 0) {
      // err < 0: the read was abandoned because the walk is stopping.
      if (m.err < 0) break;
      f.item_error = base::ErrnoError("lstat", child_abs, m.err);
      f.actions.push_back(Action::kError);
      break;
    }
    // A link is never reported; a folder that replaced a file since the
    // listing is not entered either.
    if (S_ISLNK(m.mode) || S_ISDIR(m.mode)) {
      f.actions.push_back(Action::kSkip);
      continue;
    }
    std::optional<SkipReason> in_use = InUseName(name);
    if (!in_use && placeholder(name, m.size)) in_use = SkipReason::kDownload;
    if (in_use) {
      f.in_use.push_back(*in_use);
      f.actions.push_back(Action::kInUse);
      continue;
    }
    f.files.push_back(FileStat{m.size, m.mtime});
    f.actions.push_back(Action::kFile);
  }
  close(fd);
}

// Marks a folder read and queues its subfolders, first child on top.
void Walk::Publish(Folder& f) {
  {
    std::lock_guard lock(mu_);
    for (auto it = f.children.rbegin(); it != f.children.rend(); ++it) {
      queue_.push_back(it->get());
    }
    f.state.store(Folder::kDone);
    if (!f.children.empty() && workers_.empty()) {
      unsigned n = std::thread::hardware_concurrency();
      n = n < 2 ? 1 : std::min(n - 1, 3u);
      for (unsigned i = 0; i < n; i++) workers_.emplace_back([this] { Worker(); });
    }
  }
  work_cv_.notify_all();
  done_cv_.notify_all();
}

void Walk::Worker() {
  for (;;) {
    Folder* f = nullptr;
    {
      std::unique_lock lock(mu_);
      work_cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
      if (quit_) return;
      f = queue_.back();
      queue_.pop_back();
      // Claiming under the lock means a folder that is still pending is
      // always still queued; see Assemble.
      int expected = Folder::kPending;
      if (!f->state.compare_exchange_strong(expected, Folder::kClaimed)) continue;
    }
    if (!Stopping()) Read(*f);
    Publish(*f);
  }
}

base::Status Walk::Assemble(Folder& f, EntryBlocks& out) {
  bool claimed = false;
  {
    std::unique_lock lock(mu_);
    int expected = Folder::kPending;
    if (f.state.compare_exchange_strong(expected, Folder::kClaimed)) {
      // Take it out of the queue so that no worker holds on to it after it
      // has been assembled and freed.
      auto it = std::find(queue_.rbegin(), queue_.rend(), &f);
      if (it != queue_.rend()) queue_.erase(std::next(it).base());
      claimed = true;
    } else {
      done_cv_.wait(lock, [&] { return f.state.load() == Folder::kDone; });
    }
  }
  if (claimed) {
    Read(f);
    Publish(f);
  }
  if (f.list_error) {
    if (f.rel.empty()) {
      quit_flag_ = true;
      return *f.list_error;
    }
    // A subfolder that cannot be read (no permission, gone meanwhile) is
    // left out and reported; the rest is listed.
    base::Logf("[scan] {} left out: {}", f.rel, f.list_error->message());
    if (skipped_ != nullptr) skipped_->push_back({f.rel, SkipReason::kUnreadable});
    return base::Ok();
  }
  size_t file_index = 0, child_index = 0, in_use_index = 0;
  for (size_t i = 0; i < f.items.size(); i++) {
    if (stop_.stop_requested() || i >= f.actions.size()) {
      // Reading stops early only once the token is set.
      canceled_ = true;
      quit_flag_ = true;
      return base::Canceled();
    }
    switch (f.actions[i]) {
      case Action::kSkip:
        break;
      case Action::kInUse: {
        SkipReason reason = f.in_use[in_use_index++];
        if (skipped_ == nullptr) break;
        std::string_view name = f.Name(f.items[i]);
        SkippedEntry& e = skipped_->emplace_back();
        e.RelativePath.assign(f.rel);
        if (!f.rel.empty()) e.RelativePath.push_back('/');
        e.RelativePath.append(name);
        e.Reason = reason;
        break;
      }
      case Action::kError:
        quit_flag_ = true;
        return *f.item_error;
      case Action::kEnter: {
        std::unique_ptr<Folder>& child = f.children[child_index++];
        LARKSPUR_RETURN_IF_ERROR(Assemble(*child, out));
        // Release the folder's listing as soon as its files are out.
        child.reset();
        break;
      }
      case Action::kFile: {
        const FileStat& fs = f.files[file_index++];
        std::string_view name = f.Name(f.items[i]);
        FileEntry& e = out.emplace_back();
        e.ID = domain::NewID();
        e.RelativePath.reserve(f.rel.size() + 1 + name.size());
        e.RelativePath.assign(f.rel);
        if (!f.rel.empty()) e.RelativePath.push_back('/');
        e.RelativePath.append(name);
        e.Name = name;
        e.Extension = ExtensionOf(name);
        e.Size = fs.size;
        e.ModifiedAt = base::TimePoint(std::chrono::duration_cast<base::Clock::duration>(
            std::chrono::seconds(fs.mtime.tv_sec) +
            std::chrono::nanoseconds(fs.mtime.tv_nsec)));
        break;
      }
    }
  }
  return base::Ok();
}

}  // namespace

// Looks again at the files changed since recent_after, once recheck_pause
// has passed, and moves those that changed meanwhile from out to skipped.
void Scanner::DropGrowing(std::stop_token stop, const std::string& root,
                          base::TimePoint recent_after, std::vector<FileEntry>& out,
                          std::vector<SkippedEntry>* skipped) const {
  std::vector<size_t> recent;
  for (size_t i = 0; i < out.size(); i++) {
    if (out[i].ModifiedAt && *out[i].ModifiedAt > recent_after) recent.push_back(i);
  }
  if (recent.empty()) return;
  const auto until = std::chrono::steady_clock::now() + recheck_pause;
  while (std::chrono::steady_clock::now() < until && !stop.stop_requested()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<bool> drop(out.size(), false);
  bool any = false;
  for (size_t i : recent) {
    const FileEntry& e = out[i];
    struct stat st {};
    const std::string abs = (root == "/" ? "" : root) + "/" + e.RelativePath;
    bool changed = lstat(abs.c_str(), &st) != 0 || st.st_size != e.Size;
    if (!changed) {
      base::TimePoint now_mtime(std::chrono::duration_cast<base::Clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) +
          std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      changed = now_mtime != *e.ModifiedAt;
    }
    if (!changed) continue;
    drop[i] = true;
    any = true;
  }
  if (!any) return;
  std::vector<FileEntry> kept;
  kept.reserve(out.size());
  for (size_t i = 0; i < out.size(); i++) {
    if (!drop[i]) {
      kept.push_back(std::move(out[i]));
    } else if (skipped != nullptr) {
      skipped->push_back(
          SkippedEntry{std::move(out[i].RelativePath), SkipReason::kRecent});
    }
  }
  out = std::move(kept);
}

std::string_view SkipReasonText(SkipReason reason) {
  switch (reason) {
    case SkipReason::kDownload:
      return "download in progress";
    case SkipReason::kLock:
      return "lock file of an open document";
    case SkipReason::kRecent:
      return "changed moments ago, may still be written";
    case SkipReason::kUnreadable:
      return "folder that cannot be read";
  }
  return "in use";
}

std::optional<SkipReason> InUseName(std::string_view name) {
  for (std::string_view suffix : kPartialSuffixes) {
    if (name.size() > suffix.size() && EndsWithFolded(name, suffix))
      return SkipReason::kDownload;
  }
  if (name.size() > kControlSuffix.size() && EndsWithFolded(name, kControlSuffix)) {
    return SkipReason::kDownload;
  }
  // "~$Thesis.docx" and ".~lock.Thesis.odt#" (office suites), ".#notes.org"
  // (an editor's lock link) and ".notes.txt.swp" (an editor's swap file).
  if (name.starts_with("~$") || name.starts_with(".~lock.") || name.starts_with(".#")) {
    return SkipReason::kLock;
  }
  if (name.size() > 5 && name[0] == '.' && EndsWithFolded(name, ".swp"))
    return SkipReason::kLock;
  return std::nullopt;
}

std::vector<std::string> ProtectedFolders() {
  std::vector<std::string> out;
  base::Result<std::string> data = config::AppDataDir();
  if (data.ok() && base::IsAbs(*data)) out.push_back(base::Clean(*data));
  const char* home_env = std::getenv("HOME");
  std::string home = home_env != nullptr ? home_env : "";
  auto xdg = [&](const char* var, std::string_view fallback) {
    const char* v = std::getenv(var);
    std::string dir;
    if (v != nullptr && base::IsAbs(v)) {
      dir = v;
    } else if (base::IsAbs(home)) {
      dir = base::Join({home, std::string(fallback)});
    } else {
      return std::string();
    }
    dir = base::Clean(dir);
    out.push_back(dir);
    return dir;
  };
  xdg("XDG_CONFIG_HOME", ".config");
  xdg("XDG_CACHE_HOME", ".cache");
  std::string data_home = xdg("XDG_DATA_HOME", ".local/share");
  xdg("XDG_STATE_HOME", ".local/state");
  if (!data_home.empty()) out.push_back(base::Join({data_home, "Trash"}));
  return out;
}

std::string ExtensionOf(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return base::ToLower(name.substr(dot));
}

base::Result<std::vector<FileEntry>> Scanner::Scan(
    std::stop_token stop, const std::string& root_in, bool recursive, bool include_hidden,
    std::vector<SkippedEntry>* skipped) const {
  const std::string root = base::Clean(root_in);
  const base::TimePoint recent_after = base::Clock::now() - recent_window;
  std::vector<std::string> protected_folders = ProtectedFolders();
  for (const std::string& dir : protected_folders) {
    if (root == dir || (root.starts_with(dir) && root[dir.size()] == '/') || dir == "/") {
      return std::vector<FileEntry>();
    }
  }
  struct stat st {};
  if (lstat(root.c_str(), &st) != 0) return base::ErrnoError("lstat", root);
  std::vector<FileEntry> out;
  // A root that is a file or a symbolic link holds nothing to list.
  if (!S_ISDIR(st.st_mode)) return out;
  if (stop.stop_requested()) return out;

  Folder top;
  top.abs = root;
  EntryBlocks entries;
  {
    Walk walk(stop, recursive, include_hidden, std::move(protected_folders), skipped);
    base::Status status = walk.Assemble(top, entries);
    if (!status.ok() && !walk.canceled()) return status.error();
  }
  entries.MoveTo(out);
  if (sniff_content) {
    Sniffer sniffer;
    for (FileEntry& e : out) {
      if (!NeedsSniffing(e.Extension)) continue;
      if (stop.stop_requested()) break;
      e.Extension = sniffer.ExtensionFor((root == "/" ? "" : root) + "/" + e.RelativePath,
                                         e.Extension);
    }
  }
  if (recent_window.count() > 0 && !stop.stop_requested())
    DropGrowing(stop, root, recent_after, out, skipped);
  return out;
}

}  // namespace larkspur::scanner
