// The account methods through the registry, against the cloud stand-in,
// with the audit lines they leave in the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/app/app.h"
#include "internal/app/desktop.h"
#include "internal/logging/logging.h"
#include "internal/testutil/testutil.h"
#include "tests/cloud/cloudstub.h"

namespace larkspur::app {
namespace {

using testing::HasSubstr;

// Bind registers the methods under "app.App." plus the name; arguments go as a JSON array in
// declared order.
shell::CallResult Call(shell::Registry& r, const char* name, Json args) {
  const shell::Registry::Method* m = r.Find(std::string("app.App.") + name);
  EXPECT_NE(m, nullptr) << name;
  return r.Call(*m, args);
}

TEST(AccountMethods, AuditedKeyAndOrderOperations) {
  testutil::ScopedHome home;
  testutil::TempDir logs;
  // Logging writes into a temporary directory whose larkspur.log is read back at the end.
  logging::Init(logs.path());
  ASSERT_NE(logging::Global(), nullptr);
  cloudstub::CloudStub stub;
  ASSERT_GT(stub.Start(), 0);
  config::Config cfg = config::Defaults();
  // The session reads its service address from the saved configuration, so this points every
  // account call at the stub.
  cfg.APIBaseURL = stub.BaseURL();
  ASSERT_TRUE(config::Save(cfg).ok());

  App app;
  shell::Registry r;
  app.Bind(r);
  // With no stored token, authState yields nullptr, so the call fails before any request.
  EXPECT_EQ(Call(r, "GetProfile", Json::array()).error, "AUTH_SESSION_EXPIRED");
  ASSERT_EQ(Call(r, "EmailLogin", {"alice@example.com", "alice-password-1"}).kind,
            shell::CallResult::Kind::kOk);
  EXPECT_EQ(Call(r, "GetSessionState", Json::array()).value["userId"], 1001);

  // Error lines are checked on stderr, so stderr is captured across all the audited calls.
  testing::internal::CaptureStderr();
  // An empty name exercises the default key name, which is checked at index 1 of the key list
  // below.
  shell::CallResult key = Call(r, "CreateApiKey", {""});
  ASSERT_EQ(key.kind, shell::CallResult::Kind::kOk) << key.error;
  std::string full = key.value.get<std::string>();
  // An unknown id fails and leaves the failure audit line checked below.
  EXPECT_EQ(Call(r, "DeleteApiKey", {424242}).error, "API_ERROR");
  shell::CallResult order = Call(r, "CreateRechargeOrder", {2, "alipay_page"});
  ASSERT_EQ(order.kind, shell::CallResult::Kind::kOk) << order.error;
  EXPECT_EQ(order.value["payMode"], "page");
  EXPECT_EQ(Call(r, "CreateRechargeOrder", {9, "alipay_page"}).error, "API_ERROR");
  shell::CallResult keys = Call(r, "GetApiKeys", Json::array());
  // Two keys are expected, with the newly created one second.
  ASSERT_EQ(keys.value.size(), 2u);
  EXPECT_EQ(keys.value[1]["keyName"], "Larkspur");
  EXPECT_EQ(Call(r, "DeleteApiKey", Json::array({keys.value[1]["id"]})).kind,
            shell::CallResult::Kind::kOk);
  EXPECT_EQ(Call(r, "Logout", Json::array()).kind, shell::CallResult::Kind::kOk);
  EXPECT_EQ(Call(r, "GetWalletSummary", Json::array()).error, "AUTH_SESSION_EXPIRED");
  std::string err = testing::internal::GetCapturedStderr();

  logging::Global()->Close();
  std::string log = testutil::ReadFile(logs.path() + "/larkspur.log");
  // The expected line uses "50.00" only when the order totals 50; any other total puts "?" there
  // and the match fails.
  std::string amount = order.value["totalAmount"].get<double>() == 50.0 ? "50.00" : "?";
  std::string params_len =
      std::to_string(order.value["payParams"].get<std::string>().size());
  // Each line is a substring check, so their order in the log is not asserted.
  for (const std::string& line : std::vector<std::string>{
           std::string("[INFO] account_methods.cpp:"),
           std::string("高危操作: 创建 API Key name=\"Larkspur\""),
           "API Key 已创建 prefix=\"" + full.substr(0, 10) + "...\"",
           std::string("[INFO] account_methods.cpp:"),
           std::string("高危操作: 删除 API Key keyId=\"424242\""),
           std::string("删除 API Key 失败 error=\"API_ERROR: api key not found\""),
           "金融操作: 创建充值订单 productId=\"2\" payMethod=\"alipay_page\"",
           "充值订单已创建 orderNo=\"" + order.value["orderNo"].get<std::string>() +
               "\" amount=\"" + amount +
               "\" payMethod=\"alipay_page\" payMode=\"page\" payParamsLen=\"" +
               params_len + "\"",
           std::string(
               "创建充值订单失败 productId=\"9\" error=\"API_ERROR: unknown product\""),
           "API Key 已删除 keyId=\"" +
               std::to_string(keys.value[1]["id"].get<int64_t>()) + "\"",
           std::string("全局退出登录"),
       }) {
    EXPECT_THAT(log, HasSubstr(line));
  }
  EXPECT_THAT(err, HasSubstr("[ERROR] account_methods.cpp:"));
  // No secret the stub issued may appear in the log file or on stderr; the payment parameters are
  // checked the same way below.
  for (const std::string& secret : stub.IssuedSecrets()) {
    EXPECT_THAT(log, testing::Not(HasSubstr(secret)));
    EXPECT_THAT(err, testing::Not(HasSubstr(secret)));
  }
  EXPECT_THAT(log, testing::Not(HasSubstr(order.value["payParams"].get<std::string>())));
}

// A desktop whose browser follows the sign-in address at once, the way the
// stand-in's sign-in pages send a user straight back.
class FollowingDesktop : public NullDesktop {
 public:
  bool OpenInBrowser(const std::string& url) override {
    opened.push_back(url);
    size_t path = url.find('/', url.find("//") + 2);
    httplib::Client cli(url.substr(0, path));
    // Redirects are followed so the request goes on through the sign-in page's redirect target, as
    // a browser would.
    cli.set_follow_location(true);
    cli.Get(url.substr(path));
    // Reports the browser as opened whatever the response was.
    return true;
  }
  std::vector<std::string> opened;
};

TEST(AccountMethods, BrowserSignInsAndTheOtherPassThroughMethods) {
  testutil::ScopedHome home;
  cloudstub::CloudStub stub;
  ASSERT_GT(stub.Start(), 0);
  config::Config cfg = config::Defaults();
  cfg.APIBaseURL = stub.BaseURL();
  ASSERT_TRUE(config::Save(cfg).ok());
  App app;
  auto desktop = std::make_shared<FollowingDesktop>();
  app.SetDesktop(desktop);
  shell::Registry r;
  app.Bind(r);

  // Each browser sign-in must leave the session signed in before the next Logout, and opened
  // records the Google address first.
  for (const char* method : {"StartGoogleLogin", "StartLogin"}) {
    shell::CallResult res = Call(r, method, Json::array());
    ASSERT_EQ(res.kind, shell::CallResult::Kind::kOk) << method << ": " << res.error;
    EXPECT_EQ(Call(r, "GetSessionState", Json::array()).value["loggedIn"], true)
        << method;
    ASSERT_EQ(Call(r, "Logout", Json::array()).kind, shell::CallResult::Kind::kOk);
  }
  ASSERT_EQ(desktop->opened.size(), 2u);
  EXPECT_THAT(
      desktop->opened[0],
      testing::StartsWith(stub.BaseURL() + "/api/iam/desktop/oauth/google?redirect="));
  EXPECT_THAT(
      desktop->opened[1],
      testing::StartsWith(stub.BaseURL() + "/static/desktop_oauth.html?redirect="));

  ASSERT_EQ(Call(r, "SendEmailCode", {"carol@example.com"}).kind,
            shell::CallResult::Kind::kOk);
  ASSERT_EQ(
      Call(r, "RegisterEmail", {"carol@example.com", "pw", cloudstub::kEmailCode}).kind,
      shell::CallResult::Kind::kOk);
  // Registration signs the account in, so the profile call now succeeds with the stub's account.
  EXPECT_EQ(Call(r, "GetProfile", Json::array()).value["email"], "user2001@example.com");
  ASSERT_EQ(Call(r, "RefreshToken", Json::array()).kind, shell::CallResult::Kind::kOk);
  Json products = Call(r, "GetRechargeProducts", Json::array()).value;
  ASSERT_EQ(products.size(), 2u);
  Json order =
      Call(r, "CreateRechargeOrder", {products[0]["id"].get<int64_t>(), "wechat_native"})
          .value;
  // The stub maps this pay method to the "qr" mode.
  EXPECT_EQ(order["payMode"], "qr");
  Json status = Call(r, "QueryRechargeOrder", Json::array({order["orderId"]})).value;
  // The dump shows ToJSON's field order and shows that the missing paymentStatus encodes as "".
  EXPECT_EQ(status.dump(), R"({"orderNo":")" + order["orderNo"].get<std::string>() +
                               R"(","paymentStatus":"","orderStatus":"pending"})");
  EXPECT_EQ(Call(r, "ListRechargeOrders", Json::array()).value.size(), 1u);

