/*
 * Implements the HTTP layer for the cloud API on libcurl. Client is a value: each With method
 * returns an altered copy. Do builds a request, runs it through Perform, which drives a curl multi
 * handle so a stop token can cancel it mid-transfer, keeps at most kMaxBody bytes, and decodes the
 * service's code/msg/data envelope, handing data to the caller's Decoder. On a 401 with an auth
 * state it refreshes once and retries. StreamSSE uses the same transport but cuts the body into
 * lines and passes each "data:" payload to its handler until an end marker, stop or error; every
 * failure becomes a cloud Err.
 */
#include "internal/api/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

#include "internal/api/session.h"
#include "internal/base/strings.h"
#include "internal/logging/logging.h"

namespace larkspur::api {
namespace {

// call_once runs the global libcurl setup once per process, even when the first requests start on
// several threads at once.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Trimmed(std::string_view text) { return std::string(base::TrimSpace(text)); }

std::string TrimBase(std::string_view url) {
  std::string out = Trimmed(url);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string MethodOrGet(std::string_view method) {
  return method.empty() ? std::string("GET") : std::string(method);
}

// Only timeouts, name lookups and refused connections get their own kinds; every other curl
// failure is a generic network error.
base::Error Classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return MakeErr(kNetworkTimeout);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return MakeErr(kNetworkDNS);
    case CURLE_COULDNT_CONNECT:
      return MakeErr(kNetworkUnreachable);
    default:
      return MakeErr(kNetworkError);
  }
}

// 401 is unauthorized, any other 4xx a bad request, and any other status a server error, e.g. 404
// becomes BAD_REQUEST with HTTP 404.
base::Error HTTPStatusErr(int status) {
  if (status == 401) return MakeErr(kAuthUnauthorized, {}, status);
  if (status >= 400 && status <= 499) return MakeErr(kBadRequest, {}, status);
  return MakeErr(kServerError, {}, status);
}

struct Built {
  HttpRequest req;
  std::string method;
};

// Builds the request; the Authorization header carries the token state's
// current access token, else the fixed bearer.
base::Result<Built> BuildRequest(const Client& c, std::string_view method,
                                 std::string_view path, const Query* query,
                                 const Json* body, const char* accept) {
  Built b;
  b.method = MethodOrGet(method);
  std::string url = c.baseURL();
  if (path.empty() || path.front() != '/') url.push_back('/');
  url.append(path);
  if (query != nullptr && !query->empty()) url.append("?").append(EncodeQuery(*query));
  b.req.method = b.method;
  b.req.url = std::move(url);
  b.req.timeout = c.timeout();
  if (body != nullptr) {
    try {
      // The strict handler throws on invalid UTF-8, which is returned as BAD_REQUEST before
      // anything is sent.
      b.req.body = body->dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception& e) {
      return MakeErr(kBadRequest, std::string("marshal request: ") + e.what());
    }
    b.req.headers.push_back("Content-Type: application/json");
  }
  // The auth state wins over the fixed bearer; WithBearer and WithAuth each clear the other, and
  // an empty token sends no Authorization header.
  std::string token = c.auth() ? c.auth()->AccessToken() : c.bearer();
  if (!token.empty()) b.req.headers.push_back("Authorization: Bearer " + token);
  b.req.headers.push_back(std::string("Accept: ") + accept);
  return b;
}

// Hands each chunk and the current status to the sink; returning 0 when the sink refuses makes
// curl stop with CURLE_WRITE_ERROR, which Perform reports as aborted.
size_t WriteCallback(char* data, size_t size, size_t n, void* user) {
  auto* ctx = static_cast<std::pair<CURL*, const BodySink*>*>(user);
  long status = 0;
  curl_easy_getinfo(ctx->first, CURLINFO_RESPONSE_CODE, &status);
  if (!(*ctx->second)(static_cast<int>(status), std::string_view(data, size * n)))
    return 0;
  return size * n;
}

}  // namespace

