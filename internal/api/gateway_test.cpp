// The AI gateway client against the cloud stand-in.
#include "internal/api/gateway.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

#include "internal/api/session.h"
#include "internal/config/config.h"
#include "internal/testutil/testutil.h"
#include "tests/cloud/cloudstub.h"

namespace larkspur::api {
namespace {

using cloudstub::AIReply;
using cloudstub::CloudStub;
using cloudstub::Fault;
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "sk-test-gateway";

// A cloud error yields its Code; any other error yields its message, so a single EXPECT_EQ covers
// both kinds. MessageOf gives an empty string for non-cloud errors.
std::string CodeOf(const base::Error& e) { return e.cloud() ? e.cloud()->Code : e.message(); }
std::string MessageOf(const base::Error& e) { return e.cloud() ? e.cloud()->Message : ""; }

// Each builder sets only its own fields of an AIReply and leaves the rest at their defaults;
// Events marks the stream done unless told otherwise.
AIReply Text(std::string text) {
  AIReply r;
  r.text = std::move(text);
  return r;
}
AIReply Events(std::vector<std::string> events, bool done = true) {
  AIReply r;
  r.events = std::move(events);
  r.done = done;
  return r;
}
AIReply Status(int status, std::string body = R"({"error":"x"})") {
  AIReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Members are built before SetUp runs, so home_ exists when config::Save is called. The saved
// config points LarkAPIURL at the stub, so every client call goes to it.
class GatewayTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(stub_.Start(), 0);
    stub_.AddGatewayKey(kKey);
    config::Config cfg = config::Defaults();
    cfg.LarkAPIURL = stub_.BaseURL();
    ASSERT_TRUE(config::Save(cfg).ok());
  }
  // Keeps the body of the last request on path and returns an empty Json if none matched.
  Json LastBody(const std::string& path) {
    Json last;
    for (const cloudstub::Seen& s : stub_.Requests())
      if (s.path == path) last = Json::parse(s.body);
    return last;
  }
  // Passing 0 and 0 for the last two arguments yields max_tokens 8000 and temperature 0.0 in the
  // request, as ChatRequestCarriesDefaultsAndJSONMode checks.
  base::Result<std::string> JSONDone(const std::vector<std::string>& providers,
                                     std::string_view system = "sys") {
    return session_.CompleteJSON(stop_.get_token(), kKey, "lark-brisk", providers, system,
                                 "prompt", 0, 0);
  }

  testutil::ScopedHome home_;
  CloudStub stub_;
  Session session_;
  // Only CancelEndsTheRetryWait ever requests a stop on this source.
  std::stop_source stop_;
};

// Provider names are trimmed and compared without case. Only a list whose sole entry is anthropic
// gives "anthropic"; a mixed list, an empty list or any other name gives "openai_compatible".
TEST(GatewayPlain, ProtocolFromProviderTypes) {
  struct Case {
    std::vector<std::string> providers;
    const char* want;
  };
  auto cases = std::to_array<Case>({
      {{"Anthropic "}, "anthropic"},
      {{"anthropic", "openai"}, "openai_compatible"},
      {{}, "openai_compatible"},
      {{" OPENAI_compatible"}, "openai_compatible"},
      {{"gemini"}, "openai_compatible"},
  });
  for (const Case& c : cases) EXPECT_EQ(ResolveProtocol(c.providers), c.want);
}

// Only keys starting with "lark-" are kept, with key and display name trimmed. A repeated key
// keeps its first entry. ProvidersForModel trims the queried key and returns nothing for an
// unknown one.
TEST(GatewayPlain, BrandedModelsAndProviders) {
  std::vector<LarkModelItem> items = {{" lark-brisk", " Brisk ", {"openai"}},
                                      {"lark-brisk", "Again", {"anthropic"}},
                                      {"other", "Other", {"openai"}},
                                      {"lark-deep", "Deep", {"anthropic"}}};
  std::vector<LarkModelItem> got = FilterBrandedModels(items);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ModelKey, "lark-brisk");
  EXPECT_EQ(got[0].DisplayName, "Brisk");
  EXPECT_EQ(got[0].ProviderTypes, std::vector<std::string>{"openai"});
  EXPECT_EQ(got[1].ModelKey, "lark-deep");
  EXPECT_EQ(ProvidersForModel(items, "lark-brisk "), std::vector<std::string>{"openai"});
  EXPECT_TRUE(ProvidersForModel(items, "nope").empty());
}

