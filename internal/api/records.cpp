/*
 * Converts the account service's JSON records to and from the structs in records.h. Each record's
 * field list is written once through LARKSPUR_API_FIELDS as a generic lambda that calls its
 * argument with every wire key and member. Decode passes it a Reader, which type-checks and fills
 * members. Encode passes it a Writer, which copies members into an ordered object in list order.
 * Vector members decode through the header's vector FromJSON and encode through each element's
 * ToJSON.
 */
#include "internal/api/records.h"

#include <type_traits>

namespace larkspur::api {
namespace {

// Decoding follows the service's typing: a missing or null key keeps the
// zero value, a value of another type is an error naming the key.
struct Reader {
  const Json& j;
  // Holds only the first failure; once it is set, later keys are skipped, so the message names the
  // earliest bad key in list order.
  std::string error;

  template <typename V>
  void operator()(const char* key, V& out) {
    if (!error.empty()) return;
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    const Json& v = *it;
    bool ok = false;
    if constexpr (std::is_same_v<V, std::string>) {
      ok = v.is_string();
      if (ok) out = v.get<std::string>();
    } else if constexpr (std::is_same_v<V, bool>) {
      ok = v.is_boolean();
      if (ok) out = v.get<bool>();
    } else if constexpr (std::is_same_v<V, int64_t>) {
      // Only an integral JSON number fits an int64_t member, so 12.5 for "id" fails with "id:
      // cannot unmarshal number", while the double branch below takes any number and turns 5 into
      // 5.0.
      ok = v.is_number_integer();
      if (ok) out = v.get<int64_t>();
    } else if constexpr (std::is_same_v<V, double>) {
      ok = v.is_number();
      if (ok) out = v.get<double>();
    } else {
      // Nested members, the vectors here, decode recursively and the inner message gets this key
      // as a prefix, e.g. a string amount inside a ledger list reads "list: amount: cannot
      // unmarshal string".
      base::Status st = FromJSON(v, out);
      if (!st.ok()) {
        error = std::string(key) + ": " + st.error().message();
      }
      return;
    }
    if (!ok) error = std::string(key) + ": cannot unmarshal " + v.type_name();
  }
};

struct Writer {
  Json& j;
  template <typename V>
  void operator()(const char* key, const V& v) {
    if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, bool> ||
                  std::is_same_v<V, int64_t> || std::is_same_v<V, double>) {
      // Scalars are assigned as they are, so default values are written too: a missing
      // paymentStatus encodes as "".
      j[key] = v;
    } else {
      // Any other member is iterated as a list of records; an empty vector becomes [] rather than
      // null.
      Json arr = Json::array();
      for (const auto& item : v) arr.push_back(ToJSON(item));
      j[key] = std::move(arr);
    }
  }
};

template <typename T, typename F>
base::Status Decode(const Json& j, T& out, F fields) {
  // A non-object top level such as an array fails with "cannot unmarshal array into object" before
  // any field is read.
  if (!j.is_object())
    return base::Error(std::string("cannot unmarshal ") + j.type_name() + " into object");
  Reader r{j, {}};
  fields(r, out);
  if (!r.error.empty()) return base::Error(r.error);
  return base::Ok();
}

template <typename T, typename F>
Json Encode(const T& v, F fields) {
  Json j = Json::object();
  Writer w{j};
  // The field lambda takes T& so that decoding can fill it; Writer only reads through it, so the
  // const is cast away to reuse the same list.
  fields(w, const_cast<T&>(v));
  return j;
}

}  // namespace

// Puts each record's field lambda in an unnamed namespace and defines FromJSON and ToJSON over it,
// so a key is paired with its member in one place for both directions.
#define LARKSPUR_API_FIELDS(T, ...)                                                  \
  namespace {                                                                        \
  auto Fields##T = [](auto& f, T& r) { __VA_ARGS__; };                               \
  }                                                                                  \
  base::Status FromJSON(const Json& j, T& out) { return Decode(j, out, Fields##T); } \
  Json ToJSON(const T& v) { return Encode(v, Fields##T); }

LARKSPUR_API_FIELDS(MeResponse, f("id", r.ID); f("username", r.Username);
                    f("phone", r.Phone); f("email", r.Email);
                    f("oauthProvider", r.OAuthProvider); f("isAdmin", r.IsAdmin);
                    f("status", r.Status); f("createdAt", r.CreatedAt))
LARKSPUR_API_FIELDS(WalletSummary, f("balance", r.Balance);
                    f("frozenBalance", r.FrozenBalance); f("currency", r.Currency))
LARKSPUR_API_FIELDS(LedgerItem, f("id", r.ID); f("bizType", r.BizType);
                    f("direction", r.Direction); f("amount", r.Amount);
                    f("balanceAfter", r.BalanceAfter); f("currency", r.Currency);
                    f("remark", r.Remark); f("createdAt", r.CreatedAt))
LARKSPUR_API_FIELDS(LedgerResp, f("list", r.List); f("total", r.Total))
LARKSPUR_API_FIELDS(ApiKeyItem, f("id", r.ID); f("keyName", r.KeyName);
                    f("keyPrefix", r.KeyPrefix); f("status", r.Status);
                    f("lastUsedAt", r.LastUsedAt); f("createdAt", r.CreatedAt))
LARKSPUR_API_FIELDS(Product, f("id", r.ID); f("productCode", r.ProductCode);
                    f("name", r.Name); f("description", r.Description);
                    f("price", r.Price); f("currency", r.Currency))
LARKSPUR_API_FIELDS(CreateOrderResp, f("orderId", r.OrderID); f("orderNo", r.OrderNo);
                    f("totalAmount", r.TotalAmount); f("currency", r.Currency);
                    f("payMethod", r.PayMethod); f("payMode", r.PayMode);
                    f("payParams", r.PayParams))
LARKSPUR_API_FIELDS(OrderStatus, f("orderNo", r.OrderNo);
                    f("paymentStatus", r.PaymentStatus); f("orderStatus", r.OrderStatus_))
LARKSPUR_API_FIELDS(RechargeOrderItem, f("id", r.ID); f("productName", r.ProductName);
                    f("amount", r.Amount); f("status", r.Status);
                    f("createdAt", r.CreatedAt))
LARKSPUR_API_FIELDS(ListOrdersResp, f("list", r.List); f("total", r.Total))
LARKSPUR_API_FIELDS(EmailLoginResp, f("accessToken", r.AccessToken);
                    f("refreshToken", r.RefreshToken); f("expiresIn", r.ExpiresIn);
                    f("userId", r.UserID); f("isAdmin", r.IsAdmin))

}  // namespace larkspur::api
