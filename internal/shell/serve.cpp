/*
 * Serves the registry's methods and the embedded web interface over HTTP on the loopback address.
 * Run makes a new session token and installs a pre-routing check: Host and Origin for every
 * request, then the token for /api paths. It then registers the routes, binds, attaches an
 * app-event sink that rebroadcasts native events as server-sent-event frames, and blocks in
 * Listen. Call requests are parsed with ParseWire and dispatched through Registry::CallText. They
 * are answered with 400 for bad arguments, 422 for a failed method, or 200 with {"result": ...}.
 * Stop sets a flag so that Run can tell a requested stop from a failure.
 */
#include "internal/shell/serve.h"

#include <sys/random.h>

#include <atomic>

#include "internal/appevent/appevent.h"
#include "internal/shell/httpd.h"
#include "internal/shell/jsonstream.h"
#include "internal/shell/wirejson.h"
#include "internal/webui/webui.h"

namespace larkspur::shell {
namespace {

// Compares every byte of two equal-length strings and ORs the differences together, so the loop
// always runs the full length whatever the position of the first mismatch. Only a difference in
// length returns early.
bool TokenEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

void SendJSON(http::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(DumpWire(body), "application/json");
}

// {"result": value}, written from the result's record when it writes itself,
// so that a large answer is never held as a Json value.
void SendResult(http::Response& res, const CallResult& r) {
  std::string body;
  {
    // Every piece the stream writes is appended to body. The stream's lifetime ends inside this
    // block, before body is moved into the response.
    JsonStream out(
        [&body](std::string_view piece) {
          body.append(piece);
          return true;
        },
        -1);
    out.BeginObject();
    out.Key("result");
    r.WriteValue(out);
    out.EndObject();
  }
  res.status = 200;
  res.set_content(std::move(body), "application/json");
}

// Reads a request body; on failure answers 400 and returns false.
bool ReadBody(const http::Request& req, http::Response& res, Json& body,
              const char* malformed) {
  WireParseError error;
  // A nesting error gets its own message so the client can tell it from bad syntax. Valid JSON
  // that is not an object, such as an array, is refused as malformed.
  if (!ParseWire(req.body, body, error)) {
    SendJSON(res, 400,
             {{"error", error.too_deep ? "request nested too deeply" : malformed}});
    return false;
  }
  if (!body.is_object()) {
    SendJSON(res, 400, {{"error", malformed}});
    return false;
  }
  return true;
}

}  // namespace

// Reads 32 bytes from getrandom, looping because a call may return fewer bytes or be interrupted.
// It then packs the bytes 6 bits at a time into the URL-safe base64 alphabet. The 256 bits give 42
// full characters plus 4 leftover bits, which are shifted up into a 43rd character, and no padding
// is added.
std::string NewToken() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no safe token can be made without the random source
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    // Only the low bits of acc matter: at most 13 bits are pending after each byte, so any bits
    // shifted out of the top have already been emitted.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

struct Server::Impl {
  explicit Impl(const Registry& r) : registry(r) {}

  const Registry& registry;
  // Built with the request body limit, so oversized bodies are turned away by the HTTP layer.
  http::Server http{ServerOptions()};
  std::string token;
  // The bound port, set in Run after Bind. The Host and Origin checks compare against it.
  int port = 0;
  // Set by Stop before the HTTP server is stopped, so Run treats the end of Listen as a clean
  // return.
  std::atomic<bool> stopping{false};
  // The handle from appevent::Attach, kept so Run can detach it after Listen returns. It is 0 when
  // nothing is attached.
  int sink = 0;

  static http::Options ServerOptions() {
    http::Options o;
    o.max_body = kMaxRequestBody;
    return o;
  }

  bool HostAllowed(const http::Request& req) const {
    std::string host = req.get_header_value("Host");
    return host == "127.0.0.1:" + std::to_string(port) ||
           host == "localhost:" + std::to_string(port);
  }

  bool OriginAllowed(const http::Request& req) const {
    // A request without an Origin header is allowed. A request with one must come from this
    // server's own loopback origin and port.
    if (!req.has_header("Origin")) return true;
    std::string origin = req.get_header_value("Origin");
    return origin == "http://127.0.0.1:" + std::to_string(port) ||
           origin == "http://localhost:" + std::to_string(port);
  }

  bool Authorized(const http::Request& req) const {
    std::string auth = req.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    // The Bearer form needs at least one character after the prefix, so "Bearer " alone falls
    // through.
    if (auth.size() > kBearer.size() && auth.compare(0, kBearer.size(), kBearer) == 0 &&
        TokenEquals(std::string_view(auth).substr(kBearer.size()), token)) {
      return true;
    }
    // The query token is accepted only on the event stream path. Any other /api path that carries
    // ?token= is unauthorized.
    if (req.path == "/api/events" && req.has_param("token")) {
      return TokenEquals(req.get_param_value("token"), token);
    }
    return false;
  }

  // Wraps the event as {"name", "data"} in one SSE data line. AppendWire escapes control
  // characters and adds no whitespace, so the JSON never contains a newline that would end the
  // line early.
  void Broadcast(const std::string& name, const Json& data) {
    Json event = {{"name", name}, {"data", data}};
    std::string frame = "data: ";
    AppendWire(frame, event);
    frame += "\n\n";
    http.Broadcast(std::move(frame));
  }

