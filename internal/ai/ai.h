// AI folder advice: turns a scanned folder into one request to a language
// model (file metadata only, never contents) and the model's reply into
// groups of related files, folder suggestions and duplicate verdicts.
//
// Model replies are untrusted: the parser survives code fences, prose around
// the JSON, a bare list of items, replies cut off mid-array and hostile
// nesting (never deeper than kMaxDepth, never recursive), and every piece of
// advice is checked against the scanned files, the confidence threshold and
// the allowed folder names before it leaves this package.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/domain/domain.h"

namespace larkspur::api {
class Session;
}

namespace larkspur::ai {

// The deepest JSON nesting a reply may have.
inline constexpr int kMaxDepth = 64;
// The most members one object of a reply may have; an object with more
// makes its text malformed (objects look their keys up one by one, so a
// reply of many keys would otherwise take quadratic time to read).
inline constexpr size_t kMaxObjectKeys = 4096;
inline constexpr int kDefaultMaxFiles = 300;
inline constexpr int64_t kAnalyzeMaxTokens = 32768;

// The model access this package needs.
class Completer {
 public:
  virtual ~Completer() = default;
  virtual base::Result<std::string> Complete(std::stop_token stop, std::string_view token,
                                             std::string_view model,
                                             const std::vector<std::string>& providers,
                                             std::string_view prompt, int64_t max_tokens,
                                             double temperature) = 0;
};

// A completer that can also ask for JSON mode with its own system text.
class jsonCompleter {
 public:
  virtual ~jsonCompleter() = default;
  virtual base::Result<std::string> CompleteJSON(std::stop_token stop, std::string_view token,
                                                 std::string_view model,
                                                 const std::vector<std::string>& providers,
                                                 std::string_view system,
                                                 std::string_view prompt, int64_t max_tokens,
                                                 double temperature) = 0;
};

// Both, on the cloud session's gateway client.
std::shared_ptr<Completer> SessionCompleter(api::Session& session);

struct AnalyzeOptions {
  std::string Model;
  std::string APIKey;
  std::string Locale;
  double ConfidenceHigh = 0;
  double ConfidenceLow = 0;
  int MaxFiles = kDefaultMaxFiles;
  std::vector<std::string> AllowedFolders;
  std::vector<std::string> Providers;
};

struct GroupSuggestion {
  std::string PrimaryID;
  std::vector<std::string> MemberIDs;  // the primary included, at least two
  double Confidence = 0;
  std::string Reason;
};

struct Suggestion {
  std::string FileID;
  std::string Folder;  // checked, "/"-separated, may be empty
  double Confidence = 0;
  std::string Reason;
};

struct DupVerdict {
  std::string KeepID;
  std::vector<std::string> ExtraIDs;
  double Confidence = 0;
  std::string Reason;
};

struct Analysis {
  std::vector<GroupSuggestion> Groups;
  std::vector<Suggestion> Suggestions;
  std::vector<DupVerdict> Duplicates;
};

using FileIndex = std::unordered_map<std::string, const domain::FileEntry*>;
using IDSet = std::set<std::string, std::less<>>;

class Sorter {
 public:
  explicit Sorter(std::shared_ptr<Completer> completer) : completer_(std::move(completer)) {}

  // Asks the model about files; placed and copies mark the files a rule
  // already placed and the suspected copies. An empty payload gives no
  // advice and no error.
  base::Result<Analysis> Analyze(std::stop_token stop,
                                 const std::vector<domain::FileEntry>& files,
                                 const IDSet& placed, const IDSet& copies, bool dupes,
                                 const AnalyzeOptions& opts);

 private:
  base::Result<std::string> completeJSON(std::stop_token stop, const AnalyzeOptions& opts,
                                         const std::string& system,
                                         const std::string& prompt);
  std::shared_ptr<Completer> completer_;
};

Sorter NewSorter(std::shared_ptr<Completer> completer);

// Parses a reply (object form or list form). The object form never fails.
base::Result<Analysis> ParseAnalyze(std::string_view reply, const FileIndex& files,
                                    const std::vector<std::string>& allowed, double high,
                                    double low);
base::Result<std::vector<GroupSuggestion>> ParseGroups(std::string_view text,
                                                       const FileIndex& files,
                                                       const std::vector<std::string>& allowed,
                                                       double high, double low);
base::Result<std::vector<Suggestion>> ParseSuggestions(std::string_view text,
                                                       const FileIndex& files,
                                                       const std::vector<std::string>& allowed,
                                                       double high, double low);
base::Result<std::vector<DupVerdict>> ParseDupVerdicts(std::string_view text,
                                                       const FileIndex& files,
                                                       const std::vector<std::string>& allowed,
                                                       double high, double low);

// Member file ID to primary file ID; a member claimed by two different
// primaries is left out.
std::map<std::string, std::string> FollowMap(const std::vector<GroupSuggestion>& groups);

// ---- internals, exposed for the tests and the fuzz target -----------------------------

// The metadata list sent to the model, as one compact JSON array.
std::string buildPayload(const std::vector<domain::FileEntry>& files, int limit,
                         const IDSet& placed, const IDSet& copies);
struct Prompt {
  std::string System;
  std::string User;
};
Prompt buildAnalyzePrompt(std::string_view locale, std::string payload,
                          const std::vector<std::string>& allowed, bool dupes);
// The system text's template with its four placeholders, and its parts.
std::string systemTemplate();
extern const std::string_view kDupesExample;
extern const std::string_view kDupesEmpty;
extern const std::string_view kDupesRule;

// The complete elements of the first array of objects in text, each as raw
// JSON; with an error when the array is cut off or malformed (the elements
// before the fault still come back).
struct Elements {
  std::vector<std::string> items;
  std::optional<base::Error> error;
};
Elements decodeArrayElements(std::string_view text);
std::string stripJSONFences(std::string_view text);
std::string_view arrayAfterKey(std::string_view text, std::string_view key);
std::string wrapArray(const std::vector<std::string>& items);
// The deepest nesting of brackets and braces outside strings.
int jsonDepth(std::string_view text);

using AllowedLookup = std::map<std::string, std::string>;  // lower-case -> spelling
AllowedLookup allowedLookup(const std::vector<std::string>& names);
base::Result<std::string> safeFolder(std::string_view folder);
// Rejects (empty optional) a folder with a segment outside the lookup.
std::optional<std::string> constrainFolder(const std::string& folder,
                                           const AllowedLookup& lookup);

}  // namespace larkspur::ai
