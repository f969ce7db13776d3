/*
 * Implements the AI gateway calls: JSON mapping of catalogue entries and requests, catalogue
 * filtering and protocol choice, failure classification and retry policy, extraction of JSON from
 * free text, and the two server-sent-event readers. Control runs from Complete or CompleteJSON
 * into completeRetry, which makes at most two attempts with a cancellable pause between them.
 * completeOnce picks the messages or chat path from the protocol, and Messages or Chat resolve the
 * bearer through GatewayToken. chatStream or messagesStream then POST the request and gather
 * deltas into size-bounded buffers. An IdleWatch stops the stream when no content arrives in time,
 * and HTTP statuses and error events are mapped to the AI error codes.
 */
#include "internal/api/gateway.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>
#include <condition_variable>
#include <mutex>
#include <set>

#include "internal/api/session.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"

namespace larkspur::api {
namespace {

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

bool Contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// A text in double quotes with special characters escaped.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Bytes are read as unsigned char, so bytes from 0x80 up pass through unchanged, and only
  // control bytes and 0x7f become a two-digit hex escape; for example, byte 0x1b is written as
  // \x1b.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The first 160 bytes of a text, with "…" when there is more.
std::string Preview(std::string_view s) {
  // A text of exactly 160 bytes comes back whole, with no ellipsis.
  if (s.size() <= 160) return std::string(s);
  return std::string(s.substr(0, 160)) + "…";
}

std::string UsageText(const std::optional<ChatUsage>& u) {
  if (!u) return "n/a";
  return fmt::format("prompt={} comp={} total={}", u->PromptTokens, u->CompletionTokens,
                     u->TotalTokens);
}

std::string StrField(const Json& obj, const char* key) {
  auto it = obj.find(key);
  // A missing key and a value of the wrong type both give an empty string, so callers cannot tell
  // them apart from an empty value.
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

int64_t IntField(const Json& obj, const char* key) {
  auto it = obj.find(key);
  // A missing or non-numeric value reads as 0.
  if (it == obj.end() || !it->is_number()) return 0;
  return it->get<int64_t>();
}

// The bearer of a gateway call: the given token, else the account's.
base::Result<std::string> GatewayToken(std::string_view token) {
  // An explicit token wins once trimmed, and a whitespace-only token counts as absent. The
  // fallback is the AccessToken that loadCfg returns. When both are blank, the result is
  // SessionExpired.
  std::string t = Trimmed(token);
  if (!t.empty()) return t;
  t = Trimmed(loadCfg().AccessToken);
  if (t.empty()) return SessionExpired();
  return t;
}

// Appends to a bounded reply buffer; false once the limit is reached.
bool AppendBounded(std::string& to, std::string_view more, size_t& total) {
  // The min keeps room at 0 instead of wrapping when total already exceeds the limit. Worked
  // example with the 4 MiB limit of 4194304: total 4194300 and 10 new bytes gives room 4, so only
  // 4 bytes are appended, total becomes 4194304, and the call returns false.
  size_t room = kMaxReplyBytes - std::min(kMaxReplyBytes, total);
  std::string_view part = more.substr(0, std::min(room, more.size()));
  to.append(part);
  total += part.size();
  // The result is also false for an empty append once the limit was reached earlier, so callers
  // keep seeing the cut-off.
  return total < kMaxReplyBytes;
}

}  // namespace

// ---- records ----------------------------------------------------------------------

Json ToJSON(const LarkModelItem& m) {
  return Json{{"modelKey", m.ModelKey},
              {"displayName", m.DisplayName},
              {"providerTypes", m.ProviderTypes}};
}

base::Status FromJSON(const Json& j, LarkModelItem& out) {
  if (!j.is_object()) return base::Error("model entry: expected an object");
  // Resetting out means fields absent from j end up empty rather than keeping values from an
  // earlier use of the same record.
  out = {};
  out.ModelKey = StrField(j, "modelKey");
  out.DisplayName = StrField(j, "displayName");
  if (auto it = j.find("providerTypes"); it != j.end() && it->is_array()) {
    for (const Json& t : *it) {
      // Non-string provider entries are dropped silently instead of failing the whole entry.
      if (t.is_string()) out.ProviderTypes.push_back(t.get<std::string>());
    }
  }
  return base::Ok();
}

Json ToJSON(const ChatRequest& r) {
  Json j;
  j["model"] = r.Model;
  Json msgs = Json::array();
  for (const ChatMessage& m : r.Messages) msgs.push_back({{"role", m.Role}, {"content", m.Content}});
  j["messages"] = std::move(msgs);
  // Optional fields are written only when set, so an explicit false is still sent.
  // EnableThinking=false produces "enable_thinking": false, while an unset value omits the key.
  if (r.Stream) j["stream"] = true;
  if (!r.ClientRef.empty()) j["client_ref"] = r.ClientRef;
  if (r.Temperature) j["temperature"] = *r.Temperature;
  if (r.MaxTokens) j["max_tokens"] = *r.MaxTokens;
  if (r.EnableThinking) j["enable_thinking"] = *r.EnableThinking;
  if (r.ChatTemplateKwargs) j["chat_template_kwargs"] = *r.ChatTemplateKwargs;
  if (r.ResponseFormatType) j["response_format"] = {{"type", *r.ResponseFormatType}};
  if (r.ThinkingType) j["thinking"] = {{"type", *r.ThinkingType}};
  return j;
}

Json ToJSON(const ChatResponse& r) {
  Json choices = Json::array();
  for (const ChatChoice& c : r.Choices) {
    Json msg = {{"content", c.Message.Content}};
    // Empty reasoning texts and an absent finish reason are left out of the output rather than
    // written as empty values.
    if (!c.Message.ReasoningContent.empty())
      msg["reasoning_content"] = c.Message.ReasoningContent;
    if (!c.Message.Reasoning.empty()) msg["reasoning"] = c.Message.Reasoning;
    Json choice = {{"message", std::move(msg)}};
    if (c.FinishReason) choice["finish_reason"] = *c.FinishReason;
    choices.push_back(std::move(choice));
  }
  Json j = {{"choices", std::move(choices)}};
  if (r.Usage) {
    j["usage"] = {{"prompt_tokens", r.Usage->PromptTokens},
                  {"completion_tokens", r.Usage->CompletionTokens},
                  {"total_tokens", r.Usage->TotalTokens}};
  }
  return j;
}

Json ToJSON(const MessagesRequest& r) {
  Json j;
  j["model"] = r.Model;
  Json msgs = Json::array();
  for (const ChatMessage& m : r.Messages) msgs.push_back({{"role", m.Role}, {"content", m.Content}});
  j["messages"] = std::move(msgs);
  // max_tokens is always written, even when it is 0. Session::Messages raises non-positive values
  // to 8192 before a request reaches here.
  j["max_tokens"] = r.MaxTokens;
  if (r.Stream) j["stream"] = true;
  if (r.Temperature) j["temperature"] = *r.Temperature;
  if (!r.System.empty()) j["system"] = r.System;
  return j;
}

// ---- catalogue helpers ----------------------------------------------------------------

std::vector<LarkModelItem> FilterBrandedModels(const std::vector<LarkModelItem>& items) {
  std::vector<LarkModelItem> out;
  std::set<std::string> seen;
  for (const LarkModelItem& m : items) {
    std::string key = Trimmed(m.ModelKey);
    // The prefix test and the duplicate check both use the trimmed key, and the test is
    // case-sensitive. For example, " lark-a" followed by "lark-a" yields one entry, with the first
    // one's display name.
    if (!key.starts_with(kBrandPrefix) || !seen.insert(key).second) continue;
    out.push_back({key, Trimmed(m.DisplayName), m.ProviderTypes});
  }
  return out;
}

std::string ResolveProtocol(const std::vector<std::string>& providers) {
  bool anthropic = false;
  for (const std::string& p : providers) {
    // Names are compared trimmed and lowercased. An OpenAI-style entry wins wherever it appears,
    // so {"Anthropic", "OpenAI"} gives openai_compatible. An empty list also gives
    // openai_compatible.
    std::string t = base::ToLower(base::TrimSpace(p));
    if (t == "openai" || t == "openai_compatible") return kProtoOpenAI;
    if (t == "anthropic") anthropic = true;
  }
  return anthropic ? kProtoAnthropic : kProtoOpenAI;
}

std::vector<std::string> ProvidersForModel(const std::vector<LarkModelItem>& items,
                                           std::string_view model) {
  std::string_view want = base::TrimSpace(model);
  for (const LarkModelItem& m : items) {
    // With no match the result is an empty list, which ResolveProtocol turns into
    // openai_compatible.
    if (base::TrimSpace(m.ModelKey) == want) return m.ProviderTypes;
  }
  return {};
}

// ---- failures ---------------------------------------------------------------------------

base::Error classifyChatErr(int http_status, const base::Error& err) {
  // The HTTP status is checked before the error itself, so a 429 stays AIRateLimited even when the
  // transport error says something else.
  switch (http_status) {
    case 401: return AIInvalidKey();
    case 402: return AIInsufficientCredit();
    case 429: return AIRateLimited();
    default: break;
  }
  // A cancellation is returned unchanged so that callers still see it as canceled.
  if (err.canceled()) return err;
  return FromErrorValue(err);
}

base::Error gatewayStreamErr(const Json& error) {
  std::string message, type;
  if (error.is_object()) {
    message = StrField(error, "message");
    type = StrField(error, "type");
  } else if (error.is_string()) {
    message = error.get<std::string>();
  }
  // Matching is by substring in the lowercased message and type together, and the order of the
  // checks decides ties. "insufficient balance, rate limited" is classed as credit. A type of
  // "rate_limit_error" is classed as rate limited. A non-object, non-string error leaves an empty
  // message and becomes a plain kAPIError.
  std::string all = base::ToLower(message + " " + type);
  if (Contains(all, "credit") || Contains(all, "balance") || Contains(all, "insufficient"))
    return AIInsufficientCredit();
  if (Contains(all, "rate")) return AIRateLimited();
  if (Contains(all, "key") || Contains(all, "auth") || Contains(all, "unauthorized"))
    return AIInvalidKey();
  return MakeErr(kAPIError, message);
}

bool retryableAIErr(const base::Error& err) {
  if (err.canceled()) return false;
  const Err* e = err.cloud();
  // Errors that carry no cloud Err are retried.
  if (e == nullptr) return true;
  static const std::set<std::string> never = {kAIInvalidKey, kAIInsufficientCredit,
                                              kBadRequest, kAuthSessionExpired,
                                              kAuthUnauthorized, kServiceNotConfigured};
  if (never.count(e->Code) != 0) return false;
  // An empty-stream result is not retried either, and neither are the codes listed above. Every
  // other cloud code is retried.
  if (e->Code == kAPIError && (Contains(e->Message, "empty chat stream") ||
                               Contains(e->Message, "empty messages stream")))
    return false;
  return true;
}

std::chrono::milliseconds retryDelay(const base::Error& err) {
  const Err* e = err.cloud();
  // Rate limiting waits 2 s; any other retried failure waits 500 ms.
  if (e != nullptr && e->Code == kAIRateLimited) return std::chrono::seconds(2);
  return std::chrono::milliseconds(500);
}

bool sleepAI(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The wait_for overload that takes a stop token wakes as soon as stop is requested, even though
  // nobody notifies the local condition variable. The predicate is always false, so the extra stop
  // check is what tells a timeout (true) from a stop (false). An already-stopped token returns
  // false at once.
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

std::string errDetail(const base::Error& err) {
  if (const Err* e = err.cloud()) return e->Detail();
  return err.message();
}

// ---- finding JSON in free text ------------------------------------------------------

size_t jsonObjectArrayStart(std::string_view text) {
  // Each "[" is tried in order, and white space after it is skipped. For example, in `see [1] and
  // [ {"a":1}]` the first bracket is rejected because of the 1, and the position of the second
  // bracket is returned.
  for (size_t i = text.find('['); i != std::string_view::npos; i = text.find('[', i + 1)) {
    size_t j = i + 1;
    while (j < text.size() &&
           (text[j] == ' ' || text[j] == '\t' || text[j] == '\r' || text[j] == '\n'))
      ++j;
    if (j == text.size() || text[j] == '{' || text[j] == ']') return i;
  }
  return std::string_view::npos;
}

std::string extractJSONPayload(std::string_view in) {
  std::string_view text = base::TrimSpace(in);
  if (text.empty()) return {};
  // After the first fence marker, its 7 characters are dropped. The text runs up to the next
  // fence, or to the end when no closing fence follows.
  if (size_t at = text.find("```json"); at != std::string_view::npos) {
    text = text.substr(at + 7);
    if (size_t end = text.find("```"); end != std::string_view::npos) text = text.substr(0, end);
    text = base::TrimSpace(text);
  }
  // Candidates are tried in this order: the object around the last "groups" key, then an array of
  // objects, then the last "{". Each result runs to the end of the text and is not validated. For
  // example, `Here: {"groups": []} done` gives `{"groups": []} done`.
  if (size_t key = text.rfind("\"groups\""); key != std::string_view::npos) {
    size_t brace = text.rfind('{', key);
    if (brace != std::string_view::npos) return Trimmed(text.substr(brace));
  }
  if (size_t arr = jsonObjectArrayStart(text); arr != std::string_view::npos)
    return Trimmed(text.substr(arr));
  size_t brace = text.rfind('{');
  if (brace == std::string_view::npos) return {};
  return Trimmed(text.substr(brace));
}

// ---- streams ------------------------------------------------------------------------

namespace {

// Ends a model stream's attempt when no content arrived for a while: empty
// deltas and keep-alive lines do not count. The caller's stop still ends it
// at once.
class IdleWatch {
 public:
  // Members are built in declaration order. source_ exists before forward_ registers on outer, and
  // if outer is already stopped the callback runs right here. last_ is set before timer_, which is
  // declared last, starts Run.
  IdleWatch(std::stop_token outer, std::chrono::milliseconds limit)
      : limit_(limit),
        forward_(outer, [this] { source_.request_stop(); }),
        last_(Now()),
        timer_([this](std::stop_token done) { Run(done); }) {}
  // The body wakes Run at once. timer_ is declared last, so it is destroyed, and its thread
  // joined, before the members that Run uses.
  ~IdleWatch() {
    timer_.request_stop();
    cv_.notify_all();
  }

  // The stream is given this token, which stops on either the caller's stop or an idle timeout.
  std::stop_token token() const { return source_.get_token(); }
  void Content() { last_.store(Now()); }
  bool fired() const { return fired_.load(); }
  base::Error error() const {
    // The limit is rounded up to whole seconds in the text; for example, 1500 ms is shown as 2 s.
    return MakeErr(kAPIError, fmt::format("ai: the model sent nothing for {} s",
                                          std::chrono::ceil<std::chrono::seconds>(limit_).count()));
  }

 private:
  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void Run(std::stop_token done) {
    // The polling step is an eighth of the limit, kept between 10 ms and 1 s. A 30 s limit polls
    // every 1 s, and a 40 ms limit polls every 10 ms. Firing can therefore lag the limit by up to
    // one step.
    const auto step = std::clamp(limit_ / 8, std::chrono::milliseconds(10),
                                 std::chrono::milliseconds(1000));
    std::mutex mu;
    std::unique_lock lock(mu);
    // The loop also ends without firing when the outer stop has already stopped source_.
    while (!done.stop_requested() && !source_.stop_requested()) {
      cv_.wait_for(lock, done, step, [] { return false; });
      if (Now() - last_.load() >= limit_.count()) {
        fired_ = true;
        source_.request_stop();
        return;
      }
    }
  }

  std::chrono::milliseconds limit_;
  std::stop_source source_;
  std::stop_callback<std::function<void()>> forward_;
  // Holds steady-clock milliseconds. It is atomic because Content writes it from the stream's side
  // while the timer thread reads it.
  std::atomic<int64_t> last_;
  std::atomic<bool> fired_{false};
  std::condition_variable_any cv_;
  std::jthread timer_;
};

}  // namespace

base::Result<ChatResponse> chatStream(const Client& c, std::stop_token stop,
                                      ChatRequest req) {
  // Streaming is forced. Thinking is turned off in all three request forms unless the caller set
  // that form.
  req.Stream = true;
  if (!req.EnableThinking) req.EnableThinking = false;
  if (!req.ChatTemplateKwargs) req.ChatTemplateKwargs = Json{{"enable_thinking", false}};
  if (!req.ThinkingType) req.ThinkingType = "disabled";
  Json body = ToJSON(req);

  std::string content, reasoning;
  // One counter is shared by content and reasoning, so their combined size is what kMaxReplyBytes
  // bounds.
  size_t total = 0;
  std::optional<std::string> finish;
  std::optional<ChatUsage> usage;
  IdleWatch idle(stop, c.streamIdle());
  auto take = [&](const Json& part) -> bool {
    if (!part.is_object()) return true;
    const size_t before = total;
    bool more = AppendBounded(content, StrField(part, "content"), total);
    // AppendBounded is evaluated before && more, so every field is still appended after an earlier
    // one hits the limit. The idle clock is reset only when bytes were actually added, which means
    // empty deltas do not count.
    more = AppendBounded(reasoning, StrField(part, "reasoning_content"), total) && more;
    more = AppendBounded(reasoning, StrField(part, "reasoning"), total) && more;
    if (total != before) idle.Content();
    return more;
  };
  StreamResult sr = c.StreamSSE(
      idle.token(),
      [&](std::string_view payload) -> StreamStep {
        Json ev = Json::parse(payload, nullptr, false);
        // Payloads that do not parse or are not objects, such as a "[DONE]" marker, are skipped as
        // an empty step.
        if (ev.is_discarded() || !ev.is_object()) return {};
        // An event with a non-null error hands the error, classified by gatewayStreamErr, back in
        // the step.
        if (auto e = ev.find("error"); e != ev.end() && !e->is_null())
          return {.stop = false, .error = gatewayStreamErr(*e)};
        bool more = true;
        if (auto ch = ev.find("choices"); ch != ev.end() && ch->is_array() && !ch->empty()) {
          // Only the first choice is read. A later finish_reason overwrites an earlier one. A
          // delta is preferred, and a full message is used only when there is no delta.
          const Json& first = (*ch)[0];
          if (first.is_object()) {
            if (auto f = first.find("finish_reason"); f != first.end() && f->is_string())
              finish = f->get<std::string>();
            if (auto d = first.find("delta"); d != first.end() && !d->is_null()) {
              more = take(*d);
            } else if (auto m = first.find("message"); m != first.end() && !m->is_null()) {
              more = take(*m);
            }
          }
        }
        // Each usage object replaces the previous one, and missing counts read as 0.
        if (auto u = ev.find("usage"); u != ev.end() && u->is_object()) {
          usage = ChatUsage{IntField(*u, "prompt_tokens"), IntField(*u, "completion_tokens"),
                            IntField(*u, "total_tokens")};
        }
        // A reply beyond the limit is cut off here; what came so far stays.
        return {.stop = !more, .error = std::nullopt};
      },
      "POST", "/v1/chat/completions", nullptr, &body);
  // When the idle timer fired and the caller did not stop, the idle error replaces whatever error
  // the cancelled stream reported.
  if (idle.fired() && !stop.stop_requested()) return idle.error();
  if (!sr.error.ok()) return classifyChatErr(sr.status, sr.error.error());

  std::string reply = Trimmed(content);
  // When the content is blank, JSON is taken from the reasoning text. Reasoning is otherwise never
  // returned, and an empty result is logged with a preview before failing.
  if (reply.empty()) reply = extractJSONPayload(reasoning);
  if (reply.empty()) {
    base::Logf(
        "[ai] empty chat stream finish={} usage={} reasoningChars={} preview={}",
        finish.value_or("-"), UsageText(usage), reasoning.size(), Quote(Preview(reasoning)));
    return MakeErr(kAPIError, "ai: empty chat stream");
  }
  ChatResponse out;
  ChatChoice choice;
  choice.Message.Content = std::move(reply);
  choice.FinishReason = finish;
  out.Choices.push_back(std::move(choice));
  out.Usage = usage;
  return out;
}

base::Result<MessagesResponse> messagesStream(const Client& c, std::stop_token stop,
                                              MessagesRequest req) {
  req.Stream = true;
  Json body = ToJSON(req);
  std::string reply;
  size_t total = 0;
  IdleWatch idle(stop, c.streamIdle());
  StreamResult sr = c.StreamSSE(
      idle.token(),
      [&](std::string_view payload) -> StreamStep {
        Json ev = Json::parse(payload, nullptr, false);
        if (ev.is_discarded() || !ev.is_object()) return {};
        if (auto e = ev.find("error"); e != ev.end() && !e->is_null())
          return {.stop = false, .error = gatewayStreamErr(*e)};
        // message_stop is checked before any delta and ends the stream with whatever text has been
        // gathered.
        if (StrField(ev, "type") == "message_stop") return {.stop = true, .error = std::nullopt};
        if (auto d = ev.find("delta"); d != ev.end() && d->is_object()) {
          std::string text = StrField(*d, "text");
          if (!text.empty()) idle.Content();
          // Hitting the size limit ends the stream without an error, and the truncated text is
          // kept.
          if (!text.empty() && !AppendBounded(reply, text, total))
            return {.stop = true, .error = std::nullopt};
        }
        return {};
      },
      "POST", "/v1/messages", nullptr, &body);
  if (idle.fired() && !stop.stop_requested()) return idle.error();
  if (!sr.error.ok()) return classifyChatErr(sr.status, sr.error.error());
  if (reply.empty()) return MakeErr(kAPIError, "ai: empty messages stream");
  MessagesResponse out;
  out.Content.push_back({"text", std::move(reply)});
  return out;
}

// ---- Session ----------------------------------------------------------------------------

base::Result<std::vector<LarkModelItem>> Session::LarkModels(std::stop_token stop,
                                                             std::string_view token) const {
  base::Result<std::string> bearer_token = GatewayToken(token);
  if (!bearer_token.ok()) return bearer_token.error();
  std::vector<LarkModelItem> out;
  base::Status st = bearer(*bearer_token).Do(
      stop, "GET", "/v1/models", nullptr, nullptr, [&](const Json& data) -> base::Status {
        // The body must be an object holding a "list" array. Entries that fail FromJSON are
        // skipped instead of failing the call.
        auto list = data.is_object() ? data.find("list") : data.end();
        if (!data.is_object() || list == data.end() || !list->is_array())
          return base::Error("expected a model list");
        for (const Json& entry : *list) {
          LarkModelItem item;
          if (FromJSON(entry, item).ok()) out.push_back(std::move(item));
        }
        return base::Ok();
      });
  if (!st.ok()) return FromErrorValue(st.error());
  return out;
}

base::Result<ChatResponse> Session::Chat(std::stop_token stop, std::string_view token,
                                         ChatRequest req) const {
  base::Result<std::string> t = GatewayToken(token);
  if (!t.ok()) return t.error();
  // The bearer is resolved on every call, so a token loaded after an earlier failure is picked up.
  return chatStream(bearerAI(*t), stop, std::move(req));
}

base::Result<MessagesResponse> Session::Messages(std::stop_token stop,
                                                 std::string_view token,
                                                 MessagesRequest req) const {
  base::Result<std::string> t = GatewayToken(token);
  if (!t.ok()) return t.error();
  if (req.MaxTokens <= 0) req.MaxTokens = 8192;
  return messagesStream(bearerAI(*t), stop, std::move(req));
}

base::Result<std::string> Session::Complete(std::stop_token stop, std::string_view token,
                                            std::string_view model,
                                            const std::vector<std::string>& providers,
                                            std::string_view prompt, int64_t max_tokens,
                                            double temperature) const {
  // Plain completion still sends kJSONInstruction as the system text but does not request the
  // json_object response format.
  return completeRetry(stop, token, model, providers, kJSONInstruction, prompt, max_tokens,
                       temperature, false);
}

base::Result<std::string> Session::CompleteJSON(std::stop_token stop, std::string_view token,
                                                std::string_view model,
                                                const std::vector<std::string>& providers,
                                                std::string_view system,
                                                std::string_view prompt, int64_t max_tokens,
                                                double temperature) const {
  // A blank system text falls back to kJSONInstruction. JSON mode affects only the chat path.
  if (base::TrimSpace(system).empty()) system = kJSONInstruction;
  return completeRetry(stop, token, model, providers, system, prompt, max_tokens,
                       temperature, true);
}

base::Result<std::string> Session::completeRetry(std::stop_token stop, std::string_view token,
                                                 std::string_view model,
                                                 const std::vector<std::string>& providers,
                                                 std::string_view system,
                                                 std::string_view prompt, int64_t max_tokens,
                                                 double temperature, bool json_mode) const {
  // The protocol is fixed once for all attempts. The 8000 default here means the 8192 default in
  // Messages is not reached through this path.
  const std::string proto = ResolveProtocol(providers);
  if (max_tokens <= 0) max_tokens = 8000;
  // At most two attempts are made. A retryable failure on attempt 1 is logged and followed by a
  // pause, and any failure on attempt 2 is returned. promptChars counts system plus prompt bytes.
  for (int attempt = 1;; ++attempt) {
    base::Logf(
        "[ai] complete request proto={} model={} promptChars={} maxTokens={} jsonObject={}",
        proto, model, system.size() + prompt.size(), max_tokens, json_mode);
    base::Result<std::string> got = completeOnce(stop, token, model, proto, temperature,
                                                 max_tokens, system, prompt, json_mode);
    if (got.ok()) return got;
    // A stop requested during an attempt turns any failure into Canceled, whatever the error was.
    if (stop.stop_requested()) return base::Canceled();
    const base::Error& err = got.error();
    if (attempt >= 2 || !retryableAIErr(err)) {
      base::Logf("[ai] complete error proto={} model={} err={}", proto, model, errDetail(err));
      return err;
    }
    base::Logf("[ai] complete retry attempt={} proto={} model={} err={}", attempt, proto,
               model, errDetail(err));
    // A pause cut short by stop also ends in Canceled rather than in the last error.
    if (!sleepAI(stop, retryDelay(err))) return base::Canceled();
  }
}

base::Result<std::string> Session::completeOnce(std::stop_token stop, std::string_view token,
                                                std::string_view model,
                                                std::string_view proto, double temperature,
                                                int64_t max_tokens, std::string_view system,
                                                std::string_view prompt,
                                                bool json_mode) const {
  // In the messages path the system text goes into System and the prompt becomes the single user
  // message. json_mode is ignored here. The first non-empty text block is returned.
  if (proto == kProtoAnthropic) {
    MessagesRequest req;
    req.Model = std::string(model);
    req.Messages.push_back({"user", std::string(prompt)});
    req.MaxTokens = max_tokens;
    req.Temperature = temperature;
    req.System = std::string(system);
    base::Result<MessagesResponse> got = Messages(stop, token, std::move(req));
    if (!got.ok()) return got.error();
    for (const messageContentBlock& b : got->Content) {
      if (b.Text.empty()) continue;
      base::Logf("[ai] complete ok proto={} model={} replyChars={} preview={}", proto, model,
                 b.Text.size(), Quote(Preview(b.Text)));
      return b.Text;
    }
    return MakeErr(kAPIError, "ai: empty messages response");
  }
  ChatRequest req;
  req.Model = std::string(model);
  // A blank system text adds no system message. The first choice with non-empty content is
  // returned.
  if (!base::TrimSpace(system).empty()) req.Messages.push_back({"system", std::string(system)});
  req.Messages.push_back({"user", std::string(prompt)});
  req.Temperature = temperature;
  req.MaxTokens = max_tokens;
  if (json_mode) req.ResponseFormatType = "json_object";
  base::Result<ChatResponse> got = Chat(stop, token, std::move(req));
  if (!got.ok()) return got.error();
  for (const ChatChoice& c : got->Choices) {
    if (c.Message.Content.empty()) continue;
    base::Logf("[ai] complete ok proto={} model={} replyChars={} finish={} usage={} preview={}",
               proto, model, c.Message.Content.size(), c.FinishReason.value_or("-"),
               UsageText(got->Usage), Quote(Preview(c.Message.Content)));
    return c.Message.Content;
  }
  return MakeErr(kAPIError, "ai: empty chat response");
}

}  // namespace larkspur::api
