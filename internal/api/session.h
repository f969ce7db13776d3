// The cloud session of the application: the clients for anonymous, bearer,
// AI-gateway and account calls, and the account's token state with its
// single-flight refresh.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "internal/api/client.h"
#include "internal/api/gateway.h"
#include "internal/config/config.h"

namespace larkspur::api {

// Stores refreshed tokens: (access token, refresh token, lifetime in seconds).
using PersistFn =
    std::function<void(const std::string&, const std::string&, int64_t expires_in)>;

// The token state of the signed-in account, shared by all account calls.
class AuthState {
 public:
  AuthState(std::string base_url, std::string access, std::string refresh,
            PersistFn persist);

  // The current access token.
  std::string AccessToken() const;
  // Refreshes now; success only with a non-empty access token. Concurrent
  // callers share one refresh; a waiter whose own token fires stops waiting.
  base::Result<std::string> Refresh(std::stop_token stop);

  // Takes over tokens from the configuration when they are set and differ.
  void syncFromConfig(const std::string& access, const std::string& refresh);

 private:
  struct Flight {
    bool done = false;
    std::string access;
    std::optional<base::Error> err;
  };
  base::Result<std::string> doRefresh(std::stop_token stop, int64_t* expires_in,
                                      std::string* new_refresh);

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::string base_url_;
  std::string access_;
  std::string refresh_;
  PersistFn persist_;
  std::shared_ptr<Flight> in_flight_;
};

// Loads the configuration, or the fresh default record when that fails.
config::Config loadCfg();
// The service base URL: lark_api_url, else api_base_url, else the built-in one.
std::string ServiceBaseURL(const config::Config& cfg);
// Stores refreshed tokens in the configuration (nothing when it cannot load).
void persistTokens(const std::string& access, const std::string& refresh,
                   int64_t expires_in);

class Session {
 public:
  Session() = default;

  Client anon() const;
  Client bearer(std::string_view token) const;
  Client bearerAI(std::string_view token) const;
  // The account client; AUTH_SESSION_EXPIRED when no account is signed in.
  base::Result<Client> console();
  // The account's token state, or nullptr when no account is signed in.
  std::shared_ptr<AuthState> authState();
  // Refreshes the account's tokens now.
  base::Status RefreshTokens(std::stop_token stop);

  // ---- the AI gateway (gateway.cpp) ---------------------------------------
  // An empty token stands for the account's access token; without either
  // the calls fail with AUTH_SESSION_EXPIRED before any request.
  base::Result<std::vector<LarkModelItem>> LarkModels(std::stop_token stop,
                                                      std::string_view token) const;
  base::Result<ChatResponse> Chat(std::stop_token stop, std::string_view token,
                                  ChatRequest req) const;
  base::Result<MessagesResponse> Messages(std::stop_token stop, std::string_view token,
                                          MessagesRequest req) const;
  // One completion with the JSON instruction as system text.
  base::Result<std::string> Complete(std::stop_token stop, std::string_view token,
                                     std::string_view model,
                                     const std::vector<std::string>& providers,
                                     std::string_view prompt, int64_t max_tokens,
                                     double temperature) const;
  // One completion in JSON mode; a blank system text becomes the JSON
  // instruction.
  base::Result<std::string> CompleteJSON(std::stop_token stop, std::string_view token,
                                         std::string_view model,
                                         const std::vector<std::string>& providers,
                                         std::string_view system, std::string_view prompt,
                                         int64_t max_tokens, double temperature) const;

 private:
  base::Result<std::string> completeRetry(std::stop_token stop, std::string_view token,
                                          std::string_view model,
                                          const std::vector<std::string>& providers,
                                          std::string_view system, std::string_view prompt,
                                          int64_t max_tokens, double temperature,
                                          bool json_mode) const;
  base::Result<std::string> completeOnce(std::stop_token stop, std::string_view token,
                                         std::string_view model, std::string_view proto,
                                         double temperature, int64_t max_tokens,
                                         std::string_view system, std::string_view prompt,
                                         bool json_mode) const;

  std::mutex mu_;
  std::shared_ptr<AuthState> auth_;
};

}  // namespace larkspur::api
