/*
 * Unit tests for the folder-advice package: they pin the prompt text and metadata payload, then
 * feed hand-written model replies through the parsers and check what advice survives. The
 * ParseTest fixture holds four known files (a to d) and three allowed folders; every parse uses
 * 0.85 and 0.6 as the high and low thresholds. Two fake completers record what Sorter sends and
 * return a fixed reply, so Analyze is tested without a model. A last test replays the fuzz corpus
 * and regression inputs through the parsers.
 */
#include "internal/ai/ai.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>

namespace larkspur::ai {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using Json = nlohmann::ordered_json;

// Builds a minimal entry whose Name is the part of rel after its last "/" (all of rel when there
// is none), with extension "txt" and size 10.
domain::FileEntry File(std::string id, std::string rel) {
  domain::FileEntry f;
  f.ID = std::move(id);
  f.RelativePath = rel;
  f.Name = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
  f.Extension = "txt";
  f.Size = 10;
  return f;
}

class ParseTest : public testing::Test {
 protected:
  ParseTest() {
    // All four files go into files_ before any pointer is taken in the next loop, so a later
    // push_back cannot reallocate the vector under the index.
    for (const char* id : {"a", "b", "c", "d"}) files_.push_back(File(id, std::string(id) + ".txt"));
    for (const domain::FileEntry& f : files_) index_.emplace(f.ID, &f);
  }
  // On a failed parse this records a test failure and returns an empty Analysis, so later checks
  // in the test fail instead of reading a missing value.
  Analysis Parse(std::string_view reply) {
    base::Result<Analysis> r = ParseAnalyze(reply, index_, allowed_, 0.85, 0.6);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : Analysis{};
  }
  std::vector<domain::FileEntry> files_;
  FileIndex index_;
  std::vector<std::string> allowed_ = {"Documents", "Work", "Pictures"};
};

// Flattens suggestions to "id>folder" strings; a root suggestion shows as "a>".
std::vector<std::string> SuggestionIDs(const Analysis& a) {
  std::vector<std::string> out;
  for (const Suggestion& s : a.Suggestions) out.push_back(s.FileID + ">" + s.Folder);
  return out;
}

TEST(Prompt, TemplateAndPartsHaveTheirByteCounts) {
  // Pins the exact byte counts, so any edit to the template or its parts must update these numbers
  // and the sums below.
  EXPECT_EQ(systemTemplate().size(), 640u);
  EXPECT_EQ(kDupesExample.size(), 110u);
  EXPECT_EQ(kDupesEmpty.size(), 16u);
  EXPECT_EQ(kDupesRule.size(), 129u);

  // Filled in order; a folder name carrying "%s" stays as it is.
  Prompt p = buildAnalyzePrompt("zh-CN", "[]", {"Docs", "A%sB"}, true);
  const size_t fill = std::string("简体中文").size() + kDupesExample.size() +
                      std::string("Docs | A%sB").size() + kDupesRule.size();
  // The four placeholders take 8 bytes between them, and each is replaced in order by locale name,
  // duplicate example, folder list and duplicate rule.
  EXPECT_EQ(p.System.size(), 640 - 8 + fill);
  EXPECT_THAT(p.System, HasSubstr("\"reason\":\"<short in 简体中文>\"}],\"duplicates\": [{"));
  EXPECT_THAT(p.System, HasSubstr("folder is one of: Docs | A%sB. Never use"));
  EXPECT_THAT(p.System, HasSubstr("as folder.\nduplicates: only copy:true"));
  EXPECT_EQ(p.User, "[]");

  Prompt q = buildAnalyzePrompt("en", "[]", {}, false);
  // Worked sum: "English" is 7 bytes, kDupesEmpty is 16, the root-only folder list `"" (root)` is
  // 9, and no duplicate rule is added when dupes is false.
  EXPECT_EQ(q.System.size(), 640 - 8 + 7 + 16 + 9);
  EXPECT_THAT(q.System, HasSubstr("<short in English>\"}],\"duplicates\": []}\n"));
  EXPECT_THAT(q.System, HasSubstr("folder is one of: \"\" (root). Never"));
  EXPECT_THAT(q.System, HasSubstr("as folder.\nCopy id from"));
}

TEST(Prompt, PayloadEscapesAndMarks) {
  std::vector<domain::FileEntry> files = {File("1", "x/<a&b>.txt"), File("2", "d")};
  files[1].IsDir = true;
  files.push_back(File("3", "bad\xff.txt"));
  files[2].ModifiedAt = base::TimePoint(std::chrono::seconds(1710000000));
  std::string payload = buildPayload(files, 300, {"1"}, {"3"});
  EXPECT_THAT(payload, HasSubstr(R"("path":"x/\u003ca\u0026b\u003e.txt")"));
  EXPECT_EQ(payload.find('<'), std::string::npos);
  Json list = Json::parse(payload);
  // Only two entries remain because the directory "d" is left out; files[2] therefore appears as
  // list[1].
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].dump(),
            R"({"id":"1","path":"x/<a&b>.txt","name":"<a&b>.txt","extension":"txt","size":10,"placed":true})");
  // The invalid byte 0xFF comes back as the UTF-8 replacement character U+FFFD.
  EXPECT_EQ(list[1]["name"], "bad\xEF\xBF\xBD.txt");
  EXPECT_TRUE(list[1]["copy"].get<bool>());
  EXPECT_EQ(list[1]["modified_at"].get<std::string>().size(), 16u);  // 2024-03-09 14:05
  EXPECT_FALSE(list[1].contains("placed"));

  // Without any marks nothing is marked; a limit keeps the first files.
  EXPECT_EQ(Json::parse(buildPayload(files, 1, {}, {})).size(), 1u);
  // An empty file list gives an empty string, not "[]", which is what lets Analyze skip the call.
  EXPECT_EQ(buildPayload({}, 300, {}, {}), "");
}

