// Sign-in and account operations against the cloud stand-in.
#include "internal/api/account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <array>
#include <chrono>
#include <thread>

#include "internal/api/login.h"
#include "internal/base/timeutil.h"
#include "internal/logging/logging.h"
#include "internal/testutil/testutil.h"
#include "tests/cloud/cloudstub.h"

namespace larkspur::api {
namespace {

using cloudstub::CloudStub;
using testing::HasSubstr;

// Gives the cloud Err of an error, or a placeholder whose code can never match, so a non-cloud
// error fails the expectation readably instead of dereferencing null.
const Err& E(const base::Error& e) {
  static const Err none{"<not a cloud error>", "", 0, 0};
  return e.cloud() ? *e.cloud() : none;
}

// Each test gets its own home directory, a running stub and a config that points the session at
// it; home_ is declared first, so it is set up before the stub and session and torn down after
// them.
class AccountTest : public testing::Test {
 protected:
  void SetUp() override {
    // A non-positive result from Start stops the test before any config is written.
    ASSERT_GT(stub_.Start(), 0);
    config::Config cfg = config::Defaults();
    cfg.APIBaseURL = stub_.BaseURL();
    ASSERT_TRUE(config::Save(cfg).ok());
  }
  // Reads the config from disk each time, so it shows what sign-in and sign-out stored.
  config::Config Cfg() { return config::Load().config; }

  testutil::ScopedHome home_;
  CloudStub stub_;
  Session s_;
};

TEST_F(AccountTest, EmailSignInStoresTokensAndProvisionsOneKey) {
  // The wrong password fails with the service's own code and message, not a generic HTTP error.
  base::Status st = LoginWithEmail(s_, {}, "alice@example.com", "wrong");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(E(st.error()).Code, "AUTH_WRONG_CREDENTIALS");
  EXPECT_EQ(E(st.error()).Message, "invalid email or password");

  ASSERT_TRUE(LoginWithEmail(s_, {}, "alice@example.com", "alice-password-1").ok());
  config::Config cfg = Cfg();
  EXPECT_THAT(cfg.AccessToken, testing::StartsWith("at_"));
  EXPECT_EQ(cfg.UserID, 1001);
  // Expiry is about now plus an hour, within 5 seconds.
  EXPECT_NEAR(cfg.TokenExpires, base::NowMillis() / 1000 + 3600, 5);
  EXPECT_THAT(cfg.LarkAPIKey, testing::StartsWith("sk-lark-"));
  SessionState state = GetSessionState();
  EXPECT_TRUE(state.LoggedIn);
  EXPECT_TRUE(state.HasApiKey);
  // Pins the exact JSON layout and key order of the session state.
  EXPECT_EQ(
      ToJSON(state).dump(),
      fmt::format(R"({{"loggedIn":true,"hasApiKey":true,"userId":1001,"expiresAt":{}}})",
                  cfg.TokenExpires));

  // A later sign-in with a stored key creates none.
  ASSERT_TRUE(LoginWithEmail(s_, {}, "alice@example.com", "alice-password-1").ok());
  // The second sign-in found the stored key, so the key endpoint was posted to only once.
  EXPECT_EQ(stub_.Count("POST", "/api/console/api-keys"), 1);
  auto keys = ApiKeys(s_, {});
  ASSERT_TRUE(keys.ok());
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].KeyName, "Larkspur");

  Logout();
  // Signing out twice must not fail or throw.
  Logout();  // signed out already: still fine
  cfg = Cfg();
  EXPECT_TRUE(cfg.AccessToken.empty() && cfg.RefreshToken.empty() &&
              cfg.LarkAPIKey.empty());
  EXPECT_EQ(cfg.TokenExpires, 0);
  EXPECT_FALSE(GetSessionState().LoggedIn);
  size_t before = stub_.Requests().size();
  auto me = Profile(s_, {});
  EXPECT_EQ(E(me.error()).Code, "AUTH_SESSION_EXPIRED");
  // An unchanged request count proves Profile failed locally, without reaching the service.
  EXPECT_EQ(stub_.Requests().size(), before);
}

