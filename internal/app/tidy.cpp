/*
 * Holds the services behind a tidy: a cancellable slot for the running scan, a single-slot cache
 * of the last plan, and a history store opened on first use. It also assembles the enabled rule
 * packs, the protected system folders and the unsorted fallback operations. analyzeRoot loads the
 * config, scans the folder and runs the rules engine; scanForTidy wraps it with cancellation.
 * previewPlan and takePreviewPlan turn a scan result into a grouped plan, optionally adding a move
 * to the unsorted folder for each file no rule matched.
 */
#include "internal/app/tidy.h"

#include <sys/statvfs.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <unordered_set>

#include "internal/base/file.h"
#include "internal/base/locale.h"
#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/engine/group.h"
#include "internal/rules/engine.h"
#include "internal/rules/folders.h"
#include "internal/rules/store.h"
#include "internal/scanner/scanner.h"

namespace larkspur::app {

// Cancels any earlier scan, then starts a new source. The returned copy shares stop state with the
// stored one, so a later Set or Cancel stops this caller's work.
std::stop_source CancelSlot::Set() {
  std::lock_guard lock(mu_);
  if (source_) source_->request_stop();
  source_.emplace();
  return *source_;
}

// Clears only if the slot still holds this caller's source, so that a finishing older scan does
// not drop a newer scan's source.
void CancelSlot::Clear(const std::stop_source& source) {
  std::lock_guard lock(mu_);
  if (source_ && *source_ == source) source_.reset();
}

// Requests a stop and empties the slot. Calling it with nothing running does nothing.
void CancelSlot::Cancel() {
  std::lock_guard lock(mu_);
  if (source_) source_->request_stop();
  source_.reset();
}

TidyService::~TidyService() { closeHistory(); }

// Only one plan is kept, and a new one replaces the previous one.
void TidyService::keepPlan(std::shared_ptr<const TidyPlan> plan) {
  std::lock_guard lock(kept_mu_);
  kept_ = std::move(plan);
}

// An empty task ID never matches, even if the kept plan's TaskID is empty as well.
std::shared_ptr<const TidyPlan> TidyService::keptPlan(const std::string& task_id) {
  std::lock_guard lock(kept_mu_);
  if (!kept_ || task_id.empty() || kept_->TaskID != task_id) return nullptr;
  return kept_;
}

// Compares pointer identity, so only the exact plan handed out is taken. Of two callers holding
// the same pointer, only the first gets true.
bool TidyService::takeKeptPlan(const std::shared_ptr<const TidyPlan>& plan) {
  std::lock_guard lock(kept_mu_);
  if (!plan || kept_ != plan) return false;
  kept_.reset();
  return true;
}

namespace {

// The path with the home folder written as "~".
std::string tildeHome(const std::string& path) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return path;
  const std::string h = base::Clean(home);
  if (path == h) return "~";
  if (h != "/" && path.starts_with(h + "/")) return "~" + path.substr(h.size());
  return path;
}

// Whether the history could not be opened because the disk under dir (or
// under its nearest existing parent) is full.
bool noSpaceLeft(std::string dir, const std::string& error) {
  if (error.find("no space left on device") != std::string::npos) return true;
  struct statvfs fs {};
  while (::statvfs(dir.c_str(), &fs) != 0) {
    if (dir == "/" || dir.empty() || dir == ".") return false;
    dir = base::Dir(dir);
  }
  // SQLite needs a few pages for the database, its log and its index.
  constexpr uint64_t kNeeded = 64 * 1024;
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < kNeeded;
}

}  // namespace

// Opens the store lazily under mu_ and returns a pointer owned by the service, which stays valid
// until closeHistory.
base::Result<history::Store*> TidyService::historyStore() {
  std::lock_guard lock(mu_);
  if (history_) return history_.get();
  base::Result<std::string> dir = config::AppDataDir();
  if (!dir.ok()) return dir.error();
  base::Status made = base::MakeDirs(*dir, 0700);
  const std::string path = base::Join({*dir, "history.db"});
  // The database is made 0600 before the store opens it; its journal files
  // take the same mode.
  if (made.ok()) {
    // O_NOFOLLOW makes the open fail if the final path component is a symbolic link, so the link's
    // target never gets created or opened. Failure here is ignored, and Store::Open reports any
    // real problem.
    if (int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) {
      ::close(fd);
    }
  }
  base::Result<std::unique_ptr<history::Store>> store =
      made.ok() ? history::Store::Open(path)
                : base::Result<std::unique_ptr<history::Store>>(made.error());
  if (!store.ok()) {
    if (noSpaceLeft(*dir, store.error().message())) {
      return base::Error("no space left in " + tildeHome(*dir));
    }
    return store.error();
  }
  history_ = std::move(*store);
  return history_.get();
}

