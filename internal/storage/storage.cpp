#include "internal/storage/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/dirlist.h"
#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/trash/trash.h"

namespace larkspur::storage {
namespace {

constexpr auto kCategories =
    std::to_array<std::pair<std::string_view, std::string_view>>({
        {".7z", "archive"},        {".gz", "archive"},         {".xz", "archive"},
        {".bz2", "archive"},       {".rar", "archive"},        {".tar", "archive"},
        {".tgz", "archive"},       {".zip", "archive"},        {".7zip", "archive"},
        {".ts", "video"},          {".avi", "video"},          {".flv", "video"},
        {".m4v", "video"},         {".mkv", "video"},          {".mov", "video"},
        {".mp4", "video"},         {".wmv", "video"},          {".rmvb", "video"},
        {".webm", "video"},        {".ai", "document"},        {".aep", "document"},
        {".csv", "document"},      {".pdf", "document"},       {".psd", "document"},
        {".docx", "document"},     {".pptx", "document"},      {".xlsx", "document"},
        {".prproj", "document"},   {".apk", "installer"},      {".deb", "installer"},
        {".dmg", "installer"},     {".exe", "installer"},      {".iso", "installer"},
        {".msi", "installer"},     {".pkg", "installer"},      {".rpm", "installer"},
        {".img", "virtual_disk"},  {".log", "virtual_disk"},   {".ova", "virtual_disk"},
        {".vhd", "virtual_disk"},  {".dump", "virtual_disk"},  {".vhdx", "virtual_disk"},
        {".vmdk", "virtual_disk"}, {".qcow2", "virtual_disk"},
    });

// The macOS system trees, and the Linux ones that hold the running system's
// state or configuration.
constexpr auto kProtectedPrefixes = std::to_array<std::string_view>({
    "/System",
    "/Library",
    "/private",
    "/dev",
    "/usr",
    "/bin",
    "/sbin",
    "/proc",
    "/sys",
    "/boot",
    "/etc",
    "/var/lib",
    "/run",
});
constexpr auto kProtectedParts = std::to_array<std::string_view>({
    ".Spotlight-V100",
    ".fseventsd",
    ".Trashes",
});

// The protection test for a path that is already lexically clean, as every
// path the walk builds is.
bool IsProtectedClean(std::string_view path) {
  for (std::string_view p : kProtectedPrefixes) {
    if (path.starts_with(p)) return true;
  }
  for (std::string_view p : kProtectedParts) {
    if (path.find(p) != std::string_view::npos) return true;
  }
  return false;
}

base::Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home);
  return base::Error("$HOME is not defined");
}

std::string Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

