// A copied folder in a recursive tidy through the browser transport: one
// trash operation for the whole copy, one entry in the Trash.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "tests/e2e/serve_fixture.h"

namespace larkspur::e2e {
namespace {

namespace fs = std::filesystem;
using testutil::Exists;

// Gives the paths under root relative to it, folders and files alike. A missing root gives an
// empty set, so a folder that is gone compares equal to {}. The substr step assumes each path
// starts with root followed by a slash.
std::set<std::string> Entries(const std::string& root) {
  std::set<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.insert(e.path().string().substr(root.size() + 1));
  }
  return out;
}

TEST(DupFolderTidyTest, CopyGoesToTheTrashAsOneFolder) {
  struct Case {
    const char* policy;
    bool trashed;
  };
  for (const Case& c : {Case{"delete", true}, Case{"keep", false}}) {
    SCOPED_TRACE(c.policy);
    testutil::TempDir home, work;
    // clean_name makes "Photos" the folder kept and "Photos (copy)" the duplicate.
    testutil::WriteFile(home.Path(".larkspur/config.toml"),
                        std::string("duplicate_policy = \"") + c.policy +
                            "\"\nduplicate_keep = \"clean_name\"\n");
    const std::string root = work.Path("Downloads");
    for (const char* dir : {"Photos", "Photos (copy)"}) {
      testutil::WriteFile(root + "/" + dir + "/beach.jpg", "sand");
      testutil::WriteFile(root + "/" + dir + "/trip/day1.jpg", "sea");
      // The hidden file has the same content in both folders, so it must travel with the copy
      // rather than be left behind.
      testutil::WriteFile(root + "/" + dir + "/trip/.notes", "hidden, and the same");
    }
    testutil::WriteFile(root + "/report.pdf", "pdf");

    ServeProcess server(home.path());
    ASSERT_GT(server.port(), 0);
    Json body;
    // The second argument is true, asking for the recursive scan the test is about.
    ASSERT_EQ(server.Call("app.App.TidyScan", Json::array({root, true}), body), 200)
        << body.dump();
    const Json plan = body["result"]["plan"];
    Json copy;
    for (const Json& op : plan["operations"]) {
      const std::string src = op["sourceRel"];
      // Nothing inside the copy is planned on its own.
      EXPECT_FALSE(src.starts_with("Photos (copy)/")) << plan.dump(2);
      // If the plan has no operation for the copy folder itself, copy stays null and the next
      // assertion fails.
      if (src == "Photos (copy)") copy = op;
    }
    ASSERT_TRUE(copy.is_object()) << plan.dump(2);
    EXPECT_EQ(copy["type"], "trash");
    EXPECT_EQ(copy["sourceType"], "dedup");
    EXPECT_EQ(copy["targetRel"], "Photos");
    EXPECT_EQ(copy["reason"], "duplicate:Photos/");

    // The interface leaves the copy out under "keep" unless ticked.
    Json sent = plan;
    // Under keep, every trash operation is dropped before executing, as the interface does when
    // the box is not ticked; only the moves remain.
    if (!c.trashed) {
      Json ops = Json::array();
      for (const Json& op : plan["operations"]) {
        if (op["type"] != "trash") ops.push_back(op);
      }
      sent["operations"] = ops;
    }
    ASSERT_EQ(server.Call("app.App.TidyExecute", Json::array({sent, false}), body), 200)
        << body.dump();
    EXPECT_EQ(body["result"]["failed"], 0) << body.dump();
    // Every operation sent must succeed, however many the trimming left.
    EXPECT_EQ(body["result"]["succeeded"], sent["operations"].size()) << body.dump();

    const std::string trash = home.Path(".local/share/Trash");
    if (c.trashed) {
      EXPECT_FALSE(Exists(root + "/Photos (copy)"));
      // One entry, whole, restorable: its contents and its restore record.
      EXPECT_EQ(Entries(trash + "/files"),
                (std::set<std::string>{
                    "Photos (copy)", "Photos (copy)/beach.jpg", "Photos (copy)/trip",
                    "Photos (copy)/trip/day1.jpg", "Photos (copy)/trip/.notes"}));
      EXPECT_EQ(Entries(trash + "/info"),
                (std::set<std::string>{"Photos (copy).trashinfo"}));
      // The restore record holds the original path with the space and brackets percent-encoded, as
      // the freedesktop Trash format stores paths.
      EXPECT_NE(testutil::ReadFile(trash + "/info/Photos (copy).trashinfo")
                    .find("Path=" + root + "/Photos%20%28copy%29"),
                std::string::npos)
          << testutil::ReadFile(trash + "/info/Photos (copy).trashinfo");
    } else {
      EXPECT_TRUE(Exists(root + "/Photos (copy)/trip/.notes"));
      EXPECT_EQ(Entries(trash + "/files"), std::set<std::string>{});
    }

    // Undo puts the moved files back and brings the copy back whole from
    // the Trash, leaving no entry or restore record behind.
    ASSERT_EQ(server.Call("app.App.TidyUndo", Json::array({sent["taskId"]}), body), 200)
        << body.dump();
    EXPECT_EQ(body["result"]["failed"], 0) << body.dump();
    // An empty notes array means the copy came back under its own name with nothing to report.
    EXPECT_EQ(body["result"]["notes"], Json::array()) << body.dump();
    EXPECT_TRUE(Exists(root + "/Photos/trip/day1.jpg"));
    EXPECT_TRUE(Exists(root + "/report.pdf"));
    EXPECT_EQ(
        Entries(root + "/Photos (copy)"),
        (std::set<std::string>{"beach.jpg", "trip", "trip/day1.jpg", "trip/.notes"}));
    EXPECT_EQ(testutil::ReadFile(root + "/Photos (copy)/beach.jpg"), "sand");
    EXPECT_EQ(testutil::ReadFile(root + "/Photos (copy)/trip/day1.jpg"), "sea");
    EXPECT_EQ(testutil::ReadFile(root + "/Photos (copy)/trip/.notes"),
              "hidden, and the same");
    EXPECT_EQ(Entries(trash + "/files"), std::set<std::string>{});
    EXPECT_EQ(Entries(trash + "/info"), std::set<std::string>{});
    EXPECT_EQ(server.Stop(), 0);
  }
}

// What the user did with the copy in the Trash before undo: undo says so
// for the copy and still puts back everything else.
TEST(DupFolderTidyTest, UndoSaysWhatBecameOfTheTrashedCopy) {
  struct Case {
    const char* name;
    // Acts on the copy's Trash entry and restore record, and the root.
    std::function<void(const std::string& entry, const std::string& info,
                       const std::string& root)>
        act;
    int failed;
    Json failures;
    Json notes;
    // What "Photos (copy)" and "Photos (copy) (1)" hold after undo.
    std::set<std::string> at_name, at_numbered;
  };
  // .notes is not written in this test, so these three entries are the copy's whole contents.
  const std::set<std::string> copy = {"beach.jpg", "trip", "trip/day1.jpg"};
  const Case cases[] = {
      {"restored from the file manager",
       [](const std::string& entry, const std::string& info, const std::string& root) {
         fs::rename(entry, root + "/Photos (copy)");
         fs::remove(info);
       },
       0,
       Json::array(),
       Json::array({"Photos (copy) was already restored from the Trash"}),
       copy,
       {}},
      {"emptied",
       [](const std::string& entry, const std::string& info, const std::string&) {
         fs::remove_all(entry);
         fs::remove(info);
       },
       1,
       Json::array(
           {{{"path", "Photos (copy)"},
             {"error",
              "no longer in the Trash (it was emptied, or restored elsewhere)"}}}),
       Json::array(),
       {},
       {}},
      {"its name taken meanwhile",
       [](const std::string&, const std::string&, const std::string& root) {
         testutil::WriteFile(root + "/Photos (copy)/new.jpg", "new");
       },
       0,
       Json::array(),
       Json::array({"Photos (copy) was taken; restored as Photos (copy) (1)"}),
       {"new.jpg"},
       copy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir home, work;
    testutil::WriteFile(
        home.Path(".larkspur/config.toml"),
        "duplicate_policy = \"delete\"\nduplicate_keep = \"clean_name\"\n");
    const std::string root = work.Path("Downloads");
    for (const char* dir : {"Photos", "Photos (copy)"}) {
      testutil::WriteFile(root + "/" + dir + "/beach.jpg", "sand");
      testutil::WriteFile(root + "/" + dir + "/trip/day1.jpg", "sea");
    }
    testutil::WriteFile(root + "/report.pdf", "pdf");

    ServeProcess server(home.path());
    ASSERT_GT(server.port(), 0);
    Json body;
    ASSERT_EQ(server.Call("app.App.TidyScan", Json::array({root, true}), body), 200)
        << body.dump();
    const Json plan = body["result"]["plan"];
    ASSERT_EQ(server.Call("app.App.TidyExecute", Json::array({plan, false}), body), 200)
        << body.dump();
    ASSERT_EQ(body["result"]["failed"], 0) << body.dump();
    // report.pdf has moved away, which shows the execute ran before the Trash entry is touched.
    ASSERT_FALSE(Exists(root + "/report.pdf"));
    const std::string trash = home.Path(".local/share/Trash");
    ASSERT_TRUE(Exists(trash + "/files/Photos (copy)/beach.jpg"));

    // The action runs after execute and before undo, on the paths where the copy and its record
    // landed.
    c.act(trash + "/files/Photos (copy)", trash + "/info/Photos (copy).trashinfo", root);
    ASSERT_EQ(server.Call("app.App.TidyUndo", Json::array({plan["taskId"]}), body), 200)
        << body.dump();
    EXPECT_EQ(body["result"]["failed"], c.failed) << body.dump();
    EXPECT_EQ(body["result"]["failures"], c.failures) << body.dump();
    EXPECT_EQ(body["result"]["notes"], c.notes) << body.dump();
    // Whatever became of the copy, the moved file is put back.
    EXPECT_EQ(testutil::ReadFile(root + "/report.pdf"), "pdf");
    EXPECT_EQ(Entries(root + "/Photos (copy)"), c.at_name);
    EXPECT_EQ(Entries(root + "/Photos (copy) (1)"), c.at_numbered);
    // In every case the Trash ends with no entry and no restore record for the copy.
    EXPECT_EQ(Entries(trash + "/files"), std::set<std::string>{});
    EXPECT_EQ(Entries(trash + "/info"), std::set<std::string>{});
    EXPECT_EQ(server.Stop(), 0);
  }
}

}  // namespace
}  // namespace larkspur::e2e
