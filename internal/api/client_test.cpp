// The client frame against the cloud stand-in.
#include "internal/api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <thread>

#include "internal/api/session.h"
#include "internal/testutil/testutil.h"
#include "tests/cloud/cloudstub.h"

namespace larkspur::api {
namespace {

using cloudstub::CloudStub;
using cloudstub::Fault;
using testing::HasSubstr;

// Returns the Err carried by a failed status, or a static placeholder coded "<ok>" when the status
// is ok or carries no Err, so a Code assertion on an unexpected success fails with a readable
// value instead of dereferencing null.
const Err& E(const base::Status& st) {
  static const Err none{"<ok>", "", 0, 0};
  if (st.ok() || st.error().cloud() == nullptr) return none;
  return *st.error().cloud();
}

// Builds a stub Fault; by default it answers as JSON, without delay, and with times left at 1.
Fault F(std::string method, std::string path, int status, std::string body = "",
        std::string type = "application/json", int delay_ms = 0, int times = 1) {
  Fault f;
  f.method = std::move(method);
  f.path = std::move(path);
  f.status = status;
  f.body = std::move(body);
  f.content_type = std::move(type);
  f.delay_ms = delay_ms;
  f.times = times;
  return f;
}

// Each test gets a freshly started stub (Start must return a port above zero) and its own
// ScopedHome held for the test's lifetime.
class StubTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(stub_.Start(), 0); }
  CloudStub stub_;
  testutil::ScopedHome home_;
};

// The cases cover each branch of DecodeEnvelope; with_result false passes an empty Decoder, which
// is how a non-envelope body such as HTML or {"code":"200"} is accepted, while the same HTML with
// a result fails as "parse response: ".
TEST(Envelope, DecodesSuccessErrorsAndUnwrappedAnswers) {
  struct Case {
    const char* body;
    bool with_result;
    const char* code;  // "" for success
    const char* message_prefix;
    int64_t api;
  };
  // A JSON array is not an envelope and does not decode into the object-only decoder, so it fails
  // as a parse error with API 0; an envelope whose data has the wrong type fails with the "parse
  // response data: " prefix instead.
  auto cases = std::to_array<Case>({
      {"", true, "", "", 0},
      {R"({"code":200,"msg":"ok","data":null})", true, "", "", 0},
      {R"({"code":200,"data":{"n":5}})", true, "", "", 0},
      {R"({"code":401,"msg":"token expired"})", true, "API_ERROR", "token expired", 401},
      {R"({"msg":"no code"})", true, "API_ERROR", "no code", 0},
      {"<html>bad gateway</html>", true, "API_ERROR", "parse response: ", 0},
      {"<html>bad gateway</html>", false, "", "", 0},
      {R"([{"n":1}])", true, "API_ERROR",
       "parse response: ", 0},  // an array does not fit
      {R"({"code":"200"})", false, "", "", 0},
      {R"({"code":200,"data":{"n":"five"}})", true, "API_ERROR",
       "parse response data: ", 0},
  });
  for (const Case& c : cases) {
    int64_t n = -1;
    // The decoder accepts only an object with an integer "n"; any other shape returns its own
    // error, which DecodeEnvelope reports.
    Decoder into = [&](const Json& d) -> base::Status {
      if (!d.is_object() || !d.contains("n") || !d["n"].is_number_integer())
        return base::Error("bad n");
      n = d["n"].get<int64_t>();
      return base::Ok();
    };
    base::Status st = DecodeEnvelope(c.body, c.with_result ? into : Decoder{});
    if (std::string(c.code).empty()) {
      EXPECT_TRUE(st.ok()) << c.body << ": " << E(st).Detail();
      continue;
    }
    ASSERT_FALSE(st.ok()) << c.body;
    EXPECT_EQ(E(st).Code, c.code) << c.body;
    EXPECT_THAT(E(st).Message, testing::StartsWith(c.message_prefix)) << c.body;
    EXPECT_EQ(E(st).API, c.api) << c.body;
    // The error's plain text is the bare code; the message lives only in the Err.
    EXPECT_EQ(st.error().message(), c.code) << "the error text is the bare code";
  }
  // data null must not call the decoder at all, so the sentinel 7 survives.
  int64_t untouched = 7;
  ASSERT_TRUE(DecodeEnvelope(R"({"code":200,"data":null})", [&](const Json&) {
                untouched = 0;
                return base::Ok();
              }).ok());
  EXPECT_EQ(untouched, 7);
}