// ---- errors -----------------------------------------------------------------

base::Error MakeErr(std::string code, std::string message, int http, int64_t api) {
  return base::Error(Err{std::move(code), std::move(message), http, api});
}

base::Error SessionExpired() { return MakeErr(kAuthSessionExpired, "session expired"); }
base::Error AIInvalidKey() { return MakeErr(kAIInvalidKey, "invalid AI key"); }
base::Error AIInsufficientCredit() {
  return MakeErr(kAIInsufficientCredit, "insufficient AI credit");
}
base::Error AIRateLimited() { return MakeErr(kAIRateLimited, "AI rate limited"); }

// A cloud Err passes through as is, cancellation becomes NETWORK_ERROR "request canceled", and
// anything else becomes API_ERROR with the error's message.
Err FromError(const base::Error& err) {
  if (const Err* e = err.cloud()) return *e;
  if (err.canceled()) return Err{kNetworkError, "request canceled"};
  return Err{kAPIError, err.message()};
}

// An error that already carries an Err is returned unchanged.
base::Error FromErrorValue(const base::Error& err) {
  if (err.cloud() != nullptr) return err;
  return base::Error(FromError(err));
}

// Expired sessions, unauthorized answers and API errors with HTTP 401 all count as an expired
// session.
bool SessionExpiredErr(const base::Error& err) {
  const Err* e = err.cloud();
  if (e == nullptr) return false;
  return e->Code == kAuthSessionExpired || e->Code == kAuthUnauthorized ||
         (e->Code == kAPIError && e->HTTP == 401);
}

// The message is left out when empty; HTTP and API codes never reach the JSON.
Json ToJSON(const Err& err) {
  Json j = {{"code", err.Code}};
  if (!err.Message.empty()) j["message"] = err.Message;
  return j;
}

// ---- envelope -----------------------------------------------------------------

base::Status DecodeEnvelope(std::string_view body, const Decoder& result) {
  // An empty body succeeds without calling the decoder.
  if (body.empty()) return base::Ok();
  Json parsed;
  std::string parse_error;
  bool envelope = false;
  int64_t code = 0;
  std::string msg;
  try {
    parsed = Json::parse(body);
    // code stays 0 when absent, so an object without "code" or a literal null fails below as
    // API_ERROR with API code 0; only code 200 succeeds.
    envelope = parsed.is_object() || parsed.is_null();
    if (envelope && parsed.is_object()) {
      auto c = parsed.find("code");
      if (c != parsed.end() && !c->is_null()) {
        if (c->is_number_integer()) {
          code = c->get<int64_t>();
        } else {
          envelope = false;
          parse_error =
              "code: cannot unmarshal " + std::string(c->type_name()) + " into int";
        }
      }
      auto m = parsed.find("msg");
      if (envelope && m != parsed.end() && !m->is_null()) {
        if (m->is_string()) {
          msg = m->get<std::string>();
        } else {
          envelope = false;
          parse_error =
              "msg: cannot unmarshal " + std::string(m->type_name()) + " into string";
        }
      }
    } else if (!envelope) {
      parse_error =
          "cannot unmarshal " + std::string(parsed.type_name()) + " into envelope";
    }
  } catch (const Json::exception& e) {
    parse_error = e.what();
  }
  // A body that is valid JSON but no envelope (an array, a string, a non-integer code or msg) is
  // offered whole to the decoder and accepted if it decodes; syntax errors never mention
  // "unmarshal", so they always fail.
  if (!envelope) {
    // With no decoder any non-envelope body is accepted.
    if (!result) return base::Ok();
    if (!parsed.is_discarded() && parse_error.find("unmarshal") != std::string::npos &&
        result(parsed).ok()) {
      return base::Ok();
    }
    return MakeErr(kAPIError, "parse response: " + parse_error);
  }
  // The service's msg and code win, e.g. {"code":40404,"msg":"api key not found"} gives API_ERROR
  // with API 40404.
  if (code != 200) return MakeErr(kAPIError, msg, 0, code);
  // A null body passed the envelope test but has no data to decode.
  if (!result || !parsed.is_object()) return base::Ok();
  auto data = parsed.find("data");
  if (data == parsed.end() || data->is_null()) return base::Ok();
  base::Status st = result(*data);
  // Decoder failures are wrapped so they read as a bad response, not a bad request.
  if (!st.ok()) return MakeErr(kAPIError, "parse response data: " + st.error().message());
  return base::Ok();
}