// A failure to close is ignored, and the store is dropped either way, so the next historyStore
// call opens it afresh.
void TidyService::closeHistory() {
  std::lock_guard lock(mu_);
  if (history_) {
    (void)history_->Close();
    history_.reset();
  }
}

// Built-in packs come first, then user packs. The stable sort orders by descending Priority and
// keeps built-in before user among equals. With no user packs, the built-in order is returned
// unsorted.
base::Result<std::vector<domain::RulePack>> allPacks() {
  base::Result<std::vector<domain::RulePack>> builtin = rules::BuiltinPacks();
  if (!builtin.ok()) return builtin.error();
  std::vector<domain::RulePack> packs = std::move(*builtin);
  rules::PackSet user = rules::LoadUserPacks();
  if (!user.packs.empty()) {
    for (domain::RulePack& p : user.packs) packs.push_back(std::move(p));
    std::stable_sort(packs.begin(), packs.end(),
                     [](const domain::RulePack& a, const domain::RulePack& b) {
                       return a.Priority > b.Priority;
                     });
  }
  return packs;
}

// none_listed is true only when the config lists IDs but none of them names a known pack; then
// each pack falls back to its own Enabled flag. Listing "builtin-default" turns on every built-in
// pack whose own flag is on.
std::map<std::string, bool> enabledPackSet(const std::vector<domain::RulePack>& packs,
                                           const config::Config& cfg) {
  std::set<std::string> listed(cfg.EnabledRulePacks.begin(), cfg.EnabledRulePacks.end());
  bool none_listed = !listed.empty();
  for (const domain::RulePack& p : packs) {
    if (listed.count(p.ID) != 0) {
      none_listed = false;
      break;
    }
  }
  const bool builtin_default = listed.count("builtin-default") != 0;
  std::map<std::string, bool> out;
  for (const domain::RulePack& p : packs) {
    // Listing a pack by its ID switches it on even when its own file ships
    // it switched off; that is what the interface's pack switch does.
    bool enabled = listed.count(p.ID) != 0 ||
                   (p.Enabled && (none_listed || (builtin_default && p.BuiltIn)));
    out[p.ID] = enabled;
  }
  return out;
}

// The returned packs have Enabled set to true, so later code can rely on the flag whatever the
// pack file said.
base::Result<std::vector<domain::RulePack>> enabledPacks(const config::Config& cfg) {
  base::Result<std::vector<domain::RulePack>> all = allPacks();
  if (!all.ok()) return all.error();
  std::map<std::string, bool> set = enabledPackSet(*all, cfg);
  std::vector<domain::RulePack> out;
  for (domain::RulePack& p : *all) {
    if (!set[p.ID]) continue;
    p.Enabled = true;
    out.push_back(std::move(p));
  }
  return out;
}

namespace {

// For example, base "/home/u" covers "/home/u" and "/home/u/a" but not "/home/user". A base of "/"
// covers every path longer than it.
bool underOrAt(const std::string& base, const std::string& path) {
  return path == base || (path.size() > base.size() && path.starts_with(base) &&
                          (base == "/" || path[base.size()] == '/'));
}

// The user's own places that may sit inside system trees: the home folder
// as written and as it really is (/home -> /var/home on some systems), the
// removable drives mounted for the user, and /mnt.
std::vector<std::string> userPlaces() {
  std::vector<std::string> out = {"/mnt"};
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    out.push_back(base::Clean(home));
    if (char* real = ::realpath(home, nullptr); real != nullptr) {
      out.push_back(real);
      std::free(real);
    }
  }
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_name != nullptr) {
    const std::string user = pw->pw_name;
    // A name containing '/' would point the mount paths somewhere else, so such a name is skipped.
    if (!user.empty() && user.find('/') == std::string::npos) {
      out.push_back("/run/media/" + user);
      out.push_back("/media/" + user);
    }
  }
  return out;
}

// Any error stops the listing, and the entries read so far are returned. An unreadable folder
// yields an empty list.
std::vector<std::string> listChildren(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    out.push_back(it->path().string());
  }
  return out;
}

}  // namespace

