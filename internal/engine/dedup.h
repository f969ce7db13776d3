// Duplicate detection: files of a scan with byte-for-byte identical content,
// the copy of each set to keep, and the plan rewrite that tidies the kept
// copy and sends the others to the Trash. Also reports suspect clusters:
// files whose names differ only by a copy marker ("Report copy.pdf",
// "Report (2).pdf") but whose contents were not proven identical.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/domain/domain.h"

namespace larkspur::engine {

inline constexpr std::string_view kDetectContent = "content";
inline constexpr std::string_view kDetectNameThenContent = "name_then_content";
inline constexpr std::string_view kKeepNewest = "newest";
inline constexpr std::string_view kKeepCleanName = "clean_name";

inline constexpr std::string_view kReasonDuplicate = "duplicate:";
inline constexpr std::string_view kReasonDuplicateDrop = "duplicate-drop:";

// One set of identical files.
struct DedupGroup {
  domain::FileEntry Keep;
  // The other copies, best first.
  std::vector<domain::FileEntry> Extras;
  // "hash", "name+hash", or the reason of an AI verdict.
  std::string Reason;
};

struct DuplicateReport {
  std::vector<DedupGroup> Groups;
  // Files (two or more per cluster) with the same cleaned name key that are
  // in no group.
  std::vector<std::vector<domain::FileEntry>> Suspects;
};

// Finds the duplicate sets among files under root; empty files never join
// one. detect is
// "name_then_content" or anything else for "content"; keep is "clean_name"
// or anything else for "newest". Files that cannot be read are skipped
// silently; never fails.
DuplicateReport DetectDuplicates(const std::string& root,
                                 const std::vector<domain::FileEntry>& files,
                                 std::string_view detect, std::string_view keep);

// Drops every operation on an extra copy and appends, group by group, a
// trash operation for each extra (trashExtras) or, when trashExtras is false
// and ops is empty, a drop marker. Without groups ops comes back unchanged.
std::vector<domain::Operation> ApplyDedup(const std::vector<domain::Operation>& ops,
                                          const std::vector<DedupGroup>& groups,
                                          bool trashExtras);
// The same, reusing the records of ops instead of copying them.
std::vector<domain::Operation> ApplyDedup(std::vector<domain::Operation>&& ops,
                                          const std::vector<DedupGroup>& groups,
                                          bool trashExtras);

// Removes drop markers and every operation on a source that has one.
std::vector<domain::Operation> CompactDedupMarkers(
    const std::vector<domain::Operation>& ops);
std::vector<domain::Operation> CompactDedupMarkers(std::vector<domain::Operation>&& ops);

// The duplicate step of plan building: with duplicate handling switched on
// in cfg, detects duplicates and rewrites the plan with trash operations;
// otherwise only removes drop markers and returns an empty report. A null
// plan leaves everything as is.
DuplicateReport applyHashDedup(const std::string& root,
                               const std::vector<domain::FileEntry>& files,
                               domain::OperationPlan* plan, const config::Config& cfg);

// The operations ApplyDedup would add for the extras of groups (in its
// order); empty when the groups have no extra. ops is not changed.
std::vector<domain::Operation> extraDedupOps(const std::vector<domain::Operation>& ops,
                                             const std::vector<DedupGroup>& groups,
                                             bool trashExtras);

// Lower-case hexadecimal SHA-256 of a file's whole content.
base::Result<std::string> hashFile(const std::string& absPath);

// Relative path to SHA-256 digest of every candidate that shares its size
// with another candidate and can be read. This is the plain definition of
// content identity; DetectDuplicates reaches the same sets with far less
// reading.
std::unordered_map<std::string, std::string> hashBySize(
    const std::string& root, const std::vector<domain::FileEntry>& files);

// Relative path to a content label: files with equal labels have identical
// content. Files without a label cannot join a group.
using contentIndex = std::unordered_map<std::string, std::string>;

// Splits files by their label: files without one are left out; sets in
// order of the first appearance of their label, members in input order.
std::vector<std::vector<domain::FileEntry>> groupByHash(
    const std::vector<domain::FileEntry>& files, const contentIndex& labels);

// Groups files by cleaned name key; files with an empty key are left out;
// only clusters of two or more, in order of the key's first appearance.
std::vector<std::vector<domain::FileEntry>> nameClusters(
    const std::vector<domain::FileEntry>& files);

// The file name without copy markers, lower-cased; empty when nothing
// remains of its base.
std::string cleanNameKey(std::string_view name);

// A name base (no extension) with its copy markers removed as cleanNameKey
// removes them, letter case kept.
std::string stripCopyMarkers(std::string_view base);

// Sorts a set (stably) by cleanliness of name (clean_name only), newest
// modification, cleanliness of name, then relative path; the first is kept.
DedupGroup pickGroup(const std::vector<domain::FileEntry>& files, std::string_view keep);

// 0 for a name without copy marker, else its byte length plus 1.
int64_t nameDirt(std::string_view name);

}  // namespace larkspur::engine
