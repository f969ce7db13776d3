// Records of the account service, with their wire keys. Each record lists
// its fields once (Fields); decoding from the service and encoding for the
// interface both go through that list.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace larkspur::api {

using Json = nlohmann::ordered_json;

struct MeResponse {
  // These defaults are the zero values that an absent or null key leaves in place.
  int64_t ID = 0;
  std::string Username, Phone, Email, OAuthProvider;
  bool IsAdmin = false;
  int64_t Status = 0, CreatedAt = 0;
};
struct WalletSummary {
  double Balance = 0, FrozenBalance = 0;
  std::string Currency;
};
struct LedgerItem {
  int64_t ID = 0;
  std::string BizType, Direction;
  double Amount = 0, BalanceAfter = 0;
  std::string Currency, Remark;
  int64_t CreatedAt = 0;
};
struct LedgerResp {
  // Filled from the wire key "list"; Total is taken as sent and is not checked against the list
  // length.
  std::vector<LedgerItem> List;
  int64_t Total = 0;
};
struct ApiKeyItem {
  int64_t ID = 0;
  std::string KeyName, KeyPrefix;
  int64_t Status = 0, LastUsedAt = 0, CreatedAt = 0;
};
struct Product {
  int64_t ID = 0;
  std::string ProductCode, Name, Description;
  double Price = 0;
  std::string Currency;
};
struct CreateOrderResp {
  int64_t OrderID = 0;
  std::string OrderNo;
  double TotalAmount = 0;
  std::string Currency, PayMethod, PayMode, PayParams;
};
struct OrderStatus {
  // OrderStatus_ carries the wire key "orderStatus".
  std::string OrderNo, PaymentStatus, OrderStatus_;
  // Either status counts only when it is exactly "paid"; missing keys decode to empty strings,
  // which count as unpaid.
  bool Paid() const { return PaymentStatus == "paid" || OrderStatus_ == "paid"; }
};
struct RechargeOrderItem {
  int64_t ID = 0;
  std::string ProductName;
  double Amount = 0;
  std::string Status;
  int64_t CreatedAt = 0;
};
struct ListOrdersResp {
  std::vector<RechargeOrderItem> List;
  int64_t Total = 0;
};
// The sign-in answer (EmailLoginResp, TokenResponse).
struct EmailLoginResp {
  std::string AccessToken, RefreshToken;
  int64_t ExpiresIn = 0, UserID = 0;
  bool IsAdmin = false;
};
using TokenResponse = EmailLoginResp;

// Declares the FromJSON and ToJSON pair for one record; LARKSPUR_API_FIELDS in records.cpp defines
// them from the record's field list.
#define LARKSPUR_API_RECORD(T)                  \
  base::Status FromJSON(const Json& j, T& out); \
  Json ToJSON(const T& v);

LARKSPUR_API_RECORD(MeResponse)
LARKSPUR_API_RECORD(WalletSummary)
LARKSPUR_API_RECORD(LedgerItem)
LARKSPUR_API_RECORD(LedgerResp)
LARKSPUR_API_RECORD(ApiKeyItem)
LARKSPUR_API_RECORD(Product)
LARKSPUR_API_RECORD(CreateOrderResp)
LARKSPUR_API_RECORD(OrderStatus)
LARKSPUR_API_RECORD(RechargeOrderItem)
LARKSPUR_API_RECORD(ListOrdersResp)
LARKSPUR_API_RECORD(EmailLoginResp)
#undef LARKSPUR_API_RECORD

// Decodes a JSON array of records ("null" gives an empty list).
template <typename T>
base::Status FromJSON(const Json& j, std::vector<T>& out) {
  // The list is cleared first; when an element fails, out keeps only the elements before it, e.g.
  // two items when the third of three is bad.
  out.clear();
  // An absent key never reaches here because Reader skips it, so absent and null both leave the
  // list empty.
  if (j.is_null()) return base::Ok();
  if (!j.is_array())
    return base::Error(std::string("cannot unmarshal ") + j.type_name() + " into array");
  for (const Json& item : j) {
    T v;
    // The first failing element ends the loop, and its error is returned unchanged with no element
    // index.
    LARKSPUR_RETURN_IF_ERROR(FromJSON(item, v));
    out.push_back(std::move(v));
  }
  return base::Ok();
}

}  // namespace larkspur::api
