// The account methods of App: sign-in and sign-out, the session state, the
// profile, wallet, API keys and top-up orders. Creating and deleting a key
// and creating an order leave audit lines in the log (never the key itself).
#include <fmt/format.h>

#include "internal/api/account.h"
#include "internal/api/login.h"
#include "internal/api/session.h"
#include "internal/app/app.h"
#include "internal/app/desktop.h"
#include "internal/logging/logging.h"

namespace larkspur::app {
namespace {

// Renders an error for the audit lines; a failed key delete, for example, logs as "API_ERROR: api
// key not found".
std::string Detail(const base::Error& err) { return api::FromError(err).Detail(); }

}  // namespace

// Creates the Session on first use under cloud_mu_ and keeps it, so every bound method shares one
// Session and its cached token state; the returned reference stays valid because nothing here
// resets cloud_.
api::Session& App::cloudSession() {
  std::lock_guard lock(cloud_mu_);
  if (!cloud_) cloud_ = std::make_shared<api::Session>();
  return *cloud_;
}

void App::BindAccount(shell::Registry& r) {
  using base::Result;
  using base::Status;
  using std::function;
  using std::string;
  // Account calls have no cancel method of their own; the HTTP limits and
  // the sign-in's own limit end them.
  const std::stop_token never;

  // The desktop is fetched for each sign-in and its shared_ptr is copied into the opener, keeping
  // it alive while the flow calls it; the opener reports OpenInBrowser's result.
  auto browser = [this, never](api::BrowserLogin kind) {
    std::shared_ptr<Desktop> d = desktop();
    return api::startOAuthFlow(cloudSession(), never, kind, [d](const std::string& url) {
      return d->OpenInBrowser(url);
    });
  };
  // Each method is registered with its argument names, and callers pass the arguments as an array
  // in that order.
  r.Add("StartLogin", {},
        function<Status()>([browser] { return browser(api::BrowserLogin::kWebPage); }));
  r.Add("StartGoogleLogin", {},
        function<Status()>([browser] { return browser(api::BrowserLogin::kGoogle); }));
  r.Add("EmailLogin", {"email", "password"},
        function<Status(string, string)>([this, never](string email, string password) {
          return api::LoginWithEmail(cloudSession(), never, email, password);
        }));
  r.Add("SendEmailCode", {"email"}, function<Status(string)>([this, never](string email) {
          return api::SendEmailCode(cloudSession(), never, email);
        }));
  r.Add("RegisterEmail", {"email", "password", "code"},
        function<Status(string, string, string)>(
            [this, never](string email, string password, string code) {
              return api::RegisterWithEmail(cloudSession(), never, email, password, code);
            }));
  r.Add("RefreshToken", {}, function<Status()>([this, never] {
          return api::RefreshToken(cloudSession(), never);
        }));
  // Sign-out always reports success.
  r.Add("Logout", {}, function<Status()>([] {
          api::Logout();
          return base::Ok();
        }));
  // Returns the session state as plain JSON rather than as a Result.
  r.Add("GetSessionState", {},
        function<Json()>([] { return api::ToJSON(api::GetSessionState()); }));

  r.Add("GetProfile", {}, function<Result<api::MeResponse>()>([this, never] {
          return api::Profile(cloudSession(), never);
        }));
  r.Add("GetWalletSummary", {}, function<Result<api::WalletSummary>()>([this, never] {
          return api::GetWalletSummary(cloudSession(), never);
        }));
  r.Add("GetWalletLedger", {"page", "pageSize"},
        function<Result<api::LedgerResp>(int64_t, int64_t)>(
            [this, never](int64_t page, int64_t size) {
              return api::WalletLedger(cloudSession(), never, page, size);
            }));
  r.Add("GetApiKeys", {}, function<Result<std::vector<api::ApiKeyItem>>()>([this, never] {
          return api::ApiKeys(cloudSession(), never);
        }));
  r.Add("GetRechargeProducts", {},
        function<Result<std::vector<api::Product>>()>(
            [this, never] { return api::RechargeProducts(cloudSession(), never); }));
  r.Add("QueryRechargeOrder", {"orderId"},
        function<Result<api::OrderStatus>(int64_t)>([this, never](int64_t id) {
          return api::QueryRechargeOrder(cloudSession(), never, id);
        }));
  r.Add("ListRechargeOrders", {},
        function<Result<std::vector<api::RechargeOrderItem>>()>(
            [this, never] { return api::ListRechargeOrders(cloudSession(), never); }));

  r.Add("CreateApiKey", {"name"},
        function<Result<string>(string)>([this, never](string name) -> Result<string> {
          // An empty name becomes "Larkspur".
          if (name.empty()) name = "Larkspur";
          // The audit line comes before the call, so an attempt is logged even when it fails.
          logging::Info("高危操作: 创建 API Key", {"name", name});
          auto key = api::CreateApiKey(cloudSession(), never, name);
          if (!key.ok()) {
            logging::Error("创建 API Key 失败", {"error", Detail(key.error())});
            return key.error();
          }
          // Only the first 10 characters plus "..." are logged; the full key goes back to the
          // caller.
          std::string prefix = key->substr(0, 10) + "...";
          logging::Info("API Key 已创建", {"prefix", prefix});
          return key;
        }));
  r.Add("DeleteApiKey", {"id"},
        function<Status(int64_t)>([this, never](int64_t id) -> Status {
          // The id is turned into text once and reused for the start and end lines.
          std::string key_id = std::to_string(id);
          logging::Info("高危操作: 删除 API Key", {"keyId", key_id});
          Status st = api::DeleteApiKey(cloudSession(), never, id);
          if (!st.ok()) {
            logging::Error("删除 API Key 失败", {"error", Detail(st.error())});
            // A failed delete returns the service's error unchanged after its log line.
            return st;
          }
          logging::Info("API Key 已删除", {"keyId", key_id});
          return st;
        }));
  r.Add(
      "CreateRechargeOrder", {"productId", "payMethod"},
      function<Result<api::CreateOrderResp>(int64_t, string)>(
          [this, never](int64_t product, string method) -> Result<api::CreateOrderResp> {
            std::string product_id = std::to_string(product);
            // Product and method are logged before the request, so a failed order still leaves its
            // attempt in the log.
            logging::Info("金融操作: 创建充值订单",
                          {"productId", product_id, "payMethod", method});
            auto order = api::CreateRechargeOrder(cloudSession(), never, product, method);
            if (!order.ok()) {
              logging::Error("创建充值订单失败",
                             {"productId", product_id, "error", Detail(order.error())});
              return order.error();
            }
            // The amount is printed with two decimals, e.g. 50 as "50.00", and PayParams only by
            // its length, so the payment parameters stay out of the log.
            logging::Info("充值订单已创建",
                          {"orderNo", order->OrderNo, "amount",
                           fmt::format("{:.2f}", order->TotalAmount), "payMethod",
                           order->PayMethod, "payMode", order->PayMode, "payParamsLen",
                           std::to_string(order->PayParams.size())});
            return order;
          }));
}

}  // namespace larkspur::app
