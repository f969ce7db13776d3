#include "internal/app/records.h"

#include <cstring>
#include <string_view>
#include <unordered_map>

#include "internal/base/path.h"
#include "internal/shell/registry.h"
#include "internal/shell/wirejson.h"

namespace larkspur::app {
namespace {

// Each element goes through its own ToJSON overload, so T needs one; an empty vector yields []
// rather than null.
template <typename T>
Json Array(const std::vector<T>& items) {
  Json arr = Json::array();
  for (const T& item : items) arr.push_back(ToJSON(item));
  return arr;
}

// Reads one optional field of an object: absent and null leave the zero value.
template <typename T>
base::Status Field(const Json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return base::Ok();
  // Decode errors are wrapped with the key, so a bad "confidence" value is reported under that
  // name.
  base::Status st = shell::DecodeArg(*it, out);
  if (!st.ok()) return base::Wrap(key, st.error());
  return base::Ok();
}

}  // namespace

// Every key is written, including isDir and modifiedAtMs when they are false or zero.
Json ToJSON(const TidyFile& v) {
  return {{"id", v.ID},
          {"relativePath", v.RelativePath},
          {"name", v.Name},
          {"extension", v.Extension},
          {"size", v.Size},
          {"isDir", v.IsDir},
          {"modifiedAtMs", v.ModifiedAtMs}};
}

// Type, pack, rule and reason are left out when empty, and conflict is written only when true;
// WriteOp emits the same shape, so the tree and the stream agree.
Json ToJSON(const TidyOp& v) {
  Json j = {{"id", v.ID}};
  if (!v.Type.empty()) j["type"] = v.Type;
  j["sourceRel"] = v.SourceRel;
  j["targetRel"] = v.TargetRel;
  j["sourceType"] = v.SourceType;
  if (!v.RulePackID.empty()) j["rulePackId"] = v.RulePackID;
  if (!v.RuleID.empty()) j["ruleId"] = v.RuleID;
  j["confidence"] = v.Confidence;
  if (!v.Reason.empty()) j["reason"] = v.Reason;
  if (v.Conflict) j["conflict"] = true;
  return j;
}

Json ToJSON(const TidyPlan& v) {
  return {{"taskId", v.TaskID}, {"sourceRoot", v.SourceRoot}, {"operations", Array(v.Operations)}};
}

Json ToJSON(const TidyScanResult& v) {
  Json j = {{"root", v.Root}};
  // A missing Files or Plan is written as null, which keeps it distinct from an empty list or an
  // empty plan.
  j["files"] = v.Files ? Array(*v.Files) : Json(nullptr);
  j["unmatched"] = v.Unmatched;
  if (!v.UnmatchedFiles.empty()) j["unmatchedFiles"] = v.UnmatchedFiles;
  if (v.Cancelled) j["cancelled"] = true;
  j["plan"] = v.Plan ? ToJSON(*v.Plan) : Json(nullptr);
  // aiCount appears only when non-zero and aiError only when non-empty; inUse rows appear only
  // when there are any.
  if (v.AICount != 0) j["aiCount"] = v.AICount;
  if (!v.AIError.empty()) j["aiError"] = v.AIError;
  if (!v.InUse.empty()) {
    Json rows = Json::array();
    for (const TidyInUse& u : v.InUse) {
      rows.push_back({{"relativePath", u.RelativePath}, {"reason", u.Reason}});
    }
    j["inUse"] = std::move(rows);
  }
  return j;
}

// The columnar plan layout exists only as a stream writer, so this writes the scan into a string
// and parses it back; if the parse fails, the result is null instead of an error.
Json ToJSON(const TidyCompactScan& v) {
  std::string text;
  {
    shell::JsonStream out(
        [&text](std::string_view piece) {
          text.append(piece);
          return true;
        },
        -1);
    WriteJSON(out, v);
    out.Flush();
  }
  Json j;
  shell::WireParseError error;
  if (!shell::ParseWire(text, j, error)) return Json(nullptr);
  return j;
}

Json ToJSON(const TidyOpResult& v) {
  return {{"operationId", v.OperationID},
          {"status", v.Status},
          {"sourceAbs", v.SourceAbs},
          {"targetAbs", v.TargetAbs},
          {"error", v.Error}};
}

// operations is always written, even when empty; cancelled appears only when set.
Json ToJSON(const TidyExecuteResult& v) {
  Json j = {{"taskId", v.TaskID},
            {"succeeded", v.Succeeded},
            {"failed", v.Failed},
            {"skipped", v.Skipped}};
  if (v.Cancelled) j["cancelled"] = true;
  j["operations"] = Array(v.Operations);
  return j;
}

Json ToJSON(const TidyUndoResult& v) {
  // failures is always an array, possibly empty, and notes is always written.
  Json failures = Json::array();
  for (const TidyUndoFailure& f : v.Failures) {
    failures.push_back({{"path", f.Path}, {"error", f.Error}});
  }
  return {{"taskId", v.TaskID},       {"reverted", v.Reverted}, {"failed", v.Failed},
          {"remaining", v.Remaining}, {"failures", failures},   {"notes", v.Notes}};
}

Json ToJSON(const TidyHistoryItem& v) {
  Json j = {{"id", v.ID}, {"sourceRoot", v.SourceRoot}, {"createdAtMs", v.CreatedAtMs}};
  // completedAtMs is present only for items that have a completion time.
  if (v.CompletedAtMs) j["completedAtMs"] = *v.CompletedAtMs;
  j["status"] = v.Status;
  j["totalFiles"] = v.TotalFiles;
  j["movedFiles"] = v.MovedFiles;
  j["failedFiles"] = v.FailedFiles;
  j["undoStatus"] = v.UndoStatus;
  return j;
}

Json ToJSON(const TidyHistoryPage& v) {
  return {{"items", Array(v.Items)}, {"total", v.Total}};
}

Json ToJSON(const TidyOpHistoryItem& v) {
  return {{"operationId", v.OperationID},
          {"sourceRel", v.SourceRel},
          {"targetRel", v.TargetRel},
          {"status", v.Status},
          {"error", v.Error}};
}

Json ToJSON(const TidyRule& v) {
  return {{"id", v.ID},           {"name", v.Name},
          {"enabled", v.Enabled}, {"priority", v.Priority},
          {"stopOnMatch", v.StopOnMatch}, {"action", v.Action}};
}

Json ToJSON(const TidyRulePack& v) {
  Json j = {{"id", v.ID},
            {"name", v.Name},
            {"description", v.Description},
            {"version", v.Version},
            {"enabled", v.Enabled},
            {"priority", v.Priority},
            {"builtIn", v.BuiltIn}};
  if (!v.File.empty()) j["file"] = v.File;
  j["rules"] = Array(v.Rules);
  return j;
}

Json ToJSON(const TidyPackProblem& v) {
  return {{"file", v.File}, {"error", v.Error}, {"builtIn", v.BuiltIn}};
}

Json ToJSON(const TidyRulePacksResult& v) {
  return {{"packs", Array(v.Packs)}, {"problems", Array(v.Problems)}};
}

Json ToJSON(const TidySaveUserPackResult& v) {
  // This starts as an explicit object, so a result with neither a pack nor an error becomes {}
  // rather than null.
  Json j = Json::object();
  if (v.Pack) j["pack"] = ToJSON(*v.Pack);
  if (!v.Error.empty()) j["error"] = v.Error;
  return j;
}

Json ToJSON(const TidyFolderOption& v) {
  return {{"key", v.Key}, {"defaultName", v.DefaultName}};
}

base::Status FromJSON(const Json& j, TidyOp& out) {
  // out is reset first so no field from an earlier value survives; a null input gives a default op
  // without error, and any other non-object is an error naming its type. Decoding stops at the
  // first bad field, leaving out partly filled.
  out = TidyOp{};
  if (j.is_null()) return base::Ok();
  if (!j.is_object()) return base::Error("expected object, got " + shell::TypeName(j));
  LARKSPUR_RETURN_IF_ERROR(Field(j, "id", out.ID));
  LARKSPUR_RETURN_IF_ERROR(Field(j, "type", out.Type));
  LARKSPUR_RETURN_IF_ERROR(Field(j, "sourceRel", out.SourceRel));
  LARKSPUR_RETURN_IF_ERROR(Field(j, "targetRel", out.TargetRel));
  LARKSPUR_RETURN_IF_ERROR(Field(j, "sourceType", out.SourceType));
  LARKSPUR_RETURN_IF_ERROR(Field(j, "rulePackId", out.RulePackID));
  LARKSPUR_RETURN_IF_ERROR(Field(j, "ruleId", out.RuleID));
  LARKSPUR_RETURN_IF_ERROR(Field(j, "confidence", out.Confidence));
  LARKSPUR_RETURN_IF_ERROR(Field(j, "reason", out.Reason));
  LARKSPUR_RETURN_IF_ERROR(Field(j, "conflict", out.Conflict));
  return base::Ok();
}

base::Status FromJSON(const Json& j, TidyPlan& out) {
  // Same reset-and-null handling as the TidyOp decoder.
  out = TidyPlan{};
  if (j.is_null()) return base::Ok();
  if (!j.is_object()) return base::Error("expected object, got " + shell::TypeName(j));
  LARKSPUR_RETURN_IF_ERROR(Field(j, "taskId", out.TaskID));
  LARKSPUR_RETURN_IF_ERROR(Field(j, "sourceRoot", out.SourceRoot));
  return Field(j, "operations", out.Operations);
}

// IsDir is always false here, and an entry without a modification time gets 0.
std::vector<TidyFile> toTidyFiles(const std::vector<domain::FileEntry>& files) {
  std::vector<TidyFile> out;
  out.reserve(files.size());
  for (const domain::FileEntry& f : files) {
    out.push_back(TidyFile{f.ID, f.RelativePath, f.Name, f.Extension, f.Size, false,
                           f.ModifiedAt ? base::UnixMillis(*f.ModifiedAt) : 0});
  }
  return out;
}

// The strings are moved out of each entry, and the vector is emptied afterwards so the caller is
// not left holding moved-from entries.
std::vector<TidyFile> toTidyFiles(std::vector<domain::FileEntry>&& files) {
  std::vector<TidyFile> out;
  out.reserve(files.size());
  for (domain::FileEntry& f : files) {
    out.push_back(TidyFile{std::move(f.ID), std::move(f.RelativePath), std::move(f.Name),
                           std::move(f.Extension), f.Size, false,
                           f.ModifiedAt ? base::UnixMillis(*f.ModifiedAt) : 0});
  }
  files = {};
  return out;
}

TidyPlan toTidyPlan(domain::OperationPlan&& plan) {
  // An empty operation type becomes kOpMove; the source plan's operation list is emptied at the
  // end, as in the moving toTidyFiles.
  TidyPlan out{std::move(plan.TaskID), std::move(plan.SourceRoot), {}};
  out.Operations.reserve(plan.Operations.size());
  for (domain::Operation& op : plan.Operations) {
    out.Operations.push_back(TidyOp{std::move(op.ID),
                                    op.Type.empty() ? std::string(domain::kOpMove)
                                                    : std::move(op.Type),
                                    std::move(op.SourceRel), std::move(op.TargetRel),
                                    std::move(op.SourceType), std::move(op.RulePackID),
                                    std::move(op.RuleID), op.Confidence, std::move(op.Reason),
                                    op.Conflict});
  }
  plan.Operations = {};
  return out;
}

// Copying counterpart of the moving overload: same mapping, and the input is left intact.
TidyPlan toTidyPlan(const domain::OperationPlan& plan) {
  TidyPlan out{plan.TaskID, plan.SourceRoot, {}};
  out.Operations.reserve(plan.Operations.size());
  for (const domain::Operation& op : plan.Operations) {
    out.Operations.push_back(TidyOp{op.ID,
                                    op.Type.empty() ? std::string(domain::kOpMove) : op.Type,
                                    op.SourceRel, op.TargetRel, op.SourceType, op.RulePackID,
                                    op.RuleID, op.Confidence, op.Reason, op.Conflict});
  }
  return out;
}

base::Result<domain::OperationPlan> toDomainPlan(const std::string& task_id,
                                                 const std::string& source_root,
                                                 const std::vector<TidyOp>& ops) {
  domain::OperationPlan plan;
  plan.TaskID = task_id;
  plan.SourceRoot = source_root;
  plan.Operations.reserve(ops.size());
  for (const TidyOp& t : ops) {
    // One operation without a source or a target rejects the whole plan, and nothing is returned.
    if (t.SourceRel.empty() || t.TargetRel.empty()) {
      return base::Error("operation missing source/target");
    }
    domain::Operation op;
    op.ID = t.ID;
    // Any type other than kOpTrash becomes kOpMove, so an unknown or empty type moves the file.
    // Each operation starts in the prepared status, and Conflict is not carried over.
    op.Type = t.Type == domain::kOpTrash ? std::string(domain::kOpTrash)
                                         : std::string(domain::kOpMove);
    op.SourceRel = t.SourceRel;
    op.TargetRel = t.TargetRel;
    op.SourceType = t.SourceType;
    op.RulePackID = t.RulePackID;
    op.RuleID = t.RuleID;
    op.Confidence = t.Confidence;
    op.Reason = t.Reason;
    op.Status = std::string(domain::kStatusPrepared);
    plan.Operations.push_back(std::move(op));
  }
  return plan;
}

TidyRulePack toTidyRulePack(const domain::RulePack& p, bool enabled) {
  TidyRulePack out{p.ID,    p.Name,       p.Description, p.Version, enabled,
                   p.Priority, p.BuiltIn, p.SourceFile,  {}};
  for (const domain::Rule& r : p.Rules) {
    std::string action;
    // A literal path takes precedence over a folder key; a rule with neither gets an empty action.
    if (!r.Action.LiteralPath.empty()) {
      action = "target:" + r.Action.LiteralPath;
    } else if (!r.Action.FolderKey.empty()) {
      action = "folder:" + r.Action.FolderKey;
    }
    out.Rules.push_back(TidyRule{r.ID, r.Name, r.Enabled, r.Priority, r.StopOnMatch, action});
  }
  return out;
}

// Returns path unchanged when either argument is empty, Rel fails, or the result leaves root. For
// example, root "/a" with "/a/b/c" gives "b/c", but with "/x" Rel gives "../x", so "/x" is
// returned.
std::string relTo(const std::string& root, const std::string& path) {
  if (root.empty() || path.empty()) return path;
  base::Result<std::string> rel = base::Rel(root, path);
  if (!rel.ok() || *rel == ".." || rel->starts_with("../")) return path;
  return *rel;
}

std::string statusText(const std::string& status) {
  // An empty status is reported as "skipped".
  return status.empty() ? "skipped" : status;
}

}  // namespace larkspur::app

