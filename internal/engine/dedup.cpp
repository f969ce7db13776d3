/*
 * Finds sets of files with identical content among scanned entries, picks the copy to keep in each
 * set, and rewrites an operation plan so the other copies go to the Trash. Names are reduced to a
 * key by stripping copy markers such as " copy" or " (2)"; name clusters either limit what gets
 * read (name_then_content) or, for files left in no set, become the report's suspects.
 * DetectDuplicates feeds candidates to contentClasses, turns its labels into sets and orders each
 * set with pickGroup. ApplyDedup and CompactDedupMarkers then edit the plan, and applyHashDedup
 * runs detection, ApplyDedup and compaction in that order.
 */
#include "internal/engine/dedup.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_set>

#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/engine/content.h"
#include "internal/engine/flatmap.h"

namespace larkspur::engine {
namespace {

// The copy markers, applied in this order on every pass.
const std::array<const RE2*, 4>& CopyMarkerPatterns() {
  static const RE2 copy_suffix(
      R"((?i)(?:\s+copy(?:\s+\d+)?|\s+副本|\s+的副本|\s+-\s+copy|\s+-\s+副本)$)");
  // "(2)", and the file managers' "(copy)", "(copy 2)", "(another copy)",
  // "(3rd copy)".
  static const RE2 number_suffix(
      R"((?i)\s+\((?:\d+|copy(?:\s+\d+)?|another copy|\d+(?:st|nd|rd|th) copy)\)$)");
  // Anchored at the start, unlike the other three, so it strips a leading "Copy of " or 副本 with an
  // optional space or hyphen.
  static const RE2 copy_prefix(R"((?i)^(?:copy of |副本[ -]?))");
  // Needs no white space before the marker, so "Report_copy" becomes "Report".
  static const RE2 joined_copy_suffix(R"((?i)(?:-copy|_copy)$)");
  static const std::array<const RE2*, 4> all = {&copy_suffix, &number_suffix,
                                                &copy_prefix, &joined_copy_suffix};
  return all;
}

// Each pattern is anchored to one end, so a pass strips at most one marker of each kind; a name
// stacking more markers of one kind than this keeps the rest.
constexpr int kMaxMarkerPasses = 8;

// Alternates space trimming with dropping '-' and '_' until neither is left at the end, e.g.
// "Report -_ " gives "Report -_", then "Report ", then "Report".
std::string_view TrimTrailingMarks(std::string_view s) {
  for (;;) {
    s = base::TrimSpace(s);
    if (s.empty() || (s.back() != '-' && s.back() != '_')) return s;
    while (!s.empty() && (s.back() == '-' || s.back() == '_')) s.remove_suffix(1);
  }
}

bool IsCandidate(const domain::FileEntry& f) {
  return !f.IsDir && !f.RelativePath.empty();
}

std::string AbsPath(const std::string& root, const std::string& rel) {
  return base::Join({root, rel});
}

// A trash operation is tagged with the dedup source type and reason "duplicate:" plus the kept
// name; otherwise it is a move marker with no source type and reason "duplicate-drop:", which
// CompactDedupMarkers later finds by that prefix.
domain::Operation DedupOp(const domain::FileEntry& extra, const std::string& target,
                          const domain::FileEntry& keep, bool trash) {
  domain::Operation op;
  op.ID = domain::NewID();
  op.Type = std::string(trash ? domain::kOpTrash : domain::kOpMove);
  op.SourceRel = extra.RelativePath;
  op.TargetRel = target;
  op.SourceType = trash ? std::string(domain::kSourceDedup) : std::string();
  op.Confidence = 1.0;
  op.Reason = std::string(trash ? kReasonDuplicate : kReasonDuplicateDrop) + keep.Name;
  op.Conflict = false;
  op.Status = std::string(domain::kStatusPrepared);
  return op;
}

// Modification times, unset ones counting as the earliest possible instant.
bool Newer(const domain::FileEntry& a, const domain::FileEntry& b) {
  if (!a.ModifiedAt) return false;
  if (!b.ModifiedAt) return true;
  return *a.ModifiedAt > *b.ModifiedAt;
}

// Two unset times count as the same instant, so the comparator in pickGroup moves on to name and
// path for them.
bool SameInstant(const domain::FileEntry& a, const domain::FileEntry& b) {
  return a.ModifiedAt == b.ModifiedAt;
}

using EntryRefs = std::vector<const domain::FileEntry*>;

// Name clusters of the listed entries (indices into files): clusters in order
// of their key's first appearance, members in list order, two or more each.
std::vector<std::vector<size_t>> ClusterByName(const EntryRefs& files,
                                               const std::vector<size_t>& list) {
  std::vector<std::vector<size_t>> clusters;
  // The keys stay put in their own list so the table can look them up by view.
  std::vector<std::string> keys(list.size());
  flatMap<std::string_view, size_t> by_key(list.size());
  for (size_t k = 0; k < list.size(); k++) {
    keys[k] = cleanNameKey(files[list[k]]->Name);
    // An empty key (e.g. ".bashrc") joins no cluster, so such files never become suspects.
    if (keys[k].empty()) continue;
    auto [slot, fresh] = by_key.emplace(keys[k], clusters.size());
    if (fresh) clusters.emplace_back();
    clusters[*slot].push_back(list[k]);
  }
  // Singletons are dropped only after all entries are placed, because the indices stored in by_key
  // must stay valid until then.
  std::erase_if(clusters, [](const auto& c) { return c.size() < 2; });
  return clusters;
}

// The listed entries split by content label (entries without one left out):
// sets in order of their label's first appearance, members in list order.
std::vector<std::vector<size_t>> SplitByLabel(const std::vector<size_t>& list,
                                              const std::vector<int64_t>& label) {
  std::vector<std::vector<size_t>> sets;
  std::unordered_map<int64_t, size_t> by_label;
  for (size_t i : list) {
    // A negative label marks a file that was not read or has no label; it joins no set.
    if (label[i] < 0) continue;
    auto [it, fresh] = by_label.emplace(label[i], sets.size());
    if (fresh) sets.emplace_back();
    sets[it->second].push_back(i);
  }
  return sets;
}

// Whether any copy-marker pattern could match the base: all of them need
// the word copy (in any case), 副本, or a closing parenthesis.
bool MayCarryMarker(std::string_view base) {
  if (base.find("副本") != std::string_view::npos) return true;
  if (base.find(')') != std::string_view::npos) return true;
  // OR-ing 0x20 maps only 'C' and 'c' to 'c' (likewise for o, p, y), so this is an exact ASCII
  // case-insensitive search for "copy".
  for (size_t i = 0; i + 4 <= base.size(); i++) {
    if ((base[i] | 0x20) == 'c' && (base[i + 1] | 0x20) == 'o' &&
        (base[i + 2] | 0x20) == 'p' && (base[i + 3] | 0x20) == 'y') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string stripCopyMarkers(std::string_view text) {
  std::string base(text);
  // Most names carry no marker; a pass over them could only trim.
  if (!MayCarryMarker(base)) return std::string(TrimTrailingMarks(base));
  // Trace for "Report copy (1)": the first pass strips " (1)" and leaves "Report copy", the second
  // strips " copy" and leaves "Report", and then MayCarryMarker fails and the loop stops. A pass
  // can only shorten base, so an unchanged result ends the loop.
  for (int pass = 0; pass < kMaxMarkerPasses && !base.empty() && MayCarryMarker(base);
       pass++) {
    std::string before = base;
    for (const RE2* re : CopyMarkerPatterns()) RE2::GlobalReplace(&base, *re, "");
    base = std::string(TrimTrailingMarks(base));
    if (base == before) break;
  }
  return base;
}

std::string cleanNameKey(std::string_view name) {
  // The extension starts at the last dot and keeps the dot, so "archive.tar.gz" splits into
  // "archive.tar" and ".gz", while ".bashrc" has an empty base and yields "".
  size_t dot = name.rfind('.');
  std::string_view ext =
      dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  std::string base =
      stripCopyMarkers(dot == std::string_view::npos ? name : name.substr(0, dot));
  if (base.empty()) return "";
  // The extension is lowered but never stripped, so "Report (3).PDF" and "Report.pdf" share the
  // key "report.pdf".
  return base::ToLower(base) + base::ToLower(ext);
}

int64_t nameDirt(std::string_view name) {
  // Any name that key building changes beyond letter case counts as marked; "Report copy.pdf" (15
  // bytes) scores 16, so longer marked names rank after shorter ones.
  if (base::ToLower(name) == cleanNameKey(name)) return 0;
  return static_cast<int64_t>(name.size()) + 1;
}

DedupGroup pickGroup(const std::vector<domain::FileEntry>& files, std::string_view keep) {
  std::vector<domain::FileEntry> sorted = files;
  bool clean = keep == kKeepCleanName;
  // Dirt is computed once per entry because nameDirt runs the regex passes, which would otherwise
  // repeat on every comparison.
  std::vector<int64_t> dirt(sorted.size(), 0);
  std::vector<size_t> order(sorted.size());
  for (size_t i = 0; i < sorted.size(); i++) {
    order[i] = i;
    dirt[i] = nameDirt(sorted[i].Name);
  }
  // Trace under "newest" for the test set: c "Report (2).pdf" (300, dirt 15) comes before b
  // "Report copy.pdf" (300, dirt 16), then a (100), e (50), and last d with no time. Under
  // clean_name, dirt decides first.
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    const domain::FileEntry& a = sorted[x];
    const domain::FileEntry& b = sorted[y];
    if (clean && dirt[x] != dirt[y]) return dirt[x] < dirt[y];
    if (!SameInstant(a, b)) return Newer(a, b);
    // Copies of one time: the one without a copy marker stays.
    if (dirt[x] != dirt[y]) return dirt[x] < dirt[y];
    return a.RelativePath < b.RelativePath;
  });
  DedupGroup g;
  // An empty input yields a group with a default Keep and no extras.
  if (order.empty()) return g;
  g.Keep = sorted[order[0]];
  for (size_t i = 1; i < order.size(); i++) g.Extras.push_back(sorted[order[i]]);
  return g;
}

std::vector<std::vector<domain::FileEntry>> nameClusters(
    const std::vector<domain::FileEntry>& files) {
  // refs points into files, so the clusters are copied back out before files can change.
  EntryRefs refs;
  std::vector<size_t> all;
  for (const domain::FileEntry& f : files) {
    all.push_back(refs.size());
    refs.push_back(&f);
  }
  std::vector<std::vector<domain::FileEntry>> out;
  for (const std::vector<size_t>& c : ClusterByName(refs, all)) {
    std::vector<domain::FileEntry>& cluster = out.emplace_back();
    for (size_t i : c) cluster.push_back(*refs[i]);
  }
  return out;
}

std::vector<std::vector<domain::FileEntry>> groupByHash(
    const std::vector<domain::FileEntry>& files, const contentIndex& labels) {
  std::vector<std::vector<domain::FileEntry>> sets;
  // Keys view the label strings held in labels, which outlive this map.
  std::unordered_map<std::string_view, size_t> by_label;
  for (const domain::FileEntry& f : files) {
    auto label = labels.find(f.RelativePath);
    if (label == labels.end()) continue;
    auto [it, fresh] = by_label.emplace(label->second, sets.size());
    if (fresh) sets.emplace_back();
    sets[it->second].push_back(f);
  }
  return sets;
}

base::Result<std::string> hashFile(const std::string& absPath) {
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; the S_ISREG check below then
  // refuses it.
  int fd = open(absPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return base::ErrnoError("open", absPath);
  // Closes fd on every return path below, including the error ones.
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* p) { close(*p); });
  struct stat st {};
  // The type check uses the opened descriptor, so it applies to the very file that is read.
  if (fstat(fd, &st) != 0) return base::ErrnoError("stat", absPath);
  // A pipe or device in place of the file could block or never end.
  if (!S_ISREG(st.st_mode)) return base::Errorf("{}: not a regular file", absPath);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                              &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return base::Error("sha256: cannot initialise digest");
  }
  std::vector<char> buf(32 << 10);
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    // A read interrupted by a signal is retried rather than reported as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoError("read", absPath);
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) {
    return base::Error("sha256: cannot finish digest");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * len);
  // High nibble first: a byte 0xba becomes "ba", so SHA-256's 32 bytes give 64 characters.
  for (unsigned int i = 0; i < len; i++) {
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 0xF]);
  }
  return hex;
}

