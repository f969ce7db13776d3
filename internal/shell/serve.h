// The browser transport: the interface and the bound methods over HTTP on
// 127.0.0.1, for machines without a desktop and for tests in a real browser.
//
//   GET  /                 the interface (embedded files)
//   POST /api/call         {"name": "app.App.X" | "id": N, "args": [...]}
//   GET  /api/events       server-sent events, one JSON object per event
//   POST /api/emit         {"name": ..., "data": ...} from the page to native listeners
//
// Every /api request must carry the session token (Authorization: Bearer, or
// ?token= for the event stream); requests with another Host than the
// loopback address and port, or from another Origin, are refused. These
// checks look at the headers only, before any body is read.
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/shell/registry.h"

namespace larkspur::shell {

// The largest request body: the JSON of a plan of 1,000,000 operations, the
// most the interface sends, fits; longer bodies are refused (413) from their
// Content-Length, before any of them is read.
inline constexpr size_t kMaxRequestBody = 256u << 20;

struct ServeOptions {
  int port = 0;  // 0 picks a free port
  // Called once the server listens, with the address line to show the user.
  std::function<void(const std::string& url, int port, const std::string& token)> on_ready;
};

// A new session token: 32 random bytes, URL-safe base64 without padding.
std::string NewToken();

class Server {
 public:
  explicit Server(const Registry& registry);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until Stop() is called. Returns an error when the port cannot be
  // bound.
  base::Status Run(const ServeOptions& options);
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace larkspur::shell