TEST_F(ParseTest, FencesProseAndTheBareObjectReadAlike) {
  const std::string obj =
      R"({"groups":[{"primaryId":"a","memberIds":["b"],"confidence":0.9,"reason":" r "}],)"
      R"("suggestions":[{"fileId":"c","folder":"documents/work","confidence":1.4,"reason":"x"}],)"
      R"("duplicates":[]})";
  // The same object as bare JSON, inside a fenced block with prose around it, and inside a fence
  // without a language tag must all parse alike.
  for (const std::string& reply :
       {obj, "Here you go:\n```json\n" + obj + "\n```\nHope it helps.", "```\n" + obj + "```"}) {
    Analysis a = Parse(reply);
    ASSERT_EQ(a.Groups.size(), 1u) << reply;
    // The primary is put first among the members even though the reply lists only "b".
    EXPECT_THAT(a.Groups[0].MemberIDs, ElementsAre("a", "b"));
    EXPECT_EQ(a.Groups[0].Reason, "r");
    ASSERT_EQ(a.Suggestions.size(), 1u);
    // Segments match the allowed names without regard to case and come back in the allowed
    // spelling, and confidence 1.4 is capped at 1.0.
    EXPECT_EQ(a.Suggestions[0].Folder, "Documents/Work");
    EXPECT_EQ(a.Suggestions[0].Confidence, 1.0);
  }
}

TEST_F(ParseTest, TruncatedRepliesKeepTheirCompleteElements) {
  // The reply breaks off inside a third element; the two complete elements before it are still
  // returned.
  Analysis a = Parse(
      R"({"suggestions":[{"fileId":"a","folder":"Work","confidence":0.9},)"
      R"({"fileId":"b","folder":"Work","confidence":0.9},{"fileId":"c","fol)");
  EXPECT_THAT(SuggestionIDs(a), ElementsAre("a>Work", "b>Work"));

  // The "]" inside a string does not close the array, and the cut-off third element yields the
  // truncation error.
  Elements e = decodeArrayElements(R"(noise [ {"x":[1,{"y":"]"}]} , {"z":1} , {"w)");
  EXPECT_THAT(e.items, ElementsAre(R"({"x":[1,{"y":"]"}]})", R"({"z":1})"));
  ASSERT_TRUE(e.error.has_value());
  EXPECT_THAT(e.error->message(), HasSubstr("ai: truncated JSON array: "));

  struct Case {
    const char* in;
    size_t items;
    const char* error;  // "" for none
  };
  // Each case names how many elements survive and a substring of the expected error; a missing
  // comma or a trailing comma stops reading after the first element.
  auto cases = std::to_array<Case>({
      {"[]", 0, ""},
      {"[{}]", 1, ""},
      {"[{} {}]", 1, "truncated JSON array"},
      {"[{},]", 1, "truncated JSON array"},
      {"[{}}", 1, "expected ] but got }"},
      {"[1,2]", 0, "ai: no JSON array in response"},
      {"prose only", 0, "ai: no JSON array in response"},
      {"[{\"a\":1,}]", 0, "invalid value"},
      {"[", 0, "unexpected EOF"},
  });
  for (const Case& c : cases) {
    Elements got = decodeArrayElements(c.in);
    EXPECT_EQ(got.items.size(), c.items) << c.in;
    if (std::string(c.error).empty()) {
      EXPECT_FALSE(got.error.has_value()) << c.in;
    } else {
      ASSERT_TRUE(got.error.has_value()) << c.in;
      EXPECT_THAT(got.error->message(), HasSubstr(c.error)) << c.in;
    }
  }
}

