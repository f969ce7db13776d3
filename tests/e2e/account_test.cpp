#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/cloud/cloudstub.h"
#include "tests/e2e/serve_fixture.h"

namespace larkspur::e2e {
namespace {

using testing::HasSubstr;

// The account screen's calls through the browser transport, against the
// cloud stand-in: sign in by e-mail, read the wallet, create and delete a
// key, sign out; then no token or key is left in the log.
TEST(AccountEndToEndTest, SignInWalletKeysSignOut) {
  cloudstub::CloudStub stub;
  ASSERT_GT(stub.Start(), 0);
  testutil::TempDir home;
  testutil::WriteFile(home.Path(".larkspur/config.toml"),
                      "api_base_url = \"" + stub.BaseURL() + "\"\n");
  chmod(home.Path(".larkspur/config.toml").c_str(), 0600);

  ServeProcess server(home.path());
  ASSERT_GT(server.port(), 0);
  Json body;
  ASSERT_EQ(server.Call("app.App.GetSessionState", Json::array(), body), 200);
  EXPECT_EQ(body["result"]["loggedIn"], false);
  ASSERT_EQ(server.Call("app.App.GetWalletSummary", Json::array(), body), 422);
  EXPECT_EQ(body["error"], "AUTH_SESSION_EXPIRED");

  ASSERT_EQ(server.Call("app.App.EmailLogin", {"alice@example.com", "nope"}, body), 422);
  EXPECT_EQ(body["error"], "AUTH_WRONG_CREDENTIALS");
  ASSERT_EQ(
      server.Call("app.App.EmailLogin", {"alice@example.com", "alice-password-1"}, body),
      200)
      << body.dump();
  ASSERT_EQ(server.Call("app.App.GetSessionState", Json::array(), body), 200);
  EXPECT_EQ(body["result"]["loggedIn"], true);
  EXPECT_EQ(body["result"]["hasApiKey"], true);
  EXPECT_EQ(body["result"]["userId"], 1001);

  ASSERT_EQ(server.Call("app.App.GetWalletSummary", Json::array(), body), 200)
      << body.dump();
  EXPECT_EQ(body["result"]["currency"], "CNY");
  EXPECT_EQ(body["result"]["balance"], 100.0);
  ASSERT_EQ(server.Call("app.App.GetWalletLedger", {1, 15}, body), 200);
  EXPECT_EQ(body["result"]["total"], 23);
  EXPECT_EQ(body["result"]["list"].size(), 15u);

  // An expired access token is refreshed on the way.
  stub.ExpireAccessTokens();
  ASSERT_EQ(server.Call("app.App.CreateApiKey", {"laptop"}, body), 200) << body.dump();
  std::string key = body["result"];
  EXPECT_THAT(key, testing::StartsWith("sk-lark-"));
  ASSERT_EQ(server.Call("app.App.GetApiKeys", Json::array(), body), 200);
  ASSERT_EQ(body["result"].size(), 2u);  // the one sign-in made, and this one
  Json laptop = body["result"][1];
  EXPECT_EQ(laptop["keyName"], "laptop");
  EXPECT_EQ(laptop["keyPrefix"], key.substr(0, 8));
  ASSERT_EQ(server.Call("app.App.DeleteApiKey", Json::array({laptop["id"]}), body), 200)
      << body.dump();
  ASSERT_EQ(server.Call("app.App.GetApiKeys", Json::array(), body), 200);
  EXPECT_EQ(body["result"].size(), 1u);

  ASSERT_EQ(server.Call("app.App.Logout", Json::array(), body), 200);
  ASSERT_EQ(server.Call("app.App.GetSessionState", Json::array(), body), 200);
  EXPECT_EQ(body["result"]["loggedIn"], false);
  EXPECT_EQ(body["result"]["hasApiKey"], false);
  ASSERT_EQ(server.Call("app.App.GetProfile", Json::array(), body), 422);
  EXPECT_EQ(body["error"], "AUTH_SESSION_EXPIRED");
  EXPECT_EQ(stub.Count("POST", "/api/iam/oauth/refresh"), 1);
  server.Stop();

  std::string log = testutil::ReadFile(home.Path(".larkspur/logs/larkspur.log"));
  EXPECT_THAT(log, HasSubstr("高危操作: 删除 API Key"));
  EXPECT_THAT(log, HasSubstr("全局退出登录"));
  for (const std::string& secret : stub.IssuedSecrets())
    EXPECT_THAT(log, testing::Not(HasSubstr(secret)));
  EXPECT_THAT(log, testing::Not(HasSubstr("alice-password-1")));
}

}  // namespace
}  // namespace larkspur::e2e
