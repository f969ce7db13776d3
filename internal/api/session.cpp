/*
 * Builds the clients for the cloud service and keeps the signed-in account's tokens. The
 * configuration is re-read on every call. Session::authState builds one shared AuthState from the
 * stored tokens, or syncs the cached one, and drops it once the stored access token is empty.
 * AuthState::Refresh lets the first caller run doRefresh while later callers wait on the shared
 * Flight for its outcome. A success updates the tokens in memory and hands them to persistTokens,
 * which writes them back to the configuration.
 */
#include "internal/api/session.h"

#include <chrono>

#include "internal/base/strings.h"
#include "internal/base/timeutil.h"

namespace larkspur::api {

// A failed load gives the defaults, so callers see no stored tokens and act as signed out.
config::Config loadCfg() {
  config::LoadResult r = config::Load();
  if (r.error) return config::Defaults();
  return r.config;
}

std::string ServiceBaseURL(const config::Config& cfg) {
  // A blank or whitespace-only value counts as unset, but the chosen value is returned untrimmed.
  if (!base::TrimSpace(cfg.LarkAPIURL).empty()) return cfg.LarkAPIURL;
  if (!base::TrimSpace(cfg.APIBaseURL).empty()) return cfg.APIBaseURL;
  return config::BuiltinAPIBaseURL();
}

void persistTokens(const std::string& access, const std::string& refresh,
                   int64_t expires_in) {
  // SaveMutex is held across load, edit and save so the three steps run as one against other
  // holders of that mutex.
  std::lock_guard lock(config::SaveMutex());
  config::LoadResult r = config::Load();
  if (r.error) return;
  r.config.AccessToken = access;
  r.config.RefreshToken = refresh;
  // Stores an absolute expiry in seconds: at NowMillis 5,000,000 with expires_in 3600 it saves
  // 5,000 + 3,600 = 8,600.
  r.config.TokenExpires = base::NowMillis() / 1000 + expires_in;
  (void)config::Save(r.config);
}

// ---- AuthState -----------------------------------------------------------------

AuthState::AuthState(std::string base_url, std::string access, std::string refresh,
                     PersistFn persist)
    : base_url_(std::move(base_url)),
      access_(std::move(access)),
      refresh_(std::move(refresh)),
      persist_(std::move(persist)) {}

std::string AuthState::AccessToken() const {
  std::lock_guard lock(mu_);
  return access_;
}

void AuthState::syncFromConfig(const std::string& access, const std::string& refresh) {
  std::lock_guard lock(mu_);
  // Empty values never clear the in-memory tokens, so a refresh token removed from the
  // configuration stays cached here.
  if (!access.empty() && access != access_) access_ = access;
  if (!refresh.empty() && refresh != refresh_) refresh_ = refresh;
}

base::Result<std::string> AuthState::Refresh(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (in_flight_) {
    // The Flight is copied out so it stays alive after the running caller resets in_flight_.
    std::shared_ptr<Flight> f = in_flight_;
    // A stop request ends only this caller's wait, with Canceled; the running refresh goes on for
    // the others.
    if (!cv_.wait(lock, stop, [&] { return f->done; })) return base::Canceled();
    if (f->err) return *f->err;
    if (f->access.empty()) return SessionExpired();
    return f->access;
  }
  auto f = std::make_shared<Flight>();
  in_flight_ = f;
  // The lock is released for the network call so AccessToken and syncFromConfig do not block
  // behind it.
  lock.unlock();

  int64_t expires_in = 0;
  std::string new_refresh;
  base::Result<std::string> got = doRefresh(stop, &expires_in, &new_refresh);

  lock.lock();
  if (got.ok()) {
    access_ = *got;
    // A response without a new refresh token keeps the old one.
    if (!new_refresh.empty()) refresh_ = new_refresh;
    // persist_ runs while mu_ is held, so persistTokens takes SaveMutex inside mu_.
    if (persist_) persist_(access_, refresh_, expires_in);
    f->access = *got;
  } else {
    f->err = got.error();
  }
  f->done = true;
  // Cleared only if no newer flight has taken the slot; waiters are woken after the lock is
  // dropped.
  if (in_flight_ == f) in_flight_.reset();
  lock.unlock();
  cv_.notify_all();
  return got;
}

base::Result<std::string> AuthState::doRefresh(std::stop_token stop, int64_t* expires_in,
                                               std::string* new_refresh) {
  std::string refresh;
  std::string base_url;
  {
    std::lock_guard lock(mu_);
    refresh = refresh_;
    base_url = base_url_;
  }
  if (refresh.empty()) return SessionExpired();
  Json body = {{"refreshToken", refresh}};
  std::string access;
  base::Status st = Client::New(base_url).Do(
      stop, "POST", "/api/iam/oauth/refresh", nullptr, &body,
      [&](const Json& data) -> base::Status {
        if (!data.is_object()) return base::Error("expected an object");
        // get<> throws on a wrong type, e.g. a numeric accessToken, and the exception is turned
        // into an error instead of escaping the callback.
        try {
          if (auto it = data.find("accessToken"); it != data.end() && !it->is_null())
            access = it->get<std::string>();
          if (auto it = data.find("refreshToken"); it != data.end() && !it->is_null())
            *new_refresh = it->get<std::string>();
          if (auto it = data.find("expiresIn"); it != data.end() && !it->is_null())
            *expires_in = it->get<int64_t>();
        } catch (const Json::exception& e) {
          return base::Error(e.what());
        }
        return base::Ok();
      });
  if (!st.ok()) return st.error();
  // A reply that parses but has no accessToken fails here as an API error.
  if (access.empty()) return MakeErr(kAPIError, "refresh returned empty access token");
  return access;
}

// ---- Session ----------------------------------------------------------------------

Client Session::anon() const { return Client::New(ServiceBaseURL(loadCfg())); }

Client Session::bearer(std::string_view token) const { return anon().WithBearer(token); }

Client Session::bearerAI(std::string_view token) const {
  return anon().WithTimeout(kAITimeout).WithBearer(token);
}

std::shared_ptr<AuthState> Session::authState() {
  config::Config cfg = loadCfg();
  std::lock_guard lock(mu_);
  // A signed-out configuration drops the cached state, so the next sign-in builds a new AuthState.
  if (cfg.AccessToken.empty()) {
    auth_.reset();
    return nullptr;
  }
  if (auth_) {
    auth_->syncFromConfig(cfg.AccessToken, cfg.RefreshToken);
  } else {
    // The base URL is fixed here; later changes to it in the configuration do not reach an
    // existing AuthState.
    auth_ = std::make_shared<AuthState>(ServiceBaseURL(cfg), cfg.AccessToken,
                                        cfg.RefreshToken, persistTokens);
  }
  if (auth_->AccessToken().empty()) return nullptr;
  return auth_;
}

base::Result<Client> Session::console() {
  std::shared_ptr<AuthState> auth = authState();
  if (!auth) return SessionExpired();
  return anon().WithAuth(std::move(auth));
}

base::Status Session::RefreshTokens(std::stop_token stop) {
  std::shared_ptr<AuthState> auth = authState();
  if (!auth) return SessionExpired();
  auto got = auth->Refresh(stop);
  if (!got.ok()) return FromErrorValue(got.error());
  return base::Ok();
}

}  // namespace larkspur::api