TEST_F(ParseTest, NestingIsCappedWithoutRecursion) {
  // 100000 open brackets must fail cleanly without using deep recursion; no element is complete.
  std::string deep(100000, '[');
  Elements e = decodeArrayElements("[{\"a\":" + deep);
  EXPECT_TRUE(e.items.empty());
  EXPECT_TRUE(e.error.has_value());

  // Seventy levels inside an element exceed kMaxDepth, so that element is refused while the one
  // before it is kept.
  std::string nested = "{\"a\":" + std::string(70, '[') + std::string(70, ']') + "}";
  e = decodeArrayElements("[{\"ok\":1}," + nested + "]");
  EXPECT_EQ(e.items.size(), 1u);
  ASSERT_TRUE(e.error.has_value());
  EXPECT_THAT(e.error->message(), HasSubstr("nesting deeper than 64"));

  // An object reply too deep to read whole still gives its sections.
  Analysis a = Parse(R"({"x":)" + std::string(200, '[') +
                     R"(, "suggestions":[{"fileId":"a","folder":"","confidence":0.7}])");
  EXPECT_THAT(SuggestionIDs(a), ElementsAre("a>"));
}

// An element of more members than any reply needs is refused as a whole,
// its neighbours are kept.
TEST_F(ParseTest, ObjectsOfTooManyKeysAreRefused) {
  // Builds a suggestion element with extra dummy keys; "b" gets three real keys plus
  // kMaxObjectKeys extra ones, which goes over the cap.
  auto element = [](const char* id, size_t extra) {
    std::string out = std::string(R"({"fileId":")") + id + R"(","folder":"Work","confidence":0.9)";
    for (size_t i = 0; i < extra; i++) out += ",\"k" + std::to_string(i) + "\":0";
    return out + "}";
  };
  Analysis a = Parse(R"({"suggestions":[)" + element("a", 10) + "," +
                     element("b", kMaxObjectKeys) + "," + element("c", 0) + "]}");
  EXPECT_THAT(SuggestionIDs(a), ElementsAre("a>Work", "c>Work"));
}

TEST_F(ParseTest, ListFormRoutesByKind) {
  // Kind matching ignores case and accepts "dup"; an unknown kind and a non-object element are
  // dropped without failing the reply.
  Analysis a = Parse(
      R"([{"kind":"Group","primaryId":"a","memberIds":["a","b"],"confidence":0.8},)"
      R"({"kind":"suggestion","fileId":"c","folder":"Pictures","confidence":0.7},)"
      R"({"kind":"dup","keepId":"a","extraIds":["a","d","d"],"action":"duplicate","confidence":0.9},)"
      R"({"kind":"other","fileId":"d","folder":"Work","confidence":0.9},)"
      R"("not an object"])");
  ASSERT_EQ(a.Groups.size(), 1u);
  EXPECT_THAT(SuggestionIDs(a), ElementsAre("c>Pictures"));
  ASSERT_EQ(a.Duplicates.size(), 1u);
  // The keep ID "a" is removed from the extras and the repeated "d" is kept once.
  EXPECT_THAT(a.Duplicates[0].ExtraIDs, ElementsAre("d"));

  // An element without a kind is read as a suggestion.
  a = Parse(R"([{"fileId":"b","folder":"Work","confidence":0.9}])");
  EXPECT_THAT(SuggestionIDs(a), ElementsAre("b>Work"));

  // In list form, a reply whose every element is rejected is an error, here because "zz" is not a
  // scanned file.
  base::Result<Analysis> none =
      ParseAnalyze(R"([{"fileId":"zz","confidence":0.9}])", index_, allowed_, 0.85, 0.6);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "ai: no valid suggestions");
  base::Result<Analysis> prose = ParseAnalyze("I cannot help", index_, allowed_, 0.85, 0.6);
  ASSERT_FALSE(prose.ok());
  EXPECT_EQ(prose.error().message(), "ai: no JSON array in response");
}

