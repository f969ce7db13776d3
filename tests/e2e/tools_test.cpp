/*
 * Runs archive compression, archive extraction and the large-file scan against a serve process on
 * a temporary folder, checking both the method answers and the done event each one pushes.
 */
#include <gtest/gtest.h>

#include "tests/e2e/serve_fixture.h"

namespace larkspur::e2e {
namespace {

// The archive and large-file methods answer through the transport and
// report their progress as events.
TEST(ToolsEndToEndTest, CompressExtractAndFindLargeFiles) {
  testutil::TempDir home;
  testutil::TempDir work;
  testutil::WriteFile(work.Path("album/a.txt"), "alpha");
  testutil::WriteFile(work.Path("album/sub/b.txt"), "beta");
  // At 2 MiB this file dwarfs the text files of a few bytes each, so the scan below expects it as
  // its single result.
  testutil::WriteFile(work.Path("big.bin"), std::string(2 * 1024 * 1024, 'x'));

  ServeProcess server(home.path());
  ASSERT_GT(server.port(), 0);
  EventStream events(server);
  Json body;

  ASSERT_EQ(server.Call("app.App.ArchiveBatchCompress",
                        Json::array({Json::array({work.Path("album")}), "", "", true}), body),
            200)
      << body.dump();
  // The archive is written beside the compressed folder, named after it.
  ASSERT_TRUE(testutil::Exists(work.Path("album.zip"))) << body.dump();
  Json done;
  EXPECT_TRUE(events.WaitFor("archive:compress:done", done));

  ASSERT_EQ(server.Call("app.App.ArchiveBatchExtract",
                        Json::array({Json::array({work.Path("album.zip")}), work.Path("out"),
                                     false}),
                        body),
            200)
      << body.dump();
  EXPECT_TRUE(events.WaitFor("archive:extract:done", done));
  // Extraction keeps the folder name and its sub path under the chosen output directory.
  EXPECT_EQ(testutil::ReadFile(work.Path("out/album/sub/b.txt")), "beta") << body.dump();

  ASSERT_EQ(server.Call("app.App.StorageScan", Json::array({work.path(), 1, 0}), body), 200)
      << body.dump();
  ASSERT_EQ(body["result"].size(), 1u) << body.dump();
  EXPECT_EQ(body["result"][0]["name"], "big.bin");
  EXPECT_TRUE(events.WaitFor("storage:scan:done", done));

  ASSERT_EQ(server.Call("app.App.StorageGetQuickRoots", Json::array(), body), 200);
  EXPECT_TRUE(body["result"].is_array());
  // A string where the method expects a number is answered with 400.
  EXPECT_EQ(server.Call("app.App.StorageScan", Json::array({work.path(), "big", 0}), body), 400);
}

}  // namespace
}  // namespace larkspur::e2e
