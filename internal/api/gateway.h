// The AI gateway client: the model catalogue, chat completions (OpenAI
// chat-completions protocol) and messages (Anthropic messages protocol), both
// always read as server-sent event streams, and on top of them one text-in,
// text-out completion that picks the protocol from the model's provider
// types, retries once on transient failures and classifies gateway failures
// into the AI error codes the interface shows.
//
// The calls themselves are methods of Session (session.h); this header holds
// the records and the plain functions.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/client.h"

namespace larkspur::api {

// One catalogue entry of "/v1/models".
struct LarkModelItem {
  std::string ModelKey;
  std::string DisplayName;
  std::vector<std::string> ProviderTypes;
};
Json ToJSON(const LarkModelItem& m);
base::Status FromJSON(const Json& j, LarkModelItem& out);

inline constexpr const char* kProtoOpenAI = "openai_compatible";
inline constexpr const char* kProtoAnthropic = "anthropic";
inline constexpr const char* kBrandPrefix = "lark-";
inline constexpr const char* kPreferredModel = "lark-brisk";

// The system text that asks for bare JSON.
inline constexpr std::string_view kJSONInstruction =
    "Reply with one JSON object only. First character must be {. No markdown, no "
    "thinking, no prose.";

// The most reply text (content plus reasoning) kept from one stream; the
// rest of a longer answer is cut off.
inline constexpr size_t kMaxReplyBytes = 4 << 20;

struct ChatMessage {
  std::string Role;  // "system" or "user"
  std::string Content;
};

struct ChatRequest {
  std::string Model;
  std::vector<ChatMessage> Messages;
  bool Stream = false;
  std::string ClientRef;
  std::optional<double> Temperature;
  std::optional<int64_t> MaxTokens;
  std::optional<bool> EnableThinking;
  std::optional<Json> ChatTemplateKwargs;
  std::optional<std::string> ResponseFormatType;  // "response_format": {"type": ...}
  std::optional<std::string> ThinkingType;        // "thinking": {"type": ...}
};
Json ToJSON(const ChatRequest& r);

struct ChatUsage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
};

struct ChatMessageContent {
  std::string Content;
  std::string ReasoningContent;
  std::string Reasoning;
};

struct ChatChoice {
  ChatMessageContent Message;
  std::optional<std::string> FinishReason;
};

struct ChatResponse {
  std::vector<ChatChoice> Choices;
  std::optional<ChatUsage> Usage;
};
Json ToJSON(const ChatResponse& r);

struct MessagesRequest {
  std::string Model;
  std::vector<ChatMessage> Messages;  // "user" messages only
  int64_t MaxTokens = 0;
  bool Stream = false;
  std::optional<double> Temperature;
  std::string System;
};
Json ToJSON(const MessagesRequest& r);

struct messageContentBlock {
  std::string Type;
  std::string Text;
};

struct MessagesResponse {
  std::vector<messageContentBlock> Content;
};

// The branded entries ("lark-" keys), each key once, trimmed, in input order.
std::vector<LarkModelItem> FilterBrandedModels(const std::vector<LarkModelItem>& items);
// "openai_compatible" or "anthropic" for a model's provider types.
std::string ResolveProtocol(const std::vector<std::string>& providers);
// The provider types of the first entry whose trimmed key is model.
std::vector<std::string> ProvidersForModel(const std::vector<LarkModelItem>& items,
                                           std::string_view model);

// ---- internals, exposed for the tests -------------------------------------------

// Chat and messages streams on a client that already carries the bearer.
base::Result<ChatResponse> chatStream(const Client& c, std::stop_token stop,
                                      ChatRequest req);
base::Result<MessagesResponse> messagesStream(const Client& c, std::stop_token stop,
                                              MessagesRequest req);

// The Err of a failed stream: 401, 402 and 429 become the AI codes, anything
// else goes through FromError.
base::Error classifyChatErr(int http_status, const base::Error& err);
// The Err for the "error" object of a stream event.
base::Error gatewayStreamErr(const Json& error);
bool retryableAIErr(const base::Error& err);
std::chrono::milliseconds retryDelay(const base::Error& err);
// Waits d; false when stop fired first.
bool sleepAI(std::stop_token stop, std::chrono::milliseconds d);
// The JSON found in free text (code fences, prose around it), or "".
std::string extractJSONPayload(std::string_view text);
// The position of the first "[" followed (after white space) by "{", "]" or
// the end of the text, or npos.
size_t jsonObjectArrayStart(std::string_view text);
// The Detail of an Err, else the error's text.
std::string errDetail(const base::Error& err);

}  // namespace larkspur::api
