// Sign-in: e-mail and password, registration with an e-mailed code, and the
// two browser sign-ins that come back through a one-shot receiver on the
// loopback interface. The tokens are kept in the configuration; refreshing
// them is the token state's job (session.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "internal/api/records.h"
#include "internal/api/session.h"

namespace larkspur::api {

// ---- service operations (anonymous client) -----------------------------------

base::Result<EmailLoginResp> EmailLogin(Session& s, std::stop_token stop,
                                        const std::string& email,
                                        const std::string& password);
base::Status SendEmailCode(Session& s, std::stop_token stop, const std::string& email);
base::Result<EmailLoginResp> RegisterEmail(Session& s, std::stop_token stop,
                                           const std::string& email,
                                           const std::string& password,
                                           const std::string& code);
base::Result<TokenResponse> GoogleCallback(std::stop_token stop,
                                           const std::string& base_url,
                                           const std::string& code,
                                           const std::string& state,
                                           const std::string& redirect);

// ---- stored sign-in state ------------------------------------------------------

struct SessionState {
  bool LoggedIn = false;
  bool HasApiKey = false;
  int64_t UserID = 0;
  int64_t ExpiresAt = 0;
};
Json ToJSON(const SessionState& s);

// Stores the tokens and, on a first sign-in, provisions the "Larkspur" API key.
base::Status saveTokens(Session& s, std::stop_token stop, const std::string& access,
                        const std::string& refresh, int64_t expires_in, int64_t user_id,
                        bool is_admin);
void clearLoginState();
SessionState GetSessionState();

// The bound operations: sign in and store the tokens.
base::Status LoginWithEmail(Session& s, std::stop_token stop, const std::string& email,
                            const std::string& password);
base::Status RegisterWithEmail(Session& s, std::stop_token stop, const std::string& email,
                               const std::string& password, const std::string& code);
// Refreshes now; a session-expired failure also clears the sign-in state.
base::Status RefreshToken(Session& s, std::stop_token stop);
// Clears the sign-in state; nothing is sent to the service.
void Logout();

// ---- browser sign-in -------------------------------------------------------------

// 32 random bytes in URL-safe base64 without padding (43 characters).
base::Result<std::string> GenerateVerifier();

struct CallbackResult {
  std::string Code, State, AccessToken, RefreshToken;
  int64_t ExpiresIn = 0, UserID = 0;
  bool IsAdmin = false;
};

// The one-shot receiver: GET /oauth/callback on 127.0.0.1 and a free port,
// nothing else. The first result or error is kept; the limit posts
// NETWORK_TIMEOUT "login timed out".
class Loopback {
 public:
  static base::Result<std::unique_ptr<Loopback>> Start(std::stop_token stop,
                                                       std::string state,
                                                       std::chrono::milliseconds limit);
  ~Loopback();
  int port() const;
  // Waits for the first result or error.
  base::Result<CallbackResult> Wait();
  // Ends the limit and closes the listener.
  void Stop();

 private:
  struct Impl;
  explicit Loopback(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The callback page.
std::string cbPage(bool ok, const std::string& title, const std::string& text);

enum class BrowserLogin { kGoogle, kWebPage };
// Opens an address in the user's web browser; false when no browser could
// be started.
using Opener = std::function<bool(const std::string& url)>;

// The browser sign-in: opens the sign-in address through opener and waits
// for the callback (at most limit), then stores the tokens. When no browser
// opens, it ends at once with BROWSER_UNAVAILABLE.
base::Status startOAuthFlow(Session& s, std::stop_token stop, BrowserLogin kind,
                            const Opener& opener,
                            std::chrono::milliseconds limit = std::chrono::seconds(300));

}  // namespace larkspur::api