namespace larkspur::app {
namespace {

// Writes the same keys in the same order as ToJSON(TidyFile).
void WriteFile(shell::JsonStream& out, const TidyFile& v) {
  out.BeginObject();
  out.Key("id");
  out.String(v.ID);
  out.Key("relativePath");
  out.String(v.RelativePath);
  out.Key("name");
  out.String(v.Name);
  out.Key("extension");
  out.String(v.Extension);
  out.Key("size");
  out.Int(v.Size);
  out.Key("isDir");
  out.Bool(v.IsDir);
  out.Key("modifiedAtMs");
  out.Int(v.ModifiedAtMs);
  out.EndObject();
}

// Mirrors ToJSON(TidyOp): the same optional fields are skipped under the same conditions.
void WriteOp(shell::JsonStream& out, const TidyOp& v) {
  out.BeginObject();
  out.Key("id");
  out.String(v.ID);
  if (!v.Type.empty()) {
    out.Key("type");
    out.String(v.Type);
  }
  out.Key("sourceRel");
  out.String(v.SourceRel);
  out.Key("targetRel");
  out.String(v.TargetRel);
  out.Key("sourceType");
  out.String(v.SourceType);
  if (!v.RulePackID.empty()) {
    out.Key("rulePackId");
    out.String(v.RulePackID);
  }
  if (!v.RuleID.empty()) {
    out.Key("ruleId");
    out.String(v.RuleID);
  }
  out.Key("confidence");
  out.Double(v.Confidence);
  if (!v.Reason.empty()) {
    out.Key("reason");
    out.String(v.Reason);
  }
  if (v.Conflict) {
    out.Key("conflict");
    out.Bool(true);
  }
  out.EndObject();
}

// The files left out because they are in use, when there are any.
void WriteInUse(shell::JsonStream& out, const std::vector<TidyInUse>& in_use) {
  if (in_use.empty()) return;
  out.Key("inUse");
  out.BeginArray();
  for (const TidyInUse& u : in_use) {
    out.BeginObject();
    out.Key("relativePath");
    out.String(u.RelativePath);
    out.Key("reason");
    out.String(u.Reason);
    out.EndObject();
  }
  out.EndArray();
}

void WritePlan(shell::JsonStream& out, const TidyPlan& v) {
  out.BeginObject();
  out.Key("taskId");
  out.String(v.TaskID);
  out.Key("sourceRoot");
  out.String(v.SourceRoot);
  out.Key("operations");
  out.BeginArray();
  for (const TidyOp& op : v.Operations) WriteOp(out, op);
  out.EndArray();
  out.EndObject();
}

}  // namespace

// The execute result, when given, is nested under "execute" as the last key; pass nullptr to leave
// it out.
void WriteJSON(shell::JsonStream& out, const TidyScanResult& v,
               const TidyExecuteResult* execute) {
  out.BeginObject();
  out.Key("root");
  out.String(v.Root);
  out.Key("files");
  if (v.Files) {
    out.BeginArray();
    for (const TidyFile& f : *v.Files) WriteFile(out, f);
    out.EndArray();
  } else {
    out.Null();
  }
  out.Key("unmatched");
  out.Int(v.Unmatched);
  if (!v.UnmatchedFiles.empty()) {
    out.Key("unmatchedFiles");
    out.BeginArray();
    for (const std::string& f : v.UnmatchedFiles) out.String(f);
    out.EndArray();
  }
  if (v.Cancelled) {
    out.Key("cancelled");
    out.Bool(true);
  }
  out.Key("plan");
  if (v.Plan) {
    WritePlan(out, *v.Plan);
  } else {
    out.Null();
  }
  if (v.AICount != 0) {
    out.Key("aiCount");
    out.Int(v.AICount);
  }
  if (!v.AIError.empty()) {
    out.Key("aiError");
    out.String(v.AIError);
  }
  WriteInUse(out, v.InUse);
  // Recurses into the TidyExecuteResult overload, which writes its own object.
  if (execute != nullptr) {
    out.Key("execute");
    WriteJSON(out, *execute);
  }
  out.EndObject();
}

// Per-operation fields are all written, including an empty error, matching ToJSON(TidyOpResult).
void WriteJSON(shell::JsonStream& out, const TidyExecuteResult& v) {
  out.BeginObject();
  out.Key("taskId");
  out.String(v.TaskID);
  out.Key("succeeded");
  out.Int(v.Succeeded);
  out.Key("failed");
  out.Int(v.Failed);
  out.Key("skipped");
  out.Int(v.Skipped);
  if (v.Cancelled) {
    out.Key("cancelled");
    out.Bool(true);
  }
  out.Key("operations");
  out.BeginArray();
  for (const TidyOpResult& r : v.Operations) {
    out.BeginObject();
    out.Key("operationId");
    out.String(r.OperationID);
    out.Key("status");
    out.String(r.Status);
    out.Key("sourceAbs");
    out.String(r.SourceAbs);
    out.Key("targetAbs");
    out.String(r.TargetAbs);
    out.Key("error");
    out.String(r.Error);
    out.EndObject();
  }
  out.EndArray();
  out.EndObject();
}

namespace {

// Splits a relative path at its last "/": the folder ("" at the root) and
// the name.
std::pair<std::string_view, std::string_view> splitRel(std::string_view rel) {
  // For example, "a/b/c.txt" gives ("a/b", "c.txt") and "c.txt" gives ("", "c.txt").
  const size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {{}, rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// Encodes a plan as columns: ids, a deduplicated table of folders with per-op source and target
// indices, names joined by "/", a table of distinct rule fields with a per-op index, and the
// indices of conflicting ops. The string_views point into ops, which must outlive this call.
void WritePlanColumns(shell::JsonStream& out, const TidyPlan& plan) {
  const std::vector<TidyOp>& ops = plan.Operations;
  out.BeginObject();
  out.Key("taskId");
  out.String(plan.TaskID);
  out.Key("sourceRoot");
  out.String(plan.SourceRoot);
  out.Key("count");
  out.Int(static_cast<int64_t>(ops.size()));

  bool joinable = true;
  for (const TidyOp& op : ops) {
    // If any id contains "/", joining on "/" would be ambiguous, so ids are then written as an
    // array.
    if (op.ID.find('/') != std::string::npos) joinable = false;
  }
  out.Key("ids");
  if (joinable) {
    std::string ids;
    for (size_t i = 0; i < ops.size(); i++) {
      if (i > 0) ids += '/';
      ids += ops[i].ID;
    }
    out.String(ids);
  } else {
    out.BeginArray();
    for (const TidyOp& op : ops) out.String(op.ID);
    out.EndArray();
  }

  std::unordered_map<std::string_view, int64_t> dir_index;
  std::vector<std::string_view> dirs;
  auto dirOf = [&](std::string_view dir) {
    // Indices are handed out in first-seen order. For example, ops "a/x"→"b/x" and "a/y"→"a/y"
    // give dirs ["a","b"], source [0,0], target [1,0], sourceNames "x/y" and targetNames "/".
    auto [it, added] = dir_index.emplace(dir, static_cast<int64_t>(dirs.size()));
    if (added) dirs.push_back(dir);
    return it->second;
  };
  std::vector<int64_t> source(ops.size()), target(ops.size());
  std::string source_names, target_names;
  for (size_t i = 0; i < ops.size(); i++) {
    auto [sdir, sname] = splitRel(ops[i].SourceRel);
    auto [tdir, tname] = splitRel(ops[i].TargetRel);
    source[i] = dirOf(sdir);
    target[i] = dirOf(tdir);
    if (i > 0) {
      source_names += '/';
      target_names += '/';
    }
    source_names.append(sname);
    // A name is never empty, so an empty one can stand for "the same".
    if (tname != sname) target_names.append(tname);
  }
  out.Key("dirs");
  out.BeginArray();
  for (std::string_view d : dirs) out.String(d);
  out.EndArray();
  out.Key("source");
  out.BeginArray();
  for (int64_t d : source) out.Int(d);
  out.EndArray();
  out.Key("sourceNames");
  out.String(source_names);
  // Clearing the joined names right after writing them frees their memory before the kind table is
  // built.
  source_names = {};
  out.Key("target");
  out.BeginArray();
  for (int64_t d : target) out.Int(d);
  out.EndArray();
  out.Key("targetNames");
  out.String(target_names);
  target_names = {};

  // The fields a rule gives every file it places are the same for all of
  // them: they are written once per distinct combination.
  std::unordered_map<std::string, int64_t> kind_index;
  std::vector<const TidyOp*> kinds;
  std::vector<int64_t> kind(ops.size());
  std::string key;
  for (size_t i = 0; i < ops.size(); i++) {
    const TidyOp& op = ops[i];
    key.clear();
    // Each field is length-prefixed so different splits cannot collide: "ab"+"c" gives "2:ab1:c",
    // while "a"+"bc" gives "1:a2:bc".
    for (const std::string* f :
         {&op.Type, &op.SourceType, &op.RulePackID, &op.RuleID, &op.Reason}) {
      key += std::to_string(f->size());
      key += ':';
      key += *f;
    }
    char bits[sizeof(double)];
    // The confidence's raw bytes join the key, so only bit-identical values share a kind; 0.0 and
    // -0.0 count as different.
    std::memcpy(bits, &op.Confidence, sizeof bits);
    key.append(bits, sizeof bits);
    auto [it, added] = kind_index.emplace(key, static_cast<int64_t>(kinds.size()));
    // kinds keeps a pointer to the first op with each combination, and its fields stand for every
    // op of that kind.
    if (added) kinds.push_back(&op);
    kind[i] = it->second;
  }
  out.Key("kinds");
  out.BeginArray();
  for (const TidyOp* k : kinds) {
    out.BeginObject();
    if (!k->Type.empty()) {
      out.Key("type");
      out.String(k->Type);
    }
    out.Key("sourceType");
    out.String(k->SourceType);
    if (!k->RulePackID.empty()) {
      out.Key("rulePackId");
      out.String(k->RulePackID);
    }
    if (!k->RuleID.empty()) {
      out.Key("ruleId");
      out.String(k->RuleID);
    }
    out.Key("confidence");
    out.Double(k->Confidence);
    if (!k->Reason.empty()) {
      out.Key("reason");
      out.String(k->Reason);
    }
    out.EndObject();
  }
  out.EndArray();
  out.Key("kind");
  out.BeginArray();
  for (int64_t k : kind) out.Int(k);
  out.EndArray();
  out.Key("conflicts");
  out.BeginArray();
  // Conflicts are written as the indices of the flagged ops instead of a per-op flag; with no
  // conflicts the array is empty.
  for (size_t i = 0; i < ops.size(); i++) {
    if (ops[i].Conflict) out.Int(static_cast<int64_t>(i));
  }
  out.EndArray();
  out.EndObject();
}

}  // namespace

// Unlike the full scan, this gives only a file count in place of the file list, writes inUse
// before the plan, and writes the plan in column form.
void WriteJSON(shell::JsonStream& out, const TidyCompactScan& v) {
  out.BeginObject();
  out.Key("root");
  out.String(v.Root);
  out.Key("fileCount");
  out.Int(v.FileCount);
  out.Key("unmatched");
  out.Int(v.Unmatched);
  if (!v.UnmatchedFiles.empty()) {
    out.Key("unmatchedFiles");
    out.BeginArray();
    for (const std::string& f : v.UnmatchedFiles) out.String(f);
    out.EndArray();
  }
  if (v.Cancelled) {
    out.Key("cancelled");
    out.Bool(true);
  }
  WriteInUse(out, v.InUse);
  out.Key("plan");
  if (v.Plan) {
    WritePlanColumns(out, *v.Plan);
  } else {
    out.Null();
  }
  out.EndObject();
}

}  // namespace larkspur::app
