/*
 * Tests three things in the app layer. It checks how protected system roots are split so user
 * homes and drives inside them stay usable, what the bound app.App.GetAppInfo call reports, and
 * how GetConfig and SaveConfig keep stored credentials away from the page. Each test binds a fresh
 * App into a shell::Registry and calls methods by full name with a JSON argument array.
 */
#include "internal/app/app.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/app/tidy.h"
#include "internal/engine/validator.h"
#include "internal/testutil/testutil.h"

namespace larkspur::app {
namespace {

// Homes and drives that some systems keep inside system trees stay the
// user's: the tree around them stays protected, they do not.
TEST(ProtectedRoots, UserPlacesAreCarvedOut) {
  // A fake folder tree in which each key lists its subfolders; carveUserPlaces sees it only
  // through the children lambda, so no real filesystem is read.
  const std::map<std::string, std::vector<std::string>> tree = {
      {"/var", {"/var/home", "/var/lib", "/var/log"}},
      {"/var/home", {"/var/home/alice", "/var/home/bob"}},
      {"/run", {"/run/media", "/run/user"}},
      {"/run/media", {"/run/media/alice", "/run/media/bob"}},
  };
  auto children = [&](const std::string& dir) {
    auto it = tree.find(dir);
    return it == tree.end() ? std::vector<std::string>{} : it->second;
  };
  const std::vector<std::string> roots = {"/usr", "/var", "/run", "/etc"};
  const std::vector<std::string> places = {"/home/alice", "/var/home/alice",
                                           "/run/media/alice", "/media/alice", "/mnt"};
  // Expected trace: /var holds /var/home, which holds a user place, so /var gives way to its three
  // children. /var/home in turn gives way to its children other than that place, and /run splits
  // the same way through /run/media. Places outside every root (/home/..., /media/..., /mnt)
  // change nothing, and untouched roots keep their order.
  const std::vector<std::string> carved = carveUserPlaces(roots, places, children);
  EXPECT_EQ(carved, (std::vector<std::string>{"/usr", "/var/home/bob", "/var/lib", "/var/log",
                                              "/run/media/bob", "/run/user", "/etc"}));
  // Nothing to carve: the list is kept as it is.
  EXPECT_EQ(carveUserPlaces(roots, {"/home/alice", "/mnt"}, children), roots);

  struct Case {
    std::string root;
    bool allowed;
  };
  // Each case plans one move under a different source root, and the validator keeps the operation
  // only when that root is clear of every carved root. A user's own folders pass, while the other
  // home and the rest of /var and /run stay blocked.
  for (const Case& c : std::vector<Case>{{"/var/home/alice/Downloads", true},
                                         {"/run/media/alice/STICK", true},
                                         {"/var/home/bob/Downloads", false},
                                         {"/var/lib/app", false},
                                         {"/run/user/1000", false}}) {
    domain::OperationPlan plan;
    plan.TaskID = "t";
    plan.SourceRoot = c.root;
    domain::Operation op;
    op.ID = "1";
    op.Type = "move";
    op.SourceRel = "a.pdf";
    op.TargetRel = "Documents/a.pdf";
    plan.Operations.push_back(op);
    engine::ValidatedPlan v = engine::PlanValidator().Validate(&plan, carved);
    EXPECT_EQ(v.Operations.size(), c.allowed ? 1u : 0u) << c.root;
  }
}

// Finds a bound method by its full name and calls it with the text parsed as its argument array,
// e.g. "[]" for none.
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
  // Credentials are saved straight to the stored config first, so GetConfig must blank them while
  // still returning the user id and expiry.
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

  // The second save changes credentials, the API base address, the theme and the collision policy.
  // Only the theme may take effect, and the unknown policy is expected to come back as
  // auto_rename.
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

  // A field of the wrong JSON type makes the call end with kBadArgs instead of kOk.
  EXPECT_EQ(Call(r, "app.App.SaveConfig", R"([{"theme": 3}])").kind,
            shell::CallResult::Kind::kBadArgs);
}

}  // namespace
}  // namespace larkspur::app