// A fenced json block yields just its body. Text with no bracket yields "". Otherwise the result
// runs from the chosen opening bracket to the end of the input, trailing prose included, and an
// object is preferred over an earlier array.
TEST(GatewayPlain, ExtractsJSONFromFreeText) {
  struct Case {
    const char* in;
    const char* want;
  };
  auto cases = std::to_array<Case>({
      {"", ""},
      {"no json here", ""},
      {"think... ```json\n{\"a\":1}\n``` more", "{\"a\":1}"},
      {"first {\"x\":1} then {\"groups\":[]} tail", "{\"groups\":[]} tail"},
      {"list: [ {\"fileId\":\"a\"}] end", "[ {\"fileId\":\"a\"}] end"},
      {"pick [1,2] or {\"k\":2}", "{\"k\":2}"},
      {"empty []", "[]"},
  });
  for (const Case& c : cases) EXPECT_EQ(extractJSONPayload(c.in), c.want) << c.in;
}

// A billing type means credit ran out. A rate_limit type, or "rate limit" in the message, means
// rate limited. An unauthorized type means a bad key, and anything else is API_ERROR with its
// message kept. Empty streams, bad requests and cancellations are not retried; server and plain
// errors are.
TEST(GatewayPlain, ClassifiesStreamErrors) {
  struct Case {
    Json error;
    const char* code;
  };
  auto cases = std::to_array<Case>({
      {{{"message", "Insufficient balance"}, {"type", "billing"}}, "AI_INSUFFICIENT_CREDIT"},
      {{{"message", "too many"}, {"type", "rate_limit"}}, "AI_RATE_LIMITED"},
      {{{"message", "rate limit for this key"}}, "AI_RATE_LIMITED"},
      {{{"message", "bad"}, {"type", "unauthorized"}}, "AI_INVALID_KEY"},
      {{{"message", "model overloaded"}, {"type", "server"}}, "API_ERROR"},
  });
  for (const Case& c : cases) EXPECT_EQ(CodeOf(gatewayStreamErr(c.error)), c.code);
  EXPECT_EQ(MessageOf(gatewayStreamErr({{"message", "model overloaded"}})), "model overloaded");

  EXPECT_FALSE(retryableAIErr(MakeErr(kAPIError, "ai: empty chat stream")));
  EXPECT_FALSE(retryableAIErr(MakeErr(kBadRequest)));
  EXPECT_FALSE(retryableAIErr(base::Canceled()));
  EXPECT_TRUE(retryableAIErr(MakeErr(kServerError)));
  EXPECT_TRUE(retryableAIErr(base::Error("plain")));
  EXPECT_EQ(retryDelay(AIRateLimited()), std::chrono::seconds(2));
  EXPECT_EQ(retryDelay(MakeErr(kServerError)), std::chrono::milliseconds(500));
}

// A blank or whitespace-only key fails as an expired session before anything reaches the stub.
TEST_F(GatewayTest, NoTokenFailsBeforeAnyRequest) {
  auto models = session_.LarkModels(stop_.get_token(), "");
  ASSERT_FALSE(models.ok());
  EXPECT_EQ(CodeOf(models.error()), "AUTH_SESSION_EXPIRED");
  auto chat = session_.Complete(stop_.get_token(), " ", "m", {}, "p", 0, 0);
  ASSERT_FALSE(chat.ok());
  EXPECT_EQ(CodeOf(chat.error()), "AUTH_SESSION_EXPIRED");
  EXPECT_TRUE(stub_.Requests().empty());
}

