#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "internal/shell/wirejson.h"
#include "tests/e2e/serve_fixture.h"

namespace larkspur::e2e {
namespace {

using testutil::Exists;

// A whole tidy through the browser transport: scan, execute, history, undo,
// with the events the page would see.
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
  EXPECT_EQ(scan["files"].size(), 5u);
  const Json plan = scan["plan"];
  ASSERT_TRUE(plan.is_object());
  std::map<std::string, std::string> moves;
  for (const Json& op : plan["operations"]) {
    moves[op["sourceRel"].get<std::string>()] = op["targetRel"].get<std::string>();
  }
  ASSERT_TRUE(moves.count("holiday.jpg")) << plan.dump(2);
  ASSERT_TRUE(moves.count("film.srt")) << plan.dump(2);
  // The subtitle goes where its film goes.
  EXPECT_EQ(moves["film.srt"].substr(0, moves["film.srt"].rfind('/')),
            moves["film.mkv"].substr(0, moves["film.mkv"].rfind('/')));
  Json done;
  ASSERT_TRUE(events.WaitFor("tidy:scan:done", done));
  EXPECT_EQ(done["root"], root);
  EXPECT_EQ(done["matched"], plan["operations"].size());

  ASSERT_EQ(server.Call("app.App.TidyExecute", Json::array({plan, false}), body), 200)
      << body.dump();
  const Json exec = body["result"];
  EXPECT_EQ(exec["succeeded"], plan["operations"].size());
  EXPECT_EQ(exec["failed"], 0);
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
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    left.insert(e.path().string().substr(root.size() + 1));
  }
  EXPECT_EQ(left, (std::set<std::string>{"Kept", "film.mkv", "film.srt", "holiday.jpg",
                                         "mystery.zzq", "report.pdf"}));
  ASSERT_EQ(server.Call("app.App.TidyUndo", Json::array({task["id"]}), body), 422);
  EXPECT_EQ(body["error"], "task already undone");

  // A plan that leaves its folder is refused and recorded nowhere.
  Json evil = {{"taskId", "x"},
               {"sourceRoot", root},
               {"operations", Json::array({{{"id", "1"},
                                            {"type", "move"},
                                            {"sourceRel", "holiday.jpg"},
                                            {"targetRel", "../escaped.jpg"}}})}};
  ASSERT_EQ(server.Call("app.App.TidyExecute", Json::array({evil, false}), body), 422);
  EXPECT_EQ(body["error"],
            "plan rejected: invalid TargetRel: traversal or empty segment");
  EXPECT_TRUE(Exists(root + "/holiday.jpg"));
  ASSERT_EQ(server.Call("app.App.TidyListHistory", Json::array({1, 20}), body), 200);
  EXPECT_EQ(body["result"]["total"], 1);

  // A root that is a link is refused before anything is recorded, even
  // when the link leads to a folder the plan could use.
  const std::string link = work.Path("DownloadsLink");
  ASSERT_EQ(symlink(root.c_str(), link.c_str()), 0);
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
  ASSERT_EQ(server.Call("app.App.TidyExecute", Json::array({part, false}), body), 200)
      << body.dump();
  EXPECT_EQ(body["result"]["succeeded"], 1) << body.dump();
  EXPECT_EQ(body["result"]["failed"], 1) << body.dump();
  ASSERT_EQ(body["result"]["operations"].size(), 2u) << body.dump();
  EXPECT_EQ(body["result"]["operations"][1]["operationId"], "1");
  EXPECT_EQ(body["result"]["operations"][1]["status"], "failed");
  EXPECT_EQ(body["result"]["operations"][1]["error"], "invalid TargetRel: traversal or empty segment");
  EXPECT_TRUE(Exists(root + "/holiday.jpg"));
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

}  // namespace
}  // namespace larkspur::e2e
