#include "internal/engine/executor.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/trash/trash.h"

namespace larkspur::engine {
namespace {

// How often the final move is retried when the target keeps being taken by
// someone else between our check and the move.
constexpr int kMaxMoveAttempts = 16;

// A folder descriptor: owned (closed on destruction) or borrowed (the root).
class DirFd {
 public:
  DirFd() = default;
  static DirFd Owned(int fd) { return DirFd(fd, true); }
  static DirFd Borrowed(int fd) { return DirFd(fd, false); }
  ~DirFd() { reset(); }
  DirFd(DirFd&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), owned_(std::exchange(other.owned_, false)) {}
  DirFd& operator=(DirFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
      owned_ = std::exchange(other.owned_, false);
    }
    return *this;
  }
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  DirFd(int fd, bool owned) : fd_(fd), owned_(owned) {}
  void reset() {
    if (owned_ && fd_ >= 0) ::close(fd_);
    fd_ = -1;
    owned_ = false;
  }
  int fd_ = -1;
  bool owned_ = false;
};

// Probes relative to a folder that does not exist yet find nothing, without
// asking the file system.
constexpr int kMissingDir = -2;

// Reads the metadata of abs, relative to dir_fd when it is a folder
// descriptor (abs is then looked up by its last segment) or by the whole
// path with AT_FDCWD. Returns 0 or the errno value.
int probe(int dir_fd, const std::string& abs, bool follow) {
  if (dir_fd == kMissingDir) return ENOENT;
  struct stat st {};
  const std::string name = dir_fd == AT_FDCWD ? abs : base::Base(abs);
  if (::fstatat(dir_fd, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0)
    return 0;
  return errno;
}

bool isSymlinkAt(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(st.st_mode);
}

// The deepest existing folder of a walk and what is still missing below it.
struct DirWalk {
  DirFd dir;
  std::string dir_abs;
  std::string missing;  // "/"-separated segments, empty when all exist
};

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Walks the folders of rel_dir below the source root one segment at a time,
// never following a symbolic link. A folder that was swapped for a link
// after planning therefore cannot redirect anything outside the root: every
// look and every move happens relative to the descriptor of the real
// folder. A missing folder ends the walk without error; the rest of the path
// is left in `missing`.
base::Result<DirWalk> walkBelow(int root_fd, int root_err, const std::string& root,
                                std::string_view rel_dir) {
  if (root_fd < 0) return base::ErrnoError("open", root, root_err);
  DirWalk w{DirFd::Borrowed(root_fd), root, ""};
  if (rel_dir == "." || rel_dir.empty()) return w;
  size_t start = 0;
  while (start <= rel_dir.size()) {
    size_t slash = rel_dir.find('/', start);
    if (slash == std::string_view::npos) slash = rel_dir.size();
    std::string seg(rel_dir.substr(start, slash - start));
    // Validated plans never hold these; refusing them here keeps the walk
    // inside the root even for a plan that skipped validation.
    if (seg.empty() || seg == "." || seg == "..") {
      return base::Error("invalid path " + base::Quote(rel_dir));
    }
    const std::string next_abs = w.dir_abs + "/" + seg;
    int fd = ::openat(w.dir.get(), seg.c_str(), kDirFlags);
    if (fd < 0) {
      int err = errno;
      if (err == ENOENT) {
        w.missing = std::string(rel_dir.substr(start));
        return w;
      }
      if ((err == ENOTDIR || err == ELOOP) && isSymlinkAt(w.dir.get(), seg)) {
        return base::Error("not following symbolic link " + next_abs);
      }
      return base::ErrnoError("open", next_abs, err);
    }
    w.dir = DirFd::Owned(fd);
    w.dir_abs = next_abs;
    start = slash + 1;
  }
  return w;
}

// Creates the missing folders of a walk (mode 0755), again without
// following links, and returns the descriptor of the last one.
base::Result<DirFd> createMissing(DirWalk w) {
  size_t start = 0;
  while (!w.missing.empty() && start <= w.missing.size()) {
    size_t slash = w.missing.find('/', start);
    if (slash == std::string::npos) slash = w.missing.size();
    const std::string seg = w.missing.substr(start, slash - start);
    const std::string next_abs = w.dir_abs + "/" + seg;
    if (::mkdirat(w.dir.get(), seg.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::ErrnoError("mkdir", next_abs);
    }
    int fd = ::openat(w.dir.get(), seg.c_str(), kDirFlags);
    if (fd < 0) {
      int err = errno;
      if ((err == ENOTDIR || err == ELOOP) && isSymlinkAt(w.dir.get(), seg)) {
        return base::Error("not following symbolic link " + next_abs);
      }
      return base::ErrnoError("open", next_abs, err);
    }
    w.dir = DirFd::Owned(fd);
    w.dir_abs = next_abs;
    start = slash + 1;
  }
  return std::move(w.dir);
}

// The folder of a path that must exist entirely, such as a source's.
base::Result<DirFd> openExisting(int root_fd, int root_err, const std::string& root,
                                 std::string_view rel_dir) {
  base::Result<DirWalk> w = walkBelow(root_fd, root_err, root, rel_dir);
  if (!w.ok()) return w.error();
  if (!w->missing.empty()) {
    return base::ErrnoError("open", base::Join({root, rel_dir}), ENOENT);
  }
  return std::move(w->dir);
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

base::Result<std::string> findAvailableNameAt(int dir_fd, const std::string& target) {
  const std::string dir = base::Dir(target);
  const auto [stem, ext] = splitAtLastDot(base::Base(target));
  for (int n = 1; n <= kMaxNameCandidates; ++n) {
    std::string candidate = base::Join({dir, fmt::format("{} ({}){}", stem, n, ext)});
    // Anything but a clear "missing" (a name too long, a folder we may not
    // read) counts as taken, so a doubtful name is never used.
    if (probe(dir_fd, candidate, false) == ENOENT) return candidate;
  }
  return base::Error("no free name for " + target);
}

// A target that is known to exist is settled by the policy. Auto-renaming
// counts up from rename_base, the target the plan asked for.
base::Result<Resolution> settleExisting(int dir_fd, const std::string& target,
                                        const std::string& rename_base,
                                        const CollisionPolicy& policy) {
  if (policy == kPolicySkip) return Resolution{"", true};
  if (policy == kPolicyError) return base::Error("target already exists: " + target);
  if (policy == kPolicyOverwrite) {
    LARKSPUR_RETURN_IF_ERROR(trashIfExists(target));
    return Resolution{target, false};
  }
  if (isAutoRename(policy)) {
    base::Result<std::string> free_name = findAvailableNameAt(dir_fd, rename_base);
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

}  // namespace

struct Executor::OpContext {
  std::stop_token token;
  int root_fd = -1;
  int root_err = 0;
  const std::string* root = nullptr;
  const std::string* task_id = nullptr;
  const domain::Operation* op = nullptr;
  std::string source_abs;
  std::string target_abs;
  CollisionPolicy policy;
  bool dry_run = false;
  OperationJournal* journal = nullptr;
  // The first failure of Prepare, if any, for the result's error text.
  std::string* journal_error = nullptr;
};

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

ExecuteOutput Executor::Execute(std::stop_token token, const ValidatedPlan& plan,
                                const CollisionPolicy& policy, DryRun dry_run,
                                const ProgressFn& progress,
                                OperationJournal* journal) const {
  ExecuteOutput out;
  if (plan.Plan == nullptr) {
    out.error = base::Error("nil plan");
    return out;
  }
  const domain::OperationPlan& p = *plan.Plan;
  out.result.TaskID = p.TaskID;

  // The root is opened once; every path below it is reached through this
  // descriptor without following links.
  DirFd root_fd =
      DirFd::Owned(::open(p.SourceRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const int root_err = root_fd.valid() ? 0 : errno;
  const std::string root = base::Clean(p.SourceRoot);

  const int64_t total = static_cast<int64_t>(plan.Operations.size());
  out.result.Operations.reserve(plan.Operations.size());
  for (const domain::Operation& op : plan.Operations) {
    if (token.stop_requested()) {
      out.error = base::Canceled();
      return out;
    }
    std::string journal_error;
    OpContext ctx;
    ctx.token = token;
    ctx.root_fd = root_fd.get();
    ctx.root_err = root_err;
    ctx.root = &root;
    ctx.task_id = &p.TaskID;
    ctx.op = &op;
    ctx.source_abs = base::Join({p.SourceRoot, op.SourceRel});
    ctx.target_abs = base::Join({p.SourceRoot, op.TargetRel});
    ctx.policy = policy.empty() ? std::string(kPolicyAutoRename) : policy;
    ctx.dry_run = dry_run == DryRun::kYes;
    ctx.journal = journal;
    ctx.journal_error = &journal_error;

    domain::OperationResult r = execOne(ctx);
    if (!journal_error.empty()) r.Error += "; journal: " + journal_error;
    if (journal != nullptr) {
      base::Status st = journal->Record(token, p.TaskID, op, r);
      if (!st.ok()) r.Error += "; journal: " + st.error().message();
    }
    if (r.Status == domain::kStatusExecuted) {
      out.result.Succeeded++;
    } else if (r.Status == domain::kStatusFailed) {
      out.result.Failed++;
    } else {
      out.result.Skipped++;
    }
    out.result.Operations.push_back(std::move(r));
    if (progress) progress(static_cast<int64_t>(out.result.Operations.size()), total);
  }
  return out;
}

domain::OperationResult Executor::execOne(const OpContext& ctx) const {
  const domain::Operation& op = *ctx.op;
  domain::OperationResult r;
  r.OperationID = op.ID;
  r.SourceAbs = ctx.source_abs;
  r.TargetAbs = ctx.target_abs;
  auto fail = [&r](std::string text) {
    r.Status = std::string(domain::kStatusFailed);
    r.Error = std::move(text);
    return r;
  };
  auto skip = [&r] {
    r.Status = std::string(domain::kStatusSkipped);
    return r;
  };

  if (ctx.dry_run) {
    r.Status = std::string(domain::kStatusExecuted);
    return r;
  }
  if (op.Type == domain::kOpTrash) return execTrash(ctx, std::move(r));

  base::Result<DirFd> src_dir =
      openExisting(ctx.root_fd, ctx.root_err, *ctx.root, base::Dir(op.SourceRel));
  if (!src_dir.ok()) {
    return fail(src_dir.error().not_found() ? "source not found"
                                            : src_dir.error().message());
  }
  const std::string src_name = base::Base(op.SourceRel);
  struct stat st {};
  if (::fstatat(src_dir->get(), src_name.c_str(), &st, 0) != 0) {
    if (errno == ENOENT) return fail("source not found");
    return fail(base::ErrnoError("stat", ctx.source_abs).message());
  }
  // Plans move files; a folder in a plan did not come from a scan.
  if (S_ISDIR(st.st_mode)) return fail("source is a folder");

  // Nothing may look at or touch the target before its folders are known
  // to be real folders inside the root.
  base::Result<DirWalk> walk =
      walkBelow(ctx.root_fd, ctx.root_err, *ctx.root, base::Dir(op.TargetRel));
  if (!walk.ok()) return fail(walk.error().message());
  const int probe_dir = walk->missing.empty() ? walk->dir.get() : kMissingDir;

  const bool overwrite = ctx.policy == kPolicyOverwrite;
  if (overwrite) {
    if (base::Status t = trashIfExists(ctx.target_abs); !t.ok()) {
      return fail(t.error().message());
    }
  }
  base::Result<Resolution> res =
      resolveCollisionAt(probe_dir, ctx.target_abs, ctx.policy);
  if (!res.ok()) return fail(res.error().message());
  if (res->skip) return skip();
  r.TargetAbs = res->path;

  base::Result<DirFd> dst_dir = createMissing(std::move(*walk));
  if (!dst_dir.ok()) return fail(dst_dir.error().message());

  std::string path = res->path;
  if (overwrite) {
    if (base::Status t = trashIfExists(path); !t.ok()) return fail(t.error().message());
  } else {
    base::Result<Resolution> again = recheckCollisionAt(dst_dir->get(), path, ctx.policy);
    if (!again.ok()) return fail(again.error().message());
    if (again->skip) return skip();
    path = again->path;
  }
  return finishMove(ctx, std::move(r), src_dir->get(), src_name, S_ISREG(st.st_mode),
                    dst_dir->get(), std::move(path));
}

// The final move refuses to replace anything. When the target was taken
// after the last check, the policy settles it exactly as recheckCollision
// would have, and the move is tried again.
domain::OperationResult Executor::finishMove(const OpContext& ctx,
                                             domain::OperationResult r, int src_dir,
                                             const std::string& src_name,
                                             bool regular_file, int dst_dir,
                                             std::string path) const {
  for (int attempt = 0; attempt < kMaxMoveAttempts; ++attempt) {
    r.TargetAbs = path;
    if (ctx.journal != nullptr) {
      domain::OperationResult intent = r;
      intent.Status = std::string(domain::kStatusExecuted);
      base::Status st = ctx.journal->Prepare(ctx.token, *ctx.task_id, *ctx.op, intent);
      if (!st.ok() && ctx.journal_error->empty())
        *ctx.journal_error = st.error().message();
    }
    if (test_hooks.before_move) test_hooks.before_move(path);
    int err = moveNoReplace(src_dir, src_name, dst_dir, base::Base(path), regular_file,
                            test_hooks.without_rename_noreplace);
    if (err == 0) {
      r.Status = std::string(domain::kStatusExecuted);
      return r;
    }
    if (err != EEXIST) {
      r.Status = std::string(domain::kStatusFailed);
      r.Error = fmt::format("rename {} {}: {}", ctx.source_abs, path, std::strerror(err));
      return r;
    }
    base::Result<Resolution> settled =
        settleExisting(dst_dir, path, ctx.target_abs, ctx.policy);
    if (!settled.ok()) {
      r.Status = std::string(domain::kStatusFailed);
      r.Error = settled.error().message();
      return r;
    }
    if (settled->skip) {
      r.Status = std::string(domain::kStatusSkipped);
      return r;
    }
    path = settled->path;
  }
  r.Status = std::string(domain::kStatusFailed);
  r.Error = "target already exists: " + path;
  return r;
}

domain::OperationResult Executor::execTrash(const OpContext& ctx,
                                            domain::OperationResult r) const {
  auto fail = [&r](std::string text) {
    r.Status = std::string(domain::kStatusFailed);
    r.Error = std::move(text);
    return r;
  };
  const domain::Operation& op = *ctx.op;
  // The source's folders are checked like a move's, so a folder swapped for
  // a link cannot send a file from outside the root to the Trash.
  base::Result<DirFd> src_dir =
      openExisting(ctx.root_fd, ctx.root_err, *ctx.root, base::Dir(op.SourceRel));
  if (!src_dir.ok()) {
    return fail(src_dir.error().not_found() ? "source not found"
                                            : src_dir.error().message());
  }
  struct stat st {};
  if (::fstatat(src_dir->get(), base::Base(op.SourceRel).c_str(), &st, 0) != 0) {
    if (errno == ENOENT) return fail("source not found");
    return fail(base::ErrnoError("stat", ctx.source_abs).message());
  }
  if (S_ISDIR(st.st_mode)) return fail("source is a folder");

  if (ctx.journal != nullptr) {
    domain::OperationResult intent = r;
    intent.Status = std::string(domain::kStatusExecuted);
    intent.TargetAbs.clear();
    base::Status js = ctx.journal->Prepare(ctx.token, *ctx.task_id, op, intent);
    if (!js.ok()) *ctx.journal_error = js.error().message();
  }
  if (base::Status t = trash::MoveToTrash(ctx.source_abs); !t.ok()) {
    return fail(t.error().message());
  }
  r.Status = std::string(domain::kStatusExecuted);
  r.TargetAbs.clear();
  return r;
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

base::Result<domain::RollbackResult> RollbackService::ExecuteRollback(
    std::stop_token token, const domain::OperationPlan& plan,
    const CollisionPolicy& policy, DryRun dry_run, const ProgressFn& progress,
    OperationJournal* journal) const {
  ValidatedPlan validated = validator.Validate(&plan, {});
  if (!validated.Operations.empty()) {
    ExecuteOutput out =
        executor.Execute(token, validated, policy, dry_run, progress, journal);
    if (out.error) return *out.error;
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
