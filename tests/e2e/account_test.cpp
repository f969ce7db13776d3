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
  // The config is given owner-only permissions before the server starts, so it already has them
  // when the server reads it.
  chmod(home.Path(".larkspur/config.toml").c_str(), 0600);

  ServeProcess server(home.path());
  ASSERT_GT(server.port(), 0);
  Json body;
  // Before sign-in the session query still answers 200 with loggedIn false. Calls that need a
  // session fail with 422, and the reason code is in "error".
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
  // Signing in already creates one key, which is why the key list later holds two entries.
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
  // "sk-lark-" is exactly 8 characters, so the listed keyPrefix, which is the key's first 8
  // characters, equals that marker.
  std::string key = body["result"];
  EXPECT_THAT(key, testing::StartsWith("sk-lark-"));
  ASSERT_EQ(server.Call("app.App.GetApiKeys", Json::array(), body), 200);
  ASSERT_EQ(body["result"].size(), 2u);  // the one sign-in made, and this one
  // Index 1 because the key made at sign-in is listed first.
  Json laptop = body["result"][1];
  EXPECT_EQ(laptop["keyName"], "laptop");
  EXPECT_EQ(laptop["keyPrefix"], key.substr(0, 8));
  // The call's arguments form an array, so the id is wrapped in a one-element array.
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
  // Exactly one refresh in the whole run. It came from the expiry above, and the tokens issued by
  // that refresh were accepted for the rest of the calls.
  EXPECT_EQ(stub.Count("POST", "/api/iam/oauth/refresh"), 1);
  server.Stop();

  std::string log = testutil::ReadFile(home.Path(".larkspur/logs/larkspur.log"));
  EXPECT_THAT(log, HasSubstr("高危操作: 删除 API Key"));
  EXPECT_THAT(log, HasSubstr("全局退出登录"));
  // IssuedSecrets includes the refreshed tokens and the deleted key, so none of them may show up
  // in the log.
  for (const std::string& secret : stub.IssuedSecrets())
    EXPECT_THAT(log, testing::Not(HasSubstr(secret)));
  EXPECT_THAT(log, testing::Not(HasSubstr("alice-password-1")));
}

// The browser sign-in through the browser transport: the system's default
// web browser opens the sign-in address (here a stand-in browser, made the
// default for web addresses in a temporary XDG setup). Before following the
// address it tries the loopback receiver without the flow's state, as a page
// in another tab could; those get 400 and the sign-in goes on until the
// stand-in's consent page sends the browser back with the code. Without any
// browser the call fails at once.
TEST(AccountEndToEndTest, GoogleSignInOpensTheSystemBrowser) {
  cloudstub::CloudStub stub;
  ASSERT_GT(stub.Start(), 0);
  for (bool with_browser : {true, false}) {
    SCOPED_TRACE(with_browser ? "with a browser" : "without a browser");
    testutil::TempDir home;
    testutil::WriteFile(home.Path(".larkspur/config.toml"),
                        "api_base_url = \"" + stub.BaseURL() + "\"\n");
    chmod(home.Path(".larkspur/config.toml").c_str(), 0600);
    const std::string log = home.Path("browser.log"), browser = home.Path("browser.py");
    if (with_browser) {
      // The script reads the "redirect" parameter of the address as the loopback callback. It
      // calls that callback three times without the flow's state (bare, with a forged code and
      // state, with a forged accessToken) and then follows the address itself. Finally it writes
      // the address and the four statuses to its log.
      testutil::WriteFile(browser,
                          "#!/usr/bin/python3\n"
                          "import sys, urllib.error, urllib.parse, urllib.request\n"
                          "url = sys.argv[1]\n"
                          "cb = urllib.parse.parse_qs(urllib.parse.urlparse(url).query)"
                          "['redirect'][0]\n"
                          "def get(u):\n"
                          "    try:\n"
                          "        return urllib.request.urlopen(u, timeout=20).status\n"
                          "    except urllib.error.HTTPError as e:\n"
                          "        return e.code\n"
                          "got = [get(cb), get(cb + '?code=forged&state=wrong'),\n"
                          "       get(cb + '?accessToken=forged'), get(url)]\n"
                          "open('" +
                              log +
                              "', 'w').write(url + '\\n' + "
                              "' '.join(map(str, got)) + '\\n')\n");
      chmod(browser.c_str(), 0755);
      // The desktop entry and mimeapps.list, placed under XDG_DATA_HOME and XDG_CONFIG_HOME, make
      // the script the handler for http and https.
      testutil::WriteFile(home.Path("data/applications/stand-in-browser.desktop"),
                          "[Desktop Entry]\nType=Application\nName=Stand-in Browser\n"
                          "Exec=" +
                              browser +
                              " %u\n"
                              "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
      testutil::WriteFile(home.Path("config/mimeapps.list"),
                          "[Default Applications]\n"
                          "x-scheme-handler/http=stand-in-browser.desktop\n"
                          "x-scheme-handler/https=stand-in-browser.desktop\n");
    }
    // Creates an empty directory for the system-wide XDG paths, so no handler outside this
    // temporary setup can be found.
    testutil::WriteFile(home.Path("system/.keep"), "");
    ServeProcess server(home.path(), {{"XDG_DATA_HOME", home.Path("data")},
                                      {"XDG_CONFIG_HOME", home.Path("config")},
                                      {"XDG_DATA_DIRS", home.Path("system")},
                                      {"XDG_CONFIG_DIRS", home.Path("system")}});
    ASSERT_GT(server.port(), 0);
    // Without a browser the call has to fail quickly; this is checked against a 10-second limit.
    auto started = std::chrono::steady_clock::now();
    Json call, body;
    // The status is kept rather than asserted, because the expected value differs between the two
    // runs.
    int status = server.Call("app.App.StartGoogleLogin", Json::array(), call);
    ASSERT_EQ(server.Call("app.App.GetSessionState", Json::array(), body), 200);
    if (!with_browser) {
      EXPECT_EQ(status, 422);
      EXPECT_EQ(call["error"], "BROWSER_UNAVAILABLE");
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
      EXPECT_EQ(body["result"]["loggedIn"], false);
      continue;
    }
    EXPECT_EQ(status, 200) << call.dump();
    EXPECT_EQ(body["result"]["loggedIn"], true);
    EXPECT_EQ(body["result"]["userId"], 1001);
    // Exactly one code exchange, made with the real code; the forged loopback requests caused
    // none.
    EXPECT_EQ(stub.Count("POST", "/api/iam/oauth/google/callback"), 1);
    std::string seen = testutil::ReadFile(log);
    EXPECT_THAT(seen,
                testing::StartsWith(stub.BaseURL() + "/api/iam/desktop/oauth/google?"));
    // The three requests without the flow's state each got 400, and following the address ended in
    // 200.
    EXPECT_THAT(seen, testing::EndsWith("\n400 400 400 200\n"));
  }
}

}  // namespace
}  // namespace larkspur::e2e
