// The large-file finder and the archive tools as bound methods.
#include "internal/app/app.h"
#include "internal/appevent/appevent.h"
#include "internal/archiver/archiver.h"
#include "internal/storage/storage.h"

namespace larkspur::app {
namespace {

// Adapts appevent::Emit to the callback that the scan and archive runs take, so their progress
// goes out as app events.
void EmitEvent(std::string_view name, const Json& payload) { appevent::Emit(name, payload); }

}  // namespace

void App::BindTools(shell::Registry& r) {
  using std::function;
  using std::string;
  using Paths = std::vector<string>;
  // The name list gives the argument names in call order and the std::function gives their types,
  // so the two must stay in step with the lambda's parameters.
  r.Add("StorageScan", {"root", "minSizeMB", "ageDays"},
        function<base::Result<Json>(string, int, int)>(
            [](string root, int min_mib, int age_days) -> base::Result<Json> {
              auto items = storage::RunScan(EmitEvent, root, min_mib, age_days);
              // A failed scan is returned as an error rather than as an empty list, so the caller
              // can tell a failure from a scan that found nothing.
              if (!items.ok()) return items.error();
              return Json(*items);
            }));
  // Takes no arguments and returns nothing; stopping the scan is left entirely to
  // storage::CancelScan.
  r.Add("StorageCancelScan", {}, function<void()>([] { storage::CancelScan(); }));
  r.Add("StorageTrashFiles", {"paths"}, function<Json(Paths)>([](Paths paths) {
          return Json(storage::MoveToTrashBatch(paths));
        }));
  r.Add("StorageGetQuickRoots", {},
        function<Json()>([] { return Json(storage::GetQuickRoots()); }));
  r.Add("ArchiveBatchExtract", {"archives", "outputDir", "trashArchives"},
        function<Json(Paths, string, bool)>([](Paths archives, string out, bool trash) {
          // The trash flag and the output folder are passed through unchanged; the result is
          // returned to the caller as Json.
          return Json(archiver::RunBatchExtract(EmitEvent, archives, out, trash));
        }));
  r.Add("ArchiveBatchCompress", {"paths", "outputDir", "archiveName", "separate"},
        function<Json(Paths, string, string, bool)>(
            [](Paths paths, string out, string name, bool separate) {
              return Json(archiver::RunBatchCompress(EmitEvent, paths, out, name, separate));
            }));
  // Takes no arguments; cancelling a running extract or compress is left entirely to
  // archiver::CancelArchive.
  r.Add("ArchiveCancel", {}, function<void()>([] { archiver::CancelArchive(); }));
}

}  // namespace larkspur::app
