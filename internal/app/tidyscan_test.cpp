// A whole TidyScan on generated trees, compared with recorded results: the
// operations, their order, targets, sources, rules, reasons and conflict
// flags, the unmatched files, and the plan the command line shows. The
// refinement steps are rewritten for speed from time to time; what a tidy
// plans must not change with them.
//
// After a deliberate change of results, rerecord with
//   LARKSPUR_RECORD_TIDYSCAN=1 build/internal/app/app_test --gtest_filter='TidyScanRecorded*'
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "internal/app/app.h"
#include "internal/app/tidy.h"
#include "internal/testutil/testutil.h"

namespace larkspur::app {
namespace {

// Names chosen to reach every refinement step: sidecars, copies, project
// anchors with related names, media with subtitles, dated names, unknown
// extensions, and names shared between folders.
const char* const kStems[] = {
    "DSC_%04d",        "IMG_2023%02d%02d", "brochure_v%d",   "brochure %d final",
    "Invoice-2023-%02d", "holiday %d",     "holiday %d (1)", "Concert 2021 %02d",
    "report",          "report (%d)",      "report copy",    "song %d - artist",
    "lecture-%02d",    "notes-%d",         "changelog",      "budget %d",
    "design_v%d_final", "design notes %d", "Screenshot %04d", "backup_%d",
};
const char* const kExts[] = {".jpg", ".png", ".pdf", ".docx", ".xlsx", ".mp3", ".mp4",
                             ".txt", ".md",  ".zip", ".mov",  ".srt",  ".psd", ".csv",
                             ".pptx", ".nef", ".xmp", ".zzq", ".epub", ".mkv", ""};
const char* const kDirs[] = {"",          "Downloads",     "Downloads/old", "Work/Clients",
                             "Images",    "Documents",     "Music/Concert 2021 03",
                             "brochure",  "Videos/holiday 3", "Unsorted"};

struct Case {
  const char* name;
  unsigned seed;
  int files;
  const char* mode;       // tidy mode
  const char* dupPolicy;  // duplicate policy
  const char* detect;
};

const Case kCases[] = {
    {"default", 11, 420, "", "", ""},
    {"type_first", 23, 380, "type_first", "", ""},
    {"dedup_content", 37, 400, "", "keep", "content"},
    {"dedup_names", 41, 360, "", "delete", "name_then_content"},
};

void Touch(const std::string& path, const std::string& content, int64_t mtime) {
  testutil::WriteFile(path, content);
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Makes the tree of one case; the same seed always makes the same tree.
void MakeTree(const std::string& root, const Case& c) {
  std::mt19937 rng(c.seed);
  const int64_t base = 1677628800;  // 2023-03-01 UTC
  std::vector<std::string> contents;
  for (int i = 0; i < c.files; i++) {
    char stem[96];
    std::snprintf(stem, sizeof stem, kStems[rng() % std::size(kStems)],
                  static_cast<int>(rng() % 6), static_cast<int>(rng() % 28 + 1));
    std::string ext = kExts[rng() % std::size(kExts)];
    std::string dir = kDirs[rng() % std::size(kDirs)];
    std::string rel = (dir.empty() ? "" : dir + "/") + stem + ext;
    const int64_t mtime = base + static_cast<int64_t>(rng() % (60 * 86400));
    std::string content;
    if (!contents.empty() && rng() % 5 == 0) {
      content = contents[rng() % contents.size()];  // a copy of an earlier file
    } else {
      content = "file " + std::to_string(i) + std::string(rng() % 64, 'x');
      contents.push_back(content);
    }
    Touch(root + "/" + rel, content, mtime);
    // Now and then a copy under a copy's name, in the same or another folder.
    if (rng() % 8 == 0) {
      std::string other = kDirs[rng() % std::size(kDirs)];
      Touch(root + "/" + (other.empty() ? "" : other + "/") + stem + " (2)" + ext, content,
            mtime + static_cast<int64_t>(rng() % 3));
    }
    // A sidecar beside some raw photos, both ways of naming it.
    if (ext == ".nef" && rng() % 2 == 0) {
      Touch(root + "/" + (dir.empty() ? "" : dir + "/") + stem +
                (rng() % 2 == 0 ? ".xmp" : ".nef.xmp"),
            "sidecar " + std::to_string(i), mtime);
    }
  }
}

std::string Dump(const TidyScanResult& r, const TidyPlan& shown) {
  std::ostringstream out;
  out << "files " << (r.Files ? r.Files->size() : 0) << " unmatched " << r.Unmatched << "\n";
  auto ops = [&](const char* title, const std::vector<TidyOp>& list) {
    out << title << " " << list.size() << "\n";
    for (const TidyOp& op : list) {
      out << op.Type << " | " << op.SourceRel << " | " << op.TargetRel << " | "
          << op.SourceType << " | " << op.RulePackID << " | " << op.RuleID << " | "
          << op.Confidence << " | " << op.Reason << " | " << (op.Conflict ? "conflict" : "-")
          << "\n";
    }
  };
  ops("plan", r.Plan ? r.Plan->Operations : std::vector<TidyOp>{});
  out << "unmatched files\n";
  for (const std::string& f : r.UnmatchedFiles) out << f << "\n";
  ops("shown", shown.Operations);
  return out.str();
}

class TidyScanRecorded : public ::testing::TestWithParam<Case> {};

TEST_P(TidyScanRecorded, SameOperationsOrderAndTargets) {
  const Case& c = GetParam();
  testutil::ScopedHome home;
  // Dated folder names and the project time window read local time.
  const char* old_tz = getenv("TZ");
  std::string saved_tz = old_tz ? old_tz : "";
  setenv("TZ", "UTC", 1);
  tzset();

  config::Config cfg = config::Defaults();
  cfg.FolderLocale = "en";
  if (*c.mode != '\0') cfg.TidyMode = c.mode;
  if (*c.dupPolicy != '\0') cfg.DuplicatePolicy = c.dupPolicy;
  if (*c.detect != '\0') cfg.DuplicateDetect = c.detect;
  ASSERT_TRUE(config::Save(cfg).ok());

  testutil::TempDir work;
  const std::string root = work.Path("tree");
  MakeTree(root, c);

  App app;
  base::Result<TidyScanResult> r = app.TidyScan(root, true);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::string got = Dump(*r, previewPlan(*r, config::Load().config, true));
  app.ServiceShutdown();
  if (old_tz) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  const std::string file =
      std::string(LARKSPUR_APP_TESTDATA) + "/tidyscan_" + c.name + ".txt";
  if (getenv("LARKSPUR_RECORD_TIDYSCAN") != nullptr) {
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr) << file;
    std::fwrite(got.data(), 1, got.size(), f);
    std::fclose(f);
    return;
  }
  const std::string want = testutil::ReadFile(file);
  ASSERT_FALSE(want.empty()) << "no recorded result in " << file;
  if (got == want) return;
  // Point at the first line that differs rather than printing both plans.
  std::istringstream a(got), b(want);
  std::string la, lb;
  for (int line = 1;; line++) {
    bool ea = !std::getline(a, la), eb = !std::getline(b, lb);
    if (ea && eb) break;
    if (ea || eb || la != lb) {
      FAIL() << file << " line " << line << "\n  recorded: " << (eb ? "<end>" : lb)
             << "\n  now:      " << (ea ? "<end>" : la);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, TidyScanRecorded, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace larkspur::app
