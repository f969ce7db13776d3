// A copied folder in a recursive tidy through the browser transport: one
// trash operation for the whole copy, one entry in the Trash.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "tests/e2e/serve_fixture.h"

namespace larkspur::e2e {
namespace {

namespace fs = std::filesystem;
using testutil::Exists;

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
    testutil::WriteFile(home.Path(".larkspur/config.toml"),
                        std::string("duplicate_policy = \"") + c.policy +
                            "\"\nduplicate_keep = \"clean_name\"\n");
    const std::string root = work.Path("Downloads");
    for (const char* dir : {"Photos", "Photos (copy)"}) {
      testutil::WriteFile(root + "/" + dir + "/beach.jpg", "sand");
      testutil::WriteFile(root + "/" + dir + "/trip/day1.jpg", "sea");
      testutil::WriteFile(root + "/" + dir + "/trip/.notes", "hidden, and the same");
    }
    testutil::WriteFile(root + "/report.pdf", "pdf");

    ServeProcess server(home.path());
    ASSERT_GT(server.port(), 0);
    Json body;
    ASSERT_EQ(server.Call("app.App.TidyScan", Json::array({root, true}), body), 200)
        << body.dump();
    const Json plan = body["result"]["plan"];
    Json copy;
    for (const Json& op : plan["operations"]) {
      const std::string src = op["sourceRel"];
      // Nothing inside the copy is planned on its own.
      EXPECT_FALSE(src.starts_with("Photos (copy)/")) << plan.dump(2);
      if (src == "Photos (copy)") copy = op;
    }
    ASSERT_TRUE(copy.is_object()) << plan.dump(2);
    EXPECT_EQ(copy["type"], "trash");
    EXPECT_EQ(copy["sourceType"], "dedup");
    EXPECT_EQ(copy["targetRel"], "Photos");
    EXPECT_EQ(copy["reason"], "duplicate:Photos/");

    // The interface leaves the copy out under "keep" unless ticked.
    Json sent = plan;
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
      EXPECT_NE(testutil::ReadFile(trash + "/info/Photos (copy).trashinfo")
                    .find("Path=" + root + "/Photos%20%28copy%29"),
                std::string::npos)
          << testutil::ReadFile(trash + "/info/Photos (copy).trashinfo");
    } else {
      EXPECT_TRUE(Exists(root + "/Photos (copy)/trip/.notes"));
      EXPECT_EQ(Entries(trash + "/files"), std::set<std::string>{});
    }

    // Undo puts the moved files back; a copy in the Trash stays there, one
    // entry to restore from the file manager.
    ASSERT_EQ(server.Call("app.App.TidyUndo", Json::array({sent["taskId"]}), body), 200)
        << body.dump();
    EXPECT_EQ(body["result"]["failed"], 0) << body.dump();
    EXPECT_TRUE(Exists(root + "/Photos/trip/day1.jpg"));
    EXPECT_TRUE(Exists(root + "/report.pdf"));
    EXPECT_EQ(Exists(trash + "/files/Photos (copy)/trip/day1.jpg"), c.trashed);
    EXPECT_EQ(server.Stop(), 0);
  }
}

}  // namespace
}  // namespace larkspur::e2e
