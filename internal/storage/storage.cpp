#include "internal/storage/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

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

struct DirEntry {
  std::string name;
  unsigned char type;
};

// Reads a folder's entries (without "." and ".."), sorted by name bytes.
bool ReadSortedEntries(int fd, std::vector<DirEntry>& out) {
  alignas(8) static thread_local std::array<char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = getdents64(fd, buf.data(), buf.size());
    if (n < 0) return false;
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf.data() + off);
      off += d->d_reclen;
      std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      out.push_back({std::string(name), d->d_type});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return true;
}

base::TimePoint MTime(const struct stat& st) {
  return base::TimePoint(std::chrono::duration_cast<base::Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) +
      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

class Walk {
 public:
  Walk(std::stop_token stop, int64_t min_size, std::optional<base::TimePoint> cutoff,
       const ProgressFunc& progress)
      : stop_(std::move(stop)),
        min_size_(min_size),
        cutoff_(cutoff),
        progress_(progress) {}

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
      Consider(path, st);
      return;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    Count();
    Folder(fd, path == "." ? std::string() : path);
    ::close(fd);
  }

  std::vector<LargeFileItem> Take() {
    std::lock_guard lock(mu_);
    return std::move(items_);
  }

 private:
  // Walks the folder open at fd whose path is prefix ("" for ".").
  void Folder(int fd, const std::string& prefix) {
    std::vector<DirEntry> entries;
    if (!ReadSortedEntries(fd, entries)) return;
    std::string path;
    for (DirEntry& e : entries) {
      if (stopped_ || stop_.stop_requested()) {
        stopped_ = true;
        return;
      }
      path.clear();
      if (!prefix.empty()) {
        path.append(prefix);
        if (prefix != "/") path.push_back('/');
      }
      path.append(e.name);
      struct stat st {};
      bool have_stat = false;
      if (e.type == DT_UNKNOWN) {
        if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        have_stat = true;
        e.type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      if (IsProtectedClean(path)) continue;
      if (e.type == DT_DIR) {
        int child =
            ::openat(fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) continue;
        Count();
        Folder(child, path);
        ::close(child);
        continue;
      }
      Count();
      if (!have_stat && ::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        continue;
      Consider(path, st);
    }
  }

  void Count() {
    int64_t n = count_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n % kProgressEvery != 0 || !progress_) return;
    int64_t found;
    {
      std::lock_guard lock(mu_);
      found = static_cast<int64_t>(items_.size());
    }
    progress_(n, found);
  }

  void Consider(const std::string& path, const struct stat& st) {
    if (st.st_size < min_size_) return;
    base::TimePoint mtime = MTime(st);
    // A file modified exactly at the cut-off is old enough.
    if (cutoff_ && mtime > *cutoff_) return;
    LargeFileItem item;
    item.Path = path;
    item.Name = base::Base(path);
    item.Extension = base::Ext(item.Name);
    item.Size = st.st_size;
    item.ModifiedAt = mtime;
    item.Category = CategoryOf(item.Extension);
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
  }

  std::stop_token stop_;
  int64_t min_size_;
  std::optional<base::TimePoint> cutoff_;
  const ProgressFunc& progress_;
  std::atomic<int64_t> count_{0};
  bool stopped_ = false;
  std::mutex mu_;
  std::vector<LargeFileItem> items_;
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
      [](const LargeFileItem& a, const LargeFileItem& b) { return a.Size > b.Size; });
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