TEST_F(AccountTest, RegistrationNeedsTheMailedCode) {
  ASSERT_TRUE(SendEmailCode(s_, {}, "new@example.com").ok());
  // A wrong code is rejected; only the stub's mailed code registers.
  base::Status st = RegisterWithEmail(s_, {}, "new@example.com", "pw", "000000");
  EXPECT_EQ(E(st.error()).Message, "invalid code");
  ASSERT_TRUE(
      RegisterWithEmail(s_, {}, "new@example.com", "pw", cloudstub::kEmailCode).ok());
  EXPECT_TRUE(GetSessionState().LoggedIn);

  // A service answer without a token is refused.
  stub_.AddFault(cloudstub::FaultFromJSON({{"path", "/api/iam/login-email"},
                                           {"status", 200},
                                           {"body", R"({"code":200,"data":{}})"}}));
  // The fault above makes the login reply 200 with empty data, which must be refused rather than
  // stored.
  st = LoginWithEmail(s_, {}, "alice@example.com", "alice-password-1");
  EXPECT_EQ(E(st.error()).Detail(), "API_ERROR: login returned no token");
}

TEST_F(AccountTest, ConsoleOperations) {
  ASSERT_TRUE(LoginWithEmail(s_, {}, "bob@example.com", "bob-password-2").ok());
  auto me = Profile(s_, {});
  ASSERT_TRUE(me.ok());
  EXPECT_EQ(me->Email, "bob@example.com");
  // This account is an admin on the stub.
  EXPECT_TRUE(me->IsAdmin);
  auto wallet = GetWalletSummary(s_, {});
  ASSERT_TRUE(wallet.ok());
  EXPECT_EQ(wallet->Currency, "CNY");
  auto page2 = WalletLedger(s_, {}, 2, 15);
  ASSERT_TRUE(page2.ok());
  // 23 ledger entries with 15 per page leave 23 - 15 = 8 on page 2.
  EXPECT_EQ(page2->Total, 23);
  EXPECT_EQ(page2->List.size(), 8u);
  EXPECT_EQ(stub_.Requests().back().query, "page=2&pageSize=15");

  auto key = CreateApiKey(s_, {}, "");
  ASSERT_TRUE(key.ok());
  auto keys = ApiKeys(s_, {});
  ASSERT_EQ(keys->size(), 2u);  // the provisioned one and this one
  // The key created with an empty name was given the default name.
  EXPECT_EQ(keys->back().KeyName, "Larkspur");
  EXPECT_TRUE(DeleteApiKey(s_, {}, keys->back().ID).ok());
  // An unknown ID fails with the service's message, and its numeric code lands in the API field.
  base::Status gone = DeleteApiKey(s_, {}, 999);
  EXPECT_EQ(E(gone.error()).Detail(), "API_ERROR: api key not found");
  EXPECT_EQ(E(gone.error()).API, 40404);

  auto products = RechargeProducts(s_, {});
  ASSERT_TRUE(products.ok());
  ASSERT_EQ(products->size(), 2u);
  auto order = CreateRechargeOrder(s_, {}, (*products)[0].ID, "wechat_native");
  ASSERT_TRUE(order.ok());
  // This pay method yields a QR-style payment.
  EXPECT_EQ(order->PayMode, "qr");
  // ToJSON writes the order ID under "orderId".
  EXPECT_EQ(ToJSON(*order)["orderId"], order->OrderID);
  auto status = QueryRechargeOrder(s_, {}, order->OrderID);
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(status->Paid());
  stub_.PayOrder(order->OrderID);
  status = QueryRechargeOrder(s_, {}, order->OrderID);
  EXPECT_TRUE(status->Paid());  // orderStatus paid, paymentStatus empty
  auto orders = ListRechargeOrders(s_, {});
  ASSERT_TRUE(orders.ok());
  ASSERT_EQ(orders->size(), 1u);
  // ListRechargeOrders always asks for the first page of ten.
  EXPECT_EQ(stub_.Requests().back().query, "page=1&pageSize=10");
}