  // A refresh token the service refuses is its failure; the tokens stay.
  stub.AddFault(
      cloudstub::FaultFromJSON({{"path", "/api/iam/oauth/refresh"}, {"status", 401}}));
  // Refresh leaves the tokens untouched on failure, so the session stays signed in.
  EXPECT_EQ(Call(r, "RefreshToken", Json::array()).error, "AUTH_UNAUTHORIZED");
  EXPECT_EQ(Call(r, "GetSessionState", Json::array()).value["loggedIn"], true);
  // Without a refresh token the session has expired, and the account is signed out.
  cfg = config::Load().config;
  cfg.RefreshToken.clear();
  ASSERT_TRUE(config::Save(cfg).ok());
  // A new App is needed because syncFromConfig ignores the cleared refresh token, so the old
  // AuthState would keep it.
  App fresh;  // a new session, so no cached token state remembers the old one
  shell::Registry r2;
  fresh.Bind(r2);
  // With an empty refresh token, doRefresh fails before any request; the test also expects the
  // stored access token to be cleared.
  EXPECT_EQ(Call(r2, "RefreshToken", Json::array()).error, "AUTH_SESSION_EXPIRED");
  EXPECT_EQ(Call(r2, "GetSessionState", Json::array()).value["loggedIn"], false);
  EXPECT_TRUE(config::Load().config.AccessToken.empty());
}

}  // namespace
}  // namespace larkspur::app
