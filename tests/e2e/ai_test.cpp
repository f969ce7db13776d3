#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/cloud/cloudstub.h"
#include "tests/e2e/serve_fixture.h"

namespace larkspur::e2e {
namespace {

// The AI tidy through the browser transport against the stand-in: the
// gateway's chat and messages protocols, and a plain OpenAI-compatible
// server (no catalogue, no account). Suggestions arrive as "tidy:ai:op",
// the rest goes to the unsorted folder, and the key never reaches the log.
TEST(AIEndToEndTest, TidyAIInBothProtocolsAndAgainstAPlainServer) {
  // catalogue false makes /v1/models answer 404 on every request; messages picks the messages
  // protocol instead of chat.
  struct Case {
    const char* model;
    bool catalogue;
    bool messages;
  };
  auto cases = std::to_array<Case>({
      {"lark-brisk", true, false},
      {"lark-deep", true, true},
      {"local-model", false, false},
  });
  const std::string key = "sk-e2e-gateway-key-0123456789";
  for (const Case& c : cases) {
    cloudstub::CloudStub stub;
    ASSERT_GT(stub.Start(), 0);
    stub.AddGatewayKey(key);
    if (!c.catalogue) {
      // An empty method matches any method, and times -1 keeps the fault active for the whole run.
      cloudstub::Fault none;
      none.path = "/v1/models";
      none.status = 404;
      none.times = -1;
      stub.AddFault(none);
    }
    cloudstub::AIReply reply;
    // The reply suggests a move only for report.qqq, into Documents; misc.zzz gets no suggestion.
    reply.text =
        R"({"groups":[],"suggestions":[{"fileId":"{{id:report.qqq}}","folder":"Documents",)"
        R"("confidence":0.9,"reason":"a report"}]})";
    c.messages ? stub.AddMessagesReply(reply) : stub.AddChatReply(reply);

    testutil::TempDir home, folder;
    testutil::WriteFile(home.Path(".larkspur/config.toml"),
                        "locale = \"en\"\nlark_api_url = \"" + stub.BaseURL() +
                            "\"\nlark_api_key = \"" + key + "\"\ntidy_model = \"" + c.model +
                            "\"\n");
    chmod(home.Path(".larkspur/config.toml").c_str(), 0600);
    testutil::WriteFile(folder.Path("report.qqq"), "r");
    testutil::WriteFile(folder.Path("misc.zzz"), "m");

    ServeProcess server(home.path());
    ASSERT_GT(server.port(), 0);
    EventStream events(server);
    Json body;
    ASSERT_EQ(server.Call("app.App.TidyAI", {folder.path(), false}, body), 200) << body.dump();
    // 2 matches the two files written into the folder.
    EXPECT_EQ(body["result"], 2);

    Json op, done;
    ASSERT_TRUE(events.WaitFor("tidy:ai:op", op)) << c.model;
    EXPECT_EQ(op["op"]["targetRel"], "Documents/report.qqq");
    ASSERT_TRUE(events.WaitFor("tidy:ai:done", done)) << c.model;
    EXPECT_EQ(done["count"], 1);
    // count is 1 while ops holds 2: the suggested move, plus misc.zzz sent to Unsorted.
    ASSERT_EQ(done["ops"].size(), 2u);
    EXPECT_EQ(done["ops"][1]["targetRel"], "Unsorted/misc.zzz");
    // Exactly one request on the endpoint of the protocol this case uses.
    EXPECT_EQ(stub.Count("POST", c.messages ? "/v1/messages" : "/v1/chat/completions"), 1);
    server.Stop();

    ASSERT_TRUE(testutil::Exists(home.Path(".larkspur/logs/larkspur.log")));
    std::ifstream log(home.Path(".larkspur/logs/larkspur.log"));
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_EQ(text.str().find(key), std::string::npos);
  }
}

}  // namespace
}  // namespace larkspur::e2e
