#include "internal/shell/serve.h"

#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

#include <httplib.h>

#include "internal/appevent/appevent.h"
#include "internal/webui/webui.h"

namespace larkspur::shell {
namespace {

bool TokenEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

void SendJSON(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace),
                  "application/json");
}

// One connected event stream.
struct Client {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool closed = false;
};

}  // namespace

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
  httplib::Server http;
  std::string token;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::mutex clients_mu;
  std::set<std::shared_ptr<Client>> clients;
  int sink = 0;

  bool HostAllowed(const httplib::Request& req) const {
    std::string host = req.get_header_value("Host");
    return host == "127.0.0.1:" + std::to_string(port) ||
           host == "localhost:" + std::to_string(port);
  }

  bool OriginAllowed(const httplib::Request& req) const {
    if (!req.has_header("Origin")) return true;
    std::string origin = req.get_header_value("Origin");
    return origin == "http://127.0.0.1:" + std::to_string(port) ||
           origin == "http://localhost:" + std::to_string(port);
  }

  bool Authorized(const httplib::Request& req) const {
    std::string auth = req.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (auth.size() > kBearer.size() && auth.compare(0, kBearer.size(), kBearer) == 0 &&
        TokenEquals(std::string_view(auth).substr(kBearer.size()), token)) {
      return true;
    }
    if (req.path == "/api/events" && req.has_param("token")) {
      return TokenEquals(req.get_param_value("token"), token);
    }
    return false;
  }

  void Broadcast(const std::string& name, const Json& data) {
    Json event = {{"name", name}, {"data", data}};
    std::string frame =
        "data: " + event.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
    std::lock_guard lock(clients_mu);
    for (const auto& c : clients) {
      std::lock_guard client_lock(c->mu);
      c->queue.push_back(frame);
      c->cv.notify_one();
    }
  }

  void HandleCall(const httplib::Request& req, httplib::Response& res) {
    Json body = Json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    if (body.is_discarded() || !body.is_object()) {
      SendJSON(res, 400, {{"error", "malformed JSON request"}});
      return;
    }
    const Registry::Method* method = nullptr;
    if (auto it = body.find("name"); it != body.end() && it->is_string()) {
      method = registry.Find(it->get<std::string>());
    } else if (auto id = body.find("id"); id != body.end() && id->is_number_integer()) {
      int64_t v = id->get<int64_t>();
      if (v >= 0 && v <= 0xFFFFFFFFll) method = registry.Find(static_cast<uint32_t>(v));
    } else {
      SendJSON(res, 400, {{"error", "request needs a method name or id"}});
      return;
    }
    if (method == nullptr) {
      SendJSON(res, 404, {{"error", "unknown method"}});
      return;
    }
    Json args = body.contains("args") ? body["args"] : Json::array();
    CallResult r = registry.Call(*method, args);
    switch (r.kind) {
      case CallResult::Kind::kBadArgs:
        SendJSON(res, 400, {{"error", r.error}});
        return;
      case CallResult::Kind::kFailed:
        SendJSON(res, 422, {{"error", r.error}});
        return;
      case CallResult::Kind::kOk:
        SendJSON(res, 200, {{"result", r.has_value ? r.value : Json(nullptr)}});
        return;
    }
  }

  void HandleEmit(const httplib::Request& req, httplib::Response& res) {
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("name") ||
        !body["name"].is_string()) {
      SendJSON(res, 400, {{"error", "malformed event"}});
      return;
    }
    Json data = body.contains("data") ? body["data"] : Json(nullptr);
    appevent::Deliver(body["name"].get<std::string>(), data);
    SendJSON(res, 200, {{"result", nullptr}});
  }

  void HandleEvents(httplib::Response& res) {
    auto client = std::make_shared<Client>();
    {
      std::lock_guard lock(clients_mu);
      clients.insert(client);
    }
    // The first frame is a comment so that the client sees the stream open.
    client->queue.push_back(": connected\n\n");
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, client](size_t, httplib::DataSink& sink) {
          std::unique_lock lock(client->mu);
          client->cv.wait_for(lock, std::chrono::seconds(15), [&] {
            return !client->queue.empty() || client->closed || stopping.load();
          });
          if (client->closed || stopping.load()) return false;
          if (client->queue.empty()) client->queue.push_back(": keep-alive\n\n");
          while (!client->queue.empty()) {
            std::string frame = std::move(client->queue.front());
            client->queue.pop_front();
            if (!sink.write(frame.data(), frame.size())) return false;
          }
          return true;
        },
        [this, client](bool) {
          std::lock_guard lock(clients_mu);
          clients.erase(client);
        });
  }
};

Server::Server(const Registry& registry) : impl_(std::make_unique<Impl>(registry)) {}

Server::~Server() { Stop(); }

base::Status Server::Run(const ServeOptions& options) {
  Impl& s = *impl_;
  s.token = NewToken();
  // Long calls and open event streams each hold a thread; keep enough spare
  // that a cancel call always finds one.
  s.http.new_task_queue = [] { return new httplib::ThreadPool(64); };
  s.http.set_payload_max_length(512u * 1024 * 1024);
  s.http.set_read_timeout(300, 0);
  s.http.set_write_timeout(300, 0);

  s.http.set_pre_routing_handler([&s](const httplib::Request& req, httplib::Response& res) {
    if (!s.HostAllowed(req) || !s.OriginAllowed(req)) {
      SendJSON(res, 403, {{"error", "forbidden"}});
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path.rfind("/api/", 0) == 0 && !s.Authorized(req)) {
      SendJSON(res, 401, {{"error", "unauthorized"}});
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  s.http.Post("/api/call", [&s](const httplib::Request& req, httplib::Response& res) {
    s.HandleCall(req, res);
  });
  s.http.Post("/api/emit", [&s](const httplib::Request& req, httplib::Response& res) {
    s.HandleEmit(req, res);
  });
  s.http.Get("/api/events",
             [&s](const httplib::Request&, httplib::Response& res) { s.HandleEvents(res); });
  s.http.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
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
    res.set_content(std::string(asset->content), std::string(asset->mime));
  });

  if (options.port > 0) {
    if (!s.http.bind_to_port("127.0.0.1", options.port)) {
      return base::Errorf("cannot listen on 127.0.0.1:{}", options.port);
    }
    s.port = options.port;
  } else {
    s.port = s.http.bind_to_any_port("127.0.0.1");
    if (s.port <= 0) return base::Error("cannot listen on 127.0.0.1");
  }
  s.sink = appevent::Attach(
      [&s](const std::string& name, const Json& data) { s.Broadcast(name, data); });
  if (options.on_ready) {
    std::string url = "http://127.0.0.1:" + std::to_string(s.port) + "/#token=" + s.token;
    options.on_ready(url, s.port, s.token);
  }
  bool ok = s.http.listen_after_bind();
  appevent::Detach(s.sink);
  s.sink = 0;
  if (!ok && !s.stopping.load()) return base::Error("server stopped unexpectedly");
  return base::Ok();
}

void Server::Stop() {
  Impl& s = *impl_;
  s.stopping = true;
  {
    std::lock_guard lock(s.clients_mu);
    for (const auto& c : s.clients) {
      std::lock_guard client_lock(c->mu);
      c->closed = true;
      c->cv.notify_all();
    }
  }
  s.http.stop();
}

}  // namespace larkspur::shell