TEST_F(ParseTest, SuggestionChecks) {
  struct Case {
    const char* element;
    const char* want;  // "" when dropped
  };
  // Rejected folders include those with an unknown segment, a leading slash, a backslash, a drive
  // prefix, "..", an empty segment or a NUL; a null folder means the root. Confidence below 0.6,
  // missing or not a number drops the element.
  auto cases = std::to_array<Case>({
      {R"({"fileId":"a","folder":"Documents/Work","confidence":0.9})", "a>Documents/Work"},
      {R"({"fileId":"a","folder":" documents / WORK ","confidence":0.9})", "a>Documents/Work"},
      {R"({"fileId":"a","folder":"Documents/Other","confidence":0.9})", ""},
      {R"({"fileId":"a","folder":"/Documents","confidence":0.9})", ""},
      {R"({"fileId":"a","folder":"Documents\\Work","confidence":0.9})", ""},
      {R"({"fileId":"a","folder":"C:Documents","confidence":0.9})", ""},
      {R"({"fileId":"a","folder":"Documents/../Work","confidence":0.9})", ""},
      {R"({"fileId":"a","folder":"Documents//Work","confidence":0.9})", ""},
      {R"({"fileId":"a","folder":"Work\u0000","confidence":0.9})", ""},
      {R"({"fileId":"a","folder":null,"confidence":0.9})", "a>"},
      {R"({"fileId":"a","folder":"","confidence":0.5})", ""},
      {R"({"fileId":"a","folder":""})", ""},
      {R"({"fileId":"a","folder":"","confidence":"high"})", ""},
      {R"({"fileId":"zz","folder":"","confidence":0.9})", ""},
      {R"({"fileId":["a"],"folder":"","confidence":0.9})", ""},
  });
  for (const Case& c : cases) {
    base::Result<std::vector<Suggestion>> got =
        ParseSuggestions(std::string("[") + c.element + "]", index_, allowed_, 0.85, 0.6);
    // ParseSuggestions fails when nothing survives, so a dropped single element shows up as an
    // error.
    if (std::string(c.want).empty()) {
      EXPECT_FALSE(got.ok()) << c.element;
    } else {
      ASSERT_TRUE(got.ok()) << c.element;
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ((*got)[0].FileID + ">" + (*got)[0].Folder, c.want) << c.element;
    }
  }
  // The first acceptable suggestion per file wins; a rejected one does not block.
  auto got = ParseSuggestions(
      R"([{"fileId":"a","folder":"Nope","confidence":0.9},{"fileId":"a","folder":"Work","confidence":0.7},)"
      R"({"fileId":"a","folder":"Pictures","confidence":0.9}])",
      index_, allowed_, 0.85, 0.6);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Folder, "Work");
  // Without allowed names any safe folder passes.
  got = ParseSuggestions(R"([{"fileId":"a","folder":"x/y","confidence":0.9}])", index_, {},
                         0.85, 0.6);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)[0].Folder, "x/y");
}

TEST_F(ParseTest, GroupsDuplicatesAndFollowers) {
  // Surviving groups: a with b (the repeat and unknown "zz" removed, 1.7 capped) and d with b.
  // Dropped: c with only itself, fewer than two members; the unknown primary "zz"; and the last
  // group, which lacks a confidence.
  auto groups = ParseGroups(
      R"([{"primaryId":"a","memberIds":["b","b","zz"],"confidence":1.7},)"
      R"({"primaryId":"c","memberIds":["c"],"confidence":0.9},)"
      R"({"primaryId":"d","memberIds":["b"],"confidence":0.9},)"
      R"({"primaryId":"zz","memberIds":["a","b"],"confidence":0.9},)"
      R"({"primaryId":"c","memberIds":["d"]}])",
      index_, allowed_, 0.85, 0.6);
  ASSERT_TRUE(groups.ok());
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_THAT((*groups)[0].MemberIDs, ElementsAre("a", "b"));
  EXPECT_EQ((*groups)[0].Confidence, 1.0);
  // "b" is claimed by "a" and "d": no follower entry; "d" follows nobody.
  EXPECT_TRUE(FollowMap(*groups).empty());
  // Removing d's group leaves "b" with a single claimant.
  groups->pop_back();
  EXPECT_EQ(FollowMap(*groups), (std::map<std::string, std::string>{{"b", "a"}}));

  auto dups = ParseDupVerdicts(
      R"([{"action":"keep_all","keepId":"a","extraIds":["b"],"confidence":0.9},)"
      R"({"action":" Duplicate ","keepId":"a","extraIds":["a"],"confidence":0.9},)"
      R"({"action":"duplicate","keepId":"a","extraIds":["a","b"],"confidence":0.9,"reason":" same "}])",
      index_, allowed_, 0.85, 0.6);
  ASSERT_TRUE(dups.ok());
  ASSERT_EQ(dups->size(), 1u);
  EXPECT_THAT((*dups)[0].ExtraIDs, ElementsAre("b"));
  EXPECT_EQ((*dups)[0].Reason, "same");
}