// Keeps unreserved characters, writes space as '+' and escapes every other byte as %XX in
// upper-case hex, so "a b/é" becomes "a+b%2F%C3%A9".
std::string QueryEscape(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// A key with several values yields one pair per value; pairs follow the Query's own iteration
// order.
std::string EncodeQuery(const Query& query) {
  std::string out;
  for (const auto& [key, values] : query) {
    for (const std::string& v : values) {
      if (!out.empty()) out.push_back('&');
      out.append(QueryEscape(key)).push_back('=');
      out.append(QueryEscape(v));
    }
  }
  return out;
}

// ---- transport ------------------------------------------------------------------

HttpOutcome Perform(std::stop_token stop, const HttpRequest& req, const BodySink& sink) {
  GlobalInit();
  HttpOutcome out;
  // A stop requested before the start creates no curl handles at all.
  if (stop.stop_requested()) {
    out.error = MakeErr(kNetworkError, "request canceled");
    return out;
  }
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (easy == nullptr || multi == nullptr) {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    out.error = MakeErr(kBadRequest, "create request: out of memory");
    return out;
  }
  curl_slist* headers = nullptr;
  for (const std::string& h : req.headers)
    headers = curl_slist_append(headers, h.c_str());
  // An empty Expect header keeps libcurl from waiting for "100 Continue".
  headers = curl_slist_append(headers, "Expect:");
  // ctx lives on this stack frame until after the easy handle is cleaned up, so the pointer
  // WriteCallback receives stays valid.
  std::pair<CURL*, const BodySink*> ctx{easy, &sink};
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // Without NOBODY a HEAD request would wait for a body that never comes.
  if (req.method == "HEAD") curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  if (req.body) {
    // libcurl does not copy POSTFIELDS, so req.body must outlive the transfer; req is borrowed for
    // the whole call.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(req.body->size()));
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // An overall limit for the transfer; curl treats 0 as no limit.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  // Keeps libcurl from using signals, which is needed when requests run on several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  // Both the first request and any redirect are limited to http and https.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteCallback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ctx);
  // An empty string asks for every encoding curl supports and decompresses the body before the
  // sink sees it.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_multi_add_handle(multi, easy);

  bool canceled = false;
  {
    // Waking the poll lets a stop be noticed at once rather than after up to a second; the
    // callback's scope ends before the multi handle is freed.
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      if (stop.stop_requested()) {
        canceled = true;
        break;
      }
      int running = 0;
      // The loop ends when the transfer is finished or the multi handle fails.
      if (curl_multi_perform(multi, &running) != CURLM_OK || running == 0) break;
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
  CURLcode result = CURLE_OK;
  if (!canceled) {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) result = m->data.result;
    }
  }
  long status = 0;
  // Read before cleanup; 0 when no response arrived.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  out.status = static_cast<int>(status);
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);

  if (canceled) {
    out.error = MakeErr(kNetworkError, "request canceled");
  } else if (result == CURLE_OK) {
    out.ok = true;
  } else if (result == CURLE_WRITE_ERROR) {
    out.aborted = true;
  } else {
    out.error = Classify(result);
  }
  return out;
}

// ---- Client ----------------------------------------------------------------------

Client Client::New(std::string_view base_url) {
  Client c;
  // The base URL is stored trimmed and without trailing slashes.
  c.base_url_ = TrimBase(base_url);
  return c;
}

