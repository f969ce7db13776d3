#include "internal/app/app.h"

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace larkspur::app {
namespace {

shell::CallResult Call(shell::Registry& r, const char* name, const char* args) {
  const shell::Registry::Method* m = r.Find(name);
  EXPECT_NE(m, nullptr) << name;
  return r.Call(*m, Json::parse(args));
}

TEST(AppTest, AppInfo) {
  App app;
  shell::Registry r;
  app.Bind(r);
  shell::CallResult res = Call(r, "app.App.GetAppInfo", "[]");
  ASSERT_EQ(res.kind, shell::CallResult::Kind::kOk);
  EXPECT_EQ(res.value["name"], "Larkspur");
  EXPECT_EQ(res.value["version"], "1.4.0");
  EXPECT_EQ(res.value["platform"], "linux");
  EXPECT_EQ(res.value["description"], "文件智能整理工具");
  EXPECT_EQ(res.value["buildTime"].get<std::string>().size(), 20u);
}

TEST(AppTest, SaveConfigKeepsCredentials) {
  testutil::ScopedHome home;
  config::Config stored = config::Defaults();
  stored.AccessToken = "secret-token";
  stored.RefreshToken = "secret-refresh";
  stored.LarkAPIKey = "sk-secret";
  stored.UserID = 42;
  stored.TokenExpires = 1900000000;
  stored.APIBaseURL = "https://stored.example";
  ASSERT_TRUE(config::Save(stored).ok());

  App app;
  shell::Registry r;
  app.Bind(r);
  Json sent = Call(r, "app.App.GetConfig", "[]").value;
  // The credentials never reach the page; the rest of the sign-in state does.
  EXPECT_EQ(sent["accessToken"], "");
  EXPECT_EQ(sent["refreshToken"], "");
  EXPECT_EQ(sent["larkApiKey"], "");
  EXPECT_EQ(sent.dump().find("secret"), std::string::npos);
  EXPECT_EQ(sent["userId"], 42);
  EXPECT_EQ(sent["tokenExpires"], 1900000000);
  // Saving the page's copy back keeps the stored credentials.
  shell::CallResult same =
      Call(r, "app.App.SaveConfig", Json::array({sent}).dump().c_str());
  ASSERT_EQ(same.kind, shell::CallResult::Kind::kOk) << same.error;
  EXPECT_EQ(config::Load().config.RefreshToken, "secret-refresh");
  EXPECT_EQ(config::Load().config.LarkAPIKey, "sk-secret");

  sent["accessToken"] = "forged";
  sent["apiBaseURL"] = "https://evil.example";
  sent["theme"] = "dark";
  sent["collisionPolicy"] = "bogus";
  Json args = Json::array({sent});
  shell::CallResult res = Call(r, "app.App.SaveConfig", args.dump().c_str());
  ASSERT_EQ(res.kind, shell::CallResult::Kind::kOk) << res.error;

  config::Config now = config::Load().config;
  EXPECT_EQ(now.AccessToken, "secret-token");
  EXPECT_EQ(now.APIBaseURL, "https://stored.example");
  EXPECT_EQ(now.Theme, "dark");
  EXPECT_EQ(now.CollisionPolicy, "auto_rename");

  EXPECT_EQ(Call(r, "app.App.SaveConfig", R"([{"theme": 3}])").kind,
            shell::CallResult::Kind::kBadArgs);
}

}  // namespace
}  // namespace larkspur::app