std::unordered_map<std::string, std::string> hashBySize(
    const std::string& root, const std::vector<domain::FileEntry>& files) {
  // A size held by only one candidate cannot have a twin, so only sizes counted twice or more lead
  // to reading.
  std::unordered_map<int64_t, int> per_size;
  for (const domain::FileEntry& f : files) {
    if (IsCandidate(f)) per_size[f.Size]++;
  }
  std::unordered_map<std::string, std::string> digests;
  for (const domain::FileEntry& f : files) {
    if (!IsCandidate(f) || per_size[f.Size] < 2) continue;
    base::Result<std::string> d = hashFile(AbsPath(root, f.RelativePath));
    if (d.ok()) digests[f.RelativePath] = *d;
  }
  return digests;
}

DuplicateReport DetectDuplicates(const std::string& root,
                                 const std::vector<domain::FileEntry>& files,
                                 std::string_view detect, std::string_view keep) {
  // A path listed twice is one file: letting it into a set twice would make
  // it a duplicate of itself and send the only copy to the Trash.
  EntryRefs candidates;
  candidates.reserve(files.size());
  // Keys view the paths inside files, which stay in place for the whole call.
  flatMap<std::string_view, char> seen(files.size());
  for (const domain::FileEntry& f : files) {
    // Empty files hold nothing that could be lost: they are never copies of
    // each other (an empty "__init__.py" is not a copy of an empty "notes.txt").
    if (f.Size == 0) continue;
    if (IsCandidate(f) && seen.emplace(f.RelativePath, 0).second)
      candidates.push_back(&f);
  }
  std::vector<size_t> all(candidates.size());
  for (size_t i = 0; i < all.size(); i++) all[i] = i;
  // Any detect value other than name_then_content means plain content detection over all
  // candidates.
  bool by_name = detect == kDetectNameThenContent;

  // Under name_then_content only files of a name cluster can form a set,
  // so nothing else needs reading.
  std::vector<std::vector<size_t>> clusters;
  std::vector<size_t> to_read = all;
  if (by_name) {
    clusters = ClusterByName(candidates, all);
    to_read.clear();
    for (const auto& c : clusters) to_read.insert(to_read.end(), c.begin(), c.end());
  }
  std::vector<contentFile> inputs;
  inputs.reserve(to_read.size());
  for (size_t i : to_read) {
    inputs.push_back(contentFile{candidates[i]->RelativePath, candidates[i]->Size});
  }
  // Each read_label[k] is taken as the label of inputs[k], which is to_read[k]; files that are not
  // read keep -1.
  std::vector<int64_t> read_label = contentClasses(root, inputs);
  std::vector<int64_t> label(candidates.size(), -1);
  for (size_t k = 0; k < to_read.size(); k++) label[to_read[k]] = read_label[k];

  DuplicateReport report;
  std::vector<char> grouped(candidates.size(), 0);
  // A cluster can split into several sets, e.g. four same-key files forming two identical pairs
  // give two groups; grouped records who is in a set so that they are left out of the suspects.
  auto add_sets = [&](const std::vector<size_t>& list, const char* reason) {
    for (const std::vector<size_t>& set : SplitByLabel(list, label)) {
      if (set.size() < 2) continue;
      std::vector<domain::FileEntry> entries;
      for (size_t i : set) {
        entries.push_back(*candidates[i]);
        grouped[i] = 1;
      }
      DedupGroup g = pickGroup(entries, keep);
      g.Reason = reason;
      report.Groups.push_back(std::move(g));
    }
  };
  if (by_name) {
    for (const auto& c : clusters) add_sets(c, "name+hash");
  } else {
    add_sets(all, "hash");
  }

  // Candidates in no set, including cluster members whose contents differed, form the suspect
  // clusters, such as "Report.pdf" and "Report (2).pdf" holding v1 and v2.
  std::vector<size_t> rest;
  for (size_t i : all) {
    if (!grouped[i]) rest.push_back(i);
  }
  for (const std::vector<size_t>& c : ClusterByName(candidates, rest)) {
    std::vector<domain::FileEntry>& out = report.Suspects.emplace_back();
    for (size_t i : c) out.push_back(*candidates[i]);
  }
  return report;
}