// A fixed bearer replaces any auth state, so a copy made here never refreshes.
Client Client::WithBearer(std::string_view token) const {
  Client c = *this;
  c.bearer_ = Trimmed(token);
  c.auth_.reset();
  return c;
}

// The auth state replaces any fixed bearer.
Client Client::WithAuth(std::shared_ptr<AuthState> auth) const {
  Client c = *this;
  c.bearer_.clear();
  c.auth_ = std::move(auth);
  return c;
}

Client Client::WithTimeout(std::chrono::milliseconds timeout) const {
  Client c = *this;
  c.timeout_ = timeout;
  return c;
}

Client Client::WithStreamIdle(std::chrono::milliseconds idle) const {
  Client c = *this;
  c.stream_idle_ = idle;
  return c;
}

base::Status Client::Do(std::stop_token stop, std::string_view method,
                        std::string_view path, const Query* query, const Json* body,
                        const Decoder& result) const {
  // Only the first attempt may refresh the token.
  return doOnce(stop, method, path, query, body, result, true);
}

base::Status Client::doOnce(std::stop_token stop, std::string_view method,
                            std::string_view path, const Query* query, const Json* body,
                            const Decoder& result, bool may_refresh) const {
  if (base_url_.empty())
    return MakeErr(kServiceNotConfigured, "API base URL not configured");
  auto built = BuildRequest(*this, method, path, query, body, "application/json");
  if (!built.ok()) return built.error();
  const std::string& m = built->method;
  std::string answer;
  bool too_large = false;
  // The answer is capped: a chunk that would push it past kMaxBody aborts the transfer.
  HttpOutcome o = Perform(stop, built->req, [&](int, std::string_view chunk) {
    if (answer.size() + chunk.size() > kMaxBody) {
      too_large = true;
      return false;
    }
    answer.append(chunk);
    return true;
  });
  if (too_large) {
    base::Error err = MakeErr(kAPIError, "response larger than 1 MiB");
    logging::Error("api: request failed", {"method", m, "error", err.cloud()->Detail()});
    return err;
  }
  if (!o.ok) {
    logging::Error("api: request failed",
                   {"method", m, "error", o.error.cloud()->Detail()});
    return o.error;
  }
  // Any 2xx goes through the envelope, so a 200 reply with a non-200 code still fails.
  if (o.status >= 200 && o.status <= 299) {
    base::Status st = DecodeEnvelope(answer, result);
    if (!st.ok()) {
      logging::Error("api: envelope decode failed",
                     {"method", m, "error", FromError(st.error()).Detail()});
    }
    return st;
  }
  // A non-2xx body is decoded first so the service's error envelope wins over the bare status; a
  // 500 with an empty body decodes fine and falls through to SERVER_ERROR with HTTP 500.
  base::Status decoded = DecodeEnvelope(answer, result);
  // On a first 401 with an auth state the token is refreshed and the request is retried once with
  // the new token as a fixed bearer; a failed refresh or empty token gives an expired session
  // whatever the body said.
  if (auth_ && may_refresh && o.status == 401) {
    auto token = auth_->Refresh(stop);
    if (token.ok() && !token->empty()) {
      return WithBearer(*token).doOnce(stop, method, path, query, body, result, false);
    }
    std::string detail = token.ok() ? SessionExpired().cloud()->Detail()
                                    : FromError(token.error()).Detail();
    logging::Warn("api: token refresh failed", {"error", detail});
    return SessionExpired();
  }
  if (!decoded.ok()) return decoded.error();
  logging::Error("api: HTTP error", {"method", m, "status", std::to_string(o.status)});
  return HTTPStatusErr(o.status);
}

