/*
 * Runs an HTTP server on loopback that stands in for the cloud service in tests. It covers sign-in
 * and token refresh, console account, wallet, keys and orders, a streaming AI gateway, and update
 * manifests and downloads. All state lives in Impl under one mutex, which both the route handlers
 * and the CloudStub methods lock. The /_stub/ control routes mirror those methods so tests in
 * other processes can script it. A pre-routing hook records each other request and may answer it
 * with a queued fault before any route runs.
 */
#include "tests/cloud/cloudstub.h"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace larkspur::cloudstub {
namespace {

using httplib::Request;
using httplib::Response;

// Every reply shares this envelope, whose code and msg carry the service's own result. Business
// errors such as 40001 go in the body while the HTTP status is left as is.
Json Envelope(const Json& data, int code = 200, const std::string& msg = "ok") {
  Json j = {{"code", code}, {"msg", msg}};
  j["data"] = data;
  return j;
}

void Reply(Response& res, const Json& data) {
  res.set_content(Envelope(data).dump(), "application/json");
}

// Sets both the HTTP status and the envelope code, with null data.
void Fail(Response& res, int http, int code, const std::string& msg) {
  res.status = http;
  res.set_content(Envelope(nullptr, code, msg).dump(), "application/json");
}

Json ParseBody(const Request& req) {
  // Parses without exceptions. A malformed or non-object body becomes an empty object, so later
  // Str and value lookups just fall back to their defaults.
  Json j = Json::parse(req.body, nullptr, false);
  return j.is_object() ? j : Json::object();
}

std::string Str(const Json& j, const char* key) {
  auto it = j.find(key);
  // A missing key and a non-string value both give an empty string.
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Bearer(const Request& req) {
  std::string h = req.get_header_value("Authorization");
  // Only the exact "Bearer " prefix counts, and 7 is its length. Anything else yields an empty
  // token, which both auth checks reject.
  return h.starts_with("Bearer ") ? h.substr(7) : std::string();
}

// An OpenAI-style chat chunk carrying delta text.
std::string ChatChunk(const std::string& text) {
  return Json{
      {"id", "chatcmpl-stub"},
      {"object", "chat.completion.chunk"},
      {"choices",
       Json::array(
           {{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", nullptr}}})}}
      .dump();
}

std::vector<std::string> SplitText(const std::string& text) {
  std::vector<std::string> parts;
  // Cuts the text into at most three pieces of ceil(size/3) characters. For example, 7 characters
  // give a step of 3 and pieces of 3, 3 and 1. An empty text gives no pieces at all.
  size_t step = std::max<size_t>(1, (text.size() + 2) / 3);
  for (size_t i = 0; i < text.size(); i += step) parts.push_back(text.substr(i, step));
  return parts;
}

// Replaces each "{{id:NAME}}" of a scripted reply with the "id" of the file
// called NAME in the request's file list (the JSON array in its last
// message), as a model reading that list would; unknown names stay empty.
std::string FillFileIDs(std::string text, const std::string& request_body) {
  std::map<std::string, std::string> ids;
  Json body = Json::parse(request_body, nullptr, false);
  // A request of any other shape leaves the map empty, so every placeholder is replaced by
  // nothing.
  if (body.is_object() && body.contains("messages") && body["messages"].is_array() &&
      !body["messages"].empty()) {
    const Json& last = body["messages"].back();
    std::string content = last.is_object() && last.contains("content") &&
                                  last["content"].is_string()
                              ? last["content"].get<std::string>()
                              : std::string();
    // A plain completion carries the instructions before the list.
    size_t start = content.find("\n\n[");
    // When a blank line followed by '[' is found, parsing starts at the '['. Otherwise the whole
    // content must be the array.
    Json files = Json::parse(start == std::string::npos ? content : content.substr(start + 2),
                             nullptr, false);
    if (files.is_array()) {
      for (const Json& f : files) {
        // Entries lacking a string name or id are skipped, and a repeated name keeps the last id.
        if (f.is_object() && f.contains("name") && f.contains("id") && f["name"].is_string() &&
            f["id"].is_string())
          ids[f["name"].get<std::string>()] = f["id"].get<std::string>();
      }
    }
  }
  // Searching resumes after the inserted id, so an id containing "{{id:" is not expanded again. An
  // unclosed placeholder ends the scan and stays in the text.
  for (size_t at = text.find("{{id:"); at != std::string::npos; at = text.find("{{id:", at)) {
    size_t end = text.find("}}", at);
    if (end == std::string::npos) break;
    // 5 is the length of "{{id:". For "{{id:a.txt}}" the name is a.txt and all 12 characters are
    // replaced.
    std::string name = text.substr(at + 5, end - at - 5);
    std::string id = ids.count(name) ? ids[name] : std::string();
    text.replace(at, end + 2 - at, id);
    at += id.size();
  }
  return text;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The digest length comes back in len, 32 bytes for SHA-256, which makes 64 hex characters.
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::string DecodeBase64(const std::string& text) {
  // EVP_DecodeBlock yields 3 bytes per 4 input characters, so the buffer is sized one 3-byte group
  // beyond size/4 groups.
  std::string out((text.size() / 4 + 1) * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // A negative count means invalid base64, and the result is then the same empty string as an
  // empty artifact.
  if (n < 0) return "";
  out.resize(static_cast<size_t>(n));
  // EVP_DecodeBlock keeps the zero bytes that padding stands for.
  size_t pad = 0;
  // Counts trailing '=' characters. An 8-character input ending in "==" decodes to 6 bytes, which
  // are trimmed to 4.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
  out.resize(out.size() - std::min(pad, out.size()));
  return out;
}

}  // namespace

const std::vector<Account>& TestAccounts() {
  // Fixed accounts, one of them an admin. Login checks them before registered accounts, and
  // registration refuses their emails.
  static const std::vector<Account> accounts = {
      {1001, "alice@example.com", "alice-password-1", "alice", false},
      {1002, "bob@example.com", "bob-password-2", "bob", true},
  };
  return accounts;
}

Fault FaultFromJSON(const Json& j) {
  Fault f;
  f.method = j.value("method", "");
  f.path = j.value("path", "");
  f.status = j.value("status", 0);
  // A non-string body such as an object or array is sent as its JSON text; a string body is sent
  // verbatim.
  f.body = j.contains("body") && !j["body"].is_string() ? j["body"].dump()
                                                        : j.value("body", "");
  f.content_type = j.value("contentType", "application/json");
  f.delay_ms = j.value("delayMs", 0);
  // The default of 1 fires once. ApplyFault counts positive values down to removal, and a fault
  // with zero or negative times is never removed.
  f.times = j.value("times", 1);
  f.body_size = j.value("bodySize", size_t{0});
  f.cut = j.value("cut", false);
  return f;
}

AIReply AIReplyFromJSON(const Json& j) {
  AIReply r;
  r.status = j.value("status", 200);
  r.body = j.contains("body") && !j["body"].is_string() ? j["body"].dump()
                                                        : j.value("body", "");
  if (j.contains("events")) {
    for (const Json& e : j["events"])
      r.events.push_back(e.is_string() ? e.get<std::string>() : e.dump());
  }
  r.text = j.value("text", "");
  // A value of -1 means the stream is not cut. done defaults to true, which appends the closing
  // event.
  r.cut_after = j.value("cutAfter", -1);
  r.delay_ms = j.value("delayMs", 0);
  r.done = j.value("done", true);
  return r;
}

struct CloudStub::Impl {
  httplib::Server server;
  std::thread serving;
  int port = -1;

  mutable std::mutex mu;
  // Seeded from random_device, so tokens and codes differ from run to run.
  std::mt19937_64 rng{std::random_device{}()};
  int64_t lifetime = 3600;
  std::map<std::string, int64_t> access;   // valid access token -> user id
  std::map<std::string, int64_t> refresh;  // valid refresh token -> user id
  // Every access token, refresh token and API key handed out, in order. They are kept through
  // expiry, rotation and key deletion until a reset, and IssuedSecrets returns them.
  std::vector<std::string> issued;
  std::map<std::string, std::string> registered;  // extra accounts: email -> password
  // Registered account ids, keyed by email.
  std::map<std::string, int64_t> registered_ids;
  // Emails a code was asked for. register-email accepts only these, together with kEmailCode.
  std::set<std::string> codes_sent;
  std::map<std::string, std::string> oauth_codes;  // code -> state
  struct Key {
    int64_t id, user;
    std::string name, key;
    int64_t created;
  };
  std::vector<Key> keys;
  int64_t next_key = 1;
  // Keys the gateway takes without any account (a standalone server's key).
  std::set<std::string> gateway_keys;
  struct Order {
    int64_t id, user;
    std::string no, product, method, status;
    double amount;
    int64_t created;
  };
  std::vector<Order> orders;
  int64_t next_order = 5001;
  std::map<int64_t, double> balance;
  std::vector<Fault> faults;
  std::vector<Seen> seen;
  // Scripted gateway replies for each endpoint. Each request takes the front one.
  std::vector<AIReply> chat_replies, messages_replies;
  Json models;
  // An empty manifest means there is no release, and the manifest route then answers 404.
  std::string manifest, manifest_type;
  std::map<std::string, std::string> blobs;

  Impl() { ResetLocked(); }

  // Runs with mu held, or from the constructor. It leaves the server, the port, the rng and
  // manifest_type alone; manifest_type is only read when manifest is non-empty. Order ids restart
  // at 5001 and key ids at 1.
  void ResetLocked() {
    lifetime = 3600;
    access.clear();
    refresh.clear();
    issued.clear();
    registered.clear();
    registered_ids.clear();
    codes_sent.clear();
    oauth_codes.clear();
    keys.clear();
    next_key = 1;
    orders.clear();
    next_order = 5001;
    balance.clear();
    faults.clear();
    seen.clear();
    chat_replies.clear();
    messages_replies.clear();
    gateway_keys.clear();
    models = Json::array({
        {{"modelKey", "lark-brisk"},
         {"displayName", "Lark Brisk"},
         {"providerTypes", {"openai_compatible"}}},
        {{"modelKey", "lark-deep"},
         {"displayName", "Lark Deep"},
         {"providerTypes", {"anthropic"}}},
        {{"modelKey", "plain-model"},
         {"displayName", "Plain"},
         {"providerTypes", {"openai"}}},
    });
    manifest.clear();
    blobs.clear();
  }

  void PublishLocked(const StubRelease& r) {
    // The artifact becomes downloadable under its file name, and the manifest URL embeds port.
    // That URL therefore only works after Start has bound a port.
    blobs[r.file] = r.artifact;
    Json artifact = {
        {"url", fmt::format("http://127.0.0.1:{}/downloads/{}", port, r.file)},
        {"size", r.announced_size >= 0 ? r.announced_size
                                       : static_cast<int64_t>(r.artifact.size())},
        {"sha256", r.sha256.empty() ? Sha256Hex(r.artifact) : r.sha256},
        {"statement", r.statement},
        {"signature", r.signature}};
    Json m = {{"version", r.version},
              {"channel", r.channel},
              {"notes", r.notes},
              {"artifacts", {{r.platform, artifact}}},
              {"metadata", r.metadata}};
    manifest = m.dump();
    manifest_type = "application/json";
  }

  std::string Random(const char* prefix) {
    // The prefix is followed by two 64-bit draws as 32 hex digits.
    return fmt::format("{}{:016x}{:016x}", prefix, rng(), rng());
  }

  // Records a new access and refresh token for user. expiresIn only echoes lifetime; tokens stop
  // working only through ExpireAccessTokens, refresh rotation or a reset, never by time.
  Json IssueLocked(int64_t user, bool admin) {
    std::string a = Random("at_"), r = Random("rt_");
    access[a] = user;
    refresh[r] = user;
    issued.push_back(a);
    issued.push_back(r);
    return {{"accessToken", a},
            {"refreshToken", r},
            {"expiresIn", lifetime},
            {"userId", user},
            {"isAdmin", admin}};
  }

  // The user of a console request, or 0 (then res holds the 401).
  int64_t Authed(const Request& req, Response& res) {
    // The user id 0 doubles as the failure value, so callers test for 0 and no account may use
    // that id.
    std::string token = Bearer(req);
    std::lock_guard lock(mu);
    auto it = access.find(token);
    if (token.empty() || it == access.end()) {
      Fail(res, 401, 401, "unauthorized");
      return 0;
    }
    return it->second;
  }

  // A gateway caller: an active API key or a valid access token.
  bool GatewayAuthed(const Request& req) {
    std::string token = Bearer(req);
    if (token.empty()) return false;
    std::lock_guard lock(mu);
    // Three kinds of token pass: a live access token, a key added through AddGatewayKey or
    // /_stub/ai/key, or any user's console API key. A deleted key leaves keys and stops working.
    if (access.count(token) || gateway_keys.count(token)) return true;
    for (const Key& k : keys) {
      if (k.key == token) return true;
    }
    return false;
  }

  // Applies a matching fault; true when the fault answered the request.
  bool ApplyFault(const Request& req, Response& res) {
    Fault f;
    {
      std::lock_guard lock(mu);
      // The first fault in insertion order wins. Its path must match exactly, and its method must
      // match or be empty, which matches any method.
      auto it = std::find_if(faults.begin(), faults.end(), [&](const Fault& x) {
        return (x.method.empty() || x.method == req.method) && x.path == req.path;
      });
      if (it == faults.end()) return false;
      // The fault is copied so the sleep and the reply run without the lock, and other requests go
      // on during a delay.
      f = *it;
      if (it->times > 0 && --it->times == 0) faults.erase(it);
    }
    if (f.delay_ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(f.delay_ms));
    // A zero status makes the fault a pure delay, after which the request continues to its normal
    // route.
    if (f.status == 0) return false;
    res.status = f.status;
    // A positive bodySize replaces the body with that many 'x' bytes.
    std::string body = f.body_size > 0 ? std::string(f.body_size, 'x') : f.body;
    if (f.cut) {
      auto shared = std::make_shared<std::string>(std::move(body));
      // The declared length is the full body, but only its first half is written. The next call,
      // at a non-zero offset, returns false, so the client gets a truncated response.
      res.set_content_provider(shared->size(), f.content_type,
                               [shared](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 sink.write(shared->data(), shared->size() / 2);
                                 return true;
                               });
    } else {
      res.set_content(body, f.content_type);
    }
    return true;
  }

  void Routes();
  void Stream(const Request& req, Response& res, bool chat);
};

// Serves one gateway reply as server-sent events. With chat set it builds chat-completion chunks
// ending in [DONE]; otherwise it builds typed message events ending in message_stop.
void CloudStub::Impl::Stream(const Request& req, Response& res, bool chat) {
  {
    // The request was recorded before its body was read: add the body.
    std::lock_guard lock(mu);
    // Walks back from the newest record and fills in the first one with the same method and path
    // and an empty body.
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
      if (it->method == req.method && it->path == req.path && it->body.empty()) {
        it->body = req.body;
        break;
      }
    }
  }
  // The key is checked after the body is recorded, so rejected calls still show their body in
  // Requests.
  if (!GatewayAuthed(req)) {
    Fail(res, 401, 401, "invalid api key");
    return;
  }
  AIReply r;
  {
    std::lock_guard lock(mu);
    auto& q = chat ? chat_replies : messages_replies;
    if (!q.empty()) {
      r = q.front();
      q.erase(q.begin());
    } else {
      // With nothing queued, the text "{}" is streamed like any other reply.
      r.text = "{}";
    }
  }
  // A non-200 script answers with its body as JSON and no stream. The queued reply is used up
  // either way.
  if (r.status != 200) {
    res.status = r.status;
    res.set_content(r.body, "application/json");
    return;
  }
  if (r.text.find("{{id:") != std::string::npos) r.text = FillFileIDs(r.text, req.body);
  // Explicit events replace the generated ones, and r.text then goes unused.
  std::vector<std::string> events = r.events;
  if (events.empty()) {
    if (chat) {
      for (const std::string& part : SplitText(r.text)) events.push_back(ChatChunk(part));
      // The closing chunk has an empty delta, finish_reason stop and fixed usage of 10 + 5 = 15
      // tokens.
      events.push_back(Json{
          {"choices",
           Json::array(
               {{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}})},
          {"usage",
           {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}}
                           .dump());
    } else {
      events.push_back(Json{{"type", "message_start"}}.dump());
      for (const std::string& part : SplitText(r.text)) {
        events.push_back(Json{{"type", "content_block_delta"},
                              {"delta", {{"type", "text_delta"}, {"text", part}}}}
                             .dump());
      }
    }
  }
  // When done is false the terminator is left out, so the stream ends without a finishing event.
  if (r.done) events.push_back(chat ? "[DONE]" : Json{{"type", "message_stop"}}.dump());
  // The provider runs after this function returns, so the script, the events and the position live
  // in shared pointers that the lambda captures.
  auto script = std::make_shared<AIReply>(r);
  auto list = std::make_shared<std::vector<std::string>>(std::move(events));
  auto index = std::make_shared<size_t>(0);
  res.set_chunked_content_provider(
      "text/event-stream", [script, list, index, chat](size_t, httplib::DataSink& sink) {
        // cutAfter n sends exactly n events and then aborts the connection without calling done.
        // With n of 0, nothing is sent.
        if (script->cut_after >= 0 && *index >= static_cast<size_t>(script->cut_after))
          return false;
        if (*index >= list->size()) {
          sink.done();
          return true;
        }
        if (script->delay_ms > 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(script->delay_ms));
        const std::string& payload = (*list)[(*index)++];
        std::string frame;
        // A message-style event that is a JSON object with a type also gets an event: line naming
        // it, for example "event: message_start", before its data: line.
        if (!chat && payload.starts_with("{")) {
          Json e = Json::parse(payload, nullptr, false);
          if (e.is_object() && e.contains("type"))
            frame += "event: " + e["type"].get<std::string>() + "\n";
        }
        frame += "data: " + payload + "\n\n";
        return sink.write(frame.data(), frame.size());
      });
}

void CloudStub::Impl::Routes() {
  httplib::Server& s = server;
  // Up to 32 requests can be in progress at once, so a slow stream or delayed fault leaves room
  // for other calls.
  s.new_task_queue = [] { return new httplib::ThreadPool(32); };
  s.set_pre_routing_handler([this](const Request& req, Response& res) {
    // Control routes skip recording and faults, so scripting the stub never shows in Requests and
    // can't be faulted.
    if (req.path.starts_with("/_stub/"))
      return httplib::Server::HandlerResponse::Unhandled;
    {
      std::lock_guard lock(mu);
      std::string query;
      // Parameters are joined as k=v&k=v in the order httplib holds them, without re-encoding.
      for (const auto& [k, v] : req.params)
        query += (query.empty() ? "" : "&") + k + "=" + v;
      seen.push_back(
          {req.method, req.path, query, req.get_header_value("Authorization"), req.body});
    }
    return ApplyFault(req, res) ? httplib::Server::HandlerResponse::Handled
                                : httplib::Server::HandlerResponse::Unhandled;
  });

  // ---- sign-in ----
  s.Post("/api/iam/login-email", [this](const Request& req, Response& res) {
    Json b = ParseBody(req);
    std::string email = Str(b, "email"), password = Str(b, "password");
    std::lock_guard lock(mu);
    for (const Account& a : TestAccounts()) {
      if (a.email == email && a.password == password)
        return Reply(res, IssueLocked(a.id, a.is_admin));
    }
    auto it = registered.find(email);
    if (it != registered.end() && it->second == password)
      return Reply(res, IssueLocked(registered_ids[email], false));
    // Wrong credentials still leave the HTTP status alone, with 40001 in the envelope.
    res.set_content(Envelope(nullptr, 40001, "invalid email or password").dump(),
                    "application/json");
  });
  s.Post("/api/iam/send-email-code", [this](const Request& req, Response& res) {
    std::string email = Str(ParseBody(req), "email");
    if (email.find('@') == std::string::npos) {
      return res.set_content(Envelope(nullptr, 40002, "invalid email").dump(),
                             "application/json");
    }
    std::lock_guard lock(mu);
    codes_sent.insert(email);
    Reply(res, nullptr);
  });
  s.Post("/api/iam/register-email", [this](const Request& req, Response& res) {
    Json b = ParseBody(req);
    std::string email = Str(b, "email"), password = Str(b, "password"),
                code = Str(b, "code");
    std::lock_guard lock(mu);
    // The code must have been asked for this email and must equal kEmailCode. Asking again adds
    // nothing.
    if (!codes_sent.count(email) || code != kEmailCode) {
      return res.set_content(Envelope(nullptr, 40003, "invalid code").dump(),
                             "application/json");
    }
    bool taken = registered.count(email) > 0;
    for (const Account& a : TestAccounts()) taken = taken || a.email == email;
    if (taken)
      return res.set_content(Envelope(nullptr, 40004, "email already registered").dump(),
                             "application/json");
    registered[email] = password;
    // Ids count registrations since the last reset: the first gets 2001, the second 2002.
    int64_t id = 2000 + static_cast<int64_t>(registered.size());
    registered_ids[email] = id;
    Reply(res, IssueLocked(id, false));
  });
  s.Post("/api/iam/oauth/refresh", [this](const Request& req, Response& res) {
    std::string token = Str(ParseBody(req), "refreshToken");
    std::lock_guard lock(mu);
    auto it = refresh.find(token);
    if (token.empty() || it == refresh.end())
      return Fail(res, 401, 401, "invalid refresh token");
    int64_t user = it->second;
    refresh.erase(it);  // rotation: a refresh token works once
    // The new pair always reports isAdmin false, whoever the user is.
    Reply(res, IssueLocked(user, false));
  });
  // The browser forms: the stand-in signs the user in at once and sends the
  // browser back to the loopback redirect (and nowhere else).
  auto redirect_ok = [](const std::string& r) {
    return r.starts_with("http://127.0.0.1:") && r.ends_with("/oauth/callback");
  };
  s.Get("/api/iam/desktop/oauth/google",
        [this, redirect_ok](const Request& req, Response& res) {
          std::string redirect = req.get_param_value("redirect"),
                      state = req.get_param_value("state");
          if (!redirect_ok(redirect)) return Fail(res, 400, 400, "bad redirect");
          // The code remembers state so the callback can require the same state back, and it works
          // only once.
          std::string code = Random("gc_");
          {
            std::lock_guard lock(mu);
            oauth_codes[code] = state;
          }
          // state is percent-encoded in the redirect. The code is hex from Random and needs no
          // encoding.
          res.set_redirect(redirect + "?code=" + code +
                           "&state=" + httplib::detail::encode_query_param(state));
        });
  s.Post("/api/iam/oauth/google/callback", [this](const Request& req, Response& res) {
    Json b = ParseBody(req);
    std::lock_guard lock(mu);
    auto it = oauth_codes.find(Str(b, "code"));
    if (it == oauth_codes.end() || it->second != Str(b, "state")) {
      return res.set_content(Envelope(nullptr, 40005, "invalid code").dump(),
                             "application/json");
    }
    oauth_codes.erase(it);
    // Any valid code signs in user 1001, not as an admin.
    Reply(res, IssueLocked(1001, false));
  });
  s.Get("/static/desktop_oauth.html", [this, redirect_ok](const Request& req,
                                                          Response& res) {
    std::string redirect = req.get_param_value("redirect"),
                state = req.get_param_value("state");
    if (!redirect_ok(redirect)) return Fail(res, 400, 400, "bad redirect");
    Json t;
    {
      std::lock_guard lock(mu);
      // The tokens go straight into the redirect query, with no code exchange.
      t = IssueLocked(1001, false);
    }
    res.set_redirect(fmt::format(
        "{}?accessToken={}&refreshToken={}&expiresIn={}&userId={}&isAdmin=false&state={}",
        redirect, t["accessToken"].get<std::string>(),
        t["refreshToken"].get<std::string>(), t["expiresIn"].get<int64_t>(),
        t["userId"].get<int64_t>(), httplib::detail::encode_query_param(state)));
  });

  // ---- console ----
  s.Get("/api/console/me", [this](const Request& req, Response& res) {
    int64_t user = Authed(req, res);
    if (user == 0) return;
    std::string email = "user" + std::to_string(user) + "@example.com", name = "user";
    bool admin = false;
    for (const Account& a : TestAccounts()) {
      if (a.id == user) email = a.email, name = a.username, admin = a.is_admin;
    }
    Reply(res, {{"id", user},
                {"username", name},
                {"phone", ""},
                {"email", email},
                {"oauthProvider", ""},
                {"isAdmin", admin},
                {"status", 1},
                {"createdAt", 1767225600}});
  });
  s.Get("/api/console/wallet/summary", [this](const Request& req, Response& res) {
    int64_t user = Authed(req, res);
    if (user == 0) return;
    std::lock_guard lock(mu);
    // Each user starts at 100.0 on first look, and no other route changes the balance.
    if (!balance.count(user)) balance[user] = 100.0;
    Reply(res, {{"balance", balance[user]}, {"frozenBalance", 0.0}, {"currency", "CNY"}});
  });
  s.Get("/api/console/wallet/ledger", [this](const Request& req, Response& res) {
    int64_t user = Authed(req, res);
    if (user == 0) return;
    // page is at least 1 and pageSize is clamped to 1..100. Missing or non-numeric values parse as
    // 0 and so become 1.
    int64_t page = std::max<int64_t>(1, std::atoll(req.get_param_value("page").c_str()));
    int64_t size =
        std::clamp<int64_t>(std::atoll(req.get_param_value("pageSize").c_str()), 1, 100);
    constexpr int64_t total = 23;
    Json list = Json::array();
    // A fixed list of 23 entries, highest id first. Page 3 with size 10 yields indices 20..22, ids
    // 3 down to 1. Pages past the end come back empty.
    for (int64_t i = (page - 1) * size; i < std::min(total, page * size); i++) {
      list.push_back({{"id", total - i},
                      {"bizType", i % 2 ? "ai_usage" : "recharge"},
                      {"direction", i % 2 ? "out" : "in"},
                      {"amount", i % 2 ? 0.5 : 10.0},
                      {"balanceAfter", 100.0 - static_cast<double>(i)},
                      {"currency", "CNY"},
                      {"remark", "entry " + std::to_string(total - i)},
                      {"createdAt", 1767225600 + (total - i) * 60}});
    }
    Reply(res, {{"list", list}, {"total", total}});
  });
  s.Get("/api/console/api-keys", [this](const Request& req, Response& res) {
    int64_t user = Authed(req, res);
    if (user == 0) return;
    std::lock_guard lock(mu);
    Json list = Json::array();
    for (const Key& k : keys) {
      if (k.user != user) continue;
      list.push_back({{"id", k.id},
                      {"keyName", k.name},
                      {"keyPrefix", k.key.substr(0, 8)},
                      {"status", 1},
                      {"lastUsedAt", 0},
                      {"createdAt", k.created}});
    }
    Reply(res, {{"list", list}});
  });
  s.Post("/api/console/api-keys", [this](const Request& req, Response& res) {
    int64_t user = Authed(req, res);
    if (user == 0) return;
    std::string name = Str(ParseBody(req), "name");
    if (name.empty())
      return res.set_content(Envelope(nullptr, 40010, "name required").dump(),
                             "application/json");
    std::lock_guard lock(mu);
    // Ids come from a counter that deletes never wind back, and the new key is also added to
    // issued.
    Key k{next_key++, user, name, Random("sk-lark-"), Now()};
    keys.push_back(k);
    issued.push_back(k.key);
    Reply(res, {{"id", k.id}, {"key", k.key}});
  });
  s.Delete(R"(/api/console/api-keys/(\d+))", [this](const Request& req, Response& res) {
    int64_t user = Authed(req, res);
    if (user == 0) return;
    int64_t id = std::atoll(req.matches[1].str().c_str());
    std::lock_guard lock(mu);
    auto it = std::find_if(keys.begin(), keys.end(),
                           [&](const Key& k) { return k.id == id && k.user == user; });
    if (it == keys.end())
      return res.set_content(Envelope(nullptr, 40404, "api key not found").dump(),
                             "application/json");
    keys.erase(it);
    Reply(res, nullptr);
  });
  s.Get("/api/console/products", [this](const Request& req, Response& res) {
    if (Authed(req, res) == 0) return;
    Reply(res, {{"list", Json::array({
                             {{"id", 1},
                              {"productCode", "credit_10"},
                              {"name", "10 元额度"},
                              {"description", "AI credit"},
                              {"price", 10.0},
                              {"currency", "CNY"}},
                             {{"id", 2},
                              {"productCode", "credit_50"},
                              {"name", "50 元额度"},
                              {"description", "AI credit"},
                              {"price", 50.0},
                              {"currency", "CNY"}},
                         })}});
  });
  s.Post("/api/console/orders", [this](const Request& req, Response& res) {
    int64_t user = Authed(req, res);
    if (user == 0) return;
    Json b = ParseBody(req);
    int64_t product = b.value("productId", int64_t{0});
    std::string method = Str(b, "payMethod");
    // Only products 1 and 2 exist, priced 10.0 and 50.0.
    if (product != 1 && product != 2)
      return res.set_content(Envelope(nullptr, 40020, "unknown product").dump(),
                             "application/json");
    if (method != "wechat_native" && method != "alipay_page" && method != "alipay_qr") {
      return res.set_content(Envelope(nullptr, 40021, "unknown pay method").dump(),
                             "application/json");
    }
    std::lock_guard lock(mu);
    Order o{next_order++,
            user,
            "",
            product == 1 ? "10 元额度" : "50 元额度",
            method,
            "pending",
            product == 1 ? 10.0 : 50.0,
            Now()};
    // The order number is LK, then the creation second, then the id: a creation second of 123 and
    // id 5001 give LK1235001.
    o.no = fmt::format("LK{}{}", o.created, o.id);
    orders.push_back(o);
    // Only the page method gets a link to this stub's /pay route. The two QR methods get a QR
    // string carrying the order number.
    bool qr = method != "alipay_page";
    std::string params = qr ? "weixin://wxpay/bizpayurl?pr=" + o.no
                            : fmt::format("http://127.0.0.1:{}/pay/{}", port, o.no);
    Reply(res, {{"orderId", o.id},
                {"orderNo", o.no},
                {"totalAmount", o.amount},
                {"currency", "CNY"},
                {"payMethod", method},
                {"payMode", qr ? "qr" : "page"},
                {"payParams", params}});
  });
  s.Get(R"(/api/console/orders/(\d+))", [this](const Request& req, Response& res) {
    int64_t user = Authed(req, res);
    if (user == 0) return;
    int64_t id = std::atoll(req.matches[1].str().c_str());
    std::lock_guard lock(mu);
    for (const Order& o : orders) {
      // Another user's order reads as not found.
      if (o.id == id && o.user == user) {
        return Reply(
            res,
            {{"order",
              {{"orderNo", o.no}, {"paymentStatus", ""}, {"orderStatus", o.status}}}});
      }
    }
    res.set_content(Envelope(nullptr, 40404, "order not found").dump(),
                    "application/json");
  });
  s.Get("/api/console/orders", [this](const Request& req, Response& res) {
    int64_t user = Authed(req, res);
    if (user == 0) return;
    std::lock_guard lock(mu);
    Json list = Json::array();
    // Newest first, since orders are appended as they are created.
    for (auto it = orders.rbegin(); it != orders.rend(); ++it) {
      if (it->user != user) continue;
      list.push_back({{"id", it->id},
                      {"productName", it->product},
                      {"amount", it->amount},
                      {"status", it->status},
                      {"createdAt", it->created}});
    }
    Json total = list.size();
    Reply(res, {{"list", list}, {"total", total}});
  });
  // Opening the page link marks every order with that number as paid, with no sign-in needed.
  s.Get(R"(/pay/(\w+))", [this](const Request& req, Response& res) {
    std::lock_guard lock(mu);
    for (Order& o : orders) {
      if (o.no == req.matches[1].str()) o.status = "paid";
    }
    res.set_content("<!DOCTYPE html><title>paid</title><p>Paid (stand-in).</p>",
                    "text/html; charset=utf-8");
  });

  // ---- AI gateway ----
  s.Get("/v1/models", [this](const Request& req, Response& res) {
    if (!GatewayAuthed(req)) return Fail(res, 401, 401, "invalid api key");
    std::lock_guard lock(mu);
    // models is sent as stored. The control route only stores arrays, but SetModels takes any
    // value.
    Reply(res, {{"list", models}});
  });
  s.Post("/v1/chat/completions",
         [this](const Request& req, Response& res) { Stream(req, res, true); });
  s.Post("/v1/messages",
         [this](const Request& req, Response& res) { Stream(req, res, false); });

  // ---- updates ----
  s.Get("/api/app/larkspur/update-manifest", [this](const Request&, Response& res) {
    std::lock_guard lock(mu);
    if (manifest.empty()) return Fail(res, 404, 404, "no release");
    res.set_content(manifest, manifest_type);
  });
  s.Get(R"(/downloads/([\w.\-]+))", [this](const Request& req, Response& res) {
    std::lock_guard lock(mu);
    auto it = blobs.find(req.matches[1].str());
    if (it == blobs.end()) return Fail(res, 404, 404, "not found");
    res.set_content(it->second, "application/octet-stream");
  });

  // ---- control routes ----
  s.Post("/_stub/reset", [this](const Request&, Response& res) {
    std::lock_guard lock(mu);
    ResetLocked();
    res.set_content("{}", "application/json");
  });
  s.Post("/_stub/fault", [this](const Request& req, Response& res) {
    std::lock_guard lock(mu);
    faults.push_back(FaultFromJSON(ParseBody(req)));
    res.set_content("{}", "application/json");
  });
  s.Post("/_stub/expire", [this](const Request&, Response& res) {
    std::lock_guard lock(mu);
    access.clear();
    res.set_content("{}", "application/json");
  });
  s.Post("/_stub/lifetime", [this](const Request& req, Response& res) {
    std::lock_guard lock(mu);
    // A missing seconds field resets the lifetime to 3600.
    lifetime = ParseBody(req).value("seconds", int64_t{3600});
    res.set_content("{}", "application/json");
  });
  s.Post("/_stub/ai/chat", [this](const Request& req, Response& res) {
    std::lock_guard lock(mu);
    chat_replies.push_back(AIReplyFromJSON(ParseBody(req)));
    res.set_content("{}", "application/json");
  });
  s.Post("/_stub/ai/messages", [this](const Request& req, Response& res) {
    std::lock_guard lock(mu);
    messages_replies.push_back(AIReplyFromJSON(ParseBody(req)));
    res.set_content("{}", "application/json");
  });
  s.Post("/_stub/ai/key", [this](const Request& req, Response& res) {
    std::string key = Str(ParseBody(req), "key");
    std::lock_guard lock(mu);
    if (!key.empty()) gateway_keys.insert(key);
    res.set_content("{}", "application/json");
  });
  s.Post("/_stub/ai/models", [this](const Request& req, Response& res) {
    Json j = Json::parse(req.body, nullptr, false);
    std::lock_guard lock(mu);
    // A non-array body is ignored, yet the call still succeeds.
    if (j.is_array()) models = j;
    res.set_content("{}", "application/json");
  });
  s.Put("/_stub/manifest", [this](const Request& req, Response& res) {
    std::lock_guard lock(mu);
    manifest = req.body;
    manifest_type = req.get_header_value("Content-Type");
    if (manifest_type.empty()) manifest_type = "application/json";
    res.set_content("{}", "application/json");
  });
  s.Put("/_stub/release", [this](const Request& req, Response& res) {
    Json j = Json::parse(req.body, nullptr, false);
    if (!j.is_object()) return Fail(res, 400, 400, "release: JSON object expected");
    // Parsed and base64-decoded before the lock is taken.
    StubRelease r = StubReleaseFromJSON(j);
    std::lock_guard lock(mu);
    PublishLocked(r);
    res.set_content("{}", "application/json");
  });
  s.Put(R"(/_stub/blob/([\w.\-]+))", [this](const Request& req, Response& res) {
    std::lock_guard lock(mu);
    // The route pattern limits blob names to word characters, dots and dashes, the same set the
    // download route accepts.
    blobs[req.matches[1].str()] = req.body;
    res.set_content("{}", "application/json");
  });
  s.Post(R"(/_stub/pay/(\d+))", [this](const Request& req, Response& res) {
    int64_t id = std::atoll(req.matches[1].str().c_str());
    std::lock_guard lock(mu);
    for (Order& o : orders) {
      // Marks the order paid without checking whose it is.
      if (o.id == id) o.status = "paid";
    }
    res.set_content("{}", "application/json");
  });
  s.Get("/_stub/requests", [this](const Request&, Response& res) {
    std::lock_guard lock(mu);
    Json list = Json::array();
    for (const Seen& r : seen) {
      list.push_back({{"method", r.method},
                      {"path", r.path},
                      {"query", r.query},
                      {"authorization", r.authorization},
                      {"body", r.body}});
    }
    res.set_content(list.dump(), "application/json");
  });
  s.Get("/_stub/secrets", [this](const Request&, Response& res) {
    std::lock_guard lock(mu);
    res.set_content(Json(issued).dump(), "application/json");
  });
}

// Routes are installed at construction, so every handler is in place before Start binds.
CloudStub::CloudStub() : impl_(std::make_unique<Impl>()) { impl_->Routes(); }

CloudStub::~CloudStub() { Stop(); }

int CloudStub::Start(int port) {
  // Port 0 asks for any free port. Either way the stub binds only to 127.0.0.1.
  if (port == 0) {
    impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  } else {
    impl_->port = impl_->server.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  // A non-positive port means binding failed, and no thread is started.
  if (impl_->port <= 0) return -1;
  Impl* p = impl_.get();
  impl_->serving = std::thread([p] { p->server.listen_after_bind(); });
  // Waits up to about 2000 ms for the listener to report running, then returns the port either
  // way.
  for (int i = 0; i < 2000 && !impl_->server.is_running(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return impl_->port;
}

void CloudStub::Stop() {
  // Does nothing when no thread was started. After the join the thread is no longer joinable, so
  // the destructor's second call is also a no-op.
  if (!impl_->serving.joinable()) return;
  impl_->server.stop();
  impl_->serving.join();
}

int CloudStub::port() const { return impl_->port; }
std::string CloudStub::BaseURL() const {
  return fmt::format("http://127.0.0.1:{}", impl_->port);
}

void CloudStub::Reset() {
  std::lock_guard lock(impl_->mu);
  impl_->ResetLocked();
}

void CloudStub::AddFault(Fault f) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back(std::move(f));
}

void CloudStub::ExpireAccessTokens() {
  std::lock_guard lock(impl_->mu);
  impl_->access.clear();
}

void CloudStub::SetTokenLifetime(int64_t seconds) {
  std::lock_guard lock(impl_->mu);
  impl_->lifetime = seconds;
}

void CloudStub::AddChatReply(AIReply r) {
  std::lock_guard lock(impl_->mu);
  impl_->chat_replies.push_back(std::move(r));
}

void CloudStub::AddMessagesReply(AIReply r) {
  std::lock_guard lock(impl_->mu);
  impl_->messages_replies.push_back(std::move(r));
}

void CloudStub::AddGatewayKey(std::string key) {
  std::lock_guard lock(impl_->mu);
  impl_->gateway_keys.insert(std::move(key));
}

void CloudStub::SetModels(Json list) {
  std::lock_guard lock(impl_->mu);
  impl_->models = std::move(list);
}

void CloudStub::SetManifest(std::string body, std::string content_type) {
  std::lock_guard lock(impl_->mu);
  impl_->manifest = std::move(body);
  impl_->manifest_type = std::move(content_type);
}

void CloudStub::SetBlob(std::string name, std::string bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->blobs[std::move(name)] = std::move(bytes);
}

StubRelease StubReleaseFromJSON(const Json& j) {
  StubRelease r;
  r.version = j.value("version", "");
  r.notes = j.value("notes", "");
  // channel, platform and file keep StubRelease's own defaults when the keys are absent.
  r.channel = j.value("channel", r.channel);
  r.platform = j.value("platform", r.platform);
  r.file = j.value("file", r.file);
  r.artifact = DecodeBase64(j.value("artifactBase64", ""));
  r.statement = j.value("statement", "");
  r.signature = j.value("signature", "");
  // A size of -1 makes the manifest announce the artifact's real size.
  r.announced_size = j.value("size", int64_t{-1});
  r.sha256 = j.value("sha256", "");
  if (j.contains("metadata") && j["metadata"].is_object()) r.metadata = j["metadata"];
  return r;
}

void CloudStub::SetRelease(const StubRelease& release) {
  std::lock_guard lock(impl_->mu);
  impl_->PublishLocked(release);
}

void CloudStub::PayOrder(int64_t order_id) {
  std::lock_guard lock(impl_->mu);
  for (auto& o : impl_->orders) {
    if (o.id == order_id) o.status = "paid";
  }
}

std::vector<Seen> CloudStub::Requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy taken under the lock, so callers can read it while requests keep arriving.
  return impl_->seen;
}

// Counts exact method and path matches; queries and bodies are not compared.
int CloudStub::Count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(
      std::count_if(impl_->seen.begin(), impl_->seen.end(),
                    [&](const Seen& s) { return s.method == method && s.path == path; }));
}

std::vector<std::string> CloudStub::IssuedSecrets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->issued;
}

}  // namespace larkspur::cloudstub
