/*
 * Keeps the list of watched folders as a TOML file in the application data directory, and decides
 * whether a folder may join it. Marshal turns a WatchList into file text and Parse reads it back,
 * repairing what it can: it clamps the settle time, drops entries without an absolute or unique
 * path, and renews missing or repeated IDs. Load and Save wrap these around the file, and a
 * missing file gives the default list. Edit runs load, change and save as one step, under an
 * in-process mutex and then an exclusive flock on a separate lock file. IsTransientName, Within
 * and CheckWatchable are pure checks used when files arrive and when a folder is offered for
 * watching.
 */
#include "internal/watch/list.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <fmt/format.h>
#include <toml++/toml.h>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/base/tomlcheck.h"
#include "internal/config/config.h"
#include "internal/domain/domain.h"
#include "internal/scanner/scanner.h"

namespace larkspur::watch {

// Linear search by ID. The pointer points into Watches, so any push_back or erase on that vector
// invalidates it. Parse keeps IDs unique, so at most one entry matches a parsed list.
Watch* WatchList::Find(std::string_view id) {
  for (Watch& w : Watches) {
    if (w.ID == id) return &w;
  }
  return nullptr;
}

const Watch* WatchList::Find(std::string_view id) const {
  for (const Watch& w : Watches) {
    if (w.ID == id) return &w;
  }
  return nullptr;
}

// Compares strings exactly, so the argument must be cleaned the same way stored paths are
// (base::Clean): "/a/b/" does not find "/a/b".
const Watch* WatchList::FindPath(std::string_view path) const {
  for (const Watch& w : Watches) {
    if (w.Path == path) return &w;
  }
  return nullptr;
}

// The same file Save writes; an error from AppDataDir is passed through unchanged.
base::Result<std::string> ListPath() {
  base::Result<std::string> dir = config::AppDataDir();
  if (!dir.ok()) return dir.error();
  return base::Join({*dir, "watch.toml"});
}

// A function-local static is created on first use, and its initialisation is thread-safe. Every
// caller in the process gets the same mutex.
std::mutex& SaveMutex() {
  static std::mutex mu;
  return mu;
}

namespace {

// A folder name need not be UTF-8, which a TOML string must be. Such a path
// is written twice: readable, with U+FFFD for each undecodable byte, and
// byte for byte in hexadecimal ("path_bytes"), which is what is read back.
std::string Readable(std::string_view path) {
  // Each step decodes one rune. A U+FFFD of size 1 marks a byte that could not be decoded and is
  // replaced by the encoded replacement character. Any other rune, including a U+FFFD actually
  // spelled in the name (its size is not 1), is copied byte for byte.
  std::string out;
  while (!path.empty()) {
    base::DecodedRune r = base::DecodeRune(path);
    if (r.rune == 0xFFFD && r.size == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(path.substr(0, r.size));
    }
    path.remove_prefix(r.size);
  }
  return out;
}

// Two lowercase digits per byte, high nibble first, so the output is twice the input's length; for
// example, byte 200 (12·16+8) becomes "c8".
std::string ToHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

// Accepts either case. An odd length or any non-hex character gives nullopt, and Parse then keeps
// the readable "path" value instead.
std::optional<std::string> FromHex(std::string_view hex) {
  auto value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Rejecting odd lengths first keeps hex[i + 1] in range for every pair the loop reads.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = value(hex[i]), lo = value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace

// Builds a toml::table so that toml++ does all quoting and escaping, including quotes inside a
// path. Watches become [[watch]] tables in list order, and Parse restores that order. The last_*
// keys appear only once a run is recorded; on reading, their absence yields zeros and empty
// strings, which is the same LastRun.
std::string Marshal(const WatchList& list) {
  toml::table root;
  root.insert("settle_seconds", list.SettleSeconds);
  root.insert("paused", list.Paused);
  toml::array watches;
  for (const Watch& w : list.Watches) {
    toml::table t;
    t.insert("id", w.ID);
    // A valid UTF-8 path is written once under "path"; only other paths get the extra "path_bytes"
    // key.
    if (base::ValidUTF8(w.Path)) {
      t.insert("path", w.Path);
    } else {
      t.insert("path", Readable(w.Path));
      t.insert("path_bytes", ToHex(w.Path));
    }
    t.insert("recursive", w.Recursive);
    t.insert("ai", w.AI);
    t.insert("paused", w.Paused);
    if (w.Last.AtMs != 0) {
      t.insert("last_run_ms", w.Last.AtMs);
      t.insert("last_task_id", w.Last.TaskID);
      t.insert("last_moved", w.Last.Moved);
      t.insert("last_failed", w.Last.Failed);
      if (!w.Last.Error.empty()) t.insert("last_error", w.Last.Error);
      if (!w.Last.AIFallback.empty()) t.insert("last_ai_fallback", w.Last.AIFallback);
    }
    watches.push_back(std::move(t));
  }
  root.insert("watch", std::move(watches));
  std::ostringstream out;
  out << "# Folders Larkspur tidies as files arrive. Edited by the application.\n";
  out << root << "\n";
  return out.str();
}

// The raw text passes CheckTOMLNesting before toml++ sees it. A syntax error becomes a readable
// error prefixed with the file name, not an empty list, so a later save cannot overwrite a file
// that merely failed to parse.
base::Result<WatchList> Parse(std::string_view text) {
  if (base::Status st = base::CheckTOMLNesting(text); !st.ok()) return st.error();
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return base::Error(std::string("watch.toml: ") + std::string(e.description()));
  }
  WatchList out;
  // Only an integer is taken, clamped to [0, kMaxSettleSeconds]: -3 becomes 0 and 7200 becomes
  // 3600. A missing or non-integer value keeps the default of 5.
  if (auto s = root["settle_seconds"].value<int64_t>()) {
    out.SettleSeconds = std::clamp<int64_t>(*s, 0, kMaxSettleSeconds);
  }
  out.Paused = root["paused"].value_or(false);
  // Paths and IDs kept so far; the first entry with a given path wins.
  std::set<std::string> paths, ids;
  if (const toml::array* arr = root["watch"].as_array()) {
    for (const toml::node& n : *arr) {
      const toml::table* t = n.as_table();
      // Entries of the array that are not tables are skipped without error.
      if (t == nullptr) continue;
      Watch w;
      w.Path = (*t)["path"].value_or(std::string());
      // When present and valid hex, path_bytes overrides the readable path, so undecodable names
      // come back byte for byte.
      if (auto bytes = (*t)["path_bytes"].value<std::string>()) {
        if (std::optional<std::string> exact = FromHex(*bytes)) w.Path = std::move(*exact);
      }
      // An entry with an empty or relative path is dropped before its ID is read, so it reserves
      // no ID.
      if (w.Path.empty() || !base::IsAbs(w.Path)) continue;
      // Cleaning comes before the duplicate test, so "/x/y/" and "/x/y" count as the same folder.
      w.Path = base::Clean(w.Path);
      if (!paths.insert(w.Path).second) continue;
      w.ID = (*t)["id"].value_or(std::string());
      // A missing, empty or already-used ID gets a fresh one. The fresh ID is added to ids so that
      // no later entry can keep it. Trace: "a" at /x/y is kept; "a" at /x/z gets a new ID; "b" at
      // /x/y is dropped as a duplicate path.
      if (w.ID.empty() || !ids.insert(w.ID).second) {
        w.ID = domain::NewID();
        ids.insert(w.ID);
      }
      w.Recursive = (*t)["recursive"].value_or(false);
      w.AI = (*t)["ai"].value_or(false);
      w.Paused = (*t)["paused"].value_or(false);
      // value_or with int64_t{0} reads the TOML integer as a 64-bit value; a key of another type
      // yields 0.
      w.Last.AtMs = (*t)["last_run_ms"].value_or(int64_t{0});
      w.Last.TaskID = (*t)["last_task_id"].value_or(std::string());
      w.Last.Moved = (*t)["last_moved"].value_or(int64_t{0});
      w.Last.Failed = (*t)["last_failed"].value_or(int64_t{0});
      w.Last.Error = (*t)["last_error"].value_or(std::string());
      w.Last.AIFallback = (*t)["last_ai_fallback"].value_or(std::string());
      out.Watches.push_back(std::move(w));
    }
  }
  return out;
}

// A missing file yields a default WatchList (settle 5, not paused, no watches). Any other read
// error, or a parse error, is returned unchanged.
base::Result<WatchList> Load() {
  base::Result<std::string> path = ListPath();
  if (!path.ok()) return path.error();
  base::Result<std::string> raw = base::ReadFile(*path);
  if (!raw.ok()) {
    if (raw.error().not_found()) return WatchList{};
    struct stat st {};
    // A second test for absence in case ReadFile's error is not marked not_found. Only ENOENT from
    // stat counts as missing; every other failure is returned.
    if (::stat(path->c_str(), &st) != 0 && errno == ENOENT) return WatchList{};
    return raw.error();
  }
  return Parse(*raw);
}

// Creates the data directory (0700) if needed, then writes the whole text with mode 0600. Save
// takes no lock, so a read-modify-write should go through Edit.
base::Status Save(const WatchList& list) {
  base::Result<std::string> dir = config::AppDataDir();
  if (!dir.ok()) return dir.error();
  LARKSPUR_RETURN_IF_ERROR(base::MakeDirs(*dir, 0700));
  return base::WriteFileAtomic(base::Join({*dir, "watch.toml"}), Marshal(list), 0600);
}

// The in-process mutex is taken first, then an exclusive flock on a lock file to keep other
// processes out. Both are held across Load, change and Save. If change returns an error, the
// function returns before Save and the file stays as it was.
base::Status Edit(const std::function<base::Status(WatchList&)>& change) {
  std::lock_guard lock(SaveMutex());
  base::Result<std::string> dir = config::AppDataDir();
  if (!dir.ok()) return dir.error();
  LARKSPUR_RETURN_IF_ERROR(base::MakeDirs(*dir, 0700));
  // O_CREAT creates the lock file with 0600 on first use, and it is never removed. O_NOFOLLOW
  // makes the open fail if the last component is a symbolic link.
  int fd = ::open(base::Join({*dir, "watch.edit.lock"}).c_str(),
                  O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Error(fmt::format("cannot lock the watch list: {}", std::strerror(errno)));
  // The guard closes the descriptor on every return path, and closing it also releases the flock.
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{fd};
  // flock blocks until the lock is free; only an interruption by a signal is retried.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      return base::Error(fmt::format("cannot lock the watch list: {}", std::strerror(errno)));
    }
  }
  base::Result<WatchList> list = Load();
  if (!list.ok()) return list.error();
  LARKSPUR_RETURN_IF_ERROR(change(*list));
  return Save(*list);
}

// An empty name counts as transient. The skip set matches case-sensitively ("Desktop.ini" is not
// skipped), while ".tmp" and ".swp" match in any case; the other suffixes come from
// scanner::InUseName.
bool IsTransientName(std::string_view name) {
  static const std::set<std::string_view> kSkipped = {".DS_Store", "Thumbs.db", ".Thumbs.db",
                                                      "desktop.ini"};
  if (name.empty() || kSkipped.count(name) != 0) return true;
  if (scanner::InUseName(name).has_value()) return true;
  // Temporary and backup files are short-lived too.
  if (name.ends_with("~")) return true;
  // ASCII-only lowercasing, independent of locale: "X.TMP" matches, while bytes above 127 stay as
  // they are.
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::string_view(lower).ends_with(".tmp") || std::string_view(lower).ends_with(".swp");
}

// A prefix test plus a boundary test, so "/a/bc" is not within "/a/b", while "/a/b" is within
// itself. "/" needs its own case: for "/etc", the character after the prefix is 'e', not '/'.
bool Within(std::string_view path, std::string_view dir) {
  if (dir == "/") return true;
  if (!path.starts_with(dir)) return false;
  return path.size() == dir.size() || path[dir.size()] == '/';
}

// Checks run in a fixed order and the first failure is returned, so a missing folder reports "does
// not exist" before any overlap with other watches is considered.
base::Status CheckWatchable(const CheckInput& in, const WatchList& list,
                            const std::vector<std::vector<std::string>>& targets_of) {
  const std::string& raw = in.path;
  if (raw.empty()) return base::Error("choose a folder to watch");
  // A NUL byte would cut the string short at c_str() for stat and realpath, so it is refused along
  // with relative paths.
  if (raw.find('\0') != std::string::npos || !base::IsAbs(raw)) {
    return base::Error("the folder to watch must be given as an absolute path: " +
                       base::Quote(raw));
  }
  // Cleaning makes "dl/" compare equal to the stored "dl", as the tests require.
  const std::string path = base::Clean(raw);
  struct stat st {};
  // stat follows symbolic links, so a link to a folder passes the folder check; its target is
  // examined below.
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return base::Error(path + " does not exist");
    return base::Error(fmt::format("cannot watch {}: {}", path, std::strerror(err)));
  }
  if (!S_ISDIR(st.st_mode)) return base::Error(path + " is not a folder");
  if (path == "/") return base::Error("the root of the file system cannot be watched");
  // The real place counts too: a link to /etc is /etc.
  std::string real = path;
  // On failure, real stays the cleaned path. For a link to /etc, real becomes "/etc" and the
  // protected-root check refuses it.
  if (char* r = ::realpath(path.c_str(), nullptr); r != nullptr) {
    real = r;
    std::free(r);
  }
  // Three directions: the folder inside the data directory, the folder holding it (a parent of the
  // data directory), or the real place inside it. An empty data_dir skips all three.
  if (!in.data_dir.empty() && (Within(path, in.data_dir) || Within(in.data_dir, path) ||
                               Within(real, in.data_dir))) {
    return base::Error(fmt::format(
        "{} holds Larkspur's own data folder ({}) and cannot be watched", path, in.data_dir));
  }
  // An empty root is skipped because Within(path, "") is true for every absolute path: "" is a
  // prefix and path[0] is '/'.
  for (const std::string& p : in.protected_roots) {
    if (p.empty()) continue;
    if (Within(path, p) || Within(real, p)) {
      return base::Error(fmt::format("{} is a system folder and cannot be watched", path));
    }
  }
  // Indexes by position so that targets_of[i] pairs with list.Watches[i]; watches beyond the end
  // of targets_of have no targets to check.
  for (size_t i = 0; i < list.Watches.size(); i++) {
    const Watch& w = list.Watches[i];
    if (w.ID == in.skip_id) continue;
    if (w.Path == path) return base::Error(path + " is already watched");
    // Only a recursive watch covers subfolders; below a non-recursive watch of /a, /a/b may be
    // watched.
    if (w.Recursive && Within(path, w.Path)) {
      return base::Error(fmt::format(
          "{} is inside {}, which is already watched with its subfolders", path, w.Path));
    }
    if (in.recursive && Within(w.Path, path)) {
      // A folder that holds a watched one would take that folder's arrivals
      // too once it looks into subfolders.
      return base::Error(fmt::format(
          "{} holds {}, which is watched already; watch it without subfolders", path, w.Path));
    }
    // Within also catches subfolders of a target, so anything below a folder another watch files
    // into is refused.
    if (i < targets_of.size()) {
      for (const std::string& t : targets_of[i]) {
        if (!t.empty() && Within(path, t)) {
          return base::Error(fmt::format(
              "{} is one of the folders Larkspur files {}'s arrivals into; watching it would "
              "move those files a second time",
              path, w.Path));
        }
      }
    }
  }
  return base::Ok();
}

}  // namespace larkspur::watch