// All trailing slashes and surrounding spaces are removed; in the query, "page" sorts before
// "pageSize" as its prefix, the space becomes "+" and "&" becomes "%26".
TEST(Client, TrimsTheBaseURLAndJoinsThePath) {
  Client c = Client::New("  http://127.0.0.1:9/base///  ");
  EXPECT_EQ(c.baseURL(), "http://127.0.0.1:9/base");
  EXPECT_EQ(c.WithBearer("  tok \n").bearer(), "tok");
  EXPECT_EQ(EncodeQuery({{"pageSize", {"10"}}, {"page", {"1"}}, {"q", {"a b&c"}}}),
            "page=1&pageSize=10&q=a+b%26c");
}

// Without a body the status alone decides the code: 401 is AUTH_UNAUTHORIZED, other 4xx
// BAD_REQUEST, 5xx and an unfollowable 302 SERVER_ERROR, each with HTTP set; a body is decoded
// first, so an HTML or envelope body gives API_ERROR with HTTP 0.
TEST_F(StubTest, StatusesBecomeErrCodes) {
  struct Case {
    int status;
    const char* body;
    const char* code;
    int http;
    const char* message_prefix;
  };
  auto cases = std::to_array<Case>({
      {503, "", "SERVER_ERROR", 503, ""},
      {404, "", "BAD_REQUEST", 404, ""},
      {401, "", "AUTH_UNAUTHORIZED", 401, ""},
      {302, "", "SERVER_ERROR", 302, ""},  // a redirect without a target
      {502, "<html>bad gateway</html>", "API_ERROR", 0, "parse response: "},
      {500, R"({"code":50001,"msg":"db down"})", "API_ERROR", 0, "db down"},
  });
  // The trailing "/" on the base and the missing leading "/" on "x" still join to "/x", and method
  // "" matches the GET fault.
  Client c = Client::New(stub_.BaseURL() + "/");
  for (const Case& k : cases) {
    stub_.AddFault(F("GET", "/x", k.status, k.body, "text/html"));
    base::Status st =
        c.Do({}, "", "x", nullptr, nullptr, [](const Json&) { return base::Ok(); });
    ASSERT_FALSE(st.ok()) << k.status;
    EXPECT_EQ(E(st).Code, k.code) << k.status;
    EXPECT_EQ(E(st).HTTP, k.http) << k.status;
    EXPECT_THAT(E(st).Message, testing::StartsWith(k.message_prefix)) << k.status;
  }
}

TEST_F(StubTest, NotConfiguredAndNetworkFailures) {
  // A blank base URL trims to empty and fails before any request.
  base::Status st = Client::New("  ").Do({}, "GET", "/x", nullptr, nullptr, {});
  EXPECT_EQ(E(st).Code, "SERVICE_NOT_CONFIGURED");
  EXPECT_EQ(E(st).Message, "API base URL not configured");

  // A port nobody listens on.
  int closed = stub_.port();
  // Stopping the stub leaves its port closed, so the connection is refused; this is
  // NETWORK_UNREACHABLE with an empty message.
  stub_.Stop();
  st = Client::New(fmt::format("http://127.0.0.1:{}", closed))
           .Do({}, "GET", "/x", nullptr, nullptr, {});
  EXPECT_EQ(E(st).Code, "NETWORK_UNREACHABLE");
  EXPECT_EQ(E(st).Message, "");

  // The ".invalid" top-level name is reserved and never resolves, giving NETWORK_DNS.
  st = Client::New("http://no-such-host.invalid")
           .Do({}, "GET", "/x", nullptr, nullptr, {});
  EXPECT_EQ(E(st).Code, "NETWORK_DNS");
}

TEST_F(StubTest, TimeoutAndOversizedAnswers) {
  // The stub waits 1500 ms before answering while the client allows only 300 ms in total.
  stub_.AddFault(F("GET", "/slow", 0, "", "", 1500));
  base::Status st = Client::New(stub_.BaseURL())
                        .WithTimeout(std::chrono::milliseconds(300))
                        .Do({}, "GET", "/slow", nullptr, nullptr, {});
  EXPECT_EQ(E(st).Code, "NETWORK_TIMEOUT");

  // Ten bytes over kMaxBody is refused, while exactly kMaxBody passes: the cap is inclusive.
  Fault big = F("GET", "/big", 200);
  big.body_size = kMaxBody + 10;
  stub_.AddFault(big);
  st = Client::New(stub_.BaseURL()).Do({}, "GET", "/big", nullptr, nullptr, {});
  EXPECT_EQ(E(st).Code, "API_ERROR");
  EXPECT_EQ(E(st).Message, "response larger than 1 MiB");

  Fault exact = F("GET", "/exact", 200);
  exact.body_size = kMaxBody;  // not JSON, but within the cap: accepted without a result
  stub_.AddFault(exact);
  EXPECT_TRUE(
      Client::New(stub_.BaseURL()).Do({}, "GET", "/exact", nullptr, nullptr, {}).ok());
}

