/*
 * Drives the tidy methods of a serve process through its HTTP call transport: scanning a temporary
 * Downloads folder into a plan, executing it, listing history and undoing it, while EventStream
 * collects the events pushed to the page. Plans come either from TidyScan or are built by hand
 * with MovePlan to reach cases a scan never produces. CompactOps rebuilds the operations of a
 * compact scan answer so they can be compared with a full one. Each test has its own home folder,
 * so history starts empty, and a task can only be undone after it has been executed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/shell/wirejson.h"
#include "tests/e2e/serve_fixture.h"

namespace larkspur::e2e {
namespace {

using testutil::Exists;

// A whole tidy through the browser transport: scan, execute, history, undo,
// with the events the page would see.
// A big run reports its progress a few times a second, not once per file:
// a window drawing every report would fall behind the run.
TEST(TidyEndToEndTest, ExecuteProgressIsPaced) {
  testutil::TempDir home;
  testutil::TempDir work;
  const std::string root = work.Path("Downloads");
  // Odd i gives a .pdf and even i a .jpg, so every file gets one operation and the plan has
  // exactly kFiles of them.
  constexpr int kFiles = 2000;
  for (int i = 0; i < kFiles; i++) {
    testutil::WriteFile(root + "/f" + std::to_string(i) + (i % 2 ? ".pdf" : ".jpg"), "x");
  }
  ServeProcess server(home.path());
  ASSERT_GT(server.port(), 0);
  EventStream events(server);
  Json body;
  ASSERT_EQ(server.Call("app.App.TidyScan", Json::array({root, false}), body), 200);
  const Json plan = body["result"]["plan"];
  ASSERT_EQ(plan["operations"].size(), static_cast<size_t>(kFiles));
  ASSERT_EQ(server.Call("app.App.TidyExecute", Json::array({plan, false}), body), 200)
      << body.dump();
  ASSERT_EQ(body["result"]["succeeded"], kFiles);
  Json complete;
  // Completion is awaited first, with a 30-second limit, so that the counting below sees the
  // reports of the whole run rather than a prefix of it.
  ASSERT_TRUE(events.WaitFor("tidy:execute:complete", complete, 30000));
  Json first;
  ASSERT_TRUE(events.WaitFor("tidy:execute:progress", first));
  EXPECT_EQ(first["total"], kFiles);
  int reports = 0;
  for (const std::string& name : events.Names()) {
    if (name == "tidy:execute:progress") reports++;
  }
  // One report per file would be 2000. The bound of kFiles / 4 = 500 checks the pacing without
  // fixing an exact rate.
  EXPECT_LT(reports, kFiles / 4);
}

TEST(TidyEndToEndTest, ScanExecuteUndo) {
  testutil::TempDir home;
  testutil::TempDir work;
  const std::string root = work.Path("Downloads");
  testutil::WriteFile(root + "/holiday.jpg", "jpeg");
  testutil::WriteFile(root + "/report.pdf", "pdf");
  testutil::WriteFile(root + "/film.mkv", "film");
  testutil::WriteFile(root + "/film.srt", "subs");
  testutil::WriteFile(root + "/mystery.zzq", "?");
  // An empty folder that was there before the run stays after its undo.
  std::filesystem::create_directories(root + "/Kept");

  ServeProcess server(home.path());
  ASSERT_GT(server.port(), 0);
  EventStream events(server);

  Json body;
  ASSERT_EQ(server.Call("app.App.TidyScan", Json::array({root, false}), body), 200)
      << body.dump();
  const Json scan = body["result"];
  EXPECT_EQ(scan["root"], root);
  // Five files are listed; the empty Kept folder is not counted as one.
  EXPECT_EQ(scan["files"].size(), 5u);
  const Json plan = scan["plan"];
  ASSERT_TRUE(plan.is_object());
  // The map is keyed by source so each file's planned target can be checked before the run and
  // after the undo.
  std::map<std::string, std::string> moves;
  for (const Json& op : plan["operations"]) {
    moves[op["sourceRel"].get<std::string>()] = op["targetRel"].get<std::string>();
  }
  // Only these two files are required to be planned; mystery.zzq may be left without an operation.
  ASSERT_TRUE(moves.count("holiday.jpg")) << plan.dump(2);
  ASSERT_TRUE(moves.count("film.srt")) << plan.dump(2);
  // The subtitle goes where its film goes.
  EXPECT_EQ(moves["film.srt"].substr(0, moves["film.srt"].rfind('/')),
            moves["film.mkv"].substr(0, moves["film.mkv"].rfind('/')));
  Json done;
  ASSERT_TRUE(events.WaitFor("tidy:scan:done", done));
  EXPECT_EQ(done["root"], root);
  // The scan's done event reports as matched the same number of files as the plan has operations.
  EXPECT_EQ(done["matched"], plan["operations"].size());

  ASSERT_EQ(server.Call("app.App.TidyExecute", Json::array({plan, false}), body), 200)
      << body.dump();
  const Json exec = body["result"];
  EXPECT_EQ(exec["succeeded"], plan["operations"].size());
  EXPECT_EQ(exec["failed"], 0);
  // Every planned source must be gone and every target present; a file the plan left alone is not
  // checked here.
  for (const auto& [src, dst] : moves) {
    EXPECT_FALSE(Exists(root + "/" + src)) << src;
    EXPECT_TRUE(Exists(root + "/" + dst)) << dst;
  }
  Json complete;
  ASSERT_TRUE(events.WaitFor("tidy:execute:complete", complete));
  EXPECT_EQ(complete["taskId"], plan["taskId"]);
  Json progress;
  ASSERT_TRUE(events.WaitFor("tidy:execute:progress", progress));
  EXPECT_EQ(progress["total"], plan["operations"].size());
  Json updated;
  EXPECT_TRUE(events.WaitFor("tidy:history:updated", updated));

  ASSERT_EQ(server.Call("app.App.TidyListHistory", Json::array({1, 20}), body), 200);
  // The fresh home makes this the only task in history.
  ASSERT_EQ(body["result"]["total"], 1);
  const Json task = body["result"]["items"][0];
  EXPECT_EQ(task["id"], plan["taskId"]);
  EXPECT_EQ(task["status"], "done");
  EXPECT_EQ(task["undoStatus"], "not_undone");

  ASSERT_EQ(server.Call("app.App.TidyUndo", Json::array({task["id"]}), body), 200)
      << body.dump();
  EXPECT_EQ(body["result"]["reverted"], plan["operations"].size());
  for (const auto& [src, dst] : moves) EXPECT_TRUE(Exists(root + "/" + src)) << src;
  // The folders the run made are gone again; the tree is as it was.
  std::set<std::string> left;
  // Each entry is reduced to its path below root by cutting root and the slash that follows it.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    left.insert(e.path().string().substr(root.size() + 1));
  }
  EXPECT_EQ(left, (std::set<std::string>{"Kept", "film.mkv", "film.srt", "holiday.jpg",
                                         "mystery.zzq", "report.pdf"}));
  // A second undo of a finished undo is refused with 422 instead of being repeated.
  ASSERT_EQ(server.Call("app.App.TidyUndo", Json::array({task["id"]}), body), 422);
  EXPECT_EQ(body["error"], "task already undone");

  // A plan that leaves its folder is refused and recorded nowhere.
  Json evil = {{"taskId", "x"},
               {"sourceRoot", root},
               {"operations", Json::array({{{"id", "1"},
                                            {"type", "move"},
                                            {"sourceRel", "holiday.jpg"},
                                            {"targetRel", "../escaped.jpg"}}})}};
  // The plan's only operation climbs out with "..", and the whole plan is answered with 422.
  ASSERT_EQ(server.Call("app.App.TidyExecute", Json::array({evil, false}), body), 422);
  EXPECT_EQ(body["error"],
            "plan rejected: invalid TargetRel: traversal or empty segment");
  EXPECT_TRUE(Exists(root + "/holiday.jpg"));
  ASSERT_EQ(server.Call("app.App.TidyListHistory", Json::array({1, 20}), body), 200);
  // The total is still 1, so the refused plan left no task in history.
  EXPECT_EQ(body["result"]["total"], 1);

  // A root that is a link is refused before anything is recorded, even
  // when the link leads to a folder the plan could use.
  const std::string link = work.Path("DownloadsLink");
  ASSERT_EQ(symlink(root.c_str(), link.c_str()), 0);
  // The link copy differs from the executed plan only by its root and a fresh taskId, so the link
  // is what gets refused.
  Json linked = plan;
  linked["sourceRoot"] = link;
  linked["taskId"] = "linked";
  ASSERT_EQ(server.Call("app.App.TidyExecute", Json::array({linked, false}), body), 422);
  EXPECT_EQ(body["error"], "plan rejected: source root is a symbolic link");
  EXPECT_TRUE(Exists(root + "/holiday.jpg"));
  ASSERT_EQ(server.Call("app.App.TidyListHistory", Json::array({1, 20}), body), 200);
  EXPECT_EQ(body["result"]["total"], 1);

  // An operation refused while the others run is counted as failed, with
  // its reason: nothing vanishes from the counts.
  Json part = {{"taskId", "part"},
               {"sourceRoot", root},
               {"operations", Json::array({{{"id", "1"},
                                            {"type", "move"},
                                            {"sourceRel", "holiday.jpg"},
                                            {"targetRel", "../escaped.jpg"}},
                                           {{"id", "2"},
                                            {"type", "move"},
                                            {"sourceRel", "mystery.zzq"},
                                            {"targetRel", "Odd/mystery.zzq"}}})}};
  // With a second, valid operation beside the escaping one, the plan runs and answers 200.
  ASSERT_EQ(server.Call("app.App.TidyExecute", Json::array({part, false}), body), 200)
      << body.dump();
  EXPECT_EQ(body["result"]["succeeded"], 1) << body.dump();
  EXPECT_EQ(body["result"]["failed"], 1) << body.dump();
  ASSERT_EQ(body["result"]["operations"].size(), 2u) << body.dump();
  // The refused operation comes first in the plan but is expected second in the result list.
  EXPECT_EQ(body["result"]["operations"][1]["operationId"], "1");
  EXPECT_EQ(body["result"]["operations"][1]["status"], "failed");
  EXPECT_EQ(body["result"]["operations"][1]["error"], "invalid TargetRel: traversal or empty segment");
  EXPECT_TRUE(Exists(root + "/holiday.jpg"));
  // The run creates the Odd folder for the one valid move.
  EXPECT_TRUE(Exists(root + "/Odd/mystery.zzq"));

  EXPECT_EQ(server.Stop(), 0);
}

// File names that are not UTF-8 cross the bridge as \udcXX escapes and come
// back as the same bytes: such files can be planned, moved and put back.
TEST(TidyEndToEndTest, UndecodableNamesRoundTrip) {
  testutil::TempDir home;
  testutil::TempDir work;
  const std::string root = work.Path("Downloads");
  const std::string photo = "caf\xe9 \xff.jpg";    // Latin-1 bytes
  const std::string report = "\xb1\xa8\xb8\xe6.pdf";  // GBK bytes
  testutil::WriteFile(root + "/" + photo, "jpeg");
  testutil::WriteFile(root + "/" + report, "pdf");

  ServeProcess server(home.path());
  ASSERT_GT(server.port(), 0);
  auto call = [&](const std::string& name, const Json& args, Json& result) {
    std::string text;
    int status = server.CallText(
        shell::DumpWire(Json{{"name", "app.App." + name}, {"args", args}}), text);
    Json body;
    shell::WireParseError error;
    EXPECT_TRUE(shell::ParseWire(text, body, error)) << text.substr(0, 200);
    result = body.contains("result") ? body["result"] : body;
    return status;
  };
  Json scan;
  ASSERT_EQ(call("TidyScan", Json::array({root, false}), scan), 200) << scan.dump();
  const Json plan = scan["plan"];
  std::map<std::string, std::string> moves;
  for (const Json& op : plan["operations"]) {
    moves[op["sourceRel"].get<std::string>()] = op["targetRel"].get<std::string>();
  }
  ASSERT_TRUE(moves.count(photo)) << shell::DumpWire(plan);
  ASSERT_TRUE(moves.count(report)) << shell::DumpWire(plan);
  EXPECT_NE(shell::DumpWire(plan).find("caf\\udce9 \\udcff.jpg"), std::string::npos);

  Json exec;
  ASSERT_EQ(call("TidyExecute", Json::array({plan, false}), exec), 200) << exec.dump();
  EXPECT_EQ(exec["failed"], 0) << shell::DumpWire(exec);
  EXPECT_EQ(exec["succeeded"], 2);
  for (const auto& [src, dst] : moves) {
    EXPECT_FALSE(Exists(root + "/" + src));
    EXPECT_TRUE(Exists(root + "/" + dst)) << dst;
  }
  Json undo;
  ASSERT_EQ(call("TidyUndo", Json::array({plan["taskId"]}), undo), 200) << undo.dump();
  EXPECT_EQ(undo["reverted"], 2);
  EXPECT_EQ(testutil::ReadFile(root + "/" + photo), "jpeg");
  EXPECT_EQ(testutil::ReadFile(root + "/" + report), "pdf");
}

// A backslash is an ordinary character of a Linux file name: such files are
// planned, moved, listed and put back like any other. An operation the
// validator refuses still ends counted, failed with its reason.
TEST(TidyEndToEndTest, BackslashNamesAndRefusedOperationsAreCounted) {
  testutil::TempDir home;
  testutil::TempDir work;
  const std::string root = work.Path("Downloads");
  // The backslashes, including the "\..\" runs and the leading one, must be kept as name
  // characters and never read as separators or traversal.
  const std::vector<std::string> names = {"scans\\invoice.pdf", "a\\..\\b.pdf",
                                          "x\\..\\up.jpg", "\\lead.png"};
  for (const std::string& name : names) testutil::WriteFile(root + "/" + name, name);
  testutil::WriteFile(root + "/stay.pdf", "stay");

  ServeProcess server(home.path());
  ASSERT_GT(server.port(), 0);
  Json body;
  ASSERT_EQ(server.Call("app.App.TidyScan", Json::array({root, false}), body), 200)
      << body.dump();
  Json plan = body["result"]["plan"];
  std::map<std::string, std::string> moves;
  for (const Json& op : plan["operations"]) {
    moves[op["sourceRel"].get<std::string>()] = op["targetRel"].get<std::string>();
  }
  for (const std::string& name : names) ASSERT_TRUE(moves.count(name)) << plan.dump(2);
  // stay.pdf gets an operation that the validator refuses instead.
  Json ops = Json::array();
  for (const Json& op : plan["operations"]) {
    if (op["sourceRel"] != "stay.pdf") ops.push_back(op);
  }
  plan["operations"] = ops;
  plan["operations"].push_back({{"id", "refused"},
                                {"type", "move"},
                                {"sourceRel", "stay.pdf"},
                                {"targetRel", "../stay.pdf"}});
  // Taken after the swap, so planned counts the refused operation as well.
  const size_t planned = plan["operations"].size();

  ASSERT_EQ(server.Call("app.App.TidyExecute", Json::array({plan, false}), body), 200)
      << body.dump();
  const Json exec = body["result"];
  // The three counts must add up to the plan's size, so no operation goes uncounted.
  EXPECT_EQ(exec["succeeded"].get<size_t>() + exec["failed"].get<size_t>() +
                exec["skipped"].get<size_t>(),
            planned)
      << exec.dump(2);
  EXPECT_EQ(exec["failed"], 1) << exec.dump(2);
  bool reported = false;
  for (const Json& op : exec["operations"]) {
    if (op["operationId"] != "refused") continue;
    reported = true;
    EXPECT_EQ(op["status"], "failed");
    EXPECT_EQ(op["error"], "invalid TargetRel: traversal or empty segment");
  }
  EXPECT_TRUE(reported) << exec.dump(2);
  EXPECT_EQ(testutil::ReadFile(root + "/stay.pdf"), "stay");
  for (const std::string& name : names) {
    EXPECT_FALSE(Exists(root + "/" + name)) << name;
    // Each file was written with its own name as content, so reading the target proves the right
    // file landed there.
    EXPECT_EQ(testutil::ReadFile(root + "/" + moves[name]), name) << moves[name];
  }

  ASSERT_EQ(server.Call("app.App.TidyUndo", Json::array({plan["taskId"]}), body), 200)
      << body.dump();
  // Only the moved files are reverted; the refused operation is not counted.
  EXPECT_EQ(body["result"]["reverted"], names.size());
  for (const std::string& name : names) {
    EXPECT_EQ(testutil::ReadFile(root + "/" + name), name) << name;
  }
  EXPECT_EQ(server.Stop(), 0);
}

// Builds a move plan where each operation's id is its source name, so the same source given twice
// yields two operations with the same id.
Json MovePlan(const std::string& task, const std::string& root,
              const std::vector<std::pair<std::string, std::string>>& moves) {
  Json ops = Json::array();
  for (const auto& [from, to] : moves) {
    ops.push_back(
        {{"id", from}, {"type", "move"}, {"sourceRel", from}, {"targetRel", to}});
  }
  return {{"taskId", task}, {"sourceRoot", root}, {"operations", ops}};
}

// Undo tells what it did: files already back count as restored, a taken
// name is reported, each failure is named with its reason, and an undo can
// be repeated until it is complete.
TEST(TidyEndToEndTest, UndoIsHonestAndRepeatable) {
  testutil::TempDir home;
  testutil::TempDir work;
  const std::string root = work.Path("Downloads");
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
    testutil::WriteFile(root + "/" + name, name);
  }
  ServeProcess server(home.path());
  ASSERT_GT(server.port(), 0);
  Json body;
  const Json plan = MovePlan("t1", root,
                             {{"a.txt", "Docs/a.txt"},
                              {"b.txt", "Docs/b.txt"},
                              {"c.txt", "Docs/c.txt"},
                              {"d.txt", "Docs/d.txt"}});
  ASSERT_EQ(server.Call("app.App.TidyExecute", Json::array({plan, false}), body), 200)
      << body.dump();
  ASSERT_EQ(body["result"]["succeeded"], 4);
  // An earlier undo put a.txt back before it was killed; the user saved a
  // new b.txt and took c.txt away for a while.
  std::filesystem::rename(root + "/Docs/a.txt", root + "/a.txt");
  testutil::WriteFile(root + "/b.txt", "new b");
  std::filesystem::rename(root + "/Docs/c.txt", work.Path("c.txt"));

  ASSERT_EQ(server.Call("app.App.TidyUndo", Json::array({"t1"}), body), 200)
      << body.dump();
  Json undo = body["result"];
  // Three reverted: a.txt was already back and counts as restored, b.txt came back under a new
  // name, and d.txt moved back normally; c.txt fails.
  EXPECT_EQ(undo["reverted"], 3) << undo.dump(2);
  EXPECT_EQ(undo["failed"], 1);
  // The failure names the path the run moved the file to, relative to root, together with the
  // reason.
  EXPECT_EQ(undo["failures"],
            Json::parse(R"([{"path": "Docs/c.txt", "error": "source not found"}])"));
  // The new b.txt keeps its name and the restored file takes the first free "(1)" variant, as the
  // two reads below confirm.
  EXPECT_EQ(undo["notes"], Json::array({"b.txt was taken; restored as b (1).txt"}));
  EXPECT_EQ(testutil::ReadFile(root + "/b (1).txt"), "b.txt");
  EXPECT_EQ(testutil::ReadFile(root + "/b.txt"), "new b");
  ASSERT_EQ(server.Call("app.App.TidyListHistory", Json::array({1, 20}), body), 200);
  // A partial undo leaves the task marked undo_failed, which allows another attempt.
  EXPECT_EQ(body["result"]["items"][0]["undoStatus"], "undo_failed");

  // c.txt is back where the run put it: the next undo completes.
  std::filesystem::create_directories(root + "/Docs");
  std::filesystem::rename(work.Path("c.txt"), root + "/Docs/c.txt");
  ASSERT_EQ(server.Call("app.App.TidyUndo", Json::array({"t1"}), body), 200)
      << body.dump();
  undo = body["result"];
  // The repeated undo counts all four operations as reverted, including the three already back.
  EXPECT_EQ(undo["reverted"], 4) << undo.dump(2);
  EXPECT_EQ(undo["failed"], 0);
  EXPECT_EQ(testutil::ReadFile(root + "/c.txt"), "c.txt");
  // Docs is removed once the undo has emptied it.
  EXPECT_FALSE(Exists(root + "/Docs"));
  ASSERT_EQ(server.Call("app.App.TidyListHistory", Json::array({1, 20}), body), 200);
  EXPECT_EQ(body["result"]["items"][0]["undoStatus"], "undone");
  EXPECT_EQ(server.Stop(), 0);
}

// Undoing an older run first: the folder it created is removed once the
// newer run's undo leaves it empty.
TEST(TidyEndToEndTest, OutOfOrderUndoRemovesTheCreatedFolders) {
  testutil::TempDir home;
  testutil::TempDir work;
  const std::string root = work.Path("Downloads");
  testutil::WriteFile(root + "/x.pdf", "x");
  testutil::WriteFile(root + "/y.pdf", "y");
  ServeProcess server(home.path());
  ASSERT_GT(server.port(), 0);
  Json body;
  // Both runs target Docs/Pdf; the older run creates it and the newer run only puts its file in
  // it.
  ASSERT_EQ(server.Call("app.App.TidyExecute",
                        Json::array({MovePlan("old", root, {{"x.pdf", "Docs/Pdf/x.pdf"}}),
                                     false}),
                        body),
            200);
  ASSERT_EQ(server.Call("app.App.TidyExecute",
                        Json::array({MovePlan("new", root, {{"y.pdf", "Docs/Pdf/y.pdf"}}),
                                     false}),
                        body),
            200);
  // y.pdf still sits in Docs/Pdf, so undoing the older run must leave the folder in place.
  ASSERT_EQ(server.Call("app.App.TidyUndo", Json::array({"old"}), body), 200);
  EXPECT_TRUE(Exists(root + "/Docs/Pdf/y.pdf"));
  ASSERT_EQ(server.Call("app.App.TidyUndo", Json::array({"new"}), body), 200);
  std::set<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    left.insert(e.path().string().substr(root.size() + 1));
  }
  // Undoing the newer run empties Docs/Pdf, and the folder the older run made goes with it, so
  // only the two files remain.
  EXPECT_EQ(left, (std::set<std::string>{"x.pdf", "y.pdf"}));
  EXPECT_EQ(server.Stop(), 0);
}

// A name template that renders as ".." never reaches the preview: the file
// stays where it is, listed with the files left in place.
TEST(TidyEndToEndTest, PreviewLeavesOutTargetsTheValidatorRefuses) {
  testutil::TempDir home;
  testutil::TempDir work;
  const std::string root = work.Path("Downloads");
  // The stem " .. " renders, trimmed, as "..".
  testutil::WriteFile(root + "/ .. .pdf", "dots");
  testutil::WriteFile(root + "/report.pdf", "report");
  ServeProcess server(home.path());
  ASSERT_GT(server.port(), 0);
  // A user pack with one rule that moves every .pdf into a folder named after its stem, stopping
  // at the first match.
  const std::string pack = R"(schema_version = 1

[pack]
id = "by-stem"
name = "By stem"
version = "1"
enabled = true
priority = 200

[[rules]]
id = "pdf-by-stem"
name = "PDF by stem"
enabled = true
priority = 100
stop_on_match = true

[rules.match]
extensions = [".pdf"]

[rules.action]
type = "move"
target = "{stem}"
)";
  Json body;
  ASSERT_EQ(server.Call("app.App.TidySaveUserPack", Json::array({pack, false}), body), 200)
      << body.dump();
  // The save may answer with an error field; only a non-empty one fails the test.
  ASSERT_FALSE(body["result"].contains("error") && body["result"]["error"] != "")
      << body.dump();
  ASSERT_EQ(server.Call("app.App.TidyScan", Json::array({root, false}), body), 200)
      << body.dump();
  const Json scan = body["result"];
  std::map<std::string, std::string> moves;
  for (const Json& op : scan["plan"]["operations"]) {
    moves[op["sourceRel"].get<std::string>()] = op["targetRel"].get<std::string>();
  }
  // With the stem "report", the template gives the folder and the file keeps its name:
  // "report/report.pdf".
  EXPECT_EQ(moves["report.pdf"], "report/report.pdf") << scan.dump(2);
  // The dotted file has no operation at all and is listed under unmatchedFiles instead.
  EXPECT_EQ(moves.count(" .. .pdf"), 0u) << scan.dump(2);
  ASSERT_TRUE(scan.contains("unmatchedFiles")) << scan.dump(2);
  EXPECT_NE(std::find(scan["unmatchedFiles"].begin(), scan["unmatchedFiles"].end(),
                      Json(" .. .pdf")),
            scan["unmatchedFiles"].end())
      << scan.dump(2);
  EXPECT_EQ(server.Stop(), 0);
}

// The operations of a compact scan answer, rebuilt from its columns.
std::vector<Json> CompactOps(const Json& plan) {
  // Cuts joined at each '/' into count parts in order, so names must not contain '/'; for example
  // "a//c" with count 3 gives "a", "", "c".
  auto split = [](const std::string& joined, size_t count) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t i = 0; i < count; i++) {
      size_t to = joined.find('/', from);
      if (to == std::string::npos) to = joined.size();
      parts.push_back(joined.substr(from, to - from));
      from = to + 1;
    }
    return parts;
  };
  const size_t n = plan["count"].get<size_t>();
  std::vector<std::string> ids;
  // The ids come either as one slash-joined string or as an array of strings, and both forms are
  // accepted.
  if (plan["ids"].is_string()) {
    ids = split(plan["ids"].get<std::string>(), n);
  } else {
    for (const Json& id : plan["ids"]) ids.push_back(id.get<std::string>());
  }
  const std::vector<std::string> sources = split(plan["sourceNames"].get<std::string>(), n);
  const std::vector<std::string> targets = split(plan["targetNames"].get<std::string>(), n);
  // The dir argument indexes the shared dirs table; an empty directory means the name sits
  // directly under root.
  auto join = [&](size_t dir, const std::string& name) {
    const std::string d = plan["dirs"][dir].get<std::string>();
    return d.empty() ? name : d + "/" + name;
  };
  std::vector<Json> ops;
  for (size_t i = 0; i < n; i++) {
    // Each operation starts as a copy of the shared kinds entry it indexes, holding the fields
    // common to that kind, and then gets its own id and paths.
    Json op = plan["kinds"][plan["kind"][i].get<size_t>()];
    op["id"] = ids[i];
    op["sourceRel"] = join(plan["source"][i].get<size_t>(), sources[i]);
    // An empty target name means the file keeps its source name: source "a.pdf" with target dir
    // "Docs" and an empty target name gives "Docs/a.pdf".
    op["targetRel"] =
        join(plan["target"][i].get<size_t>(), targets[i].empty() ? sources[i] : targets[i]);
    ops.push_back(std::move(op));
  }
  // The conflicts list holds operation indices; only those operations get conflict set to true.
  for (const Json& i : plan["conflicts"]) ops[i.get<size_t>()]["conflict"] = true;
  return ops;
}

// The window's path: a compact scan answer with the same plan as TidyScan's,
// executed by its id with the window's exclusions and changes, once.
TEST(TidyEndToEndTest, KeptPlanRunsByReference) {
  testutil::TempDir home;
  testutil::TempDir work;
  const std::string root = work.Path("Downloads");
  const std::vector<std::string> names = {"holiday.jpg", "report.pdf", "film.mkv",
                                          "film.srt",    "caf\xe9.jpg", "notes.txt",
                                          "scan.pdf",    "mystery.zzq"};
  for (const std::string& n : names) testutil::WriteFile(root + "/" + n, n);
  // The nested file raises the file count to nine without being one of the top-level names.
  testutil::WriteFile(root + "/Docs/old.pdf", "old");
  ServeProcess server(home.path());
  ASSERT_GT(server.port(), 0);
  // Names that are not UTF-8 cross as \udcXX escapes.
  auto call = [&](const std::string& name, const Json& args, Json& body) {
    std::string text;
    const int status =
        server.CallText(shell::DumpWire(Json{{"name", name}, {"args", args}}), text);
    shell::WireParseError error;
    EXPECT_TRUE(shell::ParseWire(text, body, error)) << text.substr(0, 200);
    return status;
  };
  // An operation's fields, whatever their order.
  auto fields = [](const Json& op) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : op.items()) out[k] = shell::DumpWire(v);
    return out;
  };

  Json body;
  // The full answer, keyed by source, is the reference the compact one must match.
  ASSERT_EQ(call("app.App.TidyScan", Json::array({root, true}), body), 200);
  std::map<std::string, Json> full;
  for (const Json& op : body["result"]["plan"]["operations"]) {
    full[op["sourceRel"].get<std::string>()] = op;
  }
  ASSERT_EQ(call("app.App.TidyScanCompact", Json::array({root, true}), body), 200)
      << shell::DumpWire(body);
  const Json scan = body["result"];
  EXPECT_EQ(scan["fileCount"], names.size() + 1);
  // The compact answer gives only a file count, nine here, and no list of files.
  EXPECT_FALSE(scan.contains("files"));
  const std::string plan_id = scan["plan"]["taskId"].get<std::string>();
  const std::vector<Json> ops = CompactOps(scan["plan"]);
  // The same operations as the full answer's, field for field but the id.
  std::map<std::string, Json> compact;
  for (Json op : ops) {
    // Compact ids are 24 characters long and differ from the full answer's ids, so each is
    // replaced with the full id before the fields are compared.
    ASSERT_EQ(op["id"].get<std::string>().size(), 24u) << shell::DumpWire(op);
    op["id"] = full[op["sourceRel"].get<std::string>()]["id"];
    compact[op["sourceRel"].get<std::string>()] = op;
  }
  ASSERT_EQ(compact.size(), full.size());
  ASSERT_EQ(full.count("caf\xe9.jpg"), 1u);
  for (const auto& [src, op] : full) EXPECT_EQ(fields(compact[src]), fields(op)) << src;

  // ops.size() marks "not found", and the assertions below require each of the three files to have
  // been located.
  size_t at_cafe = ops.size(), at_holiday = ops.size(), at_report = ops.size();
  for (size_t i = 0; i < ops.size(); i++) {
    const std::string src = ops[i]["sourceRel"].get<std::string>();
    if (src == "caf\xe9.jpg") at_cafe = i;
    if (src == "holiday.jpg") at_holiday = i;
    if (src == "report.pdf") at_report = i;
  }
  ASSERT_LT(at_cafe, ops.size());
  ASSERT_LT(at_holiday, ops.size());
  ASSERT_LT(at_report, ops.size());

  // Refused without moving anything: an unknown id, an index out of range,
  // an index listed twice, a changed operation beside its kept one.
  Json changed = ops[at_holiday];
  changed["targetRel"] = "Mine/holiday.jpg";
  // An item is either an index into the kept plan or a whole operation; an operation that changes
  // a kept entry still counts as that entry, so sending both is a duplicate.
  const struct {
    std::string id;
    Json items;
    std::string error;
  } refused[] = {
      {"nope", Json::array({0}), "this plan is out of date"},
      {plan_id, Json::array({ops.size()}), "the plan has no operation"},
      {plan_id, Json::array({0, 1, 0}), "is listed twice"},
      {plan_id, Json::array({at_holiday, changed}), "is listed twice"},
      {plan_id, Json::array({"x"}), "expected an index or an operation"},
  };
  for (const auto& c : refused) {
    ASSERT_EQ(call("app.App.TidyExecuteKept", Json::array({c.id, c.items, false}), body),
              422)
        << shell::DumpWire(c.items);
    EXPECT_NE(body["error"].get<std::string>().find(c.error), std::string::npos)
        << shell::DumpWire(body);
  }
  // All five refusals left every file where it was.
  for (const std::string& n : names) EXPECT_TRUE(Exists(root + "/" + n)) << n;

  // Every kept operation but the report's, in reverse, with the holiday
  // photo sent elsewhere.
  Json items = Json::array();
  // The loop with i-- > 0 visits indices from ops.size() - 1 down to 0, which checks that order
  // does not matter. It skips the report and sends the holiday photo as a changed operation rather
  // than by index.
  for (size_t i = ops.size(); i-- > 0;) {
    if (i == at_report) continue;
    if (i == at_holiday) {
      items.push_back(changed);
    } else {
      items.push_back(i);
    }
  }
  ASSERT_EQ(call("app.App.TidyExecuteKept", Json::array({plan_id, items, false}), body),
            200)
      << shell::DumpWire(body);
  // Every operation but the report's succeeded, including the changed one.
  EXPECT_EQ(body["result"]["succeeded"], ops.size() - 1);
  EXPECT_EQ(body["result"]["failed"], 0);
  // With no failures the per-operation list comes back empty, unlike the mixed run earlier where
  // both operations were listed.
  EXPECT_EQ(body["result"]["operations"].size(), 0u);
  EXPECT_TRUE(Exists(root + "/report.pdf"));
  EXPECT_TRUE(Exists(root + "/Mine/holiday.jpg"));
  EXPECT_FALSE(Exists(root + "/holiday.jpg"));
  const std::string cafe_target = ops[at_cafe]["targetRel"].get<std::string>();
  EXPECT_TRUE(Exists(root + "/" + cafe_target)) << cafe_target;
  ASSERT_EQ(call("app.App.TidyListOperations", Json::array({plan_id}), body), 200);
  // The executed task records one operation for each item sent.
  EXPECT_EQ(body["result"].size(), ops.size() - 1);

  // The plan ran: it runs no second time, and a newer scan's plan replaces
  // an older one.
  ASSERT_EQ(call("app.App.TidyExecuteKept",
                 Json::array({plan_id, Json::array({at_report}), false}), body),
            422);
  EXPECT_TRUE(Exists(root + "/report.pdf"));
  ASSERT_EQ(call("app.App.TidyScanCompact", Json::array({root, false}), body), 200);
  const std::string first = body["result"]["plan"]["taskId"].get<std::string>();
  ASSERT_EQ(call("app.App.TidyScanCompact", Json::array({root, false}), body), 200);
  // Each compact scan issues a new plan id, and the older id is then refused.
  ASSERT_NE(body["result"]["plan"]["taskId"], first);
  ASSERT_EQ(call("app.App.TidyExecuteKept", Json::array({first, Json::array({0}), false}),
                 body),
            422);
  EXPECT_TRUE(Exists(root + "/report.pdf"));
}

}  // namespace
}  // namespace larkspur::e2e
