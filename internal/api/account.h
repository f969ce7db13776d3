// The account operations: profile, wallet, API keys and top-up orders. Each
// is one request with the account client (Session::console), so it carries
// the access token and recovers from an expired one by one refresh; without
// a signed-in account it fails with AUTH_SESSION_EXPIRED and sends nothing.
// Every failure is an Err.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "internal/api/records.h"
#include "internal/api/session.h"

namespace larkspur::api {

base::Result<MeResponse> Profile(Session& s, std::stop_token stop);
base::Result<WalletSummary> GetWalletSummary(Session& s, std::stop_token stop);
base::Result<LedgerResp> WalletLedger(Session& s, std::stop_token stop, int64_t page,
                                      int64_t page_size);
base::Result<std::vector<ApiKeyItem>> ApiKeys(Session& s, std::stop_token stop);
// An empty name is sent as "Larkspur". Returns the full key (shown only once).
base::Result<std::string> CreateApiKey(Session& s, std::stop_token stop,
                                       const std::string& name);
base::Status DeleteApiKey(Session& s, std::stop_token stop, int64_t id);
base::Result<std::vector<Product>> RechargeProducts(Session& s, std::stop_token stop);
base::Result<CreateOrderResp> CreateRechargeOrder(Session& s, std::stop_token stop,
                                                  int64_t product_id,
                                                  const std::string& pay_method);
base::Result<OrderStatus> QueryRechargeOrder(Session& s, std::stop_token stop,
                                             int64_t order_id);
base::Result<std::vector<RechargeOrderItem>> ListRechargeOrders(Session& s,
                                                                std::stop_token stop);

}  // namespace larkspur::api