// ---- browser sign-in ------------------------------------------------------------------

std::string Param(const std::string& url, const std::string& key) {
  // Returns the URL-decoded value of one query parameter, or "" when it is absent; matching on key
  // + "=" keeps "state" from matching a parameter such as "states".
  size_t at = url.find("?");
  std::string query = at == std::string::npos ? "" : url.substr(at + 1);
  // With no '?' the query is empty and the loop looks at a single empty pair before returning "".
  for (size_t pos = 0; pos <= query.size();) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string pair = query.substr(pos, amp - pos);
    if (pair.starts_with(key + "="))
      return httplib::detail::decode_url(pair.substr(key.size() + 1), true);
    pos = amp + 1;
  }
  return "";
}

// A browser that opens: it runs f on the address.
Opener Opens(std::function<void(const std::string&)> f) {
  // Reports the browser as opened, so the sign-in goes on to wait for a callback.
  return [f = std::move(f)](const std::string& url) {
    f(url);
    return true;
  };
}

// One callback case: what the browser sends and how the sign-in must react.
struct Callback {
  std::string query;  // appended to the redirect; "{state}" is replaced
  bool ends;          // false: answered and ignored, the sign-in goes on
  // Expected Err code when the callback ends the sign-in; unused otherwise.
  std::string want_code;
  // Expected Err message when the callback ends the sign-in; unused otherwise.
  std::string want_message;
  std::string want_page;  // text expected in the page
};

TEST_F(AccountTest, CallbackCases) {
  // Wrong, missing or absent state is answered with 400 and ignored; the right state ends the
  // sign-in even with an error, with no token, or with a code the service rejects.
  auto cases = std::to_array<Callback>({
      {"error=access_denied&accessToken=x&state={state}", true, "API_ERROR",
       "oauth error: access_denied", "您已取消登录"},
      {"code=abc&state=not-the-state", false, "", "", "安全验证失败"},
      {"accessToken=x", false, "", "", "安全验证失败"},
      {"error=access_denied", false, "", "", "安全验证失败"},
      {"", false, "", "", "安全验证失败"},
      {"state={state}", true, "BAD_REQUEST", "oauth: no token or code in callback", ""},
      {"code=unknown&state={state}", true, "API_ERROR", "invalid code", "正在验证身份"},
  });
  for (const Callback& c : cases) {
    std::string page;
    int other_status = 0, status = 0;
    base::Status st =
        startOAuthFlow(s_, {}, BrowserLogin::kGoogle, Opens([&](const std::string& url) {
          std::string redirect = Param(url, "redirect"), state = Param(url, "state");
          // Every flow must send a state of exactly 43 characters.
          EXPECT_EQ(state.size(), 43u);
          auto fill = [&](std::string q) {
            // Replaces the placeholder, seven characters long, with the real state.
            if (size_t at = q.find("{state}"); at != std::string::npos) q.replace(at, 7, state);
            return q;
          };
          std::string host_port = redirect.substr(7, redirect.find("/oauth") - 7);
          httplib::Client cli("http://" + host_port);
          other_status = cli.Get("/other")->status;  // only the callback route answers
          auto res = cli.Get("/oauth/callback?" + fill(c.query));
          ASSERT_TRUE(res);
          EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
          page = res->body;
          status = res->status;
          // The sign-in still waits: the right callback ends it.
          if (!c.ends) {
            // This follow-up carries the right state, so it ends the sign-in with "oauth error:
            // later"; the checks below expect exactly that for the non-ending cases.
            ASSERT_TRUE(cli.Get("/oauth/callback?" + fill("error=later&state={state}")));
          }
        }));
    ASSERT_FALSE(st.ok()) << c.query;
    EXPECT_EQ(E(st.error()).Code, c.ends ? c.want_code : "API_ERROR") << c.query;
    EXPECT_EQ(E(st.error()).Message, c.ends ? c.want_message : "oauth error: later") << c.query;
    EXPECT_THAT(page, HasSubstr(c.want_page)) << c.query;
    if (!c.ends) {
      EXPECT_EQ(status, 400) << c.query;
    }
    // The unknown route gets 404 in every case.
    EXPECT_EQ(other_status, 404);
  }
  // No case stored a token.
  EXPECT_TRUE(Cfg().AccessToken.empty());
}