base::TimePoint MTime(const struct timespec& ts) {
  return base::TimePoint(std::chrono::duration_cast<base::Clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// The walk is split in two, as the tidy scan's is. Reading a folder (listing
// it, sorting the names, reading each entry's metadata) is nearly all system
// calls, so folders are read by a small pool of threads, deepest-first, ahead
// of need. The calling thread visits the entries in the order of a plain
// depth-first walk, so the progress counts, the point where a cancellation
// takes effect and the files found are the same as a sequential walk's. Only
// files of at least the minimum size have their paths built.

// What the visit does with one listed entry.
enum class Action : uint8_t {
  kSkip,       // not counted: its metadata could not be read, or it is protected
  kFile,       // counted, then considered
  kFileNoStat, // counted; its metadata could not be read
  kEnter,      // a folder: counted and entered when it opens
};

// An entry of Folder::names, as the listing gave it.
using Item = base::DirItem;

struct FileStat {
  int64_t size;
  struct timespec mtime;
};

struct Folder {
  std::string path;  // as the user sees it: "" for ".", no trailing slash but "/"
  bool is_root = false;

  // Filled in by Read().
  bool open_failed = false;
  std::string names;
  std::vector<Item> items;
  // One action per item, in order; shorter than items when reading stopped
  // because the walk is stopping.
  std::vector<Action> actions;
  std::vector<FileStat> files;                    // for kFile, in order
  std::vector<std::unique_ptr<Folder>> children;  // for kEnter, in order

  enum State { kPending, kClaimed, kDone };
  std::atomic<int> state{kPending};

  std::string_view Name(const Item& it) const {
    return std::string_view(names).substr(it.offset, it.length);
  }
  // The path of a child entry: prefix + name.
  void ChildPath(std::string_view name, std::string& out) const {
    out.clear();
    if (!path.empty()) {
      out.append(path);
      if (path != "/") out.push_back('/');
    }
    out.append(name);
  }
};

class Walk {
 public:
  Walk(std::stop_token stop, int64_t min_size, std::optional<base::TimePoint> cutoff,
       const ProgressFunc& progress)
      : stop_(std::move(stop)),
        min_size_(min_size),
        cutoff_(cutoff),
        progress_(progress) {}

  ~Walk() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    quit_flag_ = true;
    work_cv_.notify_all();
    // jthreads join here.
  }

  void Run(const std::string& root) {
    std::string path = base::Clean(root);
    if (stop_.stop_requested()) return;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    // A root that is a link to a folder is followed (and only the root): the
    // user picked that folder, and its contents are what they want listed.
    if (S_ISLNK(st.st_mode)) {
      struct stat target {};
      if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) st = target;
    }
    if (IsProtectedClean(path)) return;
    if (!S_ISDIR(st.st_mode)) {
      Count();
      Consider(path, FileStat{st.st_size, st.st_mtim});
      return;
    }
    top_.path = path == "." ? std::string() : path;
    top_.is_root = true;
    Visit(top_, /*counted=*/false);
  }

  std::vector<LargeFileItem> Take() { return std::move(items_); }

 private:
  bool Stopping() const { return stop_.stop_requested() || quit_flag_.load(); }

  void Read(Folder& f) {
    // The root may be a link the user picked; below it links are never followed.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (f.is_root ? 0 : O_NOFOLLOW);
    int fd = ::open(f.path.empty() ? "." : f.path.c_str(), flags);
    if (fd < 0) {
      f.open_failed = true;
      return;
    }
    if (base::ListFolder(fd, f.items, f.names) != 0) {
      // An unreadable folder is counted but lists nothing.
      f.items.clear();
      f.names.clear();
    }

    f.actions.reserve(f.items.size());
    std::string child_path;
    struct stat st {};
    for (size_t i = 0; i < f.items.size(); i++) {
      if ((i & 255) == 0 && Stopping()) break;
      const Item& item = f.items[i];
      std::string_view name = f.Name(item);
      unsigned char type = item.type;
      bool have_stat = false;
      if (type == DT_UNKNOWN) {
        if (::fstatat(fd, name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          f.actions.push_back(Action::kSkip);
          continue;
        }
        have_stat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      // Protected names are system trees by their full path, or a volume's
      // index or trash folder anywhere; the full path is only built when
      // this folder could hold one.
      if (ProtectedChild(f, name, child_path)) {
        f.actions.push_back(Action::kSkip);
        continue;
      }
      if (type == DT_DIR) {
        auto child = std::make_unique<Folder>();
        f.ChildPath(name, child->path);
        f.children.push_back(std::move(child));
        f.actions.push_back(Action::kEnter);
        continue;
      }
      if (!have_stat && ::fstatat(fd, name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        f.actions.push_back(Action::kFileNoStat);
        continue;
      }
      f.files.push_back(FileStat{st.st_size, st.st_mtim});
      f.actions.push_back(Action::kFile);
    }
    ::close(fd);
  }

  // True when the entry name of folder f lies on a protected path.
  static bool ProtectedChild(const Folder& f, std::string_view name, std::string& scratch) {
    // The folder's own path is not protected (it would not have been
    // entered), and the protected parts hold no slash, so a new match lies
    // in the name, or is a protected prefix that extends the folder's path.
    for (std::string_view p : kProtectedParts) {
      if (name.find(p) != std::string_view::npos) return true;
    }
    for (std::string_view p : kProtectedPrefixes) {
      if (p.size() > f.path.size() && p.starts_with(f.path)) {
        f.ChildPath(name, scratch);
        return IsProtectedClean(scratch);
      }
    }
    return false;
  }

  // Marks a folder read and queues its subfolders, first child on top.
  void Publish(Folder& f) {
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

  void Worker() {
    for (;;) {
      Folder* f = nullptr;
      {
        std::unique_lock lock(mu_);
        work_cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
        if (quit_) return;
        f = queue_.back();
        queue_.pop_back();
        // Claiming under the lock means a folder that is still pending is
        // always still queued; see Claim.
        int expected = Folder::kPending;
        if (!f->state.compare_exchange_strong(expected, Folder::kClaimed)) continue;
      }
      if (!Stopping()) Read(*f);
      Publish(*f);
    }
  }

  // Waits until f has been read, reading it here when no worker has begun.
  void Claim(Folder& f) {
    bool claimed = false;
    {
      std::unique_lock lock(mu_);
      int expected = Folder::kPending;
      if (f.state.compare_exchange_strong(expected, Folder::kClaimed)) {
        // Take it out of the queue so that no worker holds on to it after it
        // has been visited and freed.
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
  }

  // Visits f's entries in order; the root is counted here once it opens,
  // a subfolder by its parent.
  void Visit(Folder& f, bool counted) {
    Claim(f);
    if (f.open_failed) return;
    if (!counted) Count();
    size_t file_index = 0, child_index = 0;
    std::string path;
    for (size_t i = 0; i < f.items.size(); i++) {
      if (stopped_ || stop_.stop_requested() || i >= f.actions.size()) {
        // Reading stops early only once the walk is stopping.
        stopped_ = true;
        quit_flag_ = true;
        return;
      }
      switch (f.actions[i]) {
        case Action::kSkip:
          break;
        case Action::kFileNoStat:
          Count();
          break;
        case Action::kFile: {
          Count();
          const FileStat& fs = f.files[file_index++];
          if (fs.size < min_size_) break;
          f.ChildPath(f.Name(f.items[i]), path);
          Consider(path, fs);
          break;
        }
        case Action::kEnter: {
          std::unique_ptr<Folder>& child = f.children[child_index++];
          Claim(*child);
          if (!child->open_failed) {
            Count();
            Visit(*child, /*counted=*/true);
          }
          // A stopped walk leaves the folder's subfolders queued; they are
          // freed with the walk, after the workers have ended.
          if (stopped_) return;
          // Release the folder's listing as soon as it has been visited.
          child.reset();
          break;
        }
      }
    }
  }

  void Count() {
    int64_t n = ++count_;
    if (n % kProgressEvery != 0 || !progress_) return;
    progress_(n, static_cast<int64_t>(items_.size()));
  }

  void Consider(const std::string& path, const FileStat& fs) {
    if (fs.size < min_size_) return;
    base::TimePoint mtime = MTime(fs.mtime);
    // A file modified exactly at the cut-off is old enough.
    if (cutoff_ && mtime > *cutoff_) return;
    LargeFileItem item;
    item.Path = path;
    item.Name = base::Base(path);
    item.Extension = base::Ext(item.Name);
    item.Size = fs.size;
    item.ModifiedAt = mtime;
    item.Category = CategoryOf(item.Extension);
    items_.push_back(std::move(item));
  }

  std::stop_token stop_;
  int64_t min_size_;
  std::optional<base::TimePoint> cutoff_;
  const ProgressFunc& progress_;
  int64_t count_ = 0;
  bool stopped_ = false;
  std::vector<LargeFileItem> items_;  // the calling thread's alone

  // Outlives the workers (destroyed after them): a stopped walk leaves
  // folders that a worker may still be reading.
  Folder top_;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<Folder*> queue_;  // back = next to read
  bool quit_ = false;
  std::atomic<bool> quit_flag_{false};
  std::vector<std::jthread> workers_;
};

// The cancellation slot of the scan in progress.
std::mutex g_slot_mu;
std::optional<std::stop_source> g_slot;

}  // namespace

void to_json(nlohmann::ordered_json& j, const LargeFileItem& item) {
  j = nlohmann::ordered_json{{"path", item.Path},
                             {"name", item.Name},
                             {"extension", item.Extension},
                             {"size", item.Size},
                             {"modifiedAt", base::FormatRFC3339Local(item.ModifiedAt)},
                             {"category", item.Category}};
}

void to_json(nlohmann::ordered_json& j, const QuickRoot& root) {
  j = nlohmann::ordered_json{
      {"label", root.Label}, {"path", root.Path}, {"type", root.Type}};
}

void to_json(nlohmann::ordered_json& j, const TrashResult& result) {
  j = nlohmann::ordered_json{{"succeeded", result.Succeeded},
                             {"failed", result.Failed},
                             {"errors", nlohmann::ordered_json::array()}};
  for (const std::string& e : result.Errors) j["errors"].push_back(e);
}

std::string CategoryOf(std::string_view extension) {
  std::string lower(extension);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [ext, category] : kCategories) {
    if (ext == lower) return std::string(category);
  }
  return "other";
}

bool isSystemProtectedPath(std::string_view path) {
  return IsProtectedClean(base::Clean(path));
}

base::Result<std::vector<LargeFileItem>> Scanner::Scan(
    std::stop_token stop, const std::string& root, int64_t min_size, int age_days,
    int limit, const ProgressFunc& progress) const {
  std::string start = root;
  if (start.empty()) {
    base::Result<std::string> home = HomeDir();
    if (!home.ok()) return home.error();
    start = *home;
  }
  if (isSystemProtectedPath(start)) return base::Error("permission denied");
  std::optional<base::TimePoint> cutoff;
  if (age_days > 0) {
    cutoff = base::Clock::now() - std::chrono::seconds(int64_t{age_days} * 86400);
  }
  if (min_size <= 0) min_size = kDefaultMinSize;
  if (limit <= 0) limit = kDefaultLimit;

  Walk walk(std::move(stop), min_size, cutoff, progress);
  walk.Run(start);
  std::vector<LargeFileItem> items = walk.Take();
  std::sort(
      items.begin(), items.end(),
      [](const LargeFileItem& a, const LargeFileItem& b) {
        // Equal sizes in path order, so that the same tree always gives the same list.
        if (a.Size != b.Size) return a.Size > b.Size;
        return a.Path < b.Path;
      });
  if (items.size() > static_cast<size_t>(limit)) items.resize(limit);
  return items;
}

TrashResult MoveToTrashBatch(const std::vector<std::string>& paths) {
  TrashResult result;
  for (const std::string& path : paths) {
    if (Trim(path).empty()) continue;
    if (isSystemProtectedPath(path)) {
      result.Failed++;
      result.Errors.push_back("禁止删除受保护的系统文件: " + path);
      continue;
    }
    base::Status st = trash::MoveToTrash(path);
    if (st.ok()) {
      result.Succeeded++;
      continue;
    }
    result.Failed++;
    result.Errors.push_back(st.error().message());
  }
  return result;
}

namespace {

// Reads one folder of the desktop's user directories (xdg-user-dirs), such as
// XDG_DOWNLOAD_DIR, which may name a localized folder. nullopt when unset;
// empty when it points at the home folder itself (the folder is switched off).
std::optional<std::string> XdgUserDir(const std::string& home, std::string_view key) {
  std::string config_dir = home + "/.config";
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    config_dir = xdg;
  }
  base::Result<std::string> text = base::ReadFile(config_dir + "/user-dirs.dirs");
  if (!text.ok()) return std::nullopt;
  std::string_view rest = *text;
  std::optional<std::string> found;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string line = Trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=')
      continue;
    std::string_view value = std::string_view(line).substr(key.size() + 1);
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    std::string path;
    if (value.starts_with("$HOME")) {
      path = home;
      value.remove_prefix(5);
    } else if (!value.starts_with("/")) {
      continue;
    }
    for (size_t i = 0; i < value.size(); i++) {
      if (value[i] == '\\' && i + 1 < value.size()) i++;
      path.push_back(value[i]);
    }
    found = base::Clean(path);  // the last assignment wins, as in a shell
  }
  if (found && *found == base::Clean(home)) return "";
  return found;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<QuickRoot> GetQuickRoots() {
  base::Result<std::string> home = HomeDir();
  if (!home.ok() || home->empty()) return {};
  struct Sub {
    std::string_view key, fallback, label, type;
  };
  constexpr auto kSubs = std::to_array<Sub>({
      {"XDG_DOWNLOAD_DIR", "Downloads", "下载文件夹（常用高发区）", "downloads"},
      {"XDG_DESKTOP_DIR", "Desktop", "桌面", "desktop"},
      {"XDG_DOCUMENTS_DIR", "Documents", "文稿 / 文档", "documents"},
      {"XDG_VIDEOS_DIR", "Videos", "影片", "movies"},
  });
  std::vector<QuickRoot> roots{{"用户主目录（全量）", *home, "home"}};
  for (const Sub& sub : kSubs) {
    std::string path =
        XdgUserDir(*home, sub.key).value_or(base::Join({*home, sub.fallback}));
    if (path.empty() || !IsDir(path)) continue;
    roots.push_back({std::string(sub.label), path, std::string(sub.type)});
  }
  return roots;
}

base::Result<std::vector<LargeFileItem>> RunScan(const EventSink& emit,
                                                 const std::string& root, int min_mib,
                                                 int age_days) {
  std::stop_source source;
  {
    std::lock_guard lock(g_slot_mu);
    if (g_slot) g_slot->request_stop();
    g_slot = source;
  }
  auto release = [&] {
    source.request_stop();
    std::lock_guard lock(g_slot_mu);
    if (g_slot && *g_slot == source) g_slot.reset();
  };
  auto send = [&](std::string_view name, nlohmann::ordered_json payload) {
    if (emit) emit(name, payload);
  };

  send("storage:scan:start", {{"root", root}});
  int64_t min_size = min_mib > 0 ? int64_t{min_mib} << 20 : 0;
  ProgressFunc progress = [&](int64_t scanned, int64_t found) {
    send("storage:scan:progress", {{"scanned", scanned}, {"found", found}});
  };
  base::Result<std::vector<LargeFileItem>> items = Scanner().Scan(
      source.get_token(), root, min_size, age_days, kDefaultLimit, progress);
  if (!items.ok()) {
    send("storage:scan:error", {{"error", items.error().message()}});
    release();
    return items.error();
  }
  send("storage:scan:done", {{"root", root}, {"count", items->size()}});
  release();
  return items;
}

void CancelScan() {
  std::lock_guard lock(g_slot_mu);
  if (!g_slot) return;
  g_slot->request_stop();
  g_slot.reset();
}

}  // namespace larkspur::storage