// Records each prompt, model and token limit and returns the fixed reply.
class FakeCompleter : public Completer {
 public:
  base::Result<std::string> Complete(std::stop_token, std::string_view,
                                     std::string_view model, const std::vector<std::string>&,
                                     std::string_view prompt, int64_t max_tokens,
                                     double) override {
    prompts.emplace_back(prompt);
    models.emplace_back(model);
    tokens = max_tokens;
    return reply;
  }
  std::string reply;
  std::vector<std::string> prompts, models;
  int64_t tokens = 0;
};

// Implements both interfaces on one object and shares the prompts list, so a test can see which
// path Sorter chose.
class FakeJSONCompleter : public FakeCompleter, public jsonCompleter {
 public:
  base::Result<std::string> CompleteJSON(std::stop_token, std::string_view key,
                                         std::string_view, const std::vector<std::string>&,
                                         std::string_view system, std::string_view prompt,
                                         int64_t, double) override {
    systems.emplace_back(system);
    prompts.emplace_back(prompt);
    keys.emplace_back(key);
    return reply;
  }
  std::vector<std::string> systems, keys;
};

TEST(Analyze, SendsTheFirstFilesAndChecksAdviceAgainstAll) {
  std::vector<domain::FileEntry> files;
  // 301 files, one more than kDefaultMaxFiles.
  for (int i = 0; i < 301; ++i) files.push_back(File("f" + std::to_string(i), "n" + std::to_string(i)));
  auto json = std::make_shared<FakeJSONCompleter>();
  json->reply = R"({"suggestions":[{"fileId":"f300","folder":"Work","confidence":0.9}]})";
  AnalyzeOptions opts;
  opts.Model = "m";
  opts.APIKey = "k";
  opts.ConfidenceLow = 0.6;
  // MaxFiles 0 falls back to the default of 300, so only f0 to f299 are sent.
  opts.MaxFiles = 0;
  opts.AllowedFolders = {"Work"};
  base::Result<Analysis> got = NewSorter(json).Analyze({}, files, {}, {}, false, opts);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Advice about f300 is accepted although f300 was never sent, because replies are checked
  // against every scanned file.
  EXPECT_EQ(SuggestionIDs(*got), std::vector<std::string>{"f300>Work"});
  ASSERT_EQ(json->prompts.size(), 1u);
  EXPECT_EQ(Json::parse(json->prompts[0]).size(), 300u);
  EXPECT_THAT(json->systems[0], HasSubstr("folder is one of: Work."));
  EXPECT_EQ(json->keys[0], "k");

  // A plain completer gets system text and payload in one prompt.
  auto plain = std::make_shared<FakeCompleter>();
  // A reply of only whitespace counts as an empty completion.
  plain->reply = "  ";
  got = NewSorter(plain).Analyze({}, files, {}, {}, false, opts);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "ai: empty completion");
  // Without JSON mode, the system text comes first, then a blank line, then the payload.
  EXPECT_THAT(plain->prompts[0], HasSubstr("No other text.\n\n[{\"id\":\"f0\""));
  EXPECT_EQ(plain->tokens, 32768);

  // Nothing to send: no call at all.
  got = NewSorter(plain).Analyze({}, {}, {}, {}, false, opts);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(plain->prompts.size(), 1u);
}

// The fuzz seeds and every input the fuzzer ever found a fault with parse
// without a crash, and whatever they yield names known files only.
TEST_F(ParseTest, FuzzCorpusAndRegressionsReplay) {
  int replayed = 0;
  // Both directory paths are compile-time definitions; hidden files are skipped.
  for (const char* dir : {LARKSPUR_AI_FUZZ_CORPUS, LARKSPUR_AI_FUZZ_REGRESSIONS}) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().filename().string().starts_with(".")) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      base::Result<Analysis> got = ParseAnalyze(text.str(), index_, allowed_, 0.85, 0.6);
      if (got.ok()) {
        for (const Suggestion& s : got->Suggestions) EXPECT_EQ(index_.count(s.FileID), 1u);
      }
      (void)decodeArrayElements(text.str());
      ++replayed;
    }
  }
  // Guards against empty or wrong directories that would make the loop pass vacuously.
  EXPECT_GE(replayed, 4);
}

}  // namespace
}  // namespace larkspur::ai