std::vector<domain::Operation> ApplyDedup(const std::vector<domain::Operation>& ops,
                                          const std::vector<DedupGroup>& groups,
                                          bool trashExtras) {
  // Without groups the input is copied back as is, skipping the rewrite.
  if (groups.empty()) return ops;
  return ApplyDedup(std::vector<domain::Operation>(ops), groups, trashExtras);
}

std::vector<domain::Operation> ApplyDedup(std::vector<domain::Operation>&& ops,
                                          const std::vector<DedupGroup>& groups,
                                          bool trashExtras) {
  std::vector<domain::Operation> out = std::move(ops);
  if (groups.empty()) return out;
  // Taken before the erase, so a list whose only operations were on extras still counts as
  // non-empty and gets no markers.
  const bool none = out.empty();
  std::unordered_set<std::string_view> extras;
  for (const DedupGroup& g : groups) {
    for (const domain::FileEntry& e : g.Extras) extras.insert(e.RelativePath);
  }
  // Operations on extra copies leave; the rest keep their order and their
  // records.
  std::erase_if(
      out, [&](const domain::Operation& op) { return extras.contains(op.SourceRel); });
  std::vector<domain::Operation> added;
  {
    // The views point into out's strings, so the map is scoped to end before out grows below. A
    // later operation on the kept source overwrites an earlier one, so the last target wins (e.g.
    // "Images/later.jpg").
    std::unordered_map<std::string_view, std::string_view> target_of;
    target_of.reserve(out.size());
    for (const domain::Operation& op : out) target_of[op.SourceRel] = op.TargetRel;
    for (const DedupGroup& g : groups) {
      auto it = target_of.find(g.Keep.RelativePath);
      std::string target =
          it == target_of.end() ? g.Keep.RelativePath : std::string(it->second);
      for (const domain::FileEntry& e : g.Extras) {
        if (trashExtras) {
          added.push_back(DedupOp(e, target, g.Keep, true));
        } else if (none) {
          added.push_back(DedupOp(e, target, g.Keep, false));
        }
      }
    }
  }
  out.reserve(out.size() + added.size());
  for (domain::Operation& op : added) out.push_back(std::move(op));
  return out;
}

