// A stand-in for the cloud service, for tests only (never shipped): it
// speaks the service's protocol (the reply envelope, sign-in with fixed test
// accounts, token refresh with rotation, the console operations on
// in-memory state, the AI gateway's model catalogue and both stream
// protocols, the update manifest) on 127.0.0.1 and a free port.
//
// Tests script it in-process through the methods below, or over HTTP
// through the control routes under /_stub/ (see README.md beside this file).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace larkspur::cloudstub {

using Json = nlohmann::json;

// The fixed test accounts.
struct Account {
  int64_t id;
  std::string email, password, username;
  bool is_admin;
};
const std::vector<Account>& TestAccounts();
// The code that send-email-code "sends" (registration accepts only it).
inline constexpr const char* kEmailCode = "424242";

// A scripted failure, matched by method ("" for any) and exact path.
// status 0 with a delay only slows the normal answer down.
struct Fault {
  std::string method;
  std::string path;
  int status = 0;
  std::string body;  // the answer body as sent
  std::string content_type = "application/json";
  int delay_ms = 0;
  int times = 1;         // -1: every time
  size_t body_size = 0;  // > 0: a body of that many bytes ("x" repeated)
  bool cut = false;      // announce the body, send half, drop the connection
};
Fault FaultFromJSON(const Json& j);

// A scripted reply of the AI gateway, consumed in order (per protocol).
struct AIReply {
  int status = 200;  // not 200: answer with body instead of a stream
  std::string body;
  std::vector<std::string> events;  // raw data payloads; empty: built from text
  std::string text;                 // the reply text (chat deltas or message deltas)
  int cut_after = -1;               // >= 0: drop the connection after that many events
  int delay_ms = 0;                 // before each event
  bool done = true;                 // end with "[DONE]" (chat) / message_stop (messages)
};
AIReply AIReplyFromJSON(const Json& j);

// A release in the updater's manifest format (docs/updates.md); its artifact
// is served at /downloads/<file> and the manifest points there.
struct StubRelease {
  std::string version;
  std::string notes;
  std::string channel = "stable";
  std::string platform = "linux-amd64";
  std::string file = "larkspur.tar.gz";
  std::string artifact;         // the bytes served
  std::string statement;        // the signed statement, put in the manifest as given
  std::string signature;        // base64, put in the manifest as given
  int64_t announced_size = -1;  // the manifest's size; -1: the artifact's
  std::string sha256;           // the manifest's digest; empty: the artifact's
  Json metadata = Json::object();
};
// From {"version", "notes", "channel", "platform", "file", "artifactBase64",
// "statement", "signature", "size", "sha256", "metadata"}.
StubRelease StubReleaseFromJSON(const Json& j);

struct Seen {
  std::string method, path, query, authorization, body;
};

class CloudStub {
 public:
  CloudStub();
  ~CloudStub();
  CloudStub(const CloudStub&) = delete;
  CloudStub& operator=(const CloudStub&) = delete;

  // Listens on 127.0.0.1 (port 0: a free one) and serves on a thread of its
  // own; returns the port, or -1.
  int Start(int port = 0);
  void Stop();
  int port() const;
  std::string BaseURL() const;

  // Forgets every request, token, key, order and script; back to the start.
  void Reset();
  void AddFault(Fault f);
  // Every access token issued so far is refused (401) from now on.
  void ExpireAccessTokens();
  void SetTokenLifetime(int64_t seconds);
  void AddChatReply(AIReply r);
  void AddMessagesReply(AIReply r);
  void SetModels(Json list);
  // A key the gateway accepts without any account (as a standalone
  // OpenAI-compatible server would); never listed among the account's keys.
  void AddGatewayKey(std::string key);
  void SetManifest(std::string body, std::string content_type = "application/json");
  void SetBlob(std::string name, std::string bytes);
  // Publishes a release: the manifest and its artifact.
  void SetRelease(const StubRelease& release);
  // Marks an order paid (its orderStatus; paymentStatus stays empty).
  void PayOrder(int64_t order_id);

  // Requests seen (control routes excluded), oldest first.
  std::vector<Seen> Requests() const;
  int Count(const std::string& method, const std::string& path) const;
  // Every token and key the stand-in handed out, for secret scans.
  std::vector<std::string> IssuedSecrets() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace larkspur::cloudstub
