// The client of the cloud service: one small HTTP client for JSON over
// libcurl. Every answer comes in an envelope {code, msg, data}; every failure
// reaches callers as a base::Error carrying an Err (base::CloudErr) whose
// text is an upper-case code that the interface translates.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace larkspur::api {

using Json = nlohmann::ordered_json;
using Err = base::CloudErr;

// The error codes; the interface shows a text for each.
inline constexpr const char* kAPIError = "API_ERROR";
inline constexpr const char* kBadRequest = "BAD_REQUEST";
inline constexpr const char* kAuthUnauthorized = "AUTH_UNAUTHORIZED";
inline constexpr const char* kAuthSessionExpired = "AUTH_SESSION_EXPIRED";
inline constexpr const char* kServerError = "SERVER_ERROR";
// No service address: this build or configuration has no account service.
inline constexpr const char* kServiceNotConfigured = "SERVICE_NOT_CONFIGURED";
// A browser sign-in found no web browser to open its page in.
inline constexpr const char* kBrowserUnavailable = "BROWSER_UNAVAILABLE";
// The service turned down the e-mail and password of a sign-in.
inline constexpr const char* kAuthWrongCredentials = "AUTH_WRONG_CREDENTIALS";
inline constexpr const char* kNetworkError = "NETWORK_ERROR";
inline constexpr const char* kNetworkTimeout = "NETWORK_TIMEOUT";
inline constexpr const char* kNetworkDNS = "NETWORK_DNS";
inline constexpr const char* kNetworkUnreachable = "NETWORK_UNREACHABLE";
inline constexpr const char* kAIInvalidKey = "AI_INVALID_KEY";
inline constexpr const char* kAIInsufficientCredit = "AI_INSUFFICIENT_CREDIT";
inline constexpr const char* kAIRateLimited = "AI_RATE_LIMITED";
inline constexpr const char* kAIError = "AI_ERROR";

// Answers and stream lines larger than this are refused.
inline constexpr size_t kMaxBody = 1 << 20;
inline constexpr std::chrono::milliseconds kDefaultTimeout{30000};
inline constexpr std::chrono::milliseconds kAITimeout{600000};
// A model stream that sends no content for this long ends its attempt.
inline constexpr std::chrono::milliseconds kAIStreamIdle{60000};

// An error value carrying an Err.
base::Error MakeErr(std::string code, std::string message = {}, int http = 0,
                    int64_t api = 0);
// The predefined errors.
base::Error SessionExpired();  // AUTH_SESSION_EXPIRED "session expired"
base::Error AIInvalidKey();
base::Error AIInsufficientCredit();
base::Error AIRateLimited();

// The Err of an error: the one it carries; a cancellation becomes
// NETWORK_ERROR "request canceled"; anything else API_ERROR with its text.
Err FromError(const base::Error& err);
base::Error FromErrorValue(const base::Error& err);
// True for AUTH_SESSION_EXPIRED, AUTH_UNAUTHORIZED and API_ERROR with HTTP 401.
bool SessionExpiredErr(const base::Error& err);
// {"code": ..., "message": ...} with the message left out when empty.
Json ToJSON(const Err& err);

// Decodes the envelope's data (or an unwrapped answer) into the caller's
// result; a failure is reported as the decoding error.
using Decoder = std::function<base::Status(const Json& data)>;
// Query parameters; keys are encoded in sorted order.
using Query = std::map<std::string, std::vector<std::string>>;

// Decodes an answer body: empty is success; an envelope whose code is not
// 200 is API_ERROR with its msg and code; data null or absent leaves the
// result untouched; a body that is not an envelope is accepted when it
// decodes into the result directly.
base::Status DecodeEnvelope(std::string_view body, const Decoder& result);

// "a=1&b=x+y": the standard form, keys sorted, spaces as "+".
std::string EncodeQuery(const Query& query);
std::string QueryEscape(std::string_view text);

class AuthState;

// What StreamSSE's handler returns: stop ends the stream normally, an error
// ends it with that error.
struct StreamStep {
  bool stop = false;
  std::optional<base::Error> error;
};
using OnData = std::function<StreamStep(std::string_view payload)>;

struct StreamResult {
  int status = 0;  // the HTTP status, 0 when none arrived
  base::Status error;
};

class Client {
 public:
  // A client on the trimmed base URL (white space and trailing "/" removed)
  // with a 30-second limit per exchange, no bearer and no token state.
  static Client New(std::string_view base_url);

  // A copy with a fixed bearer token (trimmed) and no token state.
  Client WithBearer(std::string_view token) const;
  // A copy carrying the account's token state (and no fixed bearer).
  Client WithAuth(std::shared_ptr<AuthState> auth) const;
  // A copy with another total time limit per exchange.
  Client WithTimeout(std::chrono::milliseconds timeout) const;

  // One request and answer. method "" means GET; query and body may be null;
  // result may be empty when the data is not wanted.
  base::Status Do(std::stop_token stop, std::string_view method, std::string_view path,
                  const Query* query, const Json* body, const Decoder& result) const;

  // A streaming request read as server-sent events; onData receives each
  // data payload. Cancellation closes the transfer at once.
  StreamResult StreamSSE(std::stop_token stop, const OnData& onData,
                         std::string_view method, std::string_view path,
                         const Query* query, const Json* body) const;

  const std::string& baseURL() const { return base_url_; }
  const std::string& bearer() const { return bearer_; }
  const std::shared_ptr<AuthState>& auth() const { return auth_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  std::chrono::milliseconds streamIdle() const { return stream_idle_; }
  // How long a model stream may go without content before its attempt ends.
  Client WithStreamIdle(std::chrono::milliseconds idle) const;

 private:
  base::Status doOnce(std::stop_token stop, std::string_view method,
                      std::string_view path, const Query* query, const Json* body,
                      const Decoder& result, bool may_refresh) const;

  std::string base_url_;
  std::chrono::milliseconds timeout_ = kDefaultTimeout;
  std::chrono::milliseconds stream_idle_ = kAIStreamIdle;
  std::string bearer_;
  std::shared_ptr<AuthState> auth_;
};

// ---- transport (shared with the tests) --------------------------------------

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::string> headers;
  std::optional<std::string> body;
  std::chrono::milliseconds timeout = kDefaultTimeout;
};

// The body sink: gets the status and each chunk; false aborts the transfer.
using BodySink = std::function<bool(int status, std::string_view chunk)>;

struct HttpOutcome {
  int status = 0;
  bool ok = false;       // the exchange completed
  bool aborted = false;  // the sink refused a chunk
  base::Error error;     // the classified failure when !ok and !aborted
};

// Performs one exchange. Cancellation through stop closes the connection
// promptly (the transfer loop wakes up on it) and gives NETWORK_ERROR
// "request canceled".
HttpOutcome Perform(std::stop_token stop, const HttpRequest& req, const BodySink& sink);

}  // namespace larkspur::api