// The stub would wait 3000 ms; cancelling after 100 ms must end Do well under 1500 ms, showing the
// transfer loop wakes on the stop token rather than waiting out the delay.
TEST_F(StubTest, CancellationStopsARequestPromptly) {
  stub_.AddFault(F("GET", "/slow", 0, "", "", 3000));
  std::stop_source source;
  auto started = std::chrono::steady_clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    source.request_stop();
  });
  base::Status st = Client::New(stub_.BaseURL())
                        .Do(source.get_token(), "GET", "/slow", nullptr, nullptr, {});
  canceller.join();
  EXPECT_EQ(E(st).Code, "NETWORK_ERROR");
  EXPECT_EQ(E(st).Message, "request canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
}

// ---- streams ---------------------------------------------------------------------

struct Collected {
  std::vector<std::string> payloads;
  StreamResult result;
};

// Collects every payload; the handler asks to stop once the count equals stop_after, and the
// default -1 never matches, so the stream runs to its end.
Collected Stream(const std::string& base, const std::string& token,
                 std::stop_token stop = {}, int stop_after = -1) {
  Collected c;
  Json body = {{"model", "m"}, {"stream", true}};
  c.result = Client::New(base).WithBearer(token).StreamSSE(
      stop,
      [&](std::string_view p) {
        c.payloads.emplace_back(p);
        return StreamStep{static_cast<int>(c.payloads.size()) == stop_after,
                          std::nullopt};
      },
      "POST", "/v1/chat/completions", nullptr, &body);
  return c;
}

class StreamTest : public StubTest {
 protected:
  // The stream gateway needs an access token, taken from the data of an e-mail sign-in against the
  // stub.
  void SetUp() override {
    StubTest::SetUp();
    // The gateway accepts an access token; sign one in through the stand-in.
    Json out;
    Json body = {{"email", "alice@example.com"}, {"password", "alice-password-1"}};
    ASSERT_TRUE(Client::New(stub_.BaseURL())
                    .Do({}, "POST", "/api/iam/login-email", nullptr, &body,
                        [&](const Json& d) {
                          out = d;
                          return base::Ok();
                        })
                    .ok());
    token_ = out["accessToken"].get<std::string>();
  }
  std::string token_;
};

// None of these endings is an error and each keeps status 200: "[DONE]" or an empty data line
// first ends the stream with no payloads, even though the stub sends no closing "[DONE]" there,
// and a handler stop after 2 of 3 events leaves exactly 2 payloads.
TEST_F(StreamTest, EndingsOfAStream) {
  struct Case {
    std::vector<std::string> events;
    bool done;
    int stop_after;
    size_t want_payloads;
  };
  auto cases = std::to_array<Case>({
      {{"[DONE]", R"({"a":1})"}, false, -1, 0},  // "[DONE]" first: onData never runs
      {{"", R"({"a":1})"}, false, -1, 0},        // "data:" with nothing after it
      {{R"({"a":1})", R"({"a":2})"}, true, -1, 2},
      {{R"({"a":1})", R"({"a":2})", R"({"a":3})"}, true, 2, 2},  // stop from the handler
  });
  for (const Case& c : cases) {
    cloudstub::AIReply r;
    r.events = c.events;
    r.done = c.done;
    stub_.AddChatReply(r);
    Collected got = Stream(stub_.BaseURL(), token_, {}, c.stop_after);
    EXPECT_TRUE(got.result.error.ok()) << E(got.result.error).Detail();
    EXPECT_EQ(got.result.status, 200);
    EXPECT_EQ(got.payloads.size(), c.want_payloads);
  }
}