  void HandleCall(const http::Request& req, http::Response& res) {
    Json body;
    if (!ReadBody(req, res, body, "malformed JSON request")) return;
    const Registry::Method* method = nullptr;
    // A string name is used first. Only when the name is absent or not a string is an integer id
    // checked, and a request with neither is answered with 400.
    if (auto it = body.find("name"); it != body.end() && it->is_string()) {
      method = registry.Find(it->get<std::string>());
    } else if (auto id = body.find("id"); id != body.end() && id->is_number_integer()) {
      int64_t v = id->get<int64_t>();
      // An id outside 0 to 2^32-1, such as -1, leaves method null and so gets 404, instead of
      // wrapping around into another id.
      if (v >= 0 && v <= 0xFFFFFFFFll) method = registry.Find(static_cast<uint32_t>(v));
    } else {
      SendJSON(res, 400, {{"error", "request needs a method name or id"}});
      return;
    }
    if (method == nullptr) {
      SendJSON(res, 404, {{"error", "unknown method"}});
      return;
    }
    // Missing args means no arguments.
    Json args = Json::array();
    if (auto it = body.find("args"); it != body.end()) args = std::move(*it);
    // Drops the parsed request before the call, so its tree is not held while the result is built.
    body = Json();
    // CallText lets a large result be written straight from its record by SendResult.
    CallResult r = registry.CallText(*method, args);
    switch (r.kind) {
      case CallResult::Kind::kBadArgs:
        SendJSON(res, 400, {{"error", r.error}});
        return;
      case CallResult::Kind::kFailed:
        SendJSON(res, 422, {{"error", r.error}});
        return;
      case CallResult::Kind::kOk:
        SendResult(res, r);
        return;
    }
  }

  void HandleEmit(const http::Request& req, http::Response& res) {
    Json body;
    if (!ReadBody(req, res, body, "malformed event")) return;
    // The name must be a string. Data is optional and defaults to null.
    if (!body.contains("name") || !body["name"].is_string()) {
      SendJSON(res, 400, {{"error", "malformed event"}});
      return;
    }
    Json data = nullptr;
    if (auto it = body.find("data"); it != body.end()) data = std::move(*it);
    // The event is delivered to native listeners before the reply is sent, and the reply carries
    // no value.
    appevent::Deliver(body["name"].get<std::string>(), data);
    SendJSON(res, 200, {{"result", nullptr}});
  }

  // The stream itself is kept by the HTTP server, which sends every
  // broadcast frame and a keep-alive comment when it has been quiet for a
  // while; the first frame is a comment so that the client sees it open.
  static void HandleEvents(http::Response& res) {
    res.set_header("Cache-Control", "no-cache");
    res.set_content(": connected\n\n", "text/event-stream");
    res.event_stream = true;
  }
};

Server::Server(const Registry& registry) : impl_(std::make_unique<Impl>(registry)) {}

Server::~Server() { Stop(); }

// Each Run makes a new token, so a URL from an earlier run no longer passes Authorized.
base::Status Server::Run(const ServeOptions& options) {
  Impl& s = *impl_;
  s.token = NewToken();
  // Runs before any route. Host and Origin are checked for every path, and the token only for /api
  // paths, so the interface's files need no token.
  s.http.set_pre_routing_handler([&s](const http::Request& req, http::Response& res) {
    if (!s.HostAllowed(req) || !s.OriginAllowed(req)) {
      SendJSON(res, 403, {{"error", "forbidden"}});
      return http::Server::HandlerResponse::Handled;
    }
    if (req.path.rfind("/api/", 0) == 0) {
      if (s.Authorized(req)) return http::Server::HandlerResponse::Trusted;
      SendJSON(res, 401, {{"error", "unauthorized"}});
      return http::Server::HandlerResponse::Handled;
    }
    // The interface's files: no body is read from these requests.
    return http::Server::HandlerResponse::Unhandled;
  });
  s.http.Post("/api/call", [&s](const http::Request& req, http::Response& res) {
    s.HandleCall(req, res);
  });
  s.http.Post("/api/emit", [&s](const http::Request& req, http::Response& res) {
    s.HandleEmit(req, res);
  });
  s.http.Get("/api/events",
             [&s](const http::Request&, http::Response& res) { s.HandleEvents(res); });
  s.http.Get("/*", [](const http::Request& req, http::Response& res) {
    const webui::Asset* asset = webui::Find(req.path);
    if (asset == nullptr) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    res.set_header("Cache-Control",
                   asset->immutable ? "public, max-age=31536000, immutable" : "no-cache");
    res.set_header("Content-Security-Policy", std::string(webui::ContentSecurityPolicy()));
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_static_content(asset->content, std::string(asset->mime));
  });

  // A port of 0 in the options lets the server pick a free one. Bind returns the port actually
  // bound, or a value of 0 or below on failure.
  int port = s.http.Bind("127.0.0.1", options.port);
  if (port <= 0) {
    if (options.port > 0) return base::Errorf("cannot listen on 127.0.0.1:{}", options.port);
    return base::Error("cannot listen on 127.0.0.1");
  }
  s.port = port;
  // The sink is attached only once the port is known and is detached after Listen returns, so
  // native events are broadcast only while the server is listening.
  s.sink = appevent::Attach(
      [&s](const std::string& name, const Json& data) { s.Broadcast(name, data); });
  if (options.on_ready) {
    // The token goes in the URL fragment, which browsers keep on the page and do not send in
    // requests.
    std::string url = "http://127.0.0.1:" + std::to_string(s.port) + "/#token=" + s.token;
    options.on_ready(url, s.port, s.token);
  }
  bool ok = s.http.Listen();
  appevent::Detach(s.sink);
  s.sink = 0;
  // A false return from Listen counts as an error only when Stop did not ask for it.
  if (!ok && !s.stopping.load()) return base::Error("server stopped unexpectedly");
  return base::Ok();
}

void Server::Stop() {
  Impl& s = *impl_;
  // The flag is set before the server stops, so Run sees it when Listen returns.
  s.stopping = true;
  s.http.Stop();
}

}  // namespace larkspur::shell
