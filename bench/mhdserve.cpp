// A prototype of the browser transport on GNU libmicrohttpd, for comparing it
// with our own server under the attacks of bench/serve.sh (bench/README.md).
// It speaks what the attack bench uses of `larkspur --serve`: the interface's
// files, and POST /api/call with the session token, answered by the real
// bound methods. Event streams and /api/emit are left out.
//
// The library's own policing is used as it comes: its epoll thread, a
// connection limit, an idle timeout per connection and a memory limit per
// connection. Every client of a loopback server has the same address, so the
// per-address limit cannot tell the page from another local process and is
// not set. What the library offers no option for is done in the handler:
// bodies outside the authenticated API are refused from their headers.
//
//   larkspur_mhdserve --serve     prints "Larkspur: http://127.0.0.1:PORT/#token=T"
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/app/app.h"
#include "internal/shell/registry.h"
#include "internal/shell/serve.h"
#include "internal/shell/wirejson.h"
#include "internal/webui/webui.h"

namespace {

using larkspur::shell::CallResult;
using larkspur::shell::Registry;
using Json = nlohmann::ordered_json;

// The limits given to the library: as many connections as our own server
// keeps, the same idle time, and room for a request head per connection.
constexpr unsigned kConnections = 4096;
constexpr unsigned kIdleSeconds = 10;
constexpr size_t kMemoryPerConnection = 64 * 1024;

struct Server {
  const Registry* registry = nullptr;
  std::string token;
  int port = 0;
};

// What one request has read so far.
struct Pending {
  std::string body;
  bool refused = false;
};

MHD_Result Send(MHD_Connection* c, unsigned status, std::string body, const char* type) {
  MHD_Response* r =
      MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
  MHD_add_response_header(r, "Content-Type", type);
  MHD_Result ok = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return ok;
}

MHD_Result SendJSON(MHD_Connection* c, unsigned status, const Json& body) {
  return Send(c, status, larkspur::shell::DumpWire(body), "application/json");
}

bool Authorized(const Server& s, MHD_Connection* c) {
  const char* auth = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Authorization");
  return auth != nullptr && std::string_view(auth) == "Bearer " + s.token;
}

bool HostAllowed(const Server& s, MHD_Connection* c) {
  const char* host = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Host");
  return host != nullptr &&
         (std::string_view(host) == "127.0.0.1:" + std::to_string(s.port) ||
          std::string_view(host) == "localhost:" + std::to_string(s.port));
}

bool HasBody(MHD_Connection* c) {
  const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Length");
  const char* chunked =
      MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Transfer-Encoding");
  return (length != nullptr && std::strcmp(length, "0") != 0) || chunked != nullptr;
}

MHD_Result Call(const Server& s, MHD_Connection* c, const std::string& text) {
  Json body = Json::parse(text, nullptr, false);
  if (!body.is_object()) return SendJSON(c, 400, {{"error", "malformed JSON request"}});
  const Registry::Method* method = nullptr;
  if (auto it = body.find("name"); it != body.end() && it->is_string()) {
    method = s.registry->Find(it->get<std::string>());
  }
  if (method == nullptr) return SendJSON(c, 404, {{"error", "unknown method"}});
  Json args = body.value("args", Json::array());
  CallResult r = s.registry->Call(*method, args);
  if (r.kind != CallResult::Kind::kOk) return SendJSON(c, 422, {{"error", r.error}});
  return SendJSON(c, 200, {{"result", r.value}});
}

MHD_Result Handle(void* cls, MHD_Connection* c, const char* url, const char* method,
                  const char*, const char* upload, size_t* upload_size, void** state) {
  Server& s = *static_cast<Server*>(cls);
  auto* p = static_cast<Pending*>(*state);
  if (p == nullptr) {
    // First call: the head only. Refusals are decided here, before any
    // byte of a body is read.
    p = new Pending;
    *state = p;
    std::string_view path(url);
    if (!HostAllowed(s, c)) {
      p->refused = true;
      return SendJSON(c, 403, {{"error", "forbidden"}});
    }
    if (path.starts_with("/api/") && !Authorized(s, c)) {
      p->refused = true;
      return SendJSON(c, 401, {{"error", "unauthorized"}});
    }
    if (!path.starts_with("/api/") && HasBody(c)) {
      p->refused = true;
      return SendJSON(c, 413, {{"error", "request body not accepted"}});
    }
    return MHD_YES;
  }
  if (p->refused) {
    *upload_size = 0;  // the rest is discarded with the connection
    return MHD_YES;
  }
  if (*upload_size > 0) {
    if (p->body.size() + *upload_size > larkspur::shell::kMaxRequestBody) {
      p->refused = true;
      *upload_size = 0;
      return SendJSON(c, 413, {{"error", "request too large"}});
    }
    p->body.append(upload, *upload_size);
    *upload_size = 0;
    return MHD_YES;
  }
  std::string_view path(url);
  if (path == "/api/call" && std::strcmp(method, "POST") == 0) return Call(s, c, p->body);
  if (path.starts_with("/api/")) return SendJSON(c, 404, {{"error", "not found"}});
  const larkspur::webui::Asset* asset = larkspur::webui::Find(path);
  if (asset == nullptr) return Send(c, 404, "not found", "text/plain");
  // The embedded bytes are served in place, never copied per answer.
  MHD_Response* r = MHD_create_response_from_buffer(
      asset->content.size(), const_cast<char*>(asset->content.data()),
      MHD_RESPMEM_PERSISTENT);
  MHD_add_response_header(r, "Content-Type", std::string(asset->mime).c_str());
  MHD_Result ok = MHD_queue_response(c, 200, r);
  MHD_destroy_response(r);
  return ok;
}

void Done(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
  delete static_cast<Pending*>(*state);
  *state = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "--serve") {
    std::fprintf(stderr, "usage: larkspur_mhdserve --serve\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  // The library's thread inherits the blocked stop signals; main waits for them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  larkspur::app::App app;
  Registry registry;
  app.Bind(registry);
  Server s;
  s.registry = &registry;
  s.token = larkspur::shell::NewToken();
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  MHD_Daemon* d = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_TURBO, 0, nullptr, nullptr, &Handle, &s,
      MHD_OPTION_CONNECTION_LIMIT, kConnections, MHD_OPTION_CONNECTION_TIMEOUT,
      kIdleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kMemoryPerConnection,
      MHD_OPTION_NOTIFY_COMPLETED, &Done, nullptr, MHD_OPTION_SOCK_ADDR, &loopback,
      MHD_OPTION_END);
  if (d == nullptr) {
    std::fprintf(stderr, "larkspur_mhdserve: cannot start the server\n");
    return 1;
  }
  s.port = MHD_get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT)->port;
  std::printf("Larkspur: http://127.0.0.1:%d/#token=%s\n", s.port, s.token.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  MHD_stop_daemon(d);
  return 0;
}