std::vector<domain::Operation> CompactDedupMarkers(
    const std::vector<domain::Operation>& ops) {
  return CompactDedupMarkers(std::vector<domain::Operation>(ops));
}

std::vector<domain::Operation> CompactDedupMarkers(std::vector<domain::Operation>&& ops) {
  std::vector<domain::Operation> out = std::move(ops);
  std::unordered_set<std::string_view> dropped;
  for (const domain::Operation& op : out) {
    if (op.Reason.starts_with(kReasonDuplicateDrop)) dropped.insert(op.SourceRel);
  }
  if (dropped.empty()) return out;
  // erase_if moves operations around in out, which would move the strings the views in dropped
  // point into, so the paths are copied into owned strings first.
  std::vector<std::string> gone(dropped.begin(), dropped.end());
  std::unordered_set<std::string> drop(std::make_move_iterator(gone.begin()),
                                       std::make_move_iterator(gone.end()));
  std::erase_if(out, [&](const domain::Operation& op) {
    return op.Reason.starts_with(kReasonDuplicateDrop) || drop.contains(op.SourceRel);
  });
  return out;
}

DuplicateReport applyHashDedup(const std::string& root,
                               const std::vector<domain::FileEntry>& files,
                               domain::OperationPlan* plan, const config::Config& cfg) {
  if (plan == nullptr) return {};
  // Skips detection and leaves the files unread; only stale drop markers, and the operations on
  // their sources, are removed.
  if (!cfg.DedupActive()) {
    // Without markers there is nothing to compact; skip copying the plan.
    bool marked = std::any_of(plan->Operations.begin(), plan->Operations.end(),
                              [](const domain::Operation& op) {
                                return op.Reason.starts_with(kReasonDuplicateDrop);
                              });
    if (marked) plan->Operations = CompactDedupMarkers(std::move(plan->Operations));
    return {};
  }
  DuplicateReport report =
      DetectDuplicates(root, files, cfg.DuplicateDetect, cfg.DuplicateKeep);
  // With trashExtras set ApplyDedup adds no markers, so the compaction only removes markers
  // already in the plan along with the operations on their sources.
  plan->Operations =
      CompactDedupMarkers(ApplyDedup(std::move(plan->Operations), report.Groups, true));
  return report;
}

std::vector<domain::Operation> extraDedupOps(const std::vector<domain::Operation>& ops,
                                             const std::vector<DedupGroup>& groups,
                                             bool trashExtras) {
  std::unordered_set<std::string_view> extras;
  for (const DedupGroup& g : groups) {
    for (const domain::FileEntry& e : g.Extras) extras.insert(e.RelativePath);
  }
  // With no extras there is nothing to add, so ops is not copied into ApplyDedup.
  if (extras.empty()) return {};
  std::vector<domain::Operation> out;
  for (domain::Operation& op : ApplyDedup(ops, groups, trashExtras)) {
    // ApplyDedup has already removed every operation on an extra, so the ones left with an extra's
    // source are exactly those it appended.
    if (extras.contains(op.SourceRel)) out.push_back(std::move(op));
  }
  return out;
}

}  // namespace larkspur::engine