// Splits each root that contains a user place into its children, depth first, in sorted order. For
// example, with roots {"/var"} and place "/var/home/u", the children of /var are examined;
// "/var/home" is split again, "/var/home/u" is dropped, and its siblings are kept. "" and "/" are
// skipped as places, since "/" would split every root.
std::vector<std::string> carveUserPlaces(
    const std::vector<std::string>& roots, const std::vector<std::string>& places,
    const std::function<std::vector<std::string>(const std::string&)>& children) {
  std::vector<std::string> out;
  std::vector<std::string> todo(roots.rbegin(), roots.rend());
  while (!todo.empty()) {
    std::string root = std::move(todo.back());
    todo.pop_back();
    bool is_place = false, holds_place = false;
    for (const std::string& place : places) {
      if (place.empty() || place == "/") continue;
      if (underOrAt(place, root)) is_place = true;
      else if (underOrAt(root, place)) holds_place = true;
    }
    if (is_place) continue;  // the user's own, never a system folder
    if (!holds_place) {
      out.push_back(std::move(root));
      continue;
    }
    std::vector<std::string> kids = children(root);
    std::sort(kids.begin(), kids.end());
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) todo.push_back(*it);
  }
  return out;
}

// The application's own data directory is protected as well, so a tidy never moves its history or
// config.
std::vector<std::string> protectedRoots() {
  std::vector<std::string> roots = carveUserPlaces(
      {
          "/System", "/usr",  "/bin",  "/sbin", "/Library", "/Applications", "/private",
          // The system trees of a Linux machine.
          "/etc",    "/boot", "/dev",  "/proc", "/sys",     "/run",          "/lib",
          "/lib32",  "/lib64", "/var", "/snap",
      },
      userPlaces(), listChildren);
  if (base::Result<std::string> dir = config::AppDataDir(); dir.ok()) {
    roots.push_back(*dir);
  }
  return roots;
}

// An explicit folder locale wins over the interface locale, and both win over the system's.
std::string folderLocale(const config::Config& cfg) {
  if (!cfg.FolderLocale.empty()) return cfg.FolderLocale;
  if (!cfg.Locale.empty()) return cfg.Locale;
  // Neither set: folders are named in the language the system speaks.
  return base::DetectSystemLocale();
}

namespace {

// unsortedOps with the planned sources given.
std::vector<domain::Operation> unsortedExcept(const std::vector<domain::FileEntry>& files,
                                              const std::unordered_set<std::string_view>& planned,
                                              const config::Config& cfg) {
  rules::ResolveOptions opts;
  opts.Locale = folderLocale(cfg);
  opts.UserOverrides = folderOverrides(cfg);
  const std::string folder = rules::DefaultResolver().Resolve("unsorted", opts);
  std::vector<domain::Operation> out;
  for (const domain::FileEntry& f : files) {
    if (f.IsDir || planned.count(f.RelativePath) != 0) continue;
    std::string target = folder + "/" + f.Name;
    if (target == f.RelativePath) continue;
    domain::Operation op;
    op.ID = domain::NewID();
    op.Type = std::string(domain::kOpMove);
    op.SourceRel = f.RelativePath;
    op.TargetRel = std::move(target);
    op.SourceType = std::string(domain::kSourceFallback);
    op.Confidence = 0;
    op.Reason = "fallback:unsorted";
    out.push_back(std::move(op));
  }
  return out;
}

}  // namespace

// The keys are views into ops, which must outlive the call.
std::vector<domain::Operation> unsortedOps(const std::vector<domain::FileEntry>& files,
                                           const std::vector<domain::Operation>& ops,
                                           const config::Config& cfg) {
  std::unordered_set<std::string_view> planned;
  planned.reserve(ops.size());
  for (const domain::Operation& op : ops) planned.insert(op.SourceRel);
  return unsortedExcept(files, planned, cfg);
}

// Entries with an empty key or value are dropped so that they never override a folder name.
std::map<std::string, std::string> folderOverrides(const config::Config& cfg) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : cfg.FolderOverrides) {
    if (!k.empty() && !v.empty()) out[k] = v;
  }
  return out;
}

namespace {

// Fills in a missing type as a move, optionally appends the unsorted fallback for the scan's
// unmatched files, then regroups the list through the engine. Only the unmatched files that appear
// in the Files list get a fallback move.
TidyPlan previewFrom(TidyPlan&& sent, const TidyScanResult& scanned, const config::Config& cfg,
                     bool withUnsorted) {
  // The records are completed, extended and regrouped where they are.
  std::vector<TidyOp>& ops = sent.Operations;
  for (TidyOp& t : ops) {
    if (t.Type.empty()) t.Type = std::string(domain::kOpMove);
  }
  if (withUnsorted && !scanned.UnmatchedFiles.empty() && scanned.Files) {
    std::unordered_set<std::string_view> unmatched(scanned.UnmatchedFiles.begin(),
                                                   scanned.UnmatchedFiles.end());
    std::vector<domain::FileEntry> left;
    for (const TidyFile& f : *scanned.Files) {
      if (unmatched.count(f.RelativePath) == 0) continue;
      domain::FileEntry e;
      e.ID = f.ID;
      e.RelativePath = f.RelativePath;
      e.Name = f.Name;
      left.push_back(std::move(e));
    }
    std::vector<domain::Operation> fallback;
    {
      std::unordered_set<std::string_view> planned;
      planned.reserve(ops.size());
      for (const TidyOp& op : ops) planned.insert(op.SourceRel);
      fallback = unsortedExcept(left, planned, cfg);
    }
    ops.reserve(ops.size() + fallback.size());
    for (domain::Operation& op : fallback) {
      // The braced list follows TidyOp's field order, so adding or reordering a field there means
      // changing this list.
      ops.push_back(TidyOp{std::move(op.ID), std::move(op.Type), std::move(op.SourceRel),
                           std::move(op.TargetRel), std::move(op.SourceType),
                           std::move(op.RulePackID), std::move(op.RuleID), op.Confidence,
                           std::move(op.Reason), op.Conflict});
    }
  }
  engine::GroupInPlace(ops);
  return std::move(sent);
}

}  // namespace