StreamResult Client::StreamSSE(std::stop_token stop, const OnData& onData,
                               std::string_view method, std::string_view path,
                               const Query* query, const Json* body) const {
  StreamResult out;
  if (base_url_.empty()) {
    out.error = MakeErr(kServiceNotConfigured, "API base URL not configured");
    return out;
  }
  auto built = BuildRequest(*this, method, path, query, body, "text/event-stream");
  if (!built.ok()) {
    out.error = built.error();
    return out;
  }
  const std::string& m = built->method;
  std::string error_body;
  std::string pending;
  bool ended = false;  // "[DONE]", an empty payload or stop
  bool too_long = false;
  std::optional<base::Error> handler_error;
  // Only "data:" lines count; other fields, comments and blank lines are skipped, and an empty
  // payload or "[DONE]" ends the stream.
  auto handle_line = [&](std::string_view raw) {
    std::string_view line = base::TrimSpace(raw);
    if (!line.starts_with("data:")) return;
    std::string_view payload = base::TrimSpace(line.substr(5));
    if (payload.empty() || payload == "[DONE]") {
      ended = true;
      return;
    }
    StreamStep step = onData(payload);
    if (step.error) {
      handler_error = step.error;
      ended = true;
    } else if (step.stop) {
      ended = true;
    }
  };
  HttpOutcome o = Perform(stop, built->req, [&](int status, std::string_view chunk) {
    // A failing status keeps at most kMaxBody bytes of body for envelope decoding; the rest is
    // dropped while the transfer continues.
    if (status < 200 || status > 299) {
      size_t room = kMaxBody - std::min(kMaxBody, error_body.size());
      error_body.append(chunk.substr(0, room));
      return true;
    }
    size_t start = 0;
    // Splits chunks into lines; a trailing part without '\n' waits in pending to be joined with
    // the next chunk.
    while (!ended && start < chunk.size()) {
      size_t nl = chunk.find('\n', start);
      if (nl == std::string_view::npos) {
        pending.append(chunk.substr(start));
        break;
      }
      // Checked before appending, so pending never grows past the limit with a complete line.
      if (pending.size() + (nl - start) > kMaxBody) {
        too_long = true;
        break;
      }
      if (pending.empty()) {
        handle_line(chunk.substr(start, nl - start));
      } else {
        pending.append(chunk.substr(start, nl - start));
        handle_line(pending);
        pending.clear();
      }
      start = nl + 1;
    }
    if (pending.size() > kMaxBody) too_long = true;
    // Returning false stops curl once the stream has ended or a line is too long.
    return !ended && !too_long;
  });
  out.status = o.status;
  // The transport failed before any status arrived: a stop becomes Canceled, anything else keeps
  // its classified error.
  if (!o.ok && !o.aborted && o.status == 0) {
    if (stop.stop_requested()) {
      out.error = base::Canceled();
      return out;
    }
    logging::Error("api: stream request failed",
                   {"method", m, "error", o.error.cloud()->Detail()});
    out.error = o.error;
    return out;
  }
  // Unlike Do, a 401 here is never refreshed.
  if (o.status < 200 || o.status > 299) {
    // As for Do, the service's own code and message win when the body
    // carries an error envelope; streams are never refreshed.
    base::Status decoded = DecodeEnvelope(error_body, nullptr);
    if (!decoded.ok()) {
      out.error = decoded.error();
      return out;
    }
    logging::Error("api: HTTP error", {"method", m, "status", std::to_string(o.status)});
    out.error = HTTPStatusErr(o.status);
    return out;
  }
  // A last unterminated line is handled only if the transfer finished normally.
  if (o.ok && !ended && !pending.empty())
    handle_line(pending);  // a last line without "\n"
  // The handler's own error takes precedence over a too-long line, a stop or any transport error.
  if (handler_error) {
    out.error = *handler_error;
    return out;
  }
  if (too_long) {
    out.error = MakeErr(kAPIError, "stream line larger than 1 MiB");
    return out;
  }
  if (stop.stop_requested()) {
    out.error = base::Canceled();
    return out;
  }
  // A transfer the sink aborted after an end marker or handler stop returns with no error.
  if (!o.ok && !o.aborted) out.error = o.error;
  return out;
}

}  // namespace larkspur::api