// The stub's catalogue has three models, and the client keeps its order, so lark-deep stays
// second.
TEST_F(GatewayTest, CatalogueInGatewayOrder) {
  auto models = session_.LarkModels(stop_.get_token(), kKey);
  ASSERT_TRUE(models.ok()) << models.error().message();
  ASSERT_EQ(models->size(), 3u);
  EXPECT_EQ((*models)[1].ModelKey, "lark-deep");
  EXPECT_EQ((*models)[1].ProviderTypes, std::vector<std::string>{"anthropic"});
  auto bad = session_.LarkModels(stop_.get_token(), "sk-wrong");
  ASSERT_FALSE(bad.ok());
}

TEST_F(GatewayTest, ChatRequestCarriesDefaultsAndJSONMode) {
  stub_.AddChatReply(Text(R"({"groups":[]})"));
  // A whitespace-only system prompt leaves the JSON instruction as the whole system message; the
  // size check pins that instruction at 95 bytes.
  auto got = JSONDone({"openai"}, "   ");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, R"({"groups":[]})");
  Json body = LastBody("/v1/chat/completions");
  EXPECT_EQ(body["model"], "lark-brisk");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["max_tokens"], 8000);
  EXPECT_EQ(body["temperature"], 0.0);
  EXPECT_EQ(body["enable_thinking"], false);
  EXPECT_EQ(body["chat_template_kwargs"], Json({{"enable_thinking", false}}));
  EXPECT_EQ(body["thinking"], Json({{"type", "disabled"}}));
  EXPECT_EQ(body["response_format"], Json({{"type", "json_object"}}));
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"], std::string(kJSONInstruction));
  EXPECT_EQ(kJSONInstruction.size(), 95u);
  EXPECT_FALSE(body.contains("client_ref"));

  // Complete: the instruction as system text, no JSON mode.
  stub_.AddChatReply(Text("plain"));
  // Explicit limits of 100 tokens and 0.5 temperature pass through unchanged.
  auto plain = session_.Complete(stop_.get_token(), kKey, "m", {}, "p", 100, 0.5);
  ASSERT_TRUE(plain.ok());
  body = LastBody("/v1/chat/completions");
  EXPECT_FALSE(body.contains("response_format"));
  EXPECT_EQ(body["max_tokens"], 100);
}

// An anthropic provider routes to /v1/messages with the system prompt as a top-level field, and
// nothing is posted to chat completions.
TEST_F(GatewayTest, AnthropicModelsUseTheMessagesProtocol) {
  stub_.AddMessagesReply(Text(R"({"suggestions":[]})"));
  auto got = JSONDone({"Anthropic "});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, R"({"suggestions":[]})");
  EXPECT_EQ(stub_.Count("POST", "/v1/chat/completions"), 0);
  Json body = LastBody("/v1/messages");
  EXPECT_EQ(body["system"], "sys");
  EXPECT_EQ(body["max_tokens"], 8000);
  EXPECT_EQ(body["stream"], true);
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["role"], "user");

  // Messages alone fills in 8192 tokens.
  stub_.AddMessagesReply(Text("x"));
  MessagesRequest req;
  req.Model = "m";
  req.Messages = {{"user", "p"}};
  ASSERT_TRUE(session_.Messages(stop_.get_token(), kKey, req).ok());
  EXPECT_EQ(LastBody("/v1/messages")["max_tokens"], 8192);
}

TEST_F(GatewayTest, ReasoningOnlyStreamYieldsItsJSON) {
  // Builds one chat event whose delta holds only key; here only reasoning_content arrives, and the
  // JSON is taken from it with the leading prose dropped.
  auto delta = [](const char* key, const char* text) {
    return Json{{"choices", {{{"delta", {{key, text}}}}}}}.dump();
  };
  stub_.AddChatReply(Events({delta("reasoning_content", "Let me think. The answer: "),
                             delta("reasoning_content", R"({"groups":[{"a":1}]})")}));
  auto got = JSONDone({});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, R"({"groups":[{"a":1}]})");
}

