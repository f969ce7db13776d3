/*
 * Tests the tidy records' JSON forms and conversions: the exact text of single records and which
 * empty fields they leave out, whether the streamed writer gives the same text as dumping the
 * whole value, how names that are not UTF-8 are written, decoding and converting an interface plan
 * into a domain plan, relTo's shortening, and enabledPackSet's choice of rule packs from the
 * config. Each test builds its records inline and compares against exact text or values.
 */
#include "internal/app/records.h"

#include <array>

#include <gtest/gtest.h>

#include "internal/app/tidy.h"

namespace larkspur::app {
namespace {

// An empty type, pack ID, rule ID and reason, and a false conflict, are all left out, while
// confidence is written even at 1.0.
TEST(RecordsTest, OperationKeysAndOmission) {
  TidyOp bare{"1", "", "a.txt", "Docs/a.txt", "rule", "", "", 1.0, "", false};
  EXPECT_EQ(ToJSON(bare).dump(),
            R"({"id":"1","sourceRel":"a.txt","targetRel":"Docs/a.txt","sourceType":"rule","confidence":1.0})");
  TidyOp full{"2", "trash", "b", "c", "dedup", "pack", "rule", 0.5, "duplicate:x", true};
  EXPECT_EQ(ToJSON(full).dump(),
            R"({"id":"2","type":"trash","sourceRel":"b","targetRel":"c","sourceType":"dedup",)"
            R"("rulePackId":"pack","ruleId":"rule","confidence":0.5,"reason":"duplicate:x","conflict":true})");
}

// With Files and Plan unset both keys are still written, as null; "cancelled" appears only when
// true, but "unmatched" is written even at 0.
TEST(RecordsTest, CancelledScanHasNullFilesAndPlan) {
  TidyScanResult cancelled;
  cancelled.Root = "/r";
  cancelled.Cancelled = true;
  EXPECT_EQ(ToJSON(cancelled).dump(),
            R"({"root":"/r","files":null,"unmatched":0,"cancelled":true,"plan":null})");
  TidyScanResult done;
  done.Root = "/r";
  done.Files = std::vector<TidyFile>{};
  done.Plan = TidyPlan{"t", "/r", {}};
  EXPECT_EQ(ToJSON(done).dump(),
            R"({"root":"/r","files":[],"unmatched":0,"plan":{"taskId":"t","sourceRoot":"/r","operations":[]}})");
}

// The sink returns true to keep the stream writing. The inner braces end the stream before text is
// returned, so anything it writes on closing is in the result.
std::string Streamed(const TidyScanResult& v, const TidyExecuteResult* exec, int indent) {
  std::string text;
  {
    shell::JsonStream out(
        [&](std::string_view piece) {
          text.append(piece);
          return true;
        },
        indent);
    WriteJSON(out, v, exec);
  }
  return text;
}

// The streamed text is the text of the whole value, for every shape of the
// records: empty and missing parts, optional keys, escapes, numbers.
TEST(RecordsTest, StreamedScanResultMatchesWholeValue) {
  // The three scans cover a cancelled one, an empty one and one with escapes, control bytes,
  // non-ASCII text, a 2^40 size, a negative time and every optional operation key set or empty.
  TidyScanResult cancelled;
  cancelled.Root = "/r";
  cancelled.Cancelled = true;

  TidyScanResult empty;
  empty.Root = "/r";
  empty.Files = std::vector<TidyFile>{};
  empty.Plan = TidyPlan{"t", "/r", {}};

  TidyScanResult full;
  full.Root = "/home/u/Downloads";
  full.Files = std::vector<TidyFile>{
      {"f1", "a/\"quoted\" \\ name\t.txt", "x\u0001y.txt", ".txt", 12, false, 1700000000123},
      {"f2", "中文/文件.pdf", "文件.pdf", ".pdf", 0, false, 0},
      {"f3", "big.iso", "big.iso", ".iso", int64_t{1} << 40, false, -5}};
  full.Unmatched = 2;
  full.UnmatchedFiles = {"odd\x7f.zzq", "line\nbreak"};
  full.Plan = TidyPlan{"task", "/home/u/Downloads",
                       {{"o1", "", "a.txt", "Docs/a.txt", "rule", "", "", 1.0, "", false},
                        {"o2", "trash", "b", "c", "dedup", "pack", "rule", 0.5, "duplicate:x", true},
                        {"o3", "move", "d", "e", "ai", "p", "r", 0.8333333333333334, "", false},
                        {"o4", "move", "f", "g", "fallback", "", "", 0.0, "fallback:unsorted",
                         false}}};
  full.AICount = 3;
  full.AIError = "quota";
  full.InUse = {{"ubuntu.iso.part", "download in progress"}, {"a/\x1b\"q\".wav", "x"}};

  TidyExecuteResult exec{"task", 2, 1, 0, true,
                         {{"o1", "executed", "/h/a.txt", "/h/Docs/a.txt", ""},
                          {"o2", "failed", "/h/b", "", "permission denied"}}};
  TidyExecuteResult none{"task", 0, 0, 0, false, {}};

  // An indent of -1 gives the one-line form and 0 gives line breaks with no indent, so each layout
  // path of the stream is checked against dump with the same indent.
  for (int indent : {2, -1, 0, 4}) {
    for (const TidyScanResult* r : {&cancelled, &empty, &full}) {
      EXPECT_EQ(Streamed(*r, nullptr, indent), ToJSON(*r).dump(indent)) << indent;
      for (const TidyExecuteResult* e : {&exec, &none}) {
        // Because Json is ordered_json, "execute" goes after every scan key, matching where
        // WriteJSON adds it.
        Json doc = ToJSON(*r);
        doc["execute"] = ToJSON(*e);
        EXPECT_EQ(Streamed(*r, e, indent), doc.dump(indent)) << indent;
      }
    }
  }
}

// Bytes that are not UTF-8 are written as the bridge writes them instead of
// failing the whole document.
TEST(RecordsTest, StreamedScanResultKeepsNonUTF8Names) {
  TidyScanResult r;
  r.Root = "/r";
  r.Files = std::vector<TidyFile>{{"f", "caf\xe9.jpg", "caf\xe9.jpg", ".jpg", 1, false, 0}};
  EXPECT_NE(Streamed(r, nullptr, -1).find(R"("relativePath":"caf\udce9.jpg")"),
            std::string::npos);
}

TEST(RecordsTest, HistoryItemOmitsMissingEnd) {
  // With CompletedAtMs empty the key is left out entirely, not written as null; once set it
  // appears with its value.
  TidyHistoryItem item{"id", "/r", 5, std::nullopt, "pending", 3, 0, 0, "not_undone"};
  EXPECT_EQ(ToJSON(item).dump(),
            R"({"id":"id","sourceRoot":"/r","createdAtMs":5,"status":"pending","totalFiles":3,)"
            R"("movedFiles":0,"failedFiles":0,"undoStatus":"not_undone"})");
  item.CompletedAtMs = 9;
  EXPECT_EQ(ToJSON(item)["completedAtMs"], 9);
}

TEST(RecordsTest, DomainPlanFromInterface) {
  // The second operation's unknown type "bogus" is expected to become "move" in the domain plan.
  std::vector<TidyOp> ops = {{"a", "trash", "x", "y", "dedup", "", "", 1, "duplicate:k", true},
                             {"b", "bogus", "p", "q", "rule", "", "", 1, "", false}};
  base::Result<domain::OperationPlan> plan = toDomainPlan("t", "/root", ops);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->Operations[0].Type, "trash");
  EXPECT_FALSE(plan->Operations[0].Conflict);  // not carried over
  EXPECT_EQ(plan->Operations[0].Status, "prepared");
  EXPECT_EQ(plan->Operations[1].Type, "move");
  // A cleared target makes the whole conversion fail, not just that operation.
  ops[1].TargetRel.clear();
  EXPECT_EQ(toDomainPlan("t", "/root", ops).error().message(),
            "operation missing source/target");