// Copies the scan's plan, leaving scanned unchanged. takePreviewPlan below moves it out instead
// and leaves scanned.Plan empty.
TidyPlan previewPlan(const TidyScanResult& scanned, const config::Config& cfg,
                     bool withUnsorted) {
  TidyPlan sent = scanned.Plan ? *scanned.Plan : TidyPlan{};
  return previewFrom(std::move(sent), scanned, cfg, withUnsorted);
}

TidyPlan takePreviewPlan(TidyScanResult& scanned, const config::Config& cfg,
                         bool withUnsorted) {
  TidyPlan sent = scanned.Plan ? std::move(*scanned.Plan) : TidyPlan{};
  scanned.Plan.reset();
  return previewFrom(std::move(sent), scanned, cfg, withUnsorted);
}

// Starting a scan cancels any earlier scan and any AI work. If a stop was requested, the result is
// an empty optional even when analysis also failed, because the stop is checked before the error.
base::Result<std::optional<scanAnalysis>> scanForTidy(TidyService& svc, const std::string& root,
                                                      bool recursive) {
  std::stop_source source = svc.scan.Set();
  svc.ai.Cancel();
  base::Result<scanAnalysis> analyzed = analyzeRoot(source.get_token(), root, recursive);
  svc.scan.Clear(source);
  if (source.stop_requested()) return std::optional<scanAnalysis>();
  if (!analyzed.ok()) return analyzed.error();
  return std::optional<scanAnalysis>(std::move(*analyzed));
}

TidyScanResult cancelledScan(const std::string& root) {
  TidyScanResult cancelled;
  cancelled.Root = root;
  cancelled.Cancelled = true;
  return cancelled;
}

// Loads the config fresh on each call and runs the scan, then the enabled packs, then the rule
// analysis. The first failure is returned, and the stop token reaches both the scan and the rules
// engine.
base::Result<scanAnalysis> analyzeRoot(std::stop_token stop, const std::string& root,
                                       bool recursive) {
  scanAnalysis out;
  out.cfg = config::Load().config;
  // A category folder made under another folder language is used as it is.
  for (auto& [key, name] :
       rules::ExistingFolderNames(root, folderLocale(out.cfg), folderOverrides(out.cfg))) {
    // emplace never overwrites, so an override set by the user keeps its value over an existing
    // folder's name.
    out.cfg.FolderOverrides.emplace(key, std::move(name));
  }
  // A file changed in the last few seconds is looked at again a moment
  // later: one still growing (a recording, a copy) is left alone.
  scanner::Scanner scan;
  scan.recent_window = std::chrono::seconds(5);
  scan.recheck_pause = std::chrono::milliseconds(250);
  scan.sniff_content = true;
  std::vector<scanner::SkippedEntry> skipped;
  base::Result<std::vector<domain::FileEntry>> files =
      scan.Scan(stop, root, recursive, out.cfg.IncludeHidden, &skipped);
  if (!files.ok()) return files.error();
  out.files = std::move(*files);
  out.inUse.reserve(skipped.size());
  // The scanner's skip reasons become text here. PrintPlan later recognises unreadable folders by
  // that same text.
  for (scanner::SkippedEntry& s : skipped) {
    out.inUse.push_back(
        TidyInUse{std::move(s.RelativePath), std::string(scanner::SkipReasonText(s.Reason))});
  }
  base::Result<std::vector<domain::RulePack>> packs = enabledPacks(out.cfg);
  if (!packs.ok()) return packs.error();
  out.packs = std::move(*packs);
  out.analysis = rules::Engine{}.Analyze(stop, out.files, out.packs);
  return out;
}

}  // namespace larkspur::app