TEST_F(AccountTest, CallbackWithTokensAndAMalformedLifetime) {
  base::Status st =
      startOAuthFlow(s_, {}, BrowserLogin::kWebPage, Opens([&](const std::string& url) {
        // The web-page login opens the stub's desktop page with a local redirect address.
        EXPECT_THAT(url,
                    testing::StartsWith(
                        stub_.BaseURL() +
                        "/static/desktop_oauth.html?redirect=http%3A%2F%2F127.0.0.1%3A"));
        std::string redirect = Param(url, "redirect"), state = Param(url, "state");
        // The client targets the redirect address up to its "/oauth" path.
        httplib::Client cli(redirect.substr(0, redirect.find("/oauth")));
        // "12s" is not a plain number and "TRUE" is not lower case: the expiry comes out about now
        // and the account is not marked admin, so the session counts as signed out although tokens
        // were stored.
        auto res = cli.Get(
            "/oauth/"
            "callback?accessToken=at_x&refreshToken=rt_y&expiresIn=12s&userId=77&isAdmin="
            "TRUE&state=" +
            state);
        ASSERT_TRUE(res);
        EXPECT_THAT(res->body, HasSubstr("登录成功"));
      }));
  ASSERT_TRUE(st.ok()) << E(st.error()).Detail();
  config::Config cfg = Cfg();
  EXPECT_EQ(cfg.AccessToken, "at_x");
  EXPECT_EQ(cfg.UserID, 77);
  EXPECT_FALSE(cfg.IsAdmin);
  EXPECT_NEAR(cfg.TokenExpires, base::NowMillis() / 1000, 2);
  EXPECT_FALSE(GetSessionState().LoggedIn);
}

TEST_F(AccountTest, GoogleCodeIsExchangedThroughTheService) {
  base::Status st =
      startOAuthFlow(s_, {}, BrowserLogin::kGoogle, Opens([&](const std::string& url) {
        // The stand-in's consent page sends the browser straight back with a code.
        httplib::Client cli(stub_.BaseURL());
        // Following redirects lets the stub's consent page send the client on to the local
        // callback with a code.
        cli.set_follow_location(true);
        auto res = cli.Get(url.substr(stub_.BaseURL().size()));
        ASSERT_TRUE(res);
        EXPECT_THAT(res->body, HasSubstr("正在验证身份"));
      }));
  ASSERT_TRUE(st.ok()) << E(st.error()).Detail();
  // The code was exchanged with the service exactly once.
  EXPECT_EQ(stub_.Count("POST", "/api/iam/oauth/google/callback"), 1);
  EXPECT_TRUE(GetSessionState().LoggedIn);
  EXPECT_EQ(Cfg().UserID, 1001);
}