  TidyPlan decoded;
  // A type error reports its path from the outside in: the field, the array index, then the inner
  // field.
  base::Status st = FromJSON(
      Json::parse(R"({"taskId":"t","sourceRoot":"/r","operations":[{"id":"1","sourceRel":5}]})"),
      decoded);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "operations: [0]: sourceRel: expected string, got number");
}

TEST(RecordsTest, RelTo) {
  struct Case {
    const char *root, *path, *want;
  };
  // A path is shortened only when it lies under root; a path outside it, an empty path or root, a
  // relative path, and root's own parent all come back unchanged.
  constexpr auto kCases = std::to_array<Case>({
      {"/r", "/r/a/b.txt", "a/b.txt"},
      {"/r", "/other/b.txt", "/other/b.txt"},
      {"/r", "", ""},
      {"", "/r/a", "/r/a"},
      {"/r", "relative/x", "relative/x"},
      {"/r/a", "/r", "/r"},
  });
  for (const Case& c : kCases) EXPECT_EQ(relTo(c.root, c.path), c.want) << c.path;
}

TEST(EnabledPackSetTest, Table) {
  auto pack = [](const char* id, bool enabled, bool builtin) {
    domain::RulePack p;
    p.ID = id;
    p.Enabled = enabled;
    p.BuiltIn = builtin;
    return p;
  };
  const std::vector<domain::RulePack> packs = {
      pack("general", true, true), pack("audio", false, true), pack("my-pack", true, false),
      pack("other", true, false), pack("off-user", false, false)};
  struct Case {
    std::vector<std::string> list;
    std::vector<std::string> want;
  };
  // "builtin-default" selects every enabled pack; naming a user pack next to it keeps only the
  // named user packs; a list naming only unknown IDs acts like "builtin-default".
  const auto kCases = std::to_array<Case>({
      {{"builtin-default"}, {"general", "my-pack", "other"}},
      {{"builtin-default", "my-pack"}, {"general", "my-pack"}},
      {{"general"}, {"general"}},
      {{"nobody"}, {"general", "my-pack", "other"}},
      // A pack listed by ID is on even when its file switches it off.
      {{"builtin-default", "audio", "off-user"}, {"audio", "general", "off-user"}},
  });
  for (const Case& c : kCases) {
    config::Config cfg = config::Defaults();
    cfg.EnabledRulePacks = c.list;
    std::vector<std::string> got;
    for (const auto& [id, on] : enabledPackSet(packs, cfg)) {
      if (on) got.push_back(id);
    }
    // Both lists are sorted, so the comparison does not depend on the order in which
    // enabledPackSet yields its entries; only entries marked on are counted.
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.list.front();
  }
}

}  // namespace
}  // namespace larkspur::app
