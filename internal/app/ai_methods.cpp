// The AI tidy: folder advice from the gateway merged into a plan, in the
// background after a plain scan (TidyAI, streaming its log, progress and new
// operations as events) or in one call (TidyScanWithAI, for the tray tidy).
// Whatever happens to the model, the user still gets a plan: a failed
// analysis falls back to the rules, the local grouping and the unsorted
// folder.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <set>
#include <thread>

#include "internal/ai/ai.h"
#include "internal/api/account.h"
#include "internal/api/gateway.h"
#include "internal/api/session.h"
#include "internal/app/app.h"
#include "internal/app/tidy.h"
#include "internal/appevent/appevent.h"
#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/engine/dedup.h"
#include "internal/engine/group.h"
#include "internal/engine/planner.h"
#include "internal/engine/project.h"
#include "internal/engine/sidecar.h"
#include "internal/engine/units.h"
#include "internal/i18n/i18n.h"
#include "internal/rules/folders.h"

namespace larkspur::app {

using domain::FileEntry;
using domain::Operation;

// ---- the event sink of a background run ---------------------------------------------

void AiStream::Log(std::string_view level, const AiLogLine& line,
                   const std::string& detail) const {
  // Once the run is cancelled or a newer scan has started, the event is dropped, so a window never
  // sees log lines from a run it no longer shows.
  if (stale()) return;
  appevent::Emit("tidy:ai:log", {{"root", root},
                                 {"level", level},
                                 {"message", line.text},
                                 {"key", line.key},
                                 {"params", line.params},
                                 {"detail", detail}});
}

// A single operation is wrapped in a one-entry plan so it goes through the same toTidyPlan
// conversion as whole plans, and then the converted entry is sent.
void AiStream::Op(const Operation& op) const {
  if (stale()) return;
  domain::OperationPlan one;
  one.Operations.push_back(op);
  TidyPlan plan = toTidyPlan(one);
  appevent::Emit("tidy:ai:op", {{"root", root}, {"op", ToJSON(plan.Operations.at(0))}});
}

// Progress counts operations streamed so far against the total of the batch being streamed, not
// against the files scanned.
void AiStream::Progress(int64_t done, int64_t total) const {
  if (stale()) return;
  appevent::Emit("tidy:ai:progress", {{"root", root}, {"done", done}, {"total", total}});
}

// An unset isStale means the stream is never stale.
bool AiStream::stale() const { return isStale && isStale(); }

namespace {

// A cloud error keeps its own code; any other failure is reported as the generic AI error code.
// The pointer belongs to err, so callers copy it into a string while err still lives.
const char* ErrCode(const base::Error& err) {
  if (const base::CloudErr* e = err.cloud()) return e->Code.c_str();
  return api::kAIError;
}

// Waits d; false when stop fired first.
bool sleepCtx(std::stop_token stop, std::chrono::milliseconds d) {
  // The mutex and condition variable are local and used only to wait on the stop token. The
  // predicate is always false, so the wait ends only when the delay runs out or stop is requested.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  // Returns true only when the whole delay passed without a stop request.
  return !stop.stop_requested();
}

// For example, "a/b/c.txt" gives "c.txt", and a path without a slash comes back whole.
std::string LastElem(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

// a is taken by value so callers can move their vector in and get it back extended, without
// copying it.
std::vector<Operation> Concat(std::vector<Operation> a, const std::vector<Operation>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The set holds each source path once, so callers can test whether any operation already moves a
// file.
std::set<std::string> Sources(const std::vector<Operation>& ops) {
  std::set<std::string> out;
  for (const Operation& op : ops) out.insert(op.SourceRel);
  return out;
}

}  // namespace

// Builds a log line from the "aiLog." translation of key. The placeholders (%d or %s) are filled
// in the order they appear, one argument value each. Every argument is also stored in params,
// whatever the text holds. For example, with "%s to %s" and name=a.txt, folder=Docs, the text
// becomes "a.txt to Docs". The search resumes after each inserted value, so a value that itself
// contains "%s" is not filled again.
AiLogLine Say(std::string_view locale, std::string_view key,
              std::initializer_list<std::pair<const char*, std::string>> args) {
  AiLogLine line;
  line.key = std::string(key);
  line.text = i18n::T(locale, "aiLog." + line.key);
  size_t from = 0;
  bool filling = true;
  for (const auto& [name, value] : args) {
    line.params[name] = value;
    // Once the text has no placeholder left, the remaining arguments only go into params.
    if (!filling) continue;
    // Both searches can return npos, so the smaller result is the earliest placeholder of either
    // kind, or npos when there is none.
    size_t d = line.text.find("%d", from), s = line.text.find("%s", from);
    size_t at = std::min(d, s);
    if (at == std::string::npos) {
      filling = false;
      continue;
    }
    line.text.replace(at, 2, value);
    from = at + value.size();
  }
  return line;
}

// The count goes through TN so the text can take the plural form for n, and it is also kept as a
// number in params.
AiLogLine SayN(std::string_view locale, std::string_view key, size_t n) {
  AiLogLine line;
  line.key = std::string(key);
  line.params["count"] = static_cast<int64_t>(n);
  line.text = i18n::TN(locale, "aiLog." + line.key, static_cast<int64_t>(n));
  return line;
}

// Trash operations are worded as duplicates. Moves name their destination folder, and a target
// with no real folder part counts as a move to the root.
AiLogLine opLogLine(const Operation& op, std::string_view locale) {
  const std::string name = LastElem(op.SourceRel);
  if (op.Type == domain::kOpTrash) {
    std::string_view reason = op.Reason;
    // "duplicate:" is 10 characters long, so everything after it is the path of the kept file.
    // Only its last element is shown, for example "duplicate:Docs/a.pdf" gives "a.pdf". A reason
    // that is just the prefix falls back to the plain duplicate line.
    if (reason.starts_with("duplicate:") && reason.size() > 10) {
      return Say(locale, "opDuplicateOf",
                 {{"name", name}, {"of", LastElem(reason.substr(10))}});
    }
    return Say(locale, "opDuplicate", {{"name", name}});
  }
  std::string folder = base::Dir(op.TargetRel);
  if (folder.empty() || folder == "." || folder == "/")
    return Say(locale, "opToRoot", {{"name", name}});
  return Say(locale, "opTo", {{"name", name}, {"folder", folder}});
}

std::string opLogMessage(const Operation& op, std::string_view locale) {
  return opLogLine(op, locale).text;
}

// Sends each operation as a log line, an op event and a progress step, 25 ms apart. Four
// operations therefore take about 100 ms and report progress 1/4 through 4/4. A stop request ends
// the batch at the next pause. With no stream, the function returns at once with no delay, which
// is how the one-call tray path skips it.
void emitOpsStaggered(std::stop_token stop, const AiStream* stream,
                      const std::vector<Operation>& ops) {
  if (stream == nullptr) return;
  const int64_t total = static_cast<int64_t>(ops.size());
  int64_t sent = 0;
  for (const Operation& op : ops) {
    if (!sleepCtx(stop, std::chrono::milliseconds(25))) return;
    stream->Log("info", opLogLine(op, stream->locale),
                std::string(base::TrimSpace(op.Reason)));
    stream->Op(op);
    stream->Progress(++sent, total);
  }
}

// Turns a folder named by the model into a relative path, or returns an error to reject it. Blank
// input gives an empty string, meaning the root. NUL characters, absolute paths, backslashes and
// drive letters are refused. Each '/'-separated segment is then trimmed and must not be empty, "."
// or "..", so "a//b", "x/" and "../x" all fail. Each segment is cleaned by rules::sanitizeSegment
// and must still not be empty or a dot segment. The clean segments are joined with single slashes.
base::Result<std::string> sanitizeAIFolder(std::string_view in) {
  std::string_view f = base::TrimSpace(in);
  if (f.empty()) return std::string();
  if (f.find('\0') != std::string_view::npos) return base::Error("ai: NUL in folder");
  if (f.front() == '/') return base::Error("ai: absolute folder");
  if (f.find('\\') != std::string_view::npos) return base::Error("ai: backslash folder");
  if (f.size() >= 2 && f[1] == ':' &&
      ((f[0] >= 'A' && f[0] <= 'Z') || (f[0] >= 'a' && f[0] <= 'z')))
    return base::Error("ai: drive letter path");
  std::string out;
  size_t from = 0;
  for (;;) {
    size_t slash = f.find('/', from);
    std::string_view seg = base::TrimSpace(
        f.substr(from, slash == std::string_view::npos ? f.npos : slash - from));
    if (seg.empty() || seg == "." || seg == "..") return base::Error("ai: empty or dot segment");
    std::string clean = rules::sanitizeSegment(seg);
    if (clean.empty() || clean == "." || clean == "..")
      return base::Error("ai: folder segment sanitized empty");
    if (!out.empty()) out += "/";
    out += clean;
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return out;
}

// Only suggestions for files in pending become moves, and a suggestion whose folder is rejected is
// dropped without a trace. The target keeps the file's own name under the suggested folder. A
// suggestion that would leave the file where it already is gives no operation. Each operation gets
// a fresh ID and is tagged as coming from the AI, keeping the model's confidence and reason.
std::vector<Operation> aiOpsFromSuggestions(const std::vector<FileEntry>& pending,
                                            const std::vector<ai::Suggestion>& suggestions) {
  // The string_view keys point into pending, which must outlive the map. If IDs repeat, emplace
  // keeps the first file.
  std::map<std::string_view, const FileEntry*> byID;
  for (const FileEntry& f : pending) byID.emplace(f.ID, &f);
  std::vector<Operation> out;
  for (const ai::Suggestion& s : suggestions) {
    auto it = byID.find(s.FileID);
    if (it == byID.end()) continue;
    const FileEntry& f = *it->second;
    base::Result<std::string> folder = sanitizeAIFolder(s.Folder);
    if (!folder.ok()) continue;
    std::string target = folder->empty() ? f.Name : *folder + "/" + f.Name;
    if (target == f.RelativePath) continue;
    Operation op;
    op.ID = domain::NewID();
    op.Type = std::string(domain::kOpMove);
    op.SourceRel = f.RelativePath;
    op.TargetRel = std::move(target);
    op.SourceType = std::string(domain::kSourceAI);
    op.Confidence = s.Confidence;
    op.Reason = s.Reason;
    out.push_back(std::move(op));
  }
  return out;
}

// Picks from the plan the "follow:" moves that exist only because of the model's groups. The file
// must be a member in aiFollow, and it must not already be paired as a sidecar. Both maps are
// keyed by file ID, so each operation's source path is first mapped back to its file's ID.
std::vector<Operation> aiNewFollowOps(const domain::OperationPlan& plan,
                                      const std::vector<FileEntry>& files,
                                      const std::map<std::string, std::string>& aiFollow,
                                      const std::map<std::string, std::string>& sidecars) {
  std::vector<Operation> out;
  if (aiFollow.empty()) return out;
  std::map<std::string_view, std::string_view> idByPath;
  for (const FileEntry& f : files) idByPath.emplace(f.RelativePath, f.ID);
  for (const Operation& op : plan.Operations) {
    if (!op.Reason.starts_with("follow:")) continue;
    auto id = idByPath.find(op.SourceRel);
    if (id == idByPath.end()) continue;
    std::string key(id->second);
    if (aiFollow.count(key) == 0 || sidecars.count(key) != 0) continue;
    out.push_back(op);
  }
  return out;
}

// The model's duplicate verdicts only propose: an extra joins its group when
// it has the kept file's size and the same full SHA-256, so that nothing that
// is not a copy ever goes to the Trash as one.
std::vector<engine::DedupGroup> groupsFromDupVerdicts(const std::string& root,
                                                      const std::vector<FileEntry>& files,
                                                      const std::vector<ai::DupVerdict>& verdicts) {
  std::map<std::string_view, const FileEntry*> byID;
  for (const FileEntry& f : files) byID.emplace(f.ID, &f);
  // Digests are cached by path. A failed hash is cached as nullopt, so each file is read at most
  // once per call, even when it appears in several verdicts.
  std::map<std::string, std::optional<std::string>> digests;  // by relative path
  auto digest = [&](const FileEntry& f) -> const std::optional<std::string>& {
    auto [it, fresh] = digests.try_emplace(f.RelativePath);
    if (fresh) {
      base::Result<std::string> d = engine::hashFile(base::Join({root, f.RelativePath}));
      if (d.ok()) it->second = std::move(*d);
    }
    return it->second;
  };
  std::vector<engine::DedupGroup> out;
  for (const ai::DupVerdict& v : verdicts) {
    auto keep = byID.find(v.KeepID);
    if (keep == byID.end()) continue;
    engine::DedupGroup g;
    g.Keep = *keep->second;
    for (const std::string& id : v.ExtraIDs) {
      auto e = byID.find(id);
      if (e == byID.end()) continue;
      const FileEntry& extra = *e->second;
      // The extra cannot be the kept file itself. The size check comes before any hashing, so
      // files of different sizes are never read.
      if (extra.RelativePath == g.Keep.RelativePath || extra.Size != g.Keep.Size) continue;
      const std::optional<std::string>& want = digest(g.Keep);
      // If the kept file cannot be hashed, no extra joins. If an extra cannot be hashed, its
      // nullopt never equals the wanted digest, so it is skipped too.
      if (!want || digest(extra) != want) continue;
      g.Extras.push_back(extra);
    }
    // A verdict with no confirmed extra produces no group at all.
    if (g.Extras.empty()) continue;
    g.Reason = v.Reason.empty() ? "ai" : v.Reason;
    out.push_back(std::move(g));
  }
  return out;
}

// Lists the folder names the model may use. The keys are the built-in ones plus every rule pack's
// keys, and a pack's non-empty names act as names for those keys. Each key is resolved with the
// configured locale and overrides, then trimmed. Empty names are dropped, and a name that two keys
// resolve to is listed only once.
std::vector<std::string> allowedFolderNames(const std::vector<domain::RulePack>& packs,
                                            const config::Config& cfg) {
  std::set<std::string> keys;
  for (const std::string& k : rules::BuiltinFolderKeys()) keys.insert(k);
  std::map<domain::FolderKey, std::string> packNames;
  for (const domain::RulePack& p : packs) {
    for (const auto& [k, v] : p.FolderMap) {
      keys.insert(k);
      if (!v.empty()) packNames[k] = v;
    }
  }
  rules::ResolveOptions opts{folderLocale(cfg), folderOverrides(cfg), packNames};
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const std::string& k : keys) {
    std::string name(base::TrimSpace(rules::DefaultResolver().Resolve(k, opts)));
    if (!name.empty() && seen.insert(name).second) out.push_back(std::move(name));
  }
  return out;
}

// Makes sure the config holds a usable gateway key. When nobody is signed in, nothing is done. A
// stored key is kept when an active key (status 1) has a prefix it starts with. If the key list
// cannot be fetched, the stored key is kept unchecked. Otherwise a new key is created. Only a
// failed creation is returned as an error: a failed save is just logged, and cfg still carries the
// new key for this run.
base::Status ensureAIGatewayKey(std::stop_token stop, api::Session& session,
                                config::Config& cfg) {
  if (cfg.AccessToken.empty()) return base::Ok();
  if (!cfg.LarkAPIKey.empty()) {
    base::Result<std::vector<api::ApiKeyItem>> keys = api::ApiKeys(session, stop);
    if (!keys.ok()) return base::Ok();
    for (const api::ApiKeyItem& k : *keys) {
      if (k.Status == 1 && !k.KeyPrefix.empty() && cfg.LarkAPIKey.starts_with(k.KeyPrefix))
        return base::Ok();
    }
  }
  base::Result<std::string> created = api::CreateApiKey(session, stop, "Larkspur");
  if (!created.ok()) return created.error();
  cfg.LarkAPIKey = *created;
  base::Status saved;
  {
    // Only the key changes: settings saved meanwhile by the user stay.
    std::lock_guard lock(config::SaveMutex());
    // The config is reloaded under the save lock and only the key is replaced, so a concurrent
    // save is neither lost nor overwritten with stale values.
    config::LoadResult now = config::Load();
    if (now.error) {
      saved = *now.error;
    } else {
      now.config.LarkAPIKey = *created;
      saved = config::Save(now.config);
    }
  }
  if (!saved.ok()) {
    base::Logf("[ai] gateway key provisioned but save failed: {}", saved.error().message());
  } else {
    // Only the first 10 characters of the key are logged.
    base::Logf("[ai] gateway key provisioned prefix={}...", created->substr(0, 10));
  }
  return base::Ok();
}

// The preferred model wins if the catalog lists it. Otherwise the first non-blank key is used, and
// an empty result means the catalog has no usable model.
std::string pickDefaultModel(const std::vector<api::LarkModelItem>& branded) {
  for (const api::LarkModelItem& m : branded)
    if (m.ModelKey == api::kPreferredModel) return m.ModelKey;
  for (const api::LarkModelItem& m : branded)
    if (!base::TrimSpace(m.ModelKey).empty()) return m.ModelKey;
  return {};
}

base::Result<std::string> defaultAIModel(std::stop_token stop, api::Session& session,
                                         const std::string& key) {
  auto models = session.LarkModels(stop, key);
  if (!models.ok()) return models.error();
  std::string pick = pickDefaultModel(api::FilterBrandedModels(*models));
  // An empty pick is turned into an error here, so callers never analyze with a blank model.
  if (pick.empty()) return base::Error("ai: model catalog is empty");
  return pick;
}

ai::AnalyzeOptions aiOptions(std::stop_token stop, api::Session& session,
                             const std::vector<domain::RulePack>& packs,
                             const std::string& model, const config::Config& cfg) {
  ai::AnalyzeOptions o;
  o.Model = model;
  o.APIKey = cfg.LarkAPIKey;
  o.Locale = cfg.Locale;
  o.ConfidenceHigh = cfg.AIConfidenceHigh;
  o.ConfidenceLow = cfg.AIConfidenceLow;
  o.MaxFiles = ai::kDefaultMaxFiles;
  o.AllowedFolders = allowedFolderNames(packs, cfg);
  // A server without the catalogue (any OpenAI-compatible one) leaves the
  // providers empty, which selects the chat protocol.
  auto models = session.LarkModels(stop, cfg.LarkAPIKey);
  // A failed catalog call is not an error. It leaves the providers empty, like a server without a
  // catalog.
  if (models.ok()) o.Providers = api::ProvidersForModel(api::FilterBrandedModels(*models), model);
  return o;
}

// Returns only the operations the AI step adds on top of the rules: new follow moves, the model's
// suggestions, the unsorted moves and the confirmed duplicate trashes, in that order. A failed
// analysis is not an error: its code goes to adviceFailure and the steps go on with empty advice.
// The pipeline itself fails only on cancellation, on gateway-key creation, on model choice or on
// the planner.
base::Result<std::vector<Operation>> App::suggestAIPipeline(std::stop_token stop,
                                                            const std::string& root,
                                                            const AiStream* stream,
                                                            scanAnalysis& a,
                                                            std::string* adviceFailure) {
  std::map<std::string, std::string> sidecars = engine::PairSidecars(a.files);
  api::Session& session = cloudSession();
  // Key creation is the only failure of this step that stops the pipeline.
  if (base::Status st = ensureAIGatewayKey(stop, session, a.cfg); !st.ok()) return st.error();
  std::string model = a.cfg.TidyModel;
  if (base::TrimSpace(model).empty()) {
    base::Result<std::string> picked = defaultAIModel(stop, session, a.cfg.LarkAPIKey);
    if (!picked.ok()) return picked.error();
    model = *picked;
  }
  ai::AnalyzeOptions opts = aiOptions(stop, session, a.packs, model, a.cfg);

  // The model is told which files the rules already placed and, when dedup is on, which files the
  // local detection suspects of being copies.
  ai::IDSet placed, copies;
  for (const domain::RuleMatch& m : a.analysis.Matched) placed.insert(m.FileID);
  const bool dupes = a.cfg.DedupActive();
  if (dupes) {
    engine::DuplicateReport report =
        engine::DetectDuplicates(root, a.files, a.cfg.DuplicateDetect, a.cfg.DuplicateKeep);
    for (const auto& cluster : report.Suspects)
      for (const FileEntry& f : cluster) copies.insert(f.ID);
  }
  base::Logf("[ai] analyze model={} files={} unmatched={} dupes={}", model, a.files.size(),
             a.analysis.Unmatched.size(), dupes);
  if (stream) {
    stream->Log("running", SayN(stream->locale, "working", a.files.size()), "");
  }

  base::Result<ai::Analysis> analyzed = ai::NewSorter(ai::SessionCompleter(session))
                                            .Analyze(stop, a.files, placed, copies, dupes, opts);
  ai::Analysis advice;
  if (!analyzed.ok()) {
    // A failed call after a stop request is a cancellation, not a reason to fall back, so it is
    // returned as such.
    if (stop.stop_requested()) return base::Canceled();
    base::Logf("[ai] analyze failed (fallback local): {}", api::errDetail(analyzed.error()));
    if (adviceFailure != nullptr) *adviceFailure = ErrCode(analyzed.error());
    if (stream)
      stream->Log("error", Say(stream->locale, "fallback", {}),
                  ErrCode(analyzed.error()));
  } else {
    advice = std::move(*analyzed);
    base::Logf("[ai] analyze ok groups={} suggestions={} dups={}", advice.Groups.size(),
               advice.Suggestions.size(), advice.Duplicates.size());
    if (stream) {
      stream->Log("success",
                  Say(stream->locale, "done",
                      {{"groups", std::to_string(advice.Groups.size())},
                       {"suggestions", std::to_string(advice.Suggestions.size())}}),
                  "");
    }
  }

  // Group members named by the model override a sidecar pairing for the same file. The plan is
  // then rebuilt with the merged follow map.
  std::map<std::string, std::string> aiFollow = ai::FollowMap(advice.Groups);
  std::map<std::string, std::string> follow = sidecars;
  for (const auto& [member, primary] : aiFollow) follow[member] = primary;

  engine::PlanInput in;
  in.TaskID = domain::NewID();
  in.SourceRoot = root;
  in.Files = a.files;
  in.Packs = a.packs;
  in.Analysis = a.analysis;
  in.Locale = folderLocale(a.cfg);
  in.FolderOverrides = folderOverrides(a.cfg);
  in.Follow = std::move(follow);
  base::Result<domain::OperationPlan> second = engine::Planner().Build(in);
  if (!second.ok()) return second.error();

  std::vector<Operation> followOps = aiNewFollowOps(*second, a.files, aiFollow, sidecars);
  if (stream && !followOps.empty()) {
    stream->Log("success", SayN(stream->locale, "follow", followOps.size()), "");
  }

  // Pending files are the unmatched files that the rebuilt plan still does not move. Only these
  // are offered to the model's suggestions and the unsorted folder.
  std::set<std::string> planned = Sources(second->Operations);
  std::vector<FileEntry> pending;
  for (const FileEntry& f : a.analysis.Unmatched)
    if (planned.count(f.RelativePath) == 0) pending.push_back(f);

  std::vector<Operation> suggested = aiOpsFromSuggestions(pending, advice.Suggestions);
  if (!suggested.empty()) {
    // Streaming happens before the unsorted moves are computed. A stop during streaming only cuts
    // the stream short; the operations are still returned.
    emitOpsStaggered(stop, stream, suggested);
    if (stream) {
      stream->Log("success", SayN(stream->locale, "suggested", suggested.size()), "");
    }
  }
  std::vector<Operation> ops = Concat(std::move(followOps), suggested);

  // The unsorted moves are built from the pending files and the operations planned so far.
  std::vector<Operation> unsorted = unsortedOps(pending, ops, a.cfg);
  if (!unsorted.empty()) {
    // Without advice the window keeps the plan it shows, so the log does not
    // announce the fallback's moves there.
    if (stream && analyzed.ok()) {
      stream->Log("info", SayN(stream->locale, "unsorted", unsorted.size()), "");
    }
    ops = Concat(std::move(ops), unsorted);
  }

  if (dupes) {
    std::vector<engine::DedupGroup> groups =
        groupsFromDupVerdicts(root, a.files, advice.Duplicates);
    // Duplicate trashes are checked against the rebuilt plan. The model's verdicts count only
    // after the size and hash check.
    std::vector<Operation> extra = engine::extraDedupOps(second->Operations, groups, true);
    if (!extra.empty()) {
      emitOpsStaggered(stop, stream, extra);
      if (stream) stream->Log("success", SayN(stream->locale, "dupes", extra.size()), "");
      ops = Concat(std::move(ops), extra);
    }
  }
  return ops;
}

// ---- bound methods -------------------------------------------------------------------------

base::Result<int64_t> App::TidyAI(const std::string& root, bool recursive) {
  // Starts a background AI tidy and returns the number of files it will work on. The scan and a
  // first rule plan run on this thread. The run then continues on its own thread and reports
  // through tidy:ai events. Every exit before the thread starts hands the stop source back with
  // Clear.
  if (root.empty()) return base::Error("root is required");
  TidyService& svc = tidySvc();
  std::stop_source source = svc.ai.Set();
  base::Result<scanAnalysis> analyzed = analyzeRoot(source.get_token(), root, recursive);
  if (!analyzed.ok()) {
    svc.ai.Clear(source);
    return analyzed.error();
  }
  if (source.stop_requested()) {
    svc.ai.Clear(source);
    return base::Canceled();
  }
  // The analysis is shared with the thread's lambda, so it outlives this call.
  auto a = std::make_shared<scanAnalysis>(std::move(*analyzed));

  engine::PlanInput in;
  in.TaskID = domain::NewID();
  in.SourceRoot = root;
  in.Files = a->files;
  in.Packs = a->packs;
  in.Analysis = a->analysis;
  in.Locale = folderLocale(a->cfg);
  in.FolderOverrides = folderOverrides(a->cfg);
  in.Follow = engine::PairSidecars(a->files);
  base::Result<domain::OperationPlan> plan = engine::Planner().Build(in);
  if (!plan.ok()) {
    svc.ai.Clear(source);
    return plan.error();
  }
  // The first plan only decides the count this call returns. The thread builds its own plan.
  std::set<std::string> planned = Sources(plan->Operations);
  int64_t pending = 0;
  for (const FileEntry& f : a->analysis.Unmatched)
    if (planned.count(f.RelativePath) == 0) ++pending;
  // An empty folder starts no run and reports 0.
  if (a->files.empty()) {
    svc.ai.Clear(source);
    return int64_t{0};
  }
  // Raising the sequence makes any earlier run stale, so its events stop and its result is
  // discarded.
  const int64_t seq = ++svc.scanSeq;
  startAIRun([this, source, seq, root, a]() mutable {
    runAI(source.get_token(), seq, root, *a);
    tidySvc().ai.Clear(source);
  });
  // For example, 30 unmatched files of which 10 are moved by the plan give 20. If none are left,
  // the total file count is reported instead.
  return pending > 0 ? pending : static_cast<int64_t>(a->files.size());
}

// Runs on the background thread. It logs the start, runs the pipeline and sends either
// tidy:ai:error or tidy:ai:done with every added operation converted. Cancellation ends it
// silently, and a result from a superseded run is dropped.
void App::runAI(std::stop_token stop, int64_t seq, const std::string& root, scanAnalysis& a) {
  TidyService& svc = tidySvc();
  base::Logf("[ai] start root={} files={} unmatched={} model=\"{}\"", root, a.files.size(),
             a.analysis.Unmatched.size(), a.cfg.TidyModel);
  AiStream stream;
  stream.root = root;
  stream.locale = NativeLocale(config::Load().config);
  // svc is captured by reference, so the stream is stale as soon as stop is requested or another
  // scan raises the sequence.
  stream.isStale = [stop, seq, &svc] {
    return stop.stop_requested() || svc.scanSeq.load() != seq;
  };
  stream.Log("system", Say(stream.locale, "start", {{"folder", root}}), "");
  stream.Log("info",
             Say(stream.locale, "scanned",
                 {{"files", std::to_string(a.files.size())},
                  {"matched", std::to_string(a.analysis.Matched.size())},
                  {"left", std::to_string(a.analysis.Unmatched.size())}}),
             "");
  std::string adviceFailure;
  base::Result<std::vector<Operation>> ops =
      suggestAIPipeline(stop, root, &stream, a, &adviceFailure);
  if (!ops.ok()) {
    if (ops.error().canceled() || stop.stop_requested()) {
      base::Logf("[ai] cancelled root={}", root);
      return;
    }
    const std::string code = ErrCode(ops.error());
    base::Logf("[ai] error root={} code={} err={}", root, code, api::errDetail(ops.error()));
    stream.Log("error", Say(stream.locale, "failed", {}), code);
    appevent::Emit("tidy:ai:error", {{"root", root}, {"code", code}});
    return;
  }
  // A newer scan may have started while the pipeline ran. Its window must not receive this result.
  if (svc.scanSeq.load() != seq) {
    base::Logf("[ai] stale result discarded root={} seq={}", root, seq);
    return;
  }
  base::Logf("[ai] done root={} ops={}", root, ops->size());
  stream.Log("success", SayN(stream.locale, "finished", ops->size()), "");
  // count covers only the operations the model proposed, so follow, unsorted and duplicate moves
  // do not count.
  int64_t count = 0;
  domain::OperationPlan all;
  for (const Operation& op : *ops) {
    if (op.SourceType == domain::kSourceAI) ++count;
    all.Operations.push_back(op);
  }
  Json list = Json::array();
  for (const TidyOp& op : toTidyPlan(all).Operations) list.push_back(ToJSON(op));
  // adviceFailed names why the model gave no advice: the ops are then the
  // rules' own fallback, and a page showing a plan may keep it as it is.
  Json done = {{"root", root}, {"ops", std::move(list)}, {"count", count}};
  if (!adviceFailure.empty()) done["adviceFailed"] = adviceFailure;
  appevent::Emit("tidy:ai:done", std::move(done));
  // The tray notice is shown only when the model itself proposed moves.
  if (count > 0) {
    const std::string loc = NativeLocale(config::Load().config);
    notifySummary(i18n::T(loc, "tray.tidyAiTitle"),
                  i18n::TN(loc, "tray.tidyAiBody", count));
  }
}

void App::TidyCancelAI() { tidySvc().ai.Cancel(); }

// Scans, builds the rule plan and adds the AI pipeline's operations in one call. It then keeps
// single-purpose folders whole, clusters projects, groups operations and runs the hash dedup. It
// returns the plan with the files still left unplaced.
base::Result<TidyScanResult> App::TidyScanWithAI(const std::string& root, bool recursive) {
  base::Logf("[scan] TidyScanWithAI called root={} recursive={}", root, recursive);
  if (root.empty()) return base::Error("root is required");
  base::Result<std::optional<scanAnalysis>> analyzed = scanForTidy(tidySvc(), root, recursive);
  if (!analyzed.ok()) return analyzed.error();
  // A cancelled scan comes back as an empty optional and is reported as a cancelled scan rather
  // than as an error.
  if (!analyzed->has_value()) return cancelledScan(root);
  scanAnalysis& a = **analyzed;

  engine::PlanInput in;
  in.TaskID = domain::NewID();
  in.SourceRoot = root;
  in.Files = a.files;
  in.Packs = a.packs;
  in.Analysis = a.analysis;
  in.Locale = folderLocale(a.cfg);
  in.FolderOverrides = folderOverrides(a.cfg);
  in.Follow = engine::PairSidecars(a.files);
  base::Result<domain::OperationPlan> built = engine::Planner().Build(in);
  if (!built.ok()) return built.error();
  domain::OperationPlan plan = std::move(*built);

  TidyScanResult out;
  out.Root = root;
  out.InUse = a.inUse;
  // The AI part can take long: cancelling the scan or the AI (from the
  // interface or the tray) ends it, and the scan reports itself cancelled.
  TidyService& svc = tidySvc();
  // Either cancel source stops the combined token. The callbacks are scoped so they are gone
  // before both sources are cleared.
  std::stop_source scanSource = svc.scan.Set();
  std::stop_source aiSource = svc.ai.Set();
  std::stop_source either;
  // If the pipeline never produces a result, it is taken as cancelled.
  base::Result<std::vector<Operation>> ops = base::Canceled();
  {
    std::stop_callback byScan(scanSource.get_token(), [&either] { either.request_stop(); });
    std::stop_callback byAI(aiSource.get_token(), [&either] { either.request_stop(); });
    // With no stream, nothing is streamed and no delays occur. With no failure pointer, a failed
    // analysis leaves no trace here: only a failing pipeline sets AIError.
    ops = suggestAIPipeline(either.get_token(), root, nullptr, a);
  }
  svc.scan.Clear(scanSource);
  svc.ai.Clear(aiSource);
  if (either.stop_requested()) return cancelledScan(root);
  // If the pipeline fails, the files the rule plan does not move still go to the unsorted folder,
  // so the user gets a full plan. A cancellation leaves AIError empty.
  if (!ops.ok()) {
    out.AIError = ops.error().canceled() ? "" : ErrCode(ops.error());
    std::set<std::string> planned = Sources(plan.Operations);
    std::vector<FileEntry> left;
    for (const FileEntry& f : a.analysis.Unmatched)
      if (planned.count(f.RelativePath) == 0) left.push_back(f);
    for (Operation& op : unsortedOps(left, plan.Operations, a.cfg))
      plan.Operations.push_back(std::move(op));
  } else {
    for (const Operation& op : *ops) {
      // The content dedup below finds every copy the model's checked
      // verdicts name, under the keep rule; taking both would send each file
      // of a pair to the Trash for the other.
      if (op.Type == domain::kOpTrash && op.SourceType == domain::kSourceDedup) continue;
      if (op.SourceType == domain::kSourceAI) ++out.AICount;
      plan.Operations.push_back(op);
    }
  }

  // Folders that hold one thing stay whole where they are.
  std::vector<engine::folderUnit> units;
  // Folder units are only looked for in recursive scans. They are computed from the plan before
  // clustering and grouping change it.
  if (recursive) {
    units = engine::keepFolderUnits(plan.Operations, a.files, engine::vcsOnDisk(root));
  }
  // The index is built even when there are no units, so the unmatched check below can always use
  // it.
  const engine::folderUnitIndex kept(units);
  // Every mode except "type_first" clusters project files together.
  if (a.cfg.TidyMode != "type_first") {
    plan.Operations =
        engine::ClusterProjects(std::move(plan.Operations), a.files, true, 2, 14, 6);
  }
  plan.Operations = engine::GroupOps(std::move(plan.Operations));
  (void)engine::applyHashDedup(root, a.files, &plan, a.cfg);
  // Operations on files inside kept folders are removed last, so a dedup trash created for such a
  // file is removed too.
  if (!units.empty()) {
    std::erase_if(plan.Operations,
                  [&](const Operation& op) { return kept.contains(op.SourceRel); });
  }

  // Files left unmatched are those the final plan does not move and that are not in a kept folder.
  std::set<std::string> sources = Sources(plan.Operations);
  for (const FileEntry& f : a.analysis.Unmatched) {
    if (sources.count(f.RelativePath) == 0 && !kept.contains(f.RelativePath)) {
      out.UnmatchedFiles.push_back(f.RelativePath);
    }
  }
  out.Unmatched = static_cast<int64_t>(out.UnmatchedFiles.size());
  // "matched" counts operations, not files.
  appevent::Emit("tidy:scan:done",
                 {{"root", root},
                  {"matched", static_cast<int64_t>(plan.Operations.size())},
                  {"unmatched", out.Unmatched}});
  out.Files = toTidyFiles(a.files);
  out.Plan = toTidyPlan(plan);
  return out;
}

// Reads the key from a fresh config load. The request carries an empty stop token, so it cannot be
// cancelled.
base::Result<std::vector<api::LarkModelItem>> App::ListLarkModels() {
  config::LoadResult loaded = config::Load();
  if (loaded.error) return *loaded.error;
  auto models = cloudSession().LarkModels(std::stop_token{}, loaded.config.LarkAPIKey);
  if (!models.ok()) return models.error();
  return api::FilterBrandedModels(*models);
}

// ---- background runs ------------------------------------------------------------------------

void App::startAIRun(std::function<void()> body) {
  std::lock_guard lock(ai_runs_mu_);
  // Forget the runs that have ended (joining them takes no time).
  std::erase_if(ai_runs_, [](AIRunThread& r) { return r.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The flag is set only after the body returns. A run is pruned no earlier than its end.
  ai_runs_.push_back({done, std::jthread([body = std::move(body), done] {
                        body();
                        done->store(true);
                      })});
}

// The list is swapped out under the lock and joined after releasing it, so a run that starts a new
// run does not deadlock. Runs started after the swap are not waited for.
void App::WaitAIRuns() {
  std::vector<AIRunThread> runs;
  {
    std::lock_guard lock(ai_runs_mu_);
    runs.swap(ai_runs_);
  }
  runs.clear();  // joins
}

// Each registered lambda captures this, so the App must outlive any calls made through the
// registry.
void App::BindAI(shell::Registry& r) {
  using std::function;
  using std::string;
  r.Add("TidyAI", {"root", "recursive"},
        function<base::Result<int64_t>(string, bool)>(
            [this](string root, bool rec) { return TidyAI(root, rec); }));
  r.Add("TidyCancelAI", {}, function<void()>([this] { TidyCancelAI(); }));
  r.Add("TidyScanWithAI", {"root", "recursive"},
        function<base::Result<TidyScanResult>(string, bool)>(
            [this](string root, bool rec) { return TidyScanWithAI(root, rec); }));
  r.Add("ListLarkModels", {},
        function<base::Result<std::vector<api::LarkModelItem>>()>(
            [this] { return ListLarkModels(); }));
}

}  // namespace larkspur::app
