// A small HTTP/1.1 server for the loopback transport, built so that hostile
// clients cannot starve it:
//
//  - one epoll thread owns every socket; a connection that has not sent its
//    whole header block within the header deadline is closed, so slow senders
//    cost a file descriptor for a few seconds and never a thread;
//  - the pre-routing check (host, origin, token) and the body-size cap run on
//    the headers alone, before any body byte is read or stored; only a
//    request the check trusts may carry a body at all;
//  - a body must keep a minimum rate, and a socket is read in bounded slices
//    so that no client holds the loop;
//  - when every slot is taken, a new connection evicts the oldest one that
//    has not proved it holds the token;
//  - embedded files are sent from their static bytes, and the bytes queued
//    per connection and for the whole server are bounded;
//  - complete requests go to a pool of worker threads; event streams stay on
//    the epoll thread, so open streams never hold a worker;
//  - after a large request or answer the allocator gives its free memory back
//    to the system.
//
// The request and response types mirror the few members of cpp-httplib that
// the handlers use.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspur::shell::http {

struct Request {
  std::string method;
  std::string path;  // percent-decoded, without the query
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> params;  // the decoded query
  std::string body;

  bool has_header(std::string_view name) const;
  std::string get_header_value(std::string_view name) const;  // "" when absent
  bool has_param(std::string_view name) const;
  std::string get_param_value(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type;
  // Keeps the connection open as a server-sent event stream: the body is sent
  // as its first frame and Server::Broadcast sends the others.
  bool event_stream = false;

  // Bytes that outlive the server (embedded files), sent after body without
  // being copied.
  std::string_view static_body;

  void set_header(std::string name, std::string value);
  void set_content(std::string content, std::string type);
  void set_static_content(std::string_view content, std::string type);
};

struct Options {
  size_t max_body = 64u << 20;
  // The whole header block of a request (and the next request on a kept-alive
  // connection) must arrive within this time.
  std::chrono::milliseconds header_deadline{5000};
  // A body being received or an answer being sent must make progress within
  // this time.
  std::chrono::milliseconds idle_timeout{60000};
  // After the header deadline has passed, a body must have arrived at this
  // average rate since its headers, or the connection is closed.
  size_t min_body_rate = 64u << 10;    // bytes per second
  size_t max_request_line = 8u << 10;  // longer request lines are answered 414
  size_t read_slice = 256u << 10;      // bytes read from one socket per turn
  // Answer bytes waiting for a slow reader (static files excluded, they are
  // not copied): per connection, beyond which the connection is dropped, and
  // for the whole server, beyond which the connection with the most waiting
  // is dropped.
  size_t max_queued_per_connection = 64u << 20;
  size_t max_queued_total = 128u << 20;
  std::chrono::milliseconds keep_alive_interval{15000};  // event stream comments
  int workers = 64;
  size_t max_connections = 4096;
  size_t max_header_bytes = 64u << 10;
  size_t max_stream_backlog = 16u << 20;  // unsent event bytes before a stream is dropped
  size_t trim_after = 1u << 20;           // request or answer size that trims the heap
};

class Server {
 public:
  // Handled: answered with the response, no body read. Unhandled: routed, but
  // the request may carry no body (one that does is refused with 413
  // unread). Trusted: routed with its body, and the connection is never
  // evicted to make room for another.
  enum class HandlerResponse { Handled, Unhandled, Trusted };
  using Handler = std::function<void(const Request&, Response&)>;
  // Sees the request line and headers only (the body is empty).
  using PreRoutingHandler = std::function<HandlerResponse(const Request&, Response&)>;

  explicit Server(Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void set_pre_routing_handler(PreRoutingHandler handler);
  // Routes match the whole path, in the order added; a pattern ending in '*'
  // matches every path that starts with what comes before the star.
  void Get(std::string pattern, Handler handler);
  void Post(std::string pattern, Handler handler);

  // Binds host:port (port 0: any free port); returns the port, or -1.
  int Bind(const std::string& host, int port);
  // Serves until Stop(); false when the loop could not run.
  bool Listen();
  // Thread-safe; also wakes Listen.
  void Stop();
  // Sends frame to every open event stream. Thread-safe.
  void Broadcast(std::string frame);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Returns free heap memory to the system.
void TrimHeap();
// Sets the allocator's thresholds so that freed memory goes back to the
// system (the server does this when it is made).
void TuneAllocator();

}  // namespace larkspur::shell::http
