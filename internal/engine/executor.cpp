#include "internal/engine/executor.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/trash/trash.h"

namespace larkspur::engine {
namespace {

// How often the final move is retried when the target keeps being taken by
// someone else between our check and the move.
constexpr int kMaxMoveAttempts = 16;
// The first batch is small, so a run shows up in the history quickly; later
// batches are sized from how long the moves took.
constexpr int kFirstBatch = 16;
// Folder handles kept open at a time.
constexpr size_t kMaxCachedDirs = 128;

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// An owned folder descriptor.
class DirFd {
 public:
  explicit DirFd(int fd = -1) : fd_(fd) {}
  ~DirFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirFd(DirFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirFd& operator=(DirFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};
using DirRef = std::shared_ptr<const DirFd>;

bool isSymlinkAt(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(st.st_mode);
}

// Where a descriptor really leads.
std::string fdPath(int fd) {
  char buf[PATH_MAX];
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// Splits "a/b/c" into "a/b" and "c"; a single segment has the parent ".".
std::pair<std::string_view, std::string_view> splitLast(std::string_view rel) {
  size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {".", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// The folders below the source root, opened one segment at a time without
// ever following a symbolic link, and kept open for the operations that
// follow in the same folder. A folder that was swapped for a link after
// planning therefore cannot redirect anything outside the root: every look
// and every move happens relative to the descriptor of the real folder.
class DirCache {
 public:
  DirCache(DirFd root, std::string root_abs)
      : root_(std::make_shared<const DirFd>(std::move(root))),
        root_abs_(std::move(root_abs)) {}

  int root_fd() const { return root_->get(); }

  // The folder, or nullptr when it (or a folder above it) does not exist.
  base::Result<DirRef> Find(std::string_view rel) { return open(rel, false); }

  // The folder, created (mode 0755) with its missing parents.
  base::Result<DirRef> Make(std::string_view rel) { return open(rel, true); }

 private:
  std::string abs(std::string_view rel) const {
    return rel == "." ? root_abs_ : root_abs_ + "/" + std::string(rel);
  }

  base::Result<DirRef> open(std::string_view rel, bool create) {
    if (rel.empty() || rel == ".") return root_;
    std::string key(rel);
    if (auto it = map_.find(key); it != map_.end()) return it->second;
    auto [parent_rel, seg_view] = splitLast(rel);
    const std::string seg(seg_view);
    // Validated plans never hold these; refusing them here keeps the walk
    // inside the root even for a plan that skipped validation.
    if (seg.empty() || seg == "." || seg == "..") {
      return base::Error("invalid path " + base::Quote(rel));
    }
    base::Result<DirRef> parent = open(parent_rel, create);
    if (!parent.ok() || *parent == nullptr) return parent;
    const int pfd = (*parent)->get();
    if (create && ::mkdirat(pfd, seg.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::ErrnoError("mkdir", abs(rel));
    }
    int fd = ::openat(pfd, seg.c_str(), kDirFlags);
    if (fd < 0) {
      int err = errno;
      if (err == ENOENT && !create) return DirRef();
      if ((err == ENOTDIR || err == ELOOP) && isSymlinkAt(pfd, seg)) {
        return base::Error("not following symbolic link " + abs(rel));
      }
      return base::ErrnoError("open", abs(rel), err);
    }
    if (map_.size() >= kMaxCachedDirs) map_.clear();
    DirRef ref = std::make_shared<const DirFd>(fd);
    map_.emplace(std::move(key), ref);
    return ref;
  }

  DirRef root_;
  std::string root_abs_;
  std::unordered_map<std::string, DirRef> map_;
};

// Reads the metadata of abs, relative to dir_fd when it is a folder
// descriptor (abs is then looked up by its last segment) or by the whole
// path with AT_FDCWD. A missing folder (dir_fd < 0 other than AT_FDCWD)
// holds nothing. Returns 0 or the errno value.
int probe(int dir_fd, const std::string& abs, bool follow) {
  if (dir_fd < 0 && dir_fd != AT_FDCWD) return ENOENT;
  struct stat st {};
  const std::string name = dir_fd == AT_FDCWD ? abs : base::Base(abs);
  if (::fstatat(dir_fd, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0)
    return 0;
  return errno;
}

// Moves src_name to dst_name without ever replacing an existing target.
// Returns 0 or the errno value; EEXIST means the target is taken. File
// systems that cannot honour RENAME_NOREPLACE get a hard link and an unlink
// instead, which refuses an existing target just the same.
int moveNoReplace(int src_dir, const std::string& src_name, int dst_dir,
                  const std::string& dst_name, bool regular_file,
                  bool without_noreplace) {
  if (!without_noreplace) {
    if (::renameat2(src_dir, src_name.c_str(), dst_dir, dst_name.c_str(),
                    RENAME_NOREPLACE) == 0) {
      return 0;
    }
    int err = errno;
    bool unsupported = err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
    if (!unsupported || !regular_file) return err;
  } else if (!regular_file) {
    return EINVAL;
  }
  if (::linkat(src_dir, src_name.c_str(), dst_dir, dst_name.c_str(), 0) != 0) {
    return errno;
  }
  if (::unlinkat(src_dir, src_name.c_str(), 0) != 0) {
    int err = errno;
    // The new name is a second link to the same file, so dropping it leaves
    // the file exactly where it was.
    ::unlinkat(dst_dir, dst_name.c_str(), 0);
    return err;
  }
  return 0;
}

bool isAutoRename(const CollisionPolicy& policy) {
  return policy.empty() || policy == kPolicyAutoRename;
}

// Splits a file name at its last "." into a stem and an extension that keeps
// the dot; a name that starts with its only dot has an empty stem.
std::pair<std::string, std::string> splitAtLastDot(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// Targets that operations of the current batch are about to take.
using Claimed = std::set<std::string>;

base::Result<std::string> findAvailableNameAt(int dir_fd, const std::string& target,
                                              const Claimed* claimed = nullptr) {
  const std::string dir = base::Dir(target);
  const auto [stem, ext] = splitAtLastDot(base::Base(target));
  for (int n = 1; n <= kMaxNameCandidates; ++n) {
    std::string candidate = base::Join({dir, fmt::format("{} ({}){}", stem, n, ext)});
    if (claimed != nullptr && claimed->count(candidate) != 0) continue;
    // Anything but a clear "missing" (a name too long, a folder we may not
    // read) counts as taken, so a doubtful name is never used.
    if (probe(dir_fd, candidate, false) == ENOENT) return candidate;
  }
  return base::Error("no free name for " + target);
}

base::Status trashIfExistsAt(int dir_fd, const std::string& path) {
  if (dir_fd == AT_FDCWD) return trashIfExists(path);
  if (int err = probe(dir_fd, path, false); err != 0) {
    if (err == ENOENT) return base::Ok();
    return base::ErrnoError("lstat", path, err);
  }
  return trash::MoveToTrashAt(dir_fd, base::Base(path), path);
}

// A target that is known to exist is settled by the policy. Auto-renaming
// counts up from rename_base, the target the plan asked for.
base::Result<Resolution> settleExisting(int dir_fd, const std::string& target,
                                        const std::string& rename_base,
                                        const CollisionPolicy& policy,
                                        const Claimed* claimed = nullptr) {
  if (policy == kPolicySkip) return Resolution{"", true};
  if (policy == kPolicyError) return base::Error("target already exists: " + target);
  if (policy == kPolicyOverwrite) {
    LARKSPUR_RETURN_IF_ERROR(trashIfExistsAt(dir_fd, target));
    return Resolution{target, false};
  }
  if (isAutoRename(policy)) {
    base::Result<std::string> free_name =
        findAvailableNameAt(dir_fd, rename_base, claimed);
    if (!free_name.ok()) return free_name.error();
    return Resolution{*free_name, false};
  }
  return base::Error("unknown collision policy " + base::Quote(policy));
}

base::Result<Resolution> resolveCollisionAt(int dir_fd, const std::string& target,
                                            const CollisionPolicy& policy) {
  if (int err = probe(dir_fd, target, true); err != 0) {
    if (err == ENOENT) return Resolution{target, false};
    return base::ErrnoError("stat", target, err);
  }
  if (policy == kPolicyOverwrite) return base::Error("target already exists: " + target);
  return settleExisting(dir_fd, target, target, policy);
}

base::Result<Resolution> recheckCollisionAt(int dir_fd, const std::string& target,
                                            const CollisionPolicy& policy) {
  if (int err = probe(dir_fd, target, false); err != 0) {
    if (err == ENOENT) return Resolution{target, false};
    return base::ErrnoError("lstat", target, err);
  }
  return resolveCollisionAt(dir_fd, target, policy);
}

// The root as the executor works with it.
struct RootHandle {
  DirFd fd;
  std::string resolved;
  // Protected paths (in their resolved form) that lie inside the root, and
  // the form the user named them by.
  std::vector<std::pair<std::string, std::string>> inner;
};

// The resolved forms of a protected path: as written and, when it exists,
// with its links resolved.
std::vector<std::string> protectedForms(const std::string& p) {
  std::vector<std::string> forms = {base::Clean(p)};
  if (char* real = ::realpath(p.c_str(), nullptr); real != nullptr) {
    if (forms[0] != real) forms.emplace_back(real);
    ::free(real);
  }
  return forms;
}

base::Result<RootHandle> openRoot(const std::string& root,
                                  const std::vector<std::string>& protected_paths) {
  RootHandle h;
  h.fd = DirFd(::open(root.c_str(), kDirFlags));
  if (!h.fd.valid()) {
    int err = errno;
    struct stat st {};
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(root.c_str(), &st) == 0 &&
        S_ISLNK(st.st_mode)) {
      return base::Error("source root is a symbolic link");
    }
    return base::ErrnoError("open", root, err);
  }
  h.resolved = fdPath(h.fd.get());
  if (h.resolved.empty() || h.resolved[0] != '/') {
    return base::Error("cannot tell where " + root + " leads");
  }
  // Some systems keep the home folders inside a system tree (/var/home);
  // such a tree still protects itself, but not the user's own folders.
  std::string home;
  if (const char* env = getenv("HOME"); env != nullptr && *env == '/') {
    if (char* real = ::realpath(env, nullptr); real != nullptr) {
      home = real;
      ::free(real);
    }
  }
  const bool in_home = !home.empty() && within(home, h.resolved);
  for (const std::string& p : protected_paths) {
    if (p.empty()) continue;
    for (const std::string& form : protectedForms(p)) {
      if (in_home && within(form, home)) continue;
      if (within(form, h.resolved)) {
        return base::Error("source root is inside protected path " + base::Quote(p));
      }
      if (within(h.resolved, form)) h.inner.emplace_back(form, p);
    }
  }
  return h;
}

// One operation of the current batch: looked at before the batch's intents
// are written down, carried out after.
struct Step {
  const domain::Operation* op = nullptr;
  domain::OperationResult result;
  // The result was settled without touching the disk (a failure found while
  // looking, a skip, a dry run).
  bool settled = false;
  bool trash = false;
  DirRef src_dir;
  std::string src_name;
  bool regular_file = false;
  // A folder that goes to the Trash whole; where it went is kept for undo.
  bool folder = false;
};

// The reason a run stops when the journal cannot be written.
std::string journalFailed(const std::string& why) {
  return "the history could not be written: " + why;
}

void fail(domain::OperationResult& r, std::string text) {
  r.Status = std::string(domain::kStatusFailed);
  r.Error = std::move(text);
}

}  // namespace

base::Status OperationJournal::Flush(std::stop_token token, const std::string& task_id,
                                     const JournalBatch& batch) {
  base::Status first = base::Ok();
  for (const JournalBatch::Entry& e : batch.finished) {
    base::Status st = Record(token, task_id, *e.op, e.result);
    if (!st.ok() && first.ok()) first = st;
  }
  for (const JournalBatch::Entry& e : batch.prepared) {
    base::Status st = Prepare(token, task_id, *e.op, e.result);
    if (!st.ok() && first.ok()) first = st;
  }
  return first;
}

base::Status trashIfExists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::ErrnoError("lstat", path);
  }
  return trash::MoveToTrash(path);
}

base::Result<Resolution> resolveCollision(const std::string& target,
                                          const CollisionPolicy& policy) {
  return resolveCollisionAt(AT_FDCWD, target, policy);
}

base::Result<Resolution> recheckCollision(const std::string& target,
                                          const CollisionPolicy& policy) {
  return recheckCollisionAt(AT_FDCWD, target, policy);
}

base::Result<std::string> findAvailableName(const std::string& target) {
  return findAvailableNameAt(AT_FDCWD, target);
}

base::Status CheckRoot(const std::string& root,
                       const std::vector<std::string>& protected_paths) {
  base::Result<RootHandle> h = openRoot(base::Clean(root), protected_paths);
  if (!h.ok()) return h.error();
  return base::Ok();
}

namespace {

// One run of Execute.
class Run {
 public:
  Run(const Executor& ex, std::stop_token token, const ValidatedPlan& plan,
      const CollisionPolicy& policy, bool dry_run, const ProgressFn& progress,
      OperationJournal* journal)
      : ex_(ex),
        token_(std::move(token)),
        plan_(*plan.Plan),
        policy_(policy.empty() ? std::string(kPolicyAutoRename) : policy),
        dry_run_(dry_run),
        progress_(progress),
        journal_(journal),
        ops_(plan.Operations),
        root_(base::Clean(plan_.SourceRoot)) {
    if (dry_run_) return;
    base::Result<RootHandle> h = openRoot(root_, plan.ProtectedPaths);
    if (!h.ok()) {
      root_error_ = h.error().message();
      return;
    }
    root_resolved_ = h->resolved;
    inner_protected_ = std::move(h->inner);
    dirs_.emplace(std::move(h->fd), root_);
  }

  ExecuteOutput Go();

 private:
  Step look(const domain::Operation& op);
  void lookMove(Step& s);
  domain::OperationResult carryOut(Step& s);
  void finishMove(Step& s, int dst_dir, std::string path);
  std::string protectedHit(const std::string& rel) const;
  // Writes down the step's new target; false when the journal failed.
  bool prepareAgain(Step& s);
  // Ends the run after a journal failure: the operations from index from
  // on never run and are counted as skipped with the reason.
  ExecuteOutput stopForJournal(size_t from);
  void noteMissingFolders(std::string rel_dir);
  // Hands the pending outcomes, the intents of the batch and the created
  // folders to the journal in one call.
  void flush(std::vector<Step>* batch, std::vector<std::string> abandoned);

  const Executor& ex_;
  std::stop_token token_;
  const domain::OperationPlan& plan_;
  CollisionPolicy policy_;
  bool dry_run_;
  const ProgressFn& progress_;
  OperationJournal* journal_;
  const std::vector<domain::Operation>& ops_;
  std::string root_;
  std::string root_error_;
  std::string root_resolved_;
  std::vector<std::pair<std::string, std::string>> inner_protected_;
  std::optional<DirCache> dirs_;
  Claimed claimed_;
  ExecuteOutput out_;
  // Outcomes not yet handed to the journal: indices into out_.result.
  std::vector<size_t> unjournaled_;
  // Folders the batch is going to create, for the journal; and every
  // folder noted so far in this run.
  std::vector<std::string> created_;
  std::set<std::string> noted_folders_;
  // The first journal failure. Once set, no file moves any more: a move
  // whose intent is not written down could not be undone.
  std::string journal_failure_;
};

// The folders a move is going to create are written down with the batch's
// intents, before they exist, so that an undo can remove them even after a
// kill right after they were made. Undo removes only empty folders, so a
// folder noted here that never came to be, or that someone else filled,
// stays as it is.
void Run::noteMissingFolders(std::string rel_dir) {
  std::vector<std::string> chain;
  while (rel_dir != "." && !rel_dir.empty()) {
    base::Result<DirRef> found = dirs_->Find(rel_dir);
    if (!found.ok() || *found != nullptr) break;
    chain.push_back(rel_dir);
    rel_dir = base::Dir(rel_dir);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    std::string abs = root_ + "/" + *it;
    if (noted_folders_.insert(abs).second) created_.push_back(std::move(abs));
  }
}

std::string Run::protectedHit(const std::string& rel) const {
  if (inner_protected_.empty()) return "";
  const std::string abs = root_resolved_ + "/" + rel;
  for (const auto& [form, named] : inner_protected_) {
    if (within(form, abs))
      return "operation touches protected path " + base::Quote(named);
  }
  return "";
}

Step Run::look(const domain::Operation& op) {
  Step s;
  s.op = &op;
  domain::OperationResult& r = s.result;
  r.OperationID = op.ID;
  r.SourceAbs = base::Join({plan_.SourceRoot, op.SourceRel});
  r.TargetAbs = base::Join({plan_.SourceRoot, op.TargetRel});
  s.settled = true;
  if (dry_run_) {
    r.Status = std::string(domain::kStatusExecuted);
    return s;
  }
  if (!root_error_.empty()) {
    fail(r, root_error_);
    return s;
  }
  s.trash = op.Type == domain::kOpTrash;
  std::string hit = protectedHit(op.SourceRel);
  if (hit.empty() && !s.trash) hit = protectedHit(op.TargetRel);
  if (!hit.empty()) {
    fail(r, hit);
    return s;
  }
  // The source's folders are checked like a target's, so a folder swapped
  // for a link cannot send a file from outside the root anywhere.
  base::Result<DirRef> src_dir = dirs_->Find(base::Dir(op.SourceRel));
  if (!src_dir.ok()) {
    fail(r, src_dir.error().message());
    return s;
  }
  if (*src_dir == nullptr) {
    fail(r, "source not found");
    return s;
  }
  s.src_dir = std::move(*src_dir);
  s.src_name = base::Base(op.SourceRel);
  // The item itself is what moves, so a link is told apart by its own
  // identity; whether it leads to a folder is asked of what it points to.
  struct stat st {};
  if (::fstatat(s.src_dir->get(), s.src_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    fail(r, errno == ENOENT ? std::string("source not found")
                            : base::ErrnoError("stat", r.SourceAbs).message());
    return s;
  }
  r.Identity = domain::IdentityOf(st);
  s.folder = S_ISDIR(st.st_mode);
  if (S_ISLNK(st.st_mode) &&
      ::fstatat(s.src_dir->get(), s.src_name.c_str(), &st, 0) != 0) {
    fail(r, errno == ENOENT ? std::string("source not found")
                            : base::ErrnoError("stat", r.SourceAbs).message());
    return s;
  }
  // Plans move files; a folder in a plan did not come from a scan, except
  // a copy of another folder, which goes to the Trash whole.
  if (S_ISDIR(st.st_mode) && !(s.trash && op.SourceType == domain::kSourceDedup)) {
    fail(r, "source is a folder");
    return s;
  }
  s.regular_file = S_ISREG(st.st_mode);
  if (s.trash) {
    r.TargetAbs.clear();
    s.settled = false;
    return s;
  }
  lookMove(s);
  return s;
}

// Settles where a move goes, as far as the disk and the earlier operations
// of the batch tell, without changing anything.
void Run::lookMove(Step& s) {
  domain::OperationResult& r = s.result;
  // Nothing may look at the target before its folders are known to be
  // real folders inside the root.
  base::Result<DirRef> dst = dirs_->Find(base::Dir(s.op->TargetRel));
  if (!dst.ok()) {
    fail(r, dst.error().message());
    return;
  }
  const int dst_fd = *dst == nullptr ? -1 : (*dst)->get();
  if (*dst == nullptr) noteMissingFolders(base::Dir(s.op->TargetRel));
  const std::string& target = r.TargetAbs;
  bool present = claimed_.count(target) != 0;
  if (!present) {
    int err = probe(dst_fd, target, true);
    if (err != 0 && err != ENOENT) {
      fail(r, base::ErrnoError("stat", target, err).message());
      return;
    }
    present = err == 0;
  }
  if (present && policy_ != kPolicyOverwrite) {
    if (policy_ == kPolicySkip) {
      r.Status = std::string(domain::kStatusSkipped);
      return;
    }
    if (policy_ == kPolicyError) {
      fail(r, "target already exists: " + target);
      return;
    }
    if (!isAutoRename(policy_)) {
      fail(r, "unknown collision policy " + base::Quote(policy_));
      return;
    }
    base::Result<std::string> free_name = findAvailableNameAt(dst_fd, target, &claimed_);
    if (!free_name.ok()) {
      fail(r, free_name.error().message());
      return;
    }
    r.TargetAbs = *free_name;
  }
  // With "overwrite" whatever is there goes to the Trash right before the
  // move.
  claimed_.insert(r.TargetAbs);
  s.settled = false;
}

bool Run::prepareAgain(Step& s) {
  if (journal_ == nullptr) return true;
  domain::OperationResult intent = s.result;
  intent.Status = std::string(domain::kStatusExecuted);
  base::Status st = journal_->Prepare(token_, plan_.TaskID, *s.op, intent);
  if (st.ok()) return true;
  if (journal_failure_.empty()) journal_failure_ = st.error().message();
  return false;
}

domain::OperationResult Run::carryOut(Step& s) {
  if (s.settled) return std::move(s.result);
  domain::OperationResult& r = s.result;
  if (s.trash) {
    // An earlier operation of the batch may have taken the same source.
    if (probe(s.src_dir->get(), r.SourceAbs, false) == ENOENT) {
      fail(r, "source not found");
      return std::move(r);
    }
    if (base::Status t = trash::MoveToTrashAt(s.src_dir->get(), s.src_name, r.SourceAbs,
                                              s.folder ? &r.TrashEntry : nullptr);
        !t.ok()) {
      fail(r, t.error().message());
    } else {
      r.Status = std::string(domain::kStatusExecuted);
    }
    return std::move(r);
  }
  base::Result<DirRef> dst = dirs_->Make(base::Dir(s.op->TargetRel));
  if (!dst.ok()) {
    fail(r, dst.error().message());
    return std::move(r);
  }
  const int dst_fd = (*dst)->get();
  if (policy_ == kPolicyOverwrite) {
    if (base::Status t = trashIfExistsAt(dst_fd, r.TargetAbs); !t.ok()) {
      fail(r, t.error().message());
      return std::move(r);
    }
  }
  finishMove(s, dst_fd, r.TargetAbs);
  return std::move(r);
}

// The final move refuses to replace anything. When the target was taken
// after it was looked at, the policy settles it exactly as a fresh look
// would have, the journal hears of the new target, and the move is tried
// again.
void Run::finishMove(Step& s, int dst_dir, std::string path) {
  domain::OperationResult& r = s.result;
  const std::string planned = base::Join({plan_.SourceRoot, s.op->TargetRel});
  for (int attempt = 0; attempt < kMaxMoveAttempts; ++attempt) {
    if (path != r.TargetAbs) {
      r.TargetAbs = path;
      if (!prepareAgain(s)) {
        fail(r, journalFailed(journal_failure_));
        return;
      }
    }
    if (ex_.test_hooks.before_move) ex_.test_hooks.before_move(path);
    int err = moveNoReplace(s.src_dir->get(), s.src_name, dst_dir, base::Base(path),
                            s.regular_file, ex_.test_hooks.without_rename_noreplace);
    if (err == 0) {
      r.Status = std::string(domain::kStatusExecuted);
      return;
    }
    if (err == ENOENT && probe(s.src_dir->get(), r.SourceAbs, false) == ENOENT) {
      fail(r, "source not found");
      return;
    }
    if (err == EXDEV) {
      fail(r, fmt::format("{} is on another file system; Larkspur only renames within one",
                          base::Dir(path)));
      return;
    }
    if (err != EEXIST) {
      fail(r, fmt::format("rename {} {}: {}", r.SourceAbs, path, std::strerror(err)));
      return;
    }
    base::Result<Resolution> settled =
        settleExisting(dst_dir, path, planned, policy_, &claimed_);
    if (!settled.ok()) {
      fail(r, settled.error().message());
      return;
    }
    if (settled->skip) {
      r.Status = std::string(domain::kStatusSkipped);
      return;
    }
    path = settled->path;
  }
  fail(r, "target already exists: " + path);
}

void Run::flush(std::vector<Step>* batch, std::vector<std::string> abandoned) {
  if (journal_ == nullptr) {
    unjournaled_.clear();
    created_.clear();
    return;
  }
  JournalBatch jb;
  jb.finished.reserve(unjournaled_.size());
  for (size_t i : unjournaled_) {
    jb.finished.push_back({&ops_[i], out_.result.Operations[i]});
  }
  if (batch != nullptr) {
    // Operations already settled come with their outcome, so the rows
    // keep the plan's order.
    for (Step& s : *batch) {
      domain::OperationResult intent = s.result;
      if (!s.settled) intent.Status = std::string(domain::kStatusExecuted);
      jb.prepared.push_back({s.op, std::move(intent)});
    }
  }
  jb.abandoned = std::move(abandoned);
  jb.created_folders = std::move(created_);
  created_.clear();
  if (jb.finished.empty() && jb.prepared.empty() && jb.abandoned.empty() &&
      jb.created_folders.empty()) {
    return;
  }
  base::Status st = journal_->Flush(token_, plan_.TaskID, jb);
  if (!st.ok() && journal_failure_.empty()) journal_failure_ = st.error().message();
  unjournaled_.clear();
}

ExecuteOutput Run::stopForJournal(size_t from) {
  const std::string reason = journalFailed(journal_failure_);
  for (size_t i = from; i < ops_.size(); i++) {
    domain::OperationResult r;
    r.OperationID = ops_[i].ID;
    r.SourceAbs = base::Join({plan_.SourceRoot, ops_[i].SourceRel});
    r.TargetAbs = base::Join({plan_.SourceRoot, ops_[i].TargetRel});
    r.Status = std::string(domain::kStatusSkipped);
    r.Error = "not moved: " + reason;
    out_.result.Skipped++;
    out_.result.Operations.push_back(std::move(r));
    unjournaled_.push_back(out_.result.Operations.size() - 1);
  }
  // One more try at writing down what happened; the moves made so far are
  // undoable either way, since each of them has its intent written.
  flush(nullptr, {});
  out_.error = base::Error(reason);
  return std::move(out_);
}

ExecuteOutput Run::Go() {
  out_.result.TaskID = plan_.TaskID;
  const int64_t total = static_cast<int64_t>(ops_.size());
  out_.result.Operations.reserve(ops_.size());
  const int fixed_batch = ex_.test_hooks.batch_size;
  int batch_size = fixed_batch > 0 ? fixed_batch : kFirstBatch;
  // A file that stands where another move needs a folder (a file named
  // "Images" beside photos going to "Images/") moves first, in batches of
  // its own, so that the folder can be made when the others are looked at.
  std::vector<size_t> order(ops_.size());
  size_t blockers = 0;
  {
    std::unordered_set<std::string_view> folders;
    for (const domain::Operation& op : ops_) {
      if (op.Type == domain::kOpTrash) continue;
      std::string_view dir = op.TargetRel;
      for (size_t slash = dir.rfind('/'); slash != std::string_view::npos && slash > 0;
           slash = dir.rfind('/')) {
        dir = dir.substr(0, slash);
        if (!folders.insert(dir).second) break;
      }
    }
    std::vector<size_t> rest;
    for (size_t i = 0; i < ops_.size(); i++) {
      if (folders.count(ops_[i].SourceRel) != 0) {
        order[blockers++] = i;
      } else {
        rest.push_back(i);
      }
    }
    std::copy(rest.begin(), rest.end(), order.begin() + static_cast<ptrdiff_t>(blockers));
  }
  size_t next = 0;
  while (next < ops_.size()) {
    if (token_.stop_requested()) {
      flush(nullptr, {});
      out_.error = base::Canceled();
      return std::move(out_);
    }
    std::vector<Step> batch;
    size_t end = std::min(ops_.size(), next + static_cast<size_t>(batch_size));
    if (next < blockers) end = std::min(end, blockers);
    batch.reserve(end - next);
    for (size_t i = next; i < end; i++) batch.push_back(look(ops_[order[i]]));
    // Every intent of the batch is durable before the first of its files
    // moves, so a run killed at any moment leaves a row for each file that
    // moved.
    flush(dry_run_ ? nullptr : &batch, {});
    if (!journal_failure_.empty()) return stopForJournal(next);

    const auto started = std::chrono::steady_clock::now();
    for (size_t k = 0; k < batch.size(); k++) {
      if (token_.stop_requested()) {
        std::vector<std::string> abandoned;
        for (size_t j = k; j < batch.size(); j++) abandoned.push_back(batch[j].op->ID);
        flush(nullptr, std::move(abandoned));
        out_.error = base::Canceled();
        return std::move(out_);
      }
      Step& s = batch[k];
      domain::OperationResult r = carryOut(s);
      if (r.Status == domain::kStatusExecuted) {
        out_.result.Succeeded++;
      } else if (r.Status == domain::kStatusFailed) {
        out_.result.Failed++;
      } else {
        out_.result.Skipped++;
      }
      out_.result.Operations.push_back(std::move(r));
      unjournaled_.push_back(out_.result.Operations.size() - 1);
      if (progress_)
        progress_(static_cast<int64_t>(out_.result.Operations.size()), total);
      if (ex_.test_hooks.after_move) ex_.test_hooks.after_move();
      if (!journal_failure_.empty()) return stopForJournal(next + k + 1);
    }
    next = end;
    claimed_.clear();

    if (fixed_batch > 0) continue;
    const auto took = std::chrono::steady_clock::now() - started;
    const auto per_op = took / static_cast<int64_t>(batch.size());
    batch_size = per_op.count() <= 0
                     ? Executor::kMaxBatch
                     : static_cast<int>(std::clamp<int64_t>(
                           Executor::kBatchMoveTime / per_op, 1, Executor::kMaxBatch));
  }
  flush(nullptr, {});
  if (!journal_failure_.empty())
    out_.error = base::Error(journalFailed(journal_failure_));
  return std::move(out_);
}

}  // namespace

ExecuteOutput Executor::Execute(std::stop_token token, const ValidatedPlan& plan,
                                const CollisionPolicy& policy, DryRun dry_run,
                                const ProgressFn& progress,
                                OperationJournal* journal) const {
  if (plan.Plan == nullptr) {
    ExecuteOutput out;
    out.error = base::Error("nil plan");
    return out;
  }
  Run run(*this, std::move(token), plan, policy, dry_run == DryRun::kYes, progress,
          journal);
  return run.Go();
}

int RemoveEmptyFolders(const std::string& root, std::vector<std::string> folders) {
  base::Result<RootHandle> h = openRoot(base::Clean(root), {});
  if (!h.ok()) return 0;
  const std::string clean_root = base::Clean(root);
  DirCache dirs(std::move(h->fd), clean_root);
  // Children sort after their parents, so the reverse order removes the
  // deepest folders first.
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  int removed = 0;
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    base::Result<std::string> rel = base::Rel(clean_root, *it);
    if (!rel.ok() || !validateRelPath(*rel).empty()) continue;
    base::Result<DirRef> parent = dirs.Find(base::Dir(*rel));
    if (!parent.ok() || *parent == nullptr) continue;
    // Removing a folder never removes anything in it: rmdir refuses a
    // folder that holds anything, and a link is not a folder.
    if (::unlinkat((*parent)->get(), base::Base(*rel).c_str(), AT_REMOVEDIR) == 0) {
      removed++;
    }
  }
  return removed;
}

base::Result<domain::OperationPlan> RollbackService::BuildRollbackPlan(
    const std::string& source_root,
    const std::vector<domain::OperationResult>& results) const {
  domain::OperationPlan plan;
  plan.SourceRoot = source_root;
  plan.CreatedAt = base::Clock::now();
  for (auto it = results.rbegin(); it != results.rend(); ++it) {
    if (it->Status != domain::kStatusExecuted || it->TargetAbs.empty()) continue;
    base::Result<std::string> from = base::Rel(source_root, it->TargetAbs);
    if (!from.ok()) {
      return base::Errorf("rollback source {} not under {}: {}",
                          base::Quote(it->TargetAbs), base::Quote(source_root),
                          from.error().message());
    }
    base::Result<std::string> to = base::Rel(source_root, it->SourceAbs);
    if (!to.ok()) {
      return base::Errorf("rollback target {} not under {}: {}",
                          base::Quote(it->SourceAbs), base::Quote(source_root),
                          to.error().message());
    }
    domain::Operation op;
    op.ID = domain::NewID();
    op.Type = std::string(domain::kOpMove);
    op.SourceRel = std::move(*from);
    op.TargetRel = std::move(*to);
    op.SourceType = std::string(domain::kSourceManual);
    op.Confidence = 0;
    op.Status = std::string(domain::kStatusPrepared);
    plan.Operations.push_back(std::move(op));
  }
  return plan;
}

TrashRestore RestoreFromTrash(const std::string& source_root,
                              const domain::OperationResult& r) {
  TrashRestore out;
  const std::string root = base::Clean(source_root);
  base::Result<std::string> rel = base::Rel(root, r.SourceAbs);
  if (!rel.ok() || *rel == "." || !validateRelPath(*rel).empty()) {
    out.error = base::Quote(r.SourceAbs) + " is not under " + base::Quote(root);
    return out;
  }
  if (r.TrashEntry.empty() || r.TrashEntry[0] != '/') {
    out.error = "where it went in the Trash is not known";
    return out;
  }
  // The entry is looked at and moved by the descriptor of the trash's
  // files folder, and only when it is still the folder the run sent there.
  const std::string entry_name = base::Base(r.TrashEntry);
  DirFd files(::open(base::Dir(r.TrashEntry).c_str(), kDirFlags));
  struct stat in_trash {};
  bool there = false;
  if (files.valid() &&
      ::fstatat(files.get(), entry_name.c_str(), &in_trash, AT_SYMLINK_NOFOLLOW) == 0) {
    there = S_ISDIR(in_trash.st_mode) &&
            (!r.Identity || (r.Identity->Dev == static_cast<uint64_t>(in_trash.st_dev) &&
                             r.Identity->Ino == static_cast<uint64_t>(in_trash.st_ino)));
  } else if (errno != ENOENT && errno != ENOTDIR) {
    out.error = base::ErrnoError("stat", r.TrashEntry).message();
    return out;
  }
  if (!there) {
    // Restored from the file manager to where it was, or emptied.
    struct stat at_source {};
    if (r.Identity && ::lstat(r.SourceAbs.c_str(), &at_source) == 0 &&
        r.Identity->Dev == static_cast<uint64_t>(at_source.st_dev) &&
        r.Identity->Ino == static_cast<uint64_t>(at_source.st_ino)) {
      out.outcome = TrashRestore::Outcome::kAlreadyBack;
      out.path = r.SourceAbs;
    } else {
      out.outcome = TrashRestore::Outcome::kGone;
    }
    return out;
  }
  base::Result<RootHandle> h = openRoot(root, {});
  if (!h.ok()) {
    out.error = h.error().message();
    return out;
  }
  DirCache dirs(std::move(h->fd), root);
  base::Result<DirRef> parent = dirs.Make(base::Dir(*rel));
  if (!parent.ok()) {
    out.error = parent.error().message();
    return out;
  }
  // Never over something that took its place meanwhile: the next free
  // "name (n)" beside it instead.
  const std::string name = base::Base(*rel);
  const std::string dir_abs = base::Dir(r.SourceAbs);
  for (int n = 0; n <= kMaxNameCandidates; n++) {
    const std::string candidate = n == 0 ? name : fmt::format("{} ({})", name, n);
    int err = moveNoReplace(files.get(), entry_name, (*parent)->get(), candidate,
                            /*regular_file=*/false, /*without_noreplace=*/false);
    if (err == EEXIST || err == ENOTEMPTY) continue;
    if (err != 0) {
      out.error = base::ErrnoError("rename", r.TrashEntry, err).message();
      return out;
    }
    const std::string info = trash::InfoPathOf(r.TrashEntry);
    if (::unlink(info.c_str()) != 0 && errno != ENOENT) {
      base::Logf("[undo] remove {}: {}", info, std::strerror(errno));
    }
    out.outcome = TrashRestore::Outcome::kRestored;
    out.path = base::Join({dir_abs, candidate});
    return out;
  }
  out.error = "no free name for " + r.SourceAbs;
  return out;
}

base::Result<domain::RollbackResult> RollbackService::ExecuteRollback(
    std::stop_token token, const domain::OperationPlan& plan,
    const CollisionPolicy& policy, DryRun dry_run, const ProgressFn& progress,
    OperationJournal* journal, std::vector<domain::OperationResult>* outcomes) const {
  ValidatedPlan validated = validator.Validate(&plan, {});
  if (!validated.Operations.empty()) {
    ExecuteOutput out =
        executor.Execute(token, validated, policy, dry_run, progress, journal);
    if (out.error) return *out.error;
    if (outcomes != nullptr) *outcomes = out.result.Operations;
    domain::RollbackResult rr;
    rr.TaskID = out.result.TaskID;
    rr.Reverted = out.result.Succeeded;
    rr.Failed = out.result.Failed;
    rr.Remaining = out.result.Skipped;
    return rr;
  }
  if (validated.Issues.empty()) return domain::RollbackResult{};
  return base::Error("rollback plan invalid: " + validated.Issues.front().Message);
}

}  // namespace larkspur::engine
