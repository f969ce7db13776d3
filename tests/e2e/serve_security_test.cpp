/*
 * Starts a serve process in a temporary home and checks, over real HTTP, that /api/call answers
 * only requests carrying the bearer token with a loopback Host and no foreign Origin. It then
 * checks the status codes for an unknown method, a wrong argument count and a body that is not
 * JSON, and finally that the process exits with status 0.
 */
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "tests/e2e/serve_fixture.h"

namespace larkspur::e2e {
namespace {

TEST(ServeSecurityTest, TokenHostAndOriginAreChecked) {
  testutil::TempDir home;
  ServeProcess server(home.path());
  ASSERT_GT(server.port(), 0);
  EXPECT_EQ(server.token().size(), 43u);  // 32 bytes, URL-safe base64, no padding
  httplib::Client cli = server.Client();
  const std::string body = R"({"name":"app.App.GetAppInfo","args":[]})";
  const std::string host = "127.0.0.1:" + std::to_string(server.port());

  struct Case {
    const char* what;
    httplib::Headers headers;
    int want;
  };
  const std::vector<Case> kCases = {
      {"no token", {}, 401},
      {"wrong token", {{"Authorization", "Bearer nope"}}, 401},
      {"token", server.AuthHeaders(), 200},
      {"localhost host", {{"Authorization", "Bearer " + server.token()},
                          {"Host", "localhost:" + std::to_string(server.port())}}, 200},
      {"rebinding host", {{"Authorization", "Bearer " + server.token()},
                          {"Host", "attacker.example:" + std::to_string(server.port())}}, 403},
      {"cross-site origin", {{"Authorization", "Bearer " + server.token()},
                             {"Origin", "http://attacker.example"}}, 403},
      {"same origin", {{"Authorization", "Bearer " + server.token()},
                       {"Origin", "http://" + host}}, 200},
  };
  for (const Case& c : kCases) {
    auto res = cli.Post("/api/call", c.headers, body, "application/json");
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.want) << c.what << ": " << res->body;
  }
  // The event stream takes the token as a query parameter too.
  auto events = cli.Get("/api/events");
  ASSERT_TRUE(events);
  // This GET sends neither the header nor a query token, so the stream must refuse it with 401.
  EXPECT_EQ(events->status, 401);

  Json out;
  EXPECT_EQ(server.Call("app.App.Nope", Json::array(), out), 404);
  // One argument to a method that takes none is a 400, and the error text names the method and
  // both counts.
  EXPECT_EQ(server.Call("app.App.GetAppInfo", Json::array({1}), out), 400);
  EXPECT_EQ(out["error"], "app.App.GetAppInfo: expects 0 arguments, got 1");
  auto malformed = cli.Post("/api/call", server.AuthHeaders(), "{not json", "application/json");
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->status, 400);

  // Stop's result is read as a wait status, so a death by signal fails the check just as a nonzero
  // exit does.
  int status = server.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace larkspur::e2e
