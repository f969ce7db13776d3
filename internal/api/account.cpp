/*
 * Wraps each console endpoint in a single request. Call gets the account client from the session,
 * sends the request, and turns any failure into a cloud Err with FromErrorValue. A Decoder says
 * where the result sits in the reply's data: Into decodes the whole data value, Member one key of
 * it. Get default-constructs the result, gives Call a decoder that writes into it, and returns it
 * on success. POSTs carry a JSON body; DELETE passes an empty decoder, so any data in the reply is
 * ignored.
 */
#include "internal/api/account.h"

#include <fmt/format.h>

namespace larkspur::api {
namespace {

// Decodes the data into out.
template <typename T>
Decoder Into(T& out) {
  // Captures out by reference, so out must stay alive until Call has returned; every caller keeps
  // it in scope that long.
  return [&out](const Json& data) { return FromJSON(data, out); };
}

// Decodes the member key of the data object into out.
template <typename T>
Decoder Member(const char* key, T& out) {
  // Only the key pointer is captured, so the key must outlive the decoder; all callers pass string
  // literals.
  return [key, &out](const Json& data) -> base::Status {
    if (!data.is_object())
      return base::Error(std::string("cannot unmarshal ") + data.type_name() +
                         " into object");
    auto it = data.find(key);
    // A missing or null member leaves out as it was and succeeds, so ApiKeys returns an empty list
    // when "list" is absent and CreateApiKey returns an empty key when "key" is.
    if (it == data.end() || it->is_null()) return base::Ok();
    // Strings are type-checked here so the error names the key, e.g. "key: cannot unmarshal
    // number".
    if constexpr (std::is_same_v<T, std::string>) {
      if (!it->is_string())
        return base::Error(std::string(key) + ": cannot unmarshal " + it->type_name());
      out = it->template get<std::string>();
      return base::Ok();
    } else {
      return FromJSON(*it, out);
    }
  };
}

// One console call: the account client, the request, the failure as an Err.
base::Status Call(Session& s, std::stop_token stop, std::string_view method,
                  const std::string& path, const Query* query, const Json* body,
                  const Decoder& result) {
  auto client = s.console();
  // Without a usable account client the call stops here, before any request is sent.
  if (!client.ok()) return FromErrorValue(client.error());
  base::Status st = client->Do(stop, method, path, query, body, result);
  if (!st.ok()) return FromErrorValue(st.error());
  return base::Ok();
}

// decoder_for receives out by reference, so the decoder writes straight into the value that is
// returned.
template <typename T>
base::Result<T> Get(Session& s, std::stop_token stop, const std::string& path,
                    const Query* query, auto decoder_for) {
  T out{};
  base::Status st = Call(s, stop, "GET", path, query, nullptr, decoder_for(out));
  if (!st.ok()) return st.error();
  return out;
}

}  // namespace

base::Result<MeResponse> Profile(Session& s, std::stop_token stop) {
  return Get<MeResponse>(s, stop, "/api/console/me", nullptr,
                         [](auto& o) { return Into(o); });
}

base::Result<WalletSummary> GetWalletSummary(Session& s, std::stop_token stop) {
  return Get<WalletSummary>(s, stop, "/api/console/wallet/summary", nullptr,
                            [](auto& o) { return Into(o); });
}

base::Result<LedgerResp> WalletLedger(Session& s, std::stop_token stop, int64_t page,
                                      int64_t page_size) {
  // Page 2 of 15 is sent as "page=2&pageSize=15".
  Query q{{"page", {std::to_string(page)}}, {"pageSize", {std::to_string(page_size)}}};
  return Get<LedgerResp>(s, stop, "/api/console/wallet/ledger", &q,
                         [](auto& o) { return Into(o); });
}

base::Result<std::vector<ApiKeyItem>> ApiKeys(Session& s, std::stop_token stop) {
  return Get<std::vector<ApiKeyItem>>(s, stop, "/api/console/api-keys", nullptr,
                                      [](auto& o) { return Member("list", o); });
}

base::Result<std::string> CreateApiKey(Session& s, std::stop_token stop,
                                       const std::string& name) {
  // An empty name is replaced by the default name.
  Json body = {{"name", name.empty() ? std::string("Larkspur") : name}};
  std::string key;
  base::Status st =
      Call(s, stop, "POST", "/api/console/api-keys", nullptr, &body, Member("key", key));
  if (!st.ok()) return st.error();
  return key;
}

base::Status DeleteApiKey(Session& s, std::stop_token stop, int64_t id) {
  // The empty decoder means only success or failure matters; the reply's data is not read.
  return Call(s, stop, "DELETE", fmt::format("/api/console/api-keys/{}", id), nullptr,
              nullptr, {});
}

base::Result<std::vector<Product>> RechargeProducts(Session& s, std::stop_token stop) {
  return Get<std::vector<Product>>(s, stop, "/api/console/products", nullptr,
                                   [](auto& o) { return Member("list", o); });
}

base::Result<CreateOrderResp> CreateRechargeOrder(Session& s, std::stop_token stop,
                                                  int64_t product_id,
                                                  const std::string& pay_method) {
  Json body = {{"productId", product_id}, {"payMethod", pay_method}};
  CreateOrderResp out;
  base::Status st =
      Call(s, stop, "POST", "/api/console/orders", nullptr, &body, Into(out));
  if (!st.ok()) return st.error();
  return out;
}

base::Result<OrderStatus> QueryRechargeOrder(Session& s, std::stop_token stop,
                                             int64_t order_id) {
  // The order status sits under the "order" member of the data.
  return Get<OrderStatus>(s, stop, fmt::format("/api/console/orders/{}", order_id),
                          nullptr, [](auto& o) { return Member("order", o); });
}

base::Result<std::vector<RechargeOrderItem>> ListRechargeOrders(Session& s,
                                                                std::stop_token stop) {
  // Always the first page of ten, so at most the ten orders the service lists first are returned.
  Query q{{"page", {"1"}}, {"pageSize", {"10"}}};
  ListOrdersResp out;
  base::Status st = Call(s, stop, "GET", "/api/console/orders", &q, nullptr, Into(out));
  if (!st.ok()) return st.error();
  // Only the list is returned; the rest of the reply is dropped.
  return std::move(out.List);
}

}  // namespace larkspur::api