// A wrong key meets 401 with the gateway's envelope body, so the envelope wins and the code is
// API_ERROR, not AUTH_UNAUTHORIZED.
TEST_F(StreamTest, StatusCutAndHandlerErrors) {
  Collected got = Stream(stub_.BaseURL(), "wrong-key");
  EXPECT_EQ(got.result.status, 401);
  EXPECT_EQ(E(got.result.error).Code, "API_ERROR");  // the gateway's own envelope

  // A bodiless 429 is just another 4xx here, BAD_REQUEST, and the status is still reported.
  cloudstub::AIReply r;
  r.status = 429;
  stub_.AddChatReply(r);
  got = Stream(stub_.BaseURL(), token_);
  EXPECT_EQ(got.result.status, 429);
  EXPECT_EQ(E(got.result.error).Code, "BAD_REQUEST");

  // The connection is cut after two events, so both payloads arrive before the stream ends with
  // NETWORK_ERROR.
  cloudstub::AIReply cut;
  cut.text = "{\"groups\":[1,2,3]}";
  cut.cut_after = 2;
  stub_.AddChatReply(cut);
  got = Stream(stub_.BaseURL(), token_);
  EXPECT_EQ(got.payloads.size(), 2u);
  EXPECT_EQ(E(got.result.error).Code, "NETWORK_ERROR");

  stub_.AddChatReply(cloudstub::AIReply{});
  Json body = Json::object();
  StreamResult failed =
      Client::New(stub_.BaseURL())
          .WithBearer(token_)
          .StreamSSE(
              {},
              [](std::string_view) {
                // An error returned by the handler ends the stream and comes back with its own
                // code unchanged.
                return StreamStep{false, MakeErr("AI_RATE_LIMITED", "x")};
              },
              "POST", "/v1/chat/completions", nullptr, &body);
  EXPECT_EQ(E(failed.error).Code, "AI_RATE_LIMITED");

  // A single data line one byte over the cap is refused before the handler sees it.
  std::string huge(kMaxBody + 1, 'a');
  cloudstub::AIReply long_line;
  long_line.events = {"\"" + huge + "\""};
  stub_.AddChatReply(long_line);
  got = Stream(stub_.BaseURL(), token_);
  EXPECT_TRUE(got.payloads.empty());
  EXPECT_EQ(E(got.result.error).Message, "stream line larger than 1 MiB");
}

// The first event arrives at once and the next only after 2000 ms; the stop is requested at 2300
// ms, and the promise records that moment, so took measures only the time from the stop to
// StreamSSE returning, which must be under 200 ms.
TEST_F(StreamTest, CancelledStreamReturnsWithin200ms) {
  cloudstub::AIReply slow;
  slow.text = "abcdef";
  slow.delay_ms = 2000;  // the second event is two seconds away
  stub_.AddChatReply(slow);
  std::stop_source source;
  std::promise<std::chrono::steady_clock::time_point> cancelled_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(2300));  // after the first event
    cancelled_at.set_value(std::chrono::steady_clock::now());
    source.request_stop();
  });
  Collected got = Stream(stub_.BaseURL(), token_, source.get_token());
  auto returned = std::chrono::steady_clock::now();
  canceller.join();
  auto took = returned - cancelled_at.get_future().get();
  // A cancelled stream returns the cancellation itself, which FromError turns into "request
  // canceled".
  EXPECT_TRUE(got.result.error.error().canceled()) << got.result.error.error().message();
  EXPECT_EQ(FromError(got.result.error.error()).Message, "request canceled");
  EXPECT_EQ(got.payloads.size(), 1u);
  EXPECT_LT(took, std::chrono::milliseconds(200));
}

// ---- token state -------------------------------------------------------------------

void SignIn(const CloudStub& stub, const std::string& refresh_override = "-") {
  // Signs in, then stores the tokens as a saved configuration for Session; refresh_override "-"
  // keeps the stub's refresh token, and any other value, "" included, is stored in its place.
  Json out;
  Json body = {{"email", "alice@example.com"}, {"password", "alice-password-1"}};
  ASSERT_TRUE(Client::New(stub.BaseURL())
                  .Do({}, "POST", "/api/iam/login-email", nullptr, &body,
                      [&](const Json& d) {
                        out = d;
                        return base::Ok();
                      })
                  .ok());
  config::Config cfg = config::Defaults();
  cfg.APIBaseURL = stub.BaseURL();
  cfg.AccessToken = out["accessToken"];
  cfg.RefreshToken =
      refresh_override == "-" ? out["refreshToken"].get<std::string>() : refresh_override;
  // A far-future expiry marks the stored access token as still valid.
  cfg.TokenExpires = 9999999999;
  ASSERT_TRUE(config::Save(cfg).ok());
}

