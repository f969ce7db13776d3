// The state behind the tidy methods: the history store, opened on first use,
// and the cancellation slots of the scan, the AI pass and the execution.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/ai/ai.h"
#include "internal/api/gateway.h"
#include "internal/app/records.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/domain/domain.h"
#include "internal/history/store.h"

namespace larkspur::app {

// One cancellation slot: holds the token of the operation running in it.
class CancelSlot {
 public:
  // Cancels whatever ran in the slot and installs a new token.
  std::stop_source Set();
  // Forgets source if it is still the one in the slot.
  void Clear(const std::stop_source& source);
  // Cancels and forgets the token in the slot.
  void Cancel();

 private:
  std::mutex mu_;
  std::optional<std::stop_source> source_;
};

class TidyService {
 public:
  TidyService() = default;
  ~TidyService();

  // The open history store, opening it on first use.
  base::Result<history::Store*> historyStore();
  void closeHistory();

  CancelSlot scan, ai, exec;
  std::atomic<int64_t> scanSeq{0};

  // The plan of the window's last scan, kept so that the window can have it
  // executed by its id instead of sending it back. A newer scan replaces it.
  void keepPlan(std::shared_ptr<const TidyPlan> plan);
  // The kept plan when its id is task_id, else null.
  std::shared_ptr<const TidyPlan> keptPlan(const std::string& task_id);
  // Takes plan out of keeping, so that it runs once; false when it is no
  // longer the kept one.
  bool takeKeptPlan(const std::shared_ptr<const TidyPlan>& plan);

 private:
  std::mutex kept_mu_;
  std::shared_ptr<const TidyPlan> kept_;
  std::mutex mu_;
  std::unique_ptr<history::Store> history_;
};

// The result of the analysis step of a scan.
struct scanAnalysis {
  std::vector<domain::FileEntry> files;
  domain::RuleAnalysis analysis;
  std::vector<domain::RulePack> packs;
  config::Config cfg;
  std::vector<TidyInUse> inUse = {};  // found in use and left out of files
};

// Every pack: the built-in ones (from disk, or the compiled-in set), then the
// user packs, ordered by priority from high to low.
base::Result<std::vector<domain::RulePack>> allPacks();
// Which packs take part in scans: pack ID to enabled flag.
std::map<std::string, bool> enabledPackSet(const std::vector<domain::RulePack>& packs,
                                           const config::Config& cfg);
// The packs enabledPackSet enables, in order, each marked enabled.
base::Result<std::vector<domain::RulePack>> enabledPacks(const config::Config& cfg);
// Folders no plan may touch.
std::vector<std::string> protectedRoots();
// roots with the user's own places carved out: a root that holds one of
// places (a home under /var/home, a drive under /run/media/USER) is replaced
// by its children, as listed by `children`, except the one on the way to
// that place, and so on down to the place itself.
std::vector<std::string> carveUserPlaces(
    const std::vector<std::string>& roots, const std::vector<std::string>& places,
    const std::function<std::vector<std::string>(const std::string&)>& children);
base::Result<scanAnalysis> analyzeRoot(std::stop_token stop, const std::string& root,
                                       bool recursive);
// Analyzes root as the one running tidy scan: it ends any AI run, and a newer
// scan or a cancel stops it. With no value the scan was stopped; the caller
// answers with a cancelled result for root.
base::Result<std::optional<scanAnalysis>> scanForTidy(TidyService& svc, const std::string& root,
                                                      bool recursive);
TidyScanResult cancelledScan(const std::string& root);

// The folder language: folder_locale, else the interface language, else the
// system's language.
std::string folderLocale(const config::Config& cfg);

// Moves into the unsorted folder (in the folder language) for the files that
// no operation moves, except those already there; in the order of files.
std::vector<domain::Operation> unsortedOps(const std::vector<domain::FileEntry>& files,
                                           const std::vector<domain::Operation>& ops,
                                           const config::Config& cfg);

// The plan as the tidy screen shows it before the user trims it: the scan's
// plan plus, when withUnsorted is set, the unsorted fallback for the files
// no rule matched, regrouped and with every target unique.
TidyPlan previewPlan(const TidyScanResult& scanned, const config::Config& cfg,
                     bool withUnsorted);
// The same, taking the plan out of scanned instead of copying it (its files
// and unmatched list stay).
TidyPlan takePreviewPlan(TidyScanResult& scanned, const config::Config& cfg,
                         bool withUnsorted);
std::map<std::string, std::string> folderOverrides(const config::Config& cfg);

// ---- the AI tidy (ai_methods.cpp) -------------------------------------------------

// One line of the AI log: the key of its text in the aiLog table, the
// values that text names, and the text in the run's language (what a page
// that does not know the key shows).
struct AiLogLine {
  std::string key;
  Json params = Json::object();
  std::string text;
};

// The aiLog line key with its %d/%s markers filled in order by args, each
// also named in params.
AiLogLine Say(std::string_view locale, std::string_view key,
              std::initializer_list<std::pair<const char*, std::string>> args);
// The aiLog line key counting n things, in the plural form for n.
AiLogLine SayN(std::string_view locale, std::string_view key, size_t n);

// The event sink of one background AI run; everything is dropped once the
// run is stale (cancelled, or a newer run started).
struct AiStream {
  std::string root;
  std::string locale = "en";  // of the log lines
  std::function<bool()> isStale;

  void Log(std::string_view level, const AiLogLine& line,
           const std::string& detail) const;
  void Op(const domain::Operation& op) const;
  void Progress(int64_t done, int64_t total) const;
  bool stale() const;
};

// The log line of one streamed operation, and its text.
AiLogLine opLogLine(const domain::Operation& op, std::string_view locale);
std::string opLogMessage(const domain::Operation& op, std::string_view locale);
// Streams ops one by one, 25 ms apart; nothing without a stream.
void emitOpsStaggered(std::stop_token stop, const AiStream* stream,
                      const std::vector<domain::Operation>& ops);
// Checks and cleans a folder the model suggested.
base::Result<std::string> sanitizeAIFolder(std::string_view folder);
std::vector<domain::Operation> aiOpsFromSuggestions(
    const std::vector<domain::FileEntry>& pending,
    const std::vector<ai::Suggestion>& suggestions);
// Every distinct folder name the packs and the built-in table can produce.
std::vector<std::string> allowedFolderNames(const std::vector<domain::RulePack>& packs,
                                            const config::Config& cfg);
std::string pickDefaultModel(const std::vector<api::LarkModelItem>& branded);

}  // namespace larkspur::app