// A stream that finishes with no content is an API_ERROR that retryableAIErr refuses, so exactly
// one request is made; the messages protocol behaves the same.
TEST_F(GatewayTest, EmptyStreamsFailWithoutRetry) {
  stub_.AddChatReply(Events({R"({"choices":[{"delta":{},"finish_reason":"length"}]})"}));
  auto chat = JSONDone({});
  ASSERT_FALSE(chat.ok());
  EXPECT_EQ(CodeOf(chat.error()), "API_ERROR");
  EXPECT_EQ(MessageOf(chat.error()), "ai: empty chat stream");
  EXPECT_EQ(stub_.Count("POST", "/v1/chat/completions"), 1);

  stub_.AddMessagesReply(Events({}));
  auto msgs = JSONDone({"anthropic"});
  ASSERT_FALSE(msgs.ok());
  EXPECT_EQ(MessageOf(msgs.error()), "ai: empty messages stream");
  EXPECT_EQ(stub_.Count("POST", "/v1/messages"), 1);
}

// A stream that keeps sending empty deltas or keep-alive events ends its
// attempt once no content came for the idle limit; content keeps it going.
TEST_F(GatewayTest, StreamsWithoutContentEndAtTheIdleLimit) {
  // A client built directly, with a 1 s idle limit. Thirty events 100 ms apart last about 3 s, so
  // a stream without content must hit the limit, while one with content never waits more than 100
  // ms between pieces.
  const Client client =
      Client::New(stub_.BaseURL()).WithBearer(kKey).WithStreamIdle(std::chrono::seconds(1));
  struct Case {
    const char* what;
    std::string event;  // sent 30 times, 100 ms apart
    bool messages;
    bool idle;
  };
  const Case kCases[] = {
      {"empty chat deltas", R"({"choices":[{"delta":{"content":""}}]})", false, true},
      {"chat keep-alive", R"({"choices":[]})", false, true},
      {"chat content", R"({"choices":[{"delta":{"content":"x"}}]})", false, false},
      {"empty message deltas", R"({"type":"content_block_delta","delta":{"text":""}})", true, true},
      {"message content", R"({"type":"content_block_delta","delta":{"text":"x"}})", true, false},
  };
  for (const Case& c : kCases) {
    AIReply reply = Events(std::vector<std::string>(30, c.event));
    reply.delay_ms = 100;
    std::string error;
    if (c.messages) {
      stub_.AddMessagesReply(reply);
      MessagesRequest req;
      req.Model = "m";
      auto got = messagesStream(client, stop_.get_token(), req);
      if (!got.ok()) error = MessageOf(got.error());
    } else {
      stub_.AddChatReply(reply);
      ChatRequest req;
      req.Model = "m";
      auto got = chatStream(client, stop_.get_token(), req);
      if (!got.ok()) error = MessageOf(got.error());
    }
    // For content cases, any error other than the idle message (or none) passes, so only the idle
    // outcome is pinned.
    EXPECT_EQ(error == "ai: the model sent nothing for 1 s", c.idle) << c.what << ": " << error;
  }
}

// A 429 is retried once after at least 2000 ms and a 500 after at least 500 ms, each allowed 1500
// ms of slack. A 401 or 402 fails at once.
TEST_F(GatewayTest, HTTPFailuresAreClassifiedAndRetriedOnce) {
  struct Case {
    int status;
    const char* code;  // "" when the retry succeeds
    int requests;
    std::chrono::milliseconds min_wait;
  };
  auto cases = std::to_array<Case>({
      {429, "", 2, std::chrono::milliseconds(2000)},
      {500, "", 2, std::chrono::milliseconds(500)},
      {401, "AI_INVALID_KEY", 1, std::chrono::milliseconds(0)},
      {402, "AI_INSUFFICIENT_CREDIT", 1, std::chrono::milliseconds(0)},
  });
  for (const Case& c : cases) {
    // Re-adding the key after Reset gives each case its own request count while the key stays
    // valid.
    stub_.Reset();
    stub_.AddGatewayKey(kKey);
    stub_.AddChatReply(Status(c.status));
    // This second reply is consumed only when a retry happens; the refused cases leave it unused.
    stub_.AddChatReply(Text("{\"ok\":true}"));
    Clock::time_point start = Clock::now();
    auto got = JSONDone({});
    auto took = Clock::now() - start;
    if (std::string(c.code).empty()) {
      ASSERT_TRUE(got.ok()) << c.status << " " << got.error().message();
      EXPECT_EQ(*got, "{\"ok\":true}");
      EXPECT_GE(took, c.min_wait) << c.status;
      EXPECT_LT(took, c.min_wait + std::chrono::milliseconds(1500)) << c.status;
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(CodeOf(got.error()), c.code);
    }
    EXPECT_EQ(stub_.Count("POST", "/v1/chat/completions"), c.requests) << c.status;
  }
}