// After the stub expires access tokens, the first call meets 401, refreshes once and retries: two
// calls, one refresh, a rotated refresh token saved, and the retry sent with the new access token.
TEST_F(StubTest, A401IsRefreshedOnceAndRetriedWithTheNewToken) {
  SignIn(stub_);
  std::string old_refresh = config::Load().config.RefreshToken;
  Session s;
  stub_.ExpireAccessTokens();
  auto c = s.console();
  ASSERT_TRUE(c.ok());
  base::Status st = c->Do({}, "GET", "/api/console/me", nullptr, nullptr, {});
  EXPECT_TRUE(st.ok()) << E(st).Detail();
  EXPECT_EQ(stub_.Count("POST", "/api/iam/oauth/refresh"), 1);
  EXPECT_EQ(stub_.Count("GET", "/api/console/me"), 2);
  config::Config cfg = config::Load().config;
  EXPECT_NE(cfg.RefreshToken, old_refresh);  // rotated and stored
  EXPECT_EQ("Bearer " + cfg.AccessToken, stub_.Requests().back().authorization);

  // A retry that meets 401 again is not refreshed a second time.
  stub_.AddFault(F("GET", "/api/console/me", 401, "", "text/plain", 0, 2));
  st = s.console()->Do({}, "GET", "/api/console/me", nullptr, nullptr, {});
  EXPECT_EQ(E(st).Code, "AUTH_UNAUTHORIZED");
  EXPECT_EQ(stub_.Count("POST", "/api/iam/oauth/refresh"), 2);
}

// The 400 ms delay on the refresh lets the second call's 401 arrive while the first refresh is in
// flight; both calls must succeed on a single refresh request.
TEST_F(StubTest, TwoConcurrent401sShareOneRefresh) {
  SignIn(stub_);
  Session s;
  stub_.ExpireAccessTokens();
  // The refresh is slow, so the second 401 arrives while it is in flight.
  stub_.AddFault(F("POST", "/api/iam/oauth/refresh", 0, "", "", 400));
  auto call = [&] {
    return s.console()->Do({}, "GET", "/api/console/wallet/summary", nullptr, nullptr,
                           {});
  };
  auto a = std::async(std::launch::async, call);
  auto b = std::async(std::launch::async, call);
  base::Status sa = a.get(), sb = b.get();
  EXPECT_TRUE(sa.ok()) << E(sa).Detail();
  EXPECT_TRUE(sb.ok()) << E(sb).Detail();
  EXPECT_EQ(stub_.Count("POST", "/api/iam/oauth/refresh"), 1);
}

// An empty stored refresh token fails RefreshTokens as expired without sending anything, and a 401
// on an account call then fails the same way, without a refresh request, keeping the stored access
// token.
TEST_F(StubTest, RefreshWithoutARefreshTokenSendsNothing) {
  SignIn(stub_, "");
  Session s;
  stub_.ExpireAccessTokens();
  size_t before = stub_.Requests().size();
  base::Status st = s.RefreshTokens({});
  EXPECT_EQ(E(st).Code, "AUTH_SESSION_EXPIRED");
  EXPECT_EQ(stub_.Requests().size(), before);

  // An account call that meets 401 then fails as expired, tokens kept.
  st = s.console()->Do({}, "GET", "/api/console/me", nullptr, nullptr, {});
  EXPECT_EQ(E(st).Code, "AUTH_SESSION_EXPIRED");
  EXPECT_EQ(stub_.Count("POST", "/api/iam/oauth/refresh"), 0);
  EXPECT_FALSE(config::Load().config.AccessToken.empty());
}

// With no saved sign-in, console() fails as expired and the stub sees no request at all.
TEST_F(StubTest, NoSignedInAccountFailsBeforeAnyRequest) {
  Session s;
  auto c = s.console();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(E(c.error()).Code, "AUTH_SESSION_EXPIRED");
  EXPECT_TRUE(SessionExpiredErr(c.error()));
  EXPECT_TRUE(stub_.Requests().empty());
}

// Wrap keeps the carried Err reachable; SessionExpiredErr counts an HTTP 401 (third argument) but
// not an API code of 401 (fourth), and ToJSON drops an empty message.
TEST(FromError, MapsEveryKind) {
  EXPECT_EQ(FromError(base::Canceled()).Detail(), "NETWORK_ERROR: request canceled");
  EXPECT_EQ(FromError(base::Error("disk full")).Detail(), "API_ERROR: disk full");
  base::Error wrapped = base::Wrap("profile", MakeErr("AUTH_UNAUTHORIZED", "", 401));
  EXPECT_EQ(FromError(wrapped).Code, "AUTH_UNAUTHORIZED");
  EXPECT_TRUE(SessionExpiredErr(wrapped));
  EXPECT_TRUE(SessionExpiredErr(MakeErr("API_ERROR", "x", 401)));
  EXPECT_FALSE(SessionExpiredErr(MakeErr("API_ERROR", "x", 0, 401)));
  EXPECT_EQ(ToJSON(Err{"BAD_REQUEST", "", 0, 0}).dump(), R"({"code":"BAD_REQUEST"})");
  EXPECT_EQ(ToJSON(Err{"BAD_REQUEST", "m", 0, 0}).dump(),
            R"({"code":"BAD_REQUEST","message":"m"})");
}

}  // namespace
}  // namespace larkspur::api
