/*
 * Runs batches of archive extraction and compression and reports their outcome, either as events
 * to a sink or, for one-shot runs, as desktop notifications, stderr lines and a process exit code.
 * BatchExtract goes through the archives in order and picks an extractor for each by its
 * extension. RunBatchExtract and RunBatchCompress put their stop source in one process-wide slot
 * before the work starts and take it out afterwards, so CancelArchive can stop whichever run is
 * current. The one-shot entry points use a Deadline token in place of that slot. The to_json
 * overloads write the result structs with their keys in a fixed order.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/archiver/archiver.h"
#include "internal/archiver/detail.h"
#include "internal/base/locale.h"
#include "internal/base/path.h"
#include "internal/notify/notify.h"

namespace larkspur::archiver {
namespace {

// Guards g_slot, which every cancel function reads or replaces under this lock.
std::mutex g_slot_mu;
// The stop source of the run that CancelArchive should stop, or empty when no run is registered.
std::optional<std::stop_source> g_slot;

// A stop source that also fires once the time limit has passed.
class Deadline {
 public:
  // The timer thread waits on a condition variable that nothing notifies, so the wait ends only on
  // timeout or when the thread's own stop is requested. The jthread destructor requests that stop,
  // and checking own.stop_requested() keeps a Deadline that is destroyed early from firing
  // source_.
  explicit Deadline(std::chrono::seconds limit)
      : timer_([this, limit](std::stop_token own) {
          // This mutex exists only because condition_variable_any needs a lock to wait on; no
          // other thread shares it.
          std::mutex mu;
          std::unique_lock lock(mu);
          std::condition_variable_any cv;
          if (!cv.wait_for(lock, own, limit, [] { return false; }) &&
              !own.stop_requested()) {
            source_.request_stop();
          }
        }) {}
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  // Declared after source_, so source_ exists before the thread starts and is still alive while
  // the thread is joined during destruction.
  std::jthread timer_;
};

constexpr std::chrono::minutes kOneShotLimit{15};

// The refusal of a format that is not read, in the system's language.
std::string UnsupportedText(const std::string& ext) {
  const std::string shown = ext.empty() ? std::string("(no extension)") : ext;
  if (base::DetectSystemLocale().starts_with("zh")) return "暂不支持的归档格式: " + shown;
  return "Larkspur cannot extract this archive format: " + shown;
}

// The one-shot notifications, in the system's language: they run before
// any window or setting is there to say otherwise.
bool ChineseSystem() { return base::DetectSystemLocale().starts_with("zh"); }

std::string Plural(int64_t n, const char* one, const char* other) {
  // fmt::runtime is needed because the format string is chosen at run time. For example, n=1 with
  // "{} archive extracted" gives "1 archive extracted", and n=3 picks the other form, "3 archives
  // extracted".
  return fmt::format(fmt::runtime(n == 1 ? one : other), n);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ExtractResult& r) {
  j = nlohmann::ordered_json{
      {"archivePath", r.ArchivePath},           {"outputDir", r.OutputDir},
      {"extractedFiles", r.ExtractedFiles},     {"entries", r.Entries},
      {"extractedFolders", r.ExtractedFolders}, {"failedEntries", r.FailedEntries},
      {"skippedEntries", r.SkippedEntries}};
  // The optional keys appear only when they have content, so a clean result has just the seven
  // fixed keys.
  if (!r.Skipped.empty()) j["skipped"] = r.Skipped;
  if (!r.Renamed.empty()) j["renamed"] = r.Renamed;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (!r.TopFolder.empty()) j["topFolder"] = r.TopFolder;
}

void to_json(nlohmann::ordered_json& j, const BatchExtractResult& r) {
  j = nlohmann::ordered_json{{"total", r.Total},
                             {"succeeded", r.Succeeded},
                             {"failed", r.Failed},
                             {"results", nlohmann::ordered_json::array()}};
  // Results is built from an explicit empty array, so an empty batch still serializes "results" as
  // [] and not null.
  for (const ExtractResult& e : r.Results) j["results"].push_back(e);
}

void to_json(nlohmann::ordered_json& j, const BatchCompressResult& r) {
  j = nlohmann::ordered_json{{"totalArchives", r.TotalArchives},
                             {"outputPaths", r.OutputPaths},
                             {"failed", r.Failed},
                             {"errors", r.Errors}};
}

// When a stop is requested the function returns the partial batch at once, without the final 100%
// progress call. Archives that were never reached are counted in Total but in neither Succeeded
// nor Failed.
BatchExtractResult BatchExtract(std::stop_token stop,
                                const std::vector<std::string>& archives,
                                const std::string& output_dir, bool trash,
                                const ProgressFunc& progress) {
  BatchExtractResult batch;
  batch.Total = static_cast<int>(archives.size());
  for (size_t i = 0; i < archives.size(); i++) {
    if (stop.stop_requested()) return batch;
    const std::string& path = archives[i];
    // Progress is sent before each archive: the current value is 1-based, and the percent is based
    // on the archives already finished (i of Total).
    if (progress) {
      progress(static_cast<int>(i) + 1, batch.Total, base::Base(path),
               Percent(static_cast<int>(i), batch.Total));
    }
    // The extension is lowercased, so ".ZIP" also goes to ExtractZip; every other supported type
    // goes to ExtractTarGz.
    const std::string ext = Lower(base::Ext(path));
    std::pair<ExtractResult, base::Status> out;
    if (ext == ".zip") {
      out = ExtractZip(stop, path, output_dir, trash);
    } else if (IsSupportedArchive(path)) {
      out = ExtractTarGz(stop, path, output_dir, trash);
    } else {
      out.first = ExtractResult{path, "", 0, UnsupportedText(ext), ""};
    }
    // A result counts as failed if either the status is not ok or the result carries an error
    // text, as the unsupported case does.
    if (!out.second.ok() || !out.first.Error.empty()) {
      batch.Failed++;
    } else {
      batch.Succeeded++;
    }
    batch.Results.push_back(std::move(out.first));
  }
  if (progress) progress(batch.Total, batch.Total, "", 100);
  return batch;
}

// Any source still in the slot is stopped before it is replaced, so an older run does not keep
// going unreachable by CancelArchive.
void SetArchiveCancel(std::stop_source source) {
  std::lock_guard lock(g_slot_mu);
  if (g_slot) g_slot->request_stop();
  g_slot = std::move(source);
}

void CancelArchive() {
  std::lock_guard lock(g_slot_mu);
  if (!g_slot) return;
  g_slot->request_stop();
  g_slot.reset();
}

// The copy shares the caller's stop state, which allows request_stop on a const reference. The
// slot is cleared only if it still holds this same source, so a newer run's registration stays in
// place.
void ReleaseArchiveCancel(const std::stop_source& source) {
  std::stop_source own = source;
  own.request_stop();
  std::lock_guard lock(g_slot_mu);
  if (g_slot && *g_slot == source) g_slot.reset();
}

namespace {

// The returned callback keeps a reference to emit, so emit must outlive every call to the
// callback; each Run function uses it only within its own call.
ProgressFunc EmitProgress(const EventSink& emit, std::string_view event) {
  return [&emit, event](int current, int total, const std::string& file, int percent) {
    if (emit) {
      emit(
          event,
          {{"current", current}, {"total", total}, {"file", file}, {"percent", percent}});
    }
  };
}

}  // namespace

BatchExtractResult RunBatchExtract(const EventSink& emit,
                                   const std::vector<std::string>& archives,
                                   const std::string& output_dir, bool trash) {
  // The slot is set before the start event and released after the done event, so a cancel request
  // covers the whole span the sink sees.
  std::stop_source source;
  SetArchiveCancel(source);
  if (emit) emit("archive:extract:start", {{"total", archives.size()}});
  BatchExtractResult result =
      BatchExtract(source.get_token(), archives, output_dir, trash,
                   EmitProgress(emit, "archive:extract:progress"));
  if (emit) {
    emit("archive:extract:done",
         {{"succeeded", result.Succeeded}, {"failed", result.Failed}});
  }
  ReleaseArchiveCancel(source);
  return result;
}

BatchCompressResult RunBatchCompress(const EventSink& emit,
                                     const std::vector<std::string>& sources,
                                     const std::string& output_dir,
                                     const std::string& archive_name, bool separate) {
  std::stop_source source;
  SetArchiveCancel(source);
  if (emit) emit("archive:compress:start", {{"sources", sources.size()}});
  BatchCompressResult result = BatchCompress(
      source.get_token(), sources, EmitProgress(emit, "archive:compress:progress"),
      output_dir, archive_name, separate);
  if (emit) {
    emit("archive:compress:done",
         {{"archives", result.TotalArchives}, {"failed", result.Failed}});
  }
  ReleaseArchiveCancel(source);
  return result;
}

// No output folder and no progress callback are passed. The Deadline stops any work still running
// after fifteen minutes.
int OneShotExtract(const std::vector<std::string>& archives) {
  if (archives.empty()) return 0;
  Deadline deadline(kOneShotLimit);
  BatchExtractResult r = BatchExtract(deadline.token(), archives, "", false);
  const bool zh = ChineseSystem();
  // Naming the output folder only makes sense for a lone archive; with several archives the
  // notification gives counts instead.
  if (r.Succeeded > 0 && archives.size() == 1 && !r.Results.empty()) {
    const std::string name = base::Base(archives[0]);
    const std::string out = base::Base(r.Results[0].OutputDir);
    (void)notify::Send(
        zh ? "Larkspur 智能解压完成" : "Larkspur extracted the archive",
        zh ? fmt::format("「{}」已成功解压至 {}（防炸弹与编码保护已生效）", name, out)
           : fmt::format("“{}” was extracted to {} (protected against archive bombs "
                         "and garbled names)",
                         name, out));
  } else if (r.Succeeded > 0) {
    (void)notify::Send(
        zh ? "Larkspur 批量解压完成" : "Larkspur extracted the archives",
        zh ? fmt::format("已成功解压 {} 个压缩包，失败 {} 个", r.Succeeded, r.Failed)
           : Plural(r.Succeeded, "{} archive extracted", "{} archives extracted") + ", " +
                 fmt::format("{} failed", r.Failed));
  } else if (r.Failed > 0) {
    (void)notify::Send(
        zh ? "Larkspur 解压失败" : "Larkspur could not extract",
        zh ? fmt::format("解压过程中发生错误: {} 个文件解压失败", r.Failed)
           : Plural(r.Failed, "{} archive could not be extracted",
                    "{} archives could not be extracted"));
  }
  // Errors and skipped entries go to stderr for every archive, whichever notification was sent.
  for (const ExtractResult& one : r.Results) {
    if (!one.Error.empty()) {
      std::fprintf(stderr, "larkspur: %s: %s\n", one.ArchivePath.c_str(),
                   one.Error.c_str());
    }
    for (const std::string& skipped : one.Skipped) {
      std::fprintf(stderr, "larkspur: %s: skipped %s\n", one.ArchivePath.c_str(),
                   skipped.c_str());
    }
  }
  // Archives never reached (the time limit) count as failed too.
  return r.Failed == 0 && r.Succeeded == r.Total ? 0 : 1;
}

int OneShotCompress(const std::vector<std::string>& sources) {
  if (sources.empty()) return 0;
  Deadline deadline(kOneShotLimit);
  // The archives go into a single combined archive with no name and no output folder, so
  // BatchCompress names it and places it next to the first source.
  BatchCompressResult r = BatchCompress(deadline.token(), sources, {}, "", "", false);
  const bool zh = ChineseSystem();
  if (r.TotalArchives > 0) {
    const int64_t n = static_cast<int64_t>(r.OutputPaths.size());
    std::string body;
    if (n == 1) {
      body = (zh ? "已生成归档文件: " : "Created ") + base::Base(r.OutputPaths[0]);
    } else {
      body = zh ? fmt::format("已生成 {} 个压缩包", n)
                : Plural(n, "{} archive created", "{} archives created");
    }
    (void)notify::Send(zh ? "Larkspur 压缩完成" : "Larkspur compressed the files", body);
  } else if (r.Failed > 0) {
    // All error messages are joined with "; " into one notification body.
    std::string joined;
    for (const std::string& e : r.Errors) {
      if (!joined.empty()) joined += "; ";
      joined += e;
    }
    (void)notify::Send(zh ? "Larkspur 压缩失败" : "Larkspur could not compress",
                       (zh ? "打包发生错误: " : "Compression failed: ") + joined);
  }
  for (const std::string& e : r.Errors) std::fprintf(stderr, "larkspur: %s\n", e.c_str());
  // Any error fails the run, even when an archive was written. For example, a combined archive
  // that left out one file has an "left out: …" entry in Errors and exits with 1.
  return r.Failed == 0 && r.Errors.empty() && r.TotalArchives > 0 ? 0 : 1;
}

}  // namespace larkspur::archiver