// Billing and auth error events end the call even after partial content and are not retried. Any
// other error event gets one retry, which is why every case queues the same events twice. The
// final messages-protocol check shows a rate-limited error event retried into a good reply.
TEST_F(GatewayTest, StreamErrorEventsEndTheCall) {
  struct Case {
    std::vector<std::string> events;
    const char* code;
    int requests;
  };
  auto cases = std::to_array<Case>({
      {{R"({"choices":[{"delta":{"content":"{"}}]})",
        R"({"error":{"message":"Insufficient balance","type":"billing"}})"},
       "AI_INSUFFICIENT_CREDIT", 1},
      {{R"({"error":{"message":"bad key","type":"auth"}})"}, "AI_INVALID_KEY", 1},
      // Anything else is retried once.
      {{R"({"error":{"message":"overloaded","type":"server"}})"}, "API_ERROR", 2},
  });
  for (const Case& c : cases) {
    stub_.Reset();
    stub_.AddGatewayKey(kKey);
    stub_.AddChatReply(Events(c.events));
    stub_.AddChatReply(Events(c.events));
    auto got = JSONDone({});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(CodeOf(got.error()), c.code);
    EXPECT_EQ(stub_.Count("POST", "/v1/chat/completions"), c.requests) << c.code;
  }
  stub_.AddMessagesReply(Events({R"({"type":"error","error":{"message":"rate limited"}})"}));
  stub_.AddMessagesReply(Text("fine"));
  auto msgs = JSONDone({"anthropic"});
  ASSERT_TRUE(msgs.ok());
  EXPECT_EQ(*msgs, "fine");
}

// A reply the stub breaks off is retried once. A second cut ends in an error whose code contains
// NETWORK.
TEST_F(GatewayTest, CutStreamIsRetried) {
  AIReply cut = Text(R"({"groups":[],"suggestions":[]})");
  cut.cut_after = 1;
  stub_.AddChatReply(cut);
  stub_.AddChatReply(Text("{\"second\":1}"));
  auto got = JSONDone({});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "{\"second\":1}");
  EXPECT_EQ(stub_.Count("POST", "/v1/chat/completions"), 2);

  stub_.AddChatReply(cut);
  stub_.AddChatReply(cut);
  auto failed = JSONDone({});
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(CodeOf(failed.error()), HasSubstr("NETWORK"));
}

// Eight 900 KiB chunks make 7372800 bytes. The reply is truncated to exactly kMaxReplyBytes and
// still counts as a success.
TEST_F(GatewayTest, HugeReplyIsCutOff) {
  std::vector<std::string> events;
  const std::string chunk(900 * 1024, 'a');
  for (int i = 0; i < 8; ++i)
    events.push_back(Json{{"choices", {{{"delta", {{"content", chunk}}}}}}}.dump());
  stub_.AddChatReply(Events(events));
  auto got = JSONDone({});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->size(), kMaxReplyBytes);
}

// The 429 starts a 2 s retry wait. The stop arrives at 300 ms and must end the call as canceled
// well before 1500 ms, with no second request. The jthread joins when it goes out of scope.
TEST_F(GatewayTest, CancelEndsTheRetryWait) {
  stub_.AddChatReply(Status(429));
  std::jthread canceller([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop_.request_stop();
  });
  Clock::time_point start = Clock::now();
  auto got = JSONDone({});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().canceled());
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(stub_.Count("POST", "/v1/chat/completions"), 1);
}

}  // namespace
}  // namespace larkspur::api
