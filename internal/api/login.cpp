#include "internal/api/login.h"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/rand.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/api/account.h"
#include "internal/base/timeutil.h"
#include "internal/logging/logging.h"

namespace larkspur::api {
namespace {

// Integer division drops the milliseconds; TokenExpires and GetSessionState's comparison both work
// in whole seconds.
int64_t NowSeconds() { return base::NowMillis() / 1000; }

// The decoder holds out by reference, so out must outlive the Do call that runs it; each caller
// passes a local that lives in the same function.
Decoder Into(EmailLoginResp& out) {
  return [&out](const Json& data) { return FromJSON(data, out); };
}

// Errors from the anonymous client are passed through FromErrorValue so callers get the same error
// shape as other service operations.
base::Result<EmailLoginResp> PostLogin(Session& s, std::stop_token stop, const char* path,
                                       const Json& body) {
  EmailLoginResp out;
  base::Status st = s.anon().Do(stop, "POST", path, nullptr, &body, Into(out));
  if (!st.ok()) return FromErrorValue(st.error());
  return out;
}

// The whole text must be a decimal number: "3600" gives 3600, while "3600s", an empty string or a
// value past the int64 range all give 0.
int64_t ParseDecimal(const std::string& text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

// URL-safe base64 with no '=' padding: each 3 bytes become 4 characters, a trailing 1 byte becomes
// 2 and a trailing 2 bytes become 3. For 32 bytes, 10 full groups give 40 characters and the 2
// left over give 3, so 43 in all.
std::string Base64URL(const unsigned char* data, size_t n) {
  static const char* abc =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < n rather than i < n - 2 so that an n below 2 cannot wrap the unsigned
  // subtraction.
  for (; i + 2 < n; i += 3) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  // The missing low bits are zero, so the last character only encodes the leftover bits.
  if (n - i == 1) {
    uint32_t v = data[i] << 16;
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
  } else if (n - i == 2) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
  }
  return out;
}

}  // namespace

// ---- service operations ----------------------------------------------------------

base::Result<EmailLoginResp> EmailLogin(Session& s, std::stop_token stop,
                                        const std::string& email,
                                        const std::string& password) {
  return PostLogin(s, stop, "/api/iam/login-email",
                   {{"email", email}, {"password", password}});
}

// The empty decoder means the reply body is not read; only success or failure matters here.
base::Status SendEmailCode(Session& s, std::stop_token stop, const std::string& email) {
  Json body = {{"email", email}};
  base::Status st =
      s.anon().Do(stop, "POST", "/api/iam/send-email-code", nullptr, &body, {});
  if (!st.ok()) return FromErrorValue(st.error());
  return base::Ok();
}

base::Result<EmailLoginResp> RegisterEmail(Session& s, std::stop_token stop,
                                           const std::string& email,
                                           const std::string& password,
                                           const std::string& code) {
  return PostLogin(s, stop, "/api/iam/register-email",
                   {{"email", email}, {"password", password}, {"code", code}});
}

// Builds its own Client from base_url rather than going through a Session, so it can run before
// any tokens exist.
base::Result<TokenResponse> GoogleCallback(std::stop_token stop,
                                           const std::string& base_url,
                                           const std::string& code,
                                           const std::string& state,
                                           const std::string& redirect) {
  Json body = {{"code", code}, {"state", state}, {"redirect", redirect}};
  TokenResponse out;
  base::Status st = Client::New(base_url).Do(
      stop, "POST", "/api/iam/oauth/google/callback", nullptr, &body, Into(out));
  if (!st.ok()) return FromErrorValue(st.error());
  return out;
}

// ---- stored state -------------------------------------------------------------------

Json ToJSON(const SessionState& s) {
  return {{"loggedIn", s.LoggedIn},
          {"hasApiKey", s.HasApiKey},
          {"userId", s.UserID},
          {"expiresAt", s.ExpiresAt}};
}

// Uses two separate lock scopes so the network call to CreateApiKey runs with SaveMutex released.
// The second scope reloads the config, so changes saved in between are kept. The expiry is
// absolute: at NowSeconds() 1000000 with expires_in 3600, TokenExpires becomes 1003600.
base::Status saveTokens(Session& s, std::stop_token stop, const std::string& access,
                        const std::string& refresh, int64_t expires_in, int64_t user_id,
                        bool is_admin) {
  bool needs_key = false;
  {
    std::lock_guard lock(config::SaveMutex());
    config::Config cfg = loadCfg();
    cfg.AccessToken = access;
    cfg.RefreshToken = refresh;
    cfg.TokenExpires = NowSeconds() + expires_in;
    cfg.UserID = user_id;
    cfg.IsAdmin = is_admin;
    base::Status st = config::Save(cfg);
    // Only a failure to save the tokens fails the sign-in; the save result of the key below is
    // ignored.
    if (!st.ok()) return MakeErr(kBadRequest, "save login info: " + st.error().message());
    needs_key = cfg.LarkAPIKey.empty();
  }
  if (needs_key) {
    // A failure here is not the sign-in's: the AI pipeline provisions a key
    // later when it needs one.
    auto key = CreateApiKey(s, stop, "Larkspur");
    if (key.ok() && !key->empty()) {
      std::lock_guard lock(config::SaveMutex());
      config::Config cfg = loadCfg();
      cfg.LarkAPIKey = *key;
      (void)config::Save(cfg);
    }
  }
  logging::Info("OAuth 登录成功", {"userId", std::to_string(user_id)});
  return base::Ok();
}

// Clears the API key along with the tokens, so the next saveTokens finds LarkAPIKey empty and
// provisions a key again. If the config cannot be loaded, nothing is written.
void clearLoginState() {
  std::lock_guard lock(config::SaveMutex());
  config::LoadResult r = config::Load();
  if (r.error) return;
  r.config.AccessToken.clear();
  r.config.RefreshToken.clear();
  r.config.TokenExpires = 0;
  r.config.UserID = 0;
  r.config.IsAdmin = false;
  r.config.LarkAPIKey.clear();
  (void)config::Save(r.config);
}

// A config that fails to load reports the defaults (signed out). ExpiresAt is reported even when
// the token has already expired.
SessionState GetSessionState() {
  config::LoadResult r = config::Load();
  SessionState out;
  if (r.error) return out;
  const config::Config& c = r.config;
  out.LoggedIn = !c.AccessToken.empty() && NowSeconds() < c.TokenExpires;
  out.HasApiKey = !c.LarkAPIKey.empty();
  out.UserID = c.UserID;
  out.ExpiresAt = c.TokenExpires;
  return out;
}

base::Status LoginWithEmail(Session& s, std::stop_token stop, const std::string& email,
                            const std::string& password) {
  auto r = EmailLogin(s, stop, email, password);
  if (!r.ok()) {
    // The service turns down a wrong e-mail or password with its own envelope
    // code or a 4xx status; the user is told that, not that the server failed.
    const Err e = FromError(r.error());
    // A refusal is either an envelope error with a nonzero API code, or a bad-request or
    // unauthorized error with a 4xx status. For example, kAuthUnauthorized with HTTP 401 becomes
    // kAuthWrongCredentials, while kAPIError with API code 0 is returned unchanged.
    const bool refused = (e.Code == kAPIError && e.API != 0) ||
                         ((e.Code == kBadRequest || e.Code == kAuthUnauthorized) &&
                          e.HTTP >= 400 && e.HTTP <= 499);
    if (refused) return MakeErr(kAuthWrongCredentials, e.Message, e.HTTP, e.API);
    return r.error();
  }
  // A success reply without an access token is turned into an error before anything is saved.
  if (r->AccessToken.empty()) return MakeErr(kAPIError, "login returned no token");
  return saveTokens(s, stop, r->AccessToken, r->RefreshToken, r->ExpiresIn, r->UserID,
                    r->IsAdmin);
}

base::Status RegisterWithEmail(Session& s, std::stop_token stop, const std::string& email,
                               const std::string& password, const std::string& code) {
  auto r = RegisterEmail(s, stop, email, password, code);
  // Unlike LoginWithEmail, registration errors are returned as they came, without mapping to wrong
  // credentials.
  if (!r.ok()) return r.error();
  if (r->AccessToken.empty()) return MakeErr(kAPIError, "register returned no token");
  return saveTokens(s, stop, r->AccessToken, r->RefreshToken, r->ExpiresIn, r->UserID,
                    r->IsAdmin);
}

// Only a session-expired failure clears the stored state; other failures, such as network errors,
// leave the tokens for a later retry.
base::Status RefreshToken(Session& s, std::stop_token stop) {
  base::Status st = s.RefreshTokens(stop);
  if (st.ok()) return st;
  const Err* e = st.error().cloud();
  if (e != nullptr && e->Code == kAuthSessionExpired) clearLoginState();
  return st;
}

void Logout() {
  logging::Info("全局退出登录");
  clearLoginState();
}

// ---- browser sign-in ----------------------------------------------------------------

base::Result<std::string> GenerateVerifier() {
  unsigned char bytes[32];
  // RAND_bytes returns 1 on success; any other result is treated as a failure rather than using
  // the buffer.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return base::Error("random source failed");
  return Base64URL(bytes, sizeof bytes);
}

// The doubled braces in the CSS are fmt escapes for literal braces. {0} places the title in both
// the page title and the heading, {1} is the mark and {2} the text.
std::string cbPage(bool ok, const std::string& title, const std::string& text) {
  return fmt::format(
      R"(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>{0}</title>
<style>
body {{ margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center; background: #f5f5f5; font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", "Noto Sans", sans-serif; }}
.card {{ background: #fff; border-radius: 16px; padding: 48px; width: 360px; box-shadow: 0 4px 24px rgba(0, 0, 0, 0.08); text-align: center; }}
.mark {{ font-size: 48px; }}
h1 {{ font-size: 18px; color: #1a1a1a; margin: 16px 0 8px; }}
p {{ font-size: 13px; color: #888; margin: 0; }}
</style>
</head>
<body>
<div class="card">
<div class="mark">{1}</div>
<h1>{0}</h1>
<p>{2}</p>
</div>
</body>
</html>
)",
      title, ok ? "✅" : "❌", text);
}

// The threads capture the raw pointer p rather than the shared_ptr; Stop joins both threads, and
// Loopback's destructor calls Stop, so Impl outlives them. first holds the single outcome, stopped
// marks a Stop call, and listen_done tells Stop that the accept loop has already returned.
struct Loopback::Impl {
  std::string state;
  httplib::Server server;
  std::thread serving;
  std::thread timer;
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<base::Result<CallbackResult>> first;
  bool stopped = false;
  std::atomic<bool> listen_done{false};
  int port = 0;

  // The notify comes after the lock is released; Wait and the timer both re-check first under mu,
  // so no wake-up is lost.
  void Post(base::Result<CallbackResult> r) {
    {
      std::lock_guard lock(mu);
      if (first) return;  // only the first result or error counts
      first.emplace(std::move(r));
    }
    cv.notify_all();
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    auto param = [&](const char* key) {
      return req.has_param(key) ? req.get_param_value(key) : std::string();
    };
    const char* html = "text/html; charset=utf-8";
    // Only a callback carrying this sign-in's state may end it: anything else
    // (a stray request, another page's guess) is answered and ignored.
    std::string got = param("state");
    // A wrong or empty state gets a 400 failure page but posts nothing, so the sign-in keeps
    // waiting for the real callback.
    if (got.empty() || got != state) {
      res.status = 400;
      res.set_content(cbPage(false, "安全验证失败", "请返回 Larkspur 重试。"), html);
      return;
    }
    std::string error = param("error");
    if (!error.empty()) {
      Post(MakeErr(kAPIError, "oauth error: " + error));
      res.set_content(cbPage(false, "登录失败", "您已取消登录，请返回 Larkspur 重试。"),
                      html);
      return;
    }
    std::string access = param("accessToken");
    std::string code = param("code");
    // When both an access token and a code are present, the access token wins and the code is
    // ignored.
    if (!access.empty()) {
      CallbackResult r;
      r.AccessToken = access;
      r.RefreshToken = param("refreshToken");
      r.ExpiresIn = ParseDecimal(param("expiresIn"));
      r.UserID = ParseDecimal(param("userId"));
      r.IsAdmin = param("isAdmin") == "true";
      Post(std::move(r));
      res.set_content(cbPage(true, "登录成功", "请返回 Larkspur 继续使用。"), html);
      return;
    }
    if (!code.empty()) {
      CallbackResult r;
      r.Code = code;
      r.State = param("state");
      Post(std::move(r));
      res.set_content(cbPage(true, "登录成功", "正在验证身份..."), html);
      return;
    }
    // Posting an error here ends the sign-in, since a valid state with neither field cannot
    // complete it.
    Post(MakeErr(kBadRequest, "oauth: no token or code in callback"));
    res.set_content("", html);
  }
};

Loopback::Loopback(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The port is bound before the serving thread starts, so port() is valid as soon as Start returns.
// The timer thread ends the wait on the deadline or the stop token, and also wakes early when Stop
// is called or a result arrives.
base::Result<std::unique_ptr<Loopback>> Loopback::Start(std::stop_token stop,
                                                        std::string state,
                                                        std::chrono::milliseconds limit) {
  auto impl = std::make_shared<Impl>();
  impl->state = std::move(state);
  Impl* p = impl.get();
  impl->server.Get(
      "/oauth/callback",
      [p](const httplib::Request& req, httplib::Response& res) { p->Handle(req, res); });
  int port = impl->server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    return MakeErr(kBadRequest,
                   fmt::format("oauth listener: {}", "cannot listen on 127.0.0.1"));
  }
  impl->port = port;
  impl->serving = std::thread([p] {
    p->server.listen_after_bind();
    p->listen_done = true;
  });
  impl->timer = std::thread([p, stop, limit] {
    std::unique_lock lock(p->mu);
    auto deadline = std::chrono::steady_clock::now() + limit;
    // This stop_token overload of wait_until returns the predicate's value, so a false result
    // means the deadline passed or stop was requested.
    bool ended = p->cv.wait_until(lock, stop, deadline,
                                  [p] { return p->stopped || p->first.has_value(); });
    bool timed_out = !ended && !stop.stop_requested();
    // The lock is released first because Post takes mu itself and the mutex is not recursive.
    lock.unlock();
    if (timed_out) p->Post(MakeErr(kNetworkTimeout, "login timed out"));
    if (!ended && stop.stop_requested()) p->Post(base::Canceled());
    // When a result or Stop ended the wait, the server is left running here; Stop closes it.
    if (!ended) p->server.stop();
  });
  return std::unique_ptr<Loopback>(new Loopback(std::move(impl)));
}

Loopback::~Loopback() { Stop(); }

int Loopback::port() const { return impl_->port; }

// Waits with no limit of its own and relies on the timer thread to post a timeout or cancellation.
// It returns a copy, so first stays set.
base::Result<CallbackResult> Loopback::Wait() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->first.has_value(); });
  return *impl_->first;
}

// The stopped flag makes repeated calls, such as the destructor after an explicit Stop, return at
// once. The loop waits at most about 2000 one-millisecond sleeps.
void Loopback::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->cv.notify_all();
  // A server stopped before its accept loop began would start it anyway;
  // give the serving thread a moment to get there.
  for (int i = 0; i < 2000 && !impl_->server.is_running() && !impl_->listen_done; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->server.stop();
  // Joining the timer first lets it finish any Post or server.stop() it is running before the
  // serving thread is joined.
  if (impl_->timer.joinable()) impl_->timer.join();
  if (impl_->serving.joinable()) impl_->serving.join();
}

base::Status startOAuthFlow(Session& s, std::stop_token stop, BrowserLogin kind,
                            const Opener& opener, std::chrono::milliseconds limit) {
  // The random verifier doubles as the state that Handle requires on the callback.
  auto state = GenerateVerifier();
  if (!state.ok())
    return MakeErr(kBadRequest, "generate oauth state: " + state.error().message());
  auto receiver = Loopback::Start(stop, *state, limit);
  if (!receiver.ok()) return FromErrorValue(receiver.error());
  std::string base_url = ServiceBaseURL(loadCfg());
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  std::string redirect =
      fmt::format("http://127.0.0.1:{}/oauth/callback", (*receiver)->port());
  const char* form = kind == BrowserLogin::kGoogle
                         ? "{}/api/iam/desktop/oauth/google?redirect={}&state={}"
                         : "{}/static/desktop_oauth.html?redirect={}&state={}";
  // fmt::runtime is needed because form is chosen at run time, so fmt cannot check it at compile
  // time.
  if (!opener(fmt::format(fmt::runtime(form), base_url, QueryEscape(redirect),
                          QueryEscape(*state)))) {
    (*receiver)->Stop();
    return MakeErr(kBrowserUnavailable, "no web browser could be opened for the sign-in");
  }
  base::Result<CallbackResult> got = (*receiver)->Wait();
  (*receiver)->Stop();
  if (!got.ok()) return FromErrorValue(got.error());
  if (!got->AccessToken.empty()) {
    return saveTokens(s, stop, got->AccessToken, got->RefreshToken, got->ExpiresIn,
                      got->UserID, got->IsAdmin);
  }
  if (!got->Code.empty()) {
    // The code is exchanged using the same redirect that was sent to the browser and the state
    // that came back with it.
    auto tokens = GoogleCallback(stop, base_url, got->Code, got->State, redirect);
    if (!tokens.ok()) return tokens.error();
    return saveTokens(s, stop, tokens->AccessToken, tokens->RefreshToken,
                      tokens->ExpiresIn, tokens->UserID, tokens->IsAdmin);
  }
  // Reached only if a success result carried neither field; Handle posts one only when a token or
  // code is present.
  return MakeErr(kBadRequest, "oauth callback missing token");
}

}  // namespace larkspur::api
