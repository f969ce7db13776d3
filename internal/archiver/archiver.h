// Archive tools: extraction of zip and tar.gz archives (each into its own
// folder, with legacy Chinese names decoded and every path kept inside the
// output folder) and compression of files and folders into zip archives.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace larkspur::archiver {

struct ExtractResult {
  std::string ArchivePath;
  std::string OutputDir;  // empty when the archive could not be opened
  int ExtractedFiles = 0;
  std::string Error;  // omitted from the JSON when empty
  // The archive's own top-level folder inside OutputDir, when the archive
  // held one and so was not wrapped: the folder the extraction produced.
  // Empty otherwise (OutputDir is then that folder); omitted from the JSON
  // when empty.
  std::string TopFolder;
  // What became of the archive's entries: Entries == ExtractedFiles +
  // ExtractedFolders + FailedEntries + SkippedEntries. A damaged stream that
  // ends the reading counts as one failed entry (what followed is lost).
  int Entries = 0;
  int ExtractedFolders = 0;
  int FailedEntries = 0;
  int SkippedEntries = 0;
  // The skipped entries, each named with its reason, and entries written
  // under another name than the archive gives (a name too long for the
  // file system).
  std::vector<std::string> Skipped = {};
  std::vector<std::string> Renamed = {};
};

struct BatchExtractResult {
  int Total = 0;
  int Succeeded = 0;
  int Failed = 0;
  std::vector<ExtractResult> Results;
};

struct BatchCompressResult {
  int TotalArchives = 0;
  std::vector<std::string> OutputPaths;
  int Failed = 0;
  std::vector<std::string> Errors;
};

void to_json(nlohmann::ordered_json& j, const ExtractResult& r);
void to_json(nlohmann::ordered_json& j, const BatchExtractResult& r);
void to_json(nlohmann::ordered_json& j, const BatchCompressResult& r);

// An archive entry as the wrapper decision sees it.
struct ArchiveEntry {
  std::string Name;
  bool IsDir = false;
};

// The name to use for a zip entry. A name marked as UTF-8 that is valid
// UTF-8 stays. An unmarked name that is valid UTF-8 stays UTF-8 while it reads
// as a plausible name (letters of one alphabet besides Latin, everyday signs,
// CJK). Otherwise it is read as GB18030, Shift-JIS or CP437, whichever gives
// the most plausible name; when none does, the bytes stay as they are.
std::string decodeFilename(std::string_view raw, bool not_utf8);

// The target path of an entry inside output_dir, or an error when the name
// would leave it (or holds a NUL byte).
base::Result<std::string> sanitizeExtractPath(std::string_view output_dir,
                                              std::string_view name);

// The archive base name when the entries would scatter at the top level (or
// the only top-level item is a file); empty when they share one folder.
std::string determineSmartWrapperFolder(const std::vector<ArchiveEntry>& entries,
                                        std::string_view archive_base);
// The name of the one top-level folder all entries share, or empty (they
// scatter, the only top-level item is a file, or there are no entries).
std::string singleTopFolder(const std::vector<ArchiveEntry>& entries);

// Text of a cancelled archive, and the refusal of a suspected archive bomb.
inline constexpr std::string_view kCanceledText = "操作已取消";
inline constexpr std::string_view kBombPrefix = "压缩包疑似炸弹，已停止解压: ";

// Extract one archive into output_dir (empty: the archive's folder). Entries
// that cannot be extracted (damaged, encrypted, an unknown method, larger
// than they declare, no room left on the disk, something else in the way)
// are named in the result's error, and the archive then counts as failed.
// Entries left out on purpose (links, devices, paths leaving the folder) are
// named in Skipped. The output folder is always a new one: when its name is
// taken, "name (1)" and so on. With trash set, an archive goes to the Trash
// only when every entry came out. The status is not ok when the result
// carries an error.
std::pair<ExtractResult, base::Status> ExtractZip(std::stop_token stop,
                                                  const std::string& archive,
                                                  const std::string& output_dir,
                                                  bool trash);
// Tar archives (plain or compressed with gzip, bzip2, xz, zstd, lzip, lz4),
// 7z and rar archives, and single compressed files (notes.txt.gz gives
// notes.txt beside it).
std::pair<ExtractResult, base::Status> ExtractTarGz(std::stop_token stop,
                                                    const std::string& archive,
                                                    const std::string& output_dir,
                                                    bool trash);

// Whether BatchExtract reads the file name's format.
bool IsSupportedArchive(std::string_view path);

// current (from 1), total, a file name and a whole percent.
using ProgressFunc =
    std::function<void(int current, int total, const std::string& file, int percent)>;

BatchExtractResult BatchExtract(std::stop_token stop,
                                const std::vector<std::string>& archives,
                                const std::string& output_dir, bool trash,
                                const ProgressFunc& progress = {});

// The archive is always a new file (an existing name fails); on failure or
// cancellation it is removed again.
// Strict: the first problem aborts and is returned.
base::Status CompressItem(std::stop_token stop, const std::string& source,
                          const std::string& archive);
// Lenient: unreadable parts are left out, each named in *left_out; fails
// only on writing the archive or on cancellation.
base::Status CompressMultiple(std::stop_token stop,
                              const std::vector<std::string>& sources,
                              const std::string& archive,
                              std::vector<std::string>* left_out = nullptr);

BatchCompressResult BatchCompress(std::stop_token stop,
                                  const std::vector<std::string>& sources,
                                  const ProgressFunc& progress,
                                  const std::string& output_dir,
                                  const std::string& archive_name, bool separate);

// The one cancellation slot shared by extraction and compression. Storing a
// source cancels the one stored before; CancelArchive cancels and clears it;
// ReleaseArchiveCancel clears it only while it still holds `source`.
void SetArchiveCancel(std::stop_source source);
void CancelArchive();
void ReleaseArchiveCancel(const std::stop_source& source);

// Receives the archive events: a name such as "archive:extract:progress"
// and its payload object.
using EventSink =
    std::function<void(std::string_view name, const nlohmann::ordered_json& payload)>;

// The batches behind the interface's archive screen: they take the
// cancellation slot and report "archive:extract:*" / "archive:compress:*".
BatchExtractResult RunBatchExtract(const EventSink& emit,
                                   const std::vector<std::string>& archives,
                                   const std::string& output_dir, bool trash);
BatchCompressResult RunBatchCompress(const EventSink& emit,
                                     const std::vector<std::string>& sources,
                                     const std::string& output_dir,
                                     const std::string& archive_name, bool separate);

// The command line's one-shot modes: next to the archives / the first
// source, within 15 minutes, ending with one desktop notification.
// They print every failure on standard error and return the exit code: 0
// when everything came out whole, 1 otherwise.
int OneShotExtract(const std::vector<std::string>& archives);
int OneShotCompress(const std::vector<std::string>& sources);

}  // namespace larkspur::archiver
