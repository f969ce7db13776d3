// The duplicate finder of the large-file screen as bound methods: a scan of
// one folder for copied folders and files, its cancel, and moving chosen
// copies to the Trash. Only copies the last scan found can be moved, and a
// copy goes only while another copy of its set is still in place, so the
// last copy of anything is never thrown away from here.
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/app/app.h"
#include "internal/appevent/appevent.h"
#include "internal/base/path.h"
#include "internal/config/config.h"
#include "internal/engine/dupfolders.h"
#include "internal/storage/storage.h"
#include "internal/trash/trash.h"

namespace larkspur::app {
namespace {

// One set of the last scan, as far as moving its copies needs it.
struct KnownSet {
  bool folder = false;
  int64_t size = 0;
  std::vector<std::string> copies;
};

std::mutex g_mu;
std::optional<std::stop_source> g_slot;  // the scan in progress
std::vector<KnownSet> g_sets;            // the sets of the last finished scan
std::map<std::string, size_t> g_setOf;   // copy path -> index into g_sets

// The folders a scan never enters: the user's Trash and the program's data.
std::vector<std::string> SkippedFolders() {
  std::vector<std::string> skip;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && *x == '/') {
    skip.push_back(base::Clean(std::string(x) + "/Trash"));
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    skip.push_back(base::Clean(std::string(home) + "/.local/share/Trash"));
  }
  if (base::Result<std::string> data = config::AppDataDir();
      data.ok() && !data->empty()) {
    skip.push_back(base::Clean(*data));
  }
  return skip;
}

void Remember(const engine::DuplicateResult& result) {
  std::lock_guard lock(g_mu);
  g_sets.clear();
  g_setOf.clear();
  for (const auto* list : {&result.Folders, &result.Files}) {
    for (const engine::DuplicateSet& s : *list) {
      KnownSet k{s.Folder, s.Size, {}};
      for (const engine::DuplicateCopy& c : s.Copies) {
        k.copies.push_back(c.Path);
        g_setOf[c.Path] = g_sets.size();
      }
      g_sets.push_back(std::move(k));
    }
  }
}

// True when the copy at path is still what the scan saw: a folder for a
// folder set, a file of the set's size for a file set.
bool StillThere(const std::string& path, const KnownSet& set) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (set.folder) return S_ISDIR(st.st_mode);
  if (S_ISLNK(st.st_mode)) return true;  // links pair up by their target text
  return S_ISREG(st.st_mode) && st.st_size == set.size;
}

struct ItemResult {
  std::string path;
  bool ok = false;
  std::string code;  // why it stayed: "not_a_copy", "last_copy", "protected", "trash"
  std::string error;
};

Json ToJSON(const std::vector<ItemResult>& items) {
  Json out = {{"succeeded", 0},
              {"failed", 0},
              {"errors", Json::array()},
              {"items", Json::array()}};
  int ok = 0;
  int failed = 0;
  for (const ItemResult& r : items) {
    (r.ok ? ok : failed)++;
    if (!r.ok) out["errors"].push_back(r.error);
    out["items"].push_back(
        {{"path", r.path}, {"ok", r.ok}, {"code", r.code}, {"error", r.error}});
  }
  out["succeeded"] = ok;
  out["failed"] = failed;
  return out;
}

// Moves each path to the Trash in turn. A path counts as kept in place by
// the others only when it is not asked for later in the same call, so of
// a whole set asked for at once, the first copy listed stays.
std::vector<ItemResult> TrashCopies(const std::vector<std::string>& paths) {
  std::vector<ItemResult> results;
  std::lock_guard lock(g_mu);
  for (size_t i = 0; i < paths.size(); i++) {
    const std::string& path = paths[i];
    if (path.empty()) continue;
    ItemResult r{path, false, "", ""};
    auto found = g_setOf.find(path);
    if (found == g_setOf.end()) {
      r.code = "not_a_copy";
      r.error = "not a copy found by the last duplicate scan: " + path;
      results.push_back(std::move(r));
      continue;
    }
    if (storage::isSystemProtectedPath(path)) {
      r.code = "protected";
      r.error = "protected system location: " + path;
      results.push_back(std::move(r));
      continue;
    }
    const KnownSet& set = g_sets[found->second];
    bool kept = false;
    for (const std::string& other : set.copies) {
      if (other == path) continue;
      bool later = false;
      for (size_t j = i + 1; j < paths.size() && !later; j++) later = paths[j] == other;
      if (!later && StillThere(other, set)) {
        kept = true;
        break;
      }
    }
    if (!kept) {
      r.code = "last_copy";
      r.error = "the last copy stays: " + path;
      results.push_back(std::move(r));
      continue;
    }
    base::Status st = trash::MoveToTrash(path);
    if (st.ok()) {
      r.ok = true;
    } else {
      r.code = "trash";
      r.error = st.error().message();
    }
    results.push_back(std::move(r));
  }
  return results;
}

// Scans root for duplicate folders and files of at least min_kib KiB each
// (<= 0: any size but empty), cancelling a scan still running.
base::Result<Json> Scan(const std::string& root, int min_kib) {
  if (root.empty() || root.front() != '/') return base::Error("choose a folder to scan");
  std::stop_source source;
  {
    std::lock_guard lock(g_mu);
    if (g_slot) g_slot->request_stop();
    g_slot = source;
    // The list on screen goes with a new scan, and so do its copies.
    g_sets.clear();
    g_setOf.clear();
  }
  appevent::Emit("duplicates:scan:start", Json{{"root", root}});
  engine::DuplicateOptions opt;
  opt.Roots = {root};
  opt.MinSize = min_kib > 0 ? int64_t{min_kib} << 10 : 1;
  opt.Keep = config::Load().config.DuplicateKeep;
  opt.Skip = SkippedFolders();
  opt.Stop = source.get_token();
  opt.Progress = [](const engine::DuplicateProgress& p) {
    appevent::Emit("duplicates:scan:progress", Json{{"phase", p.Phase},
                                                    {"entries", p.Entries},
                                                    {"done", p.Done},
                                                    {"total", p.Total}});
  };
  base::Result<engine::DuplicateResult> found = engine::FindDuplicates(opt);
  {
    std::lock_guard lock(g_mu);
    if (g_slot && *g_slot == source) g_slot.reset();
  }
  if (!found.ok()) {
    appevent::Emit("duplicates:scan:error", Json{{"error", found.error().message()}});
    return found.error();
  }
  Remember(*found);
  appevent::Emit("duplicates:scan:done", Json{{"root", root},
                                              {"folders", found->Folders.size()},
                                              {"files", found->Files.size()}});
  return Json(*found);
}

void CancelScan() {
  std::lock_guard lock(g_mu);
  if (!g_slot) return;
  g_slot->request_stop();
  g_slot.reset();
}

}  // namespace

void App::BindDuplicates(shell::Registry& r) {
  using std::function;
  using std::string;
  r.Add("DuplicatesScan", {"root", "minSizeKB"},
        function<base::Result<Json>(string, int)>(
            [](string root, int min_kib) { return Scan(root, min_kib); }));
  r.Add("DuplicatesCancelScan", {}, function<void()>([] { CancelScan(); }));
  r.Add("DuplicatesTrash", {"paths"},
        function<Json(std::vector<string>)>(
            [](std::vector<string> paths) { return ToJSON(TrashCopies(paths)); }));
}

}  // namespace larkspur::app