TEST_F(AccountTest, NoCallbackTimesOutAndReleasesThePort) {
  int port = 0;
  auto started = std::chrono::steady_clock::now();
  // The 300 ms wait must end the sign-in well within 2 seconds.
  base::Status st = startOAuthFlow(
      s_, {}, BrowserLogin::kGoogle,
      Opens([&](const std::string& url) {
        std::string redirect = Param(url, "redirect");
        // The port is the number after the redirect's last ':'.
        port = std::stoi(redirect.substr(redirect.rfind(':') + 1));
      }),
      std::chrono::milliseconds(300));
  EXPECT_EQ(E(st.error()).Detail(), "NETWORK_TIMEOUT: login timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(std::chrono::milliseconds(300));
  // Nothing listens on the port after the sign-in returned.
  EXPECT_FALSE(cli.Get("/oauth/callback"));
}

// Without a browser to open the page in, the sign-in ends at once instead
// of waiting for a callback that cannot come, and its port is released.
TEST_F(AccountTest, NoBrowserEndsTheSignInAtOnce) {
  int port = 0;
  auto started = std::chrono::steady_clock::now();
  // Returning false means no browser could be opened.
  base::Status st = startOAuthFlow(s_, {}, BrowserLogin::kGoogle, [&](const std::string& url) {
    std::string redirect = Param(url, "redirect");
    port = std::stoi(redirect.substr(redirect.rfind(':') + 1));
    return false;
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(E(st.error()).Code, "BROWSER_UNAVAILABLE");
  // The sign-in must not wait out the normal callback timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(std::chrono::milliseconds(300));
  EXPECT_FALSE(cli.Get("/oauth/callback"));
}

// ---- secrets -------------------------------------------------------------------------

// Signs in, refreshes, creates keys and fails a few calls with logging on,
// then looks for every token, key and password in the log and on stderr.
TEST_F(AccountTest, NoSecretReachesTheLogOrStandardError) {
  testutil::TempDir logs;
  logging::Init(logs.path());
  ASSERT_NE(logging::Global(), nullptr);
  // Capturing starts before any call, so every stderr line is checked.
  testing::internal::CaptureStderr();
  std::vector<std::string> errors;
  auto note = [&](const base::Status& st) {
    if (!st.ok()) errors.push_back(st.error().message() + " " + E(st.error()).Detail());
  };
  note(LoginWithEmail(s_, {}, "alice@example.com", "not-alices-password"));
  note(LoginWithEmail(s_, {}, "alice@example.com", "alice-password-1"));
  // Expiring the access tokens makes the next call take the refresh path before it succeeds.
  stub_.ExpireAccessTokens();
  auto key = CreateApiKey(s_, {}, "second");
  ASSERT_TRUE(key.ok());
  note(RefreshToken(s_, {}));
  stub_.AddFault(
      cloudstub::FaultFromJSON({{"path", "/api/console/me"}, {"status", 500}}));
  // The 500 writes the "api: HTTP error" log line; the error itself is swapped for a plain one
  // that carries no service text.
  note(Profile(s_, {}).ok() ? base::Ok() : base::Status(base::Error("x")));
  stub_.ExpireAccessTokens();
  stub_.AddFault(
      cloudstub::FaultFromJSON({{"path", "/api/iam/oauth/refresh"}, {"status", 500}}));
  auto me = Profile(s_, {});
  ASSERT_FALSE(me.ok());
  note(me.error());
  // Closing flushes the log before it is read.
  logging::Global()->Close();
  std::string err = testing::internal::GetCapturedStderr();
  std::string log = testutil::ReadFile(logs.path() + "/larkspur.log");
  EXPECT_THAT(log, HasSubstr("api: token refresh failed"));
  EXPECT_THAT(log, HasSubstr("api: HTTP error"));
  std::vector<std::string> secrets = stub_.IssuedSecrets();
  secrets.push_back("alice-password-1");
  secrets.push_back("not-alices-password");
  // At least eight secrets, so the search below cannot pass vacuously.
  ASSERT_GE(secrets.size(), 8u);
  for (const std::string& secret : secrets) {
    EXPECT_THAT(log, testing::Not(HasSubstr(secret)));
    EXPECT_THAT(err, testing::Not(HasSubstr(secret)));
    // The error texts the caller would see are searched as well.
    for (const std::string& e : errors) EXPECT_THAT(e, testing::Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace larkspur::api
