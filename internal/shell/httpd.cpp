/*
 * An HTTP/1.1 server on nonblocking sockets: one loop thread accepts, reads, parses and writes
 * through epoll, while a pool of worker threads runs the route handlers. A request goes from
 * Accept to OnReadable and ProcessInput (request line, headers, pre-routing verdict, body), then
 * as a Task through the locked task queue to Work and Dispatch. The answer comes back as a Done on
 * a second locked queue, the eventfd wakes the loop, and ProcessDone hands it to StartResponse and
 * Flush. Connections are found by fd on the loop and by a never-reused id from workers, so an
 * answer for a connection closed meanwhile is dropped. Broadcast frames go to every connection in
 * the event-stream state, and Sweep enforces deadlines and sends keep-alive comments.
 */
#include "internal/shell/httpd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

namespace larkspur::shell::http {
namespace {

using Clock = std::chrono::steady_clock;

// ASCII-only case-insensitive comparison: only A–Z are folded, every other byte must match
// exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Strips only spaces and tabs, the whitespace allowed around a header value.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Returns -1 for a byte that is not a hex digit, which makes PercentDecode keep the '%' literally.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' followed by two hex digits becomes one byte, e.g. "a%2Fb" gives "a/b"; a '%' without two
// valid digits after it stays as is, so "100%" and "%zz" are unchanged. The '+' to space rule
// applies only when plus_is_space is set, which ParseHead does for query keys and values but not
// for the path.
std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// Phrase for the status line; a status not listed still goes out with its number, followed by
// "Unknown".
const char* Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 422: return "Unprocessable Entity";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

// Chunked transfer framing: hex length, CRLF, data, CRLF, e.g. 300 bytes give "12c\r\n" first.
// Empty data is skipped because a zero-length chunk would end the stream.
void AppendChunk(std::string& out, std::string_view data) {
  if (data.empty()) return;
  out += fmt::format("{:x}\r\n", data.size());
  out.append(data);
  out += "\r\n";
}

// Matched by exact method string and by path; Dispatch uses the first registered route that
// matches.
struct Route {
  std::string method;
  std::string pattern;  // without the trailing '*' of a prefix pattern
  bool prefix = false;
  Server::Handler handler;

  bool Matches(std::string_view path) const {
    return prefix ? path.starts_with(pattern) : path == pattern;
  }
};

Route MakeRoute(std::string method, std::string pattern, Server::Handler handler) {
  Route r;
  r.method = std::move(method);
  r.prefix = pattern.ends_with('*');
  if (r.prefix) pattern.pop_back();
  r.pattern = std::move(pattern);
  r.handler = std::move(handler);
  return r;
}

// kOpen means the socket is still usable, either drained for now or stopped at a limit.
enum class ReadResult { kOpen, kEof, kError };

// Usual path: kHeaders, kBody, kBusy while a worker holds the request, kWriting, then back to
// kHeaders when kept alive; kStream for event streams, kDraining after a refusal whose body may
// still arrive.
enum class State { kHeaders, kBody, kBusy, kWriting, kStream, kDraining };

struct Conn {
  int fd = -1;
  uint64_t id = 0;
  State state = State::kHeaders;
  // Reset for every kept-alive request; eviction picks the smallest value.
  Clock::time_point accepted;
  // Checked by Sweep; set from header_deadline, idle_timeout or the one-second drain window
  // depending on the state.
  Clock::time_point deadline;
  Clock::time_point last_frame;  // event streams: for keep-alive comments
  Clock::time_point body_start;
  bool trusted = false;      // has sent a request the pre-routing check trusts
  bool peer_closed = false;  // the client shut down its sending side
  std::string in;
  // How far c.in has already been searched for the blank line, so the next search starts near
  // there instead of at the front.
  size_t header_scan = 0;
  Request req;
  // The Content-Length of the request being read, 0 when none was given.
  size_t body_need = 0;
  std::string out;
  // Bytes of out already sent; out is cleared only once all of it and out_static are sent.
  size_t out_off = 0;
  std::string_view out_static;  // sent after out, not owned
  size_t static_off = 0;
  bool close_after = false;  // close once out is sent
  bool drain_after = false;  // then read and drop what the client still sends
  // Counts input read and dropped in kStream and kDraining; only kDraining closes past 1 MiB.
  size_t drained = 0;
  uint32_t events = 0;  // the current epoll interest
};

// Tagged with the connection id rather than the fd, since a closed fd number can be reused by a
// new connection.
struct Task {
  uint64_t conn = 0;
  Request req;
};

// Work always sets close to false; whether to close comes from the connection's own close_after.
struct Done {
  uint64_t conn = 0;
  Response res;
  bool close = false;
};

}  // namespace

// ---- request and response helpers -----------------------------------------

bool Request::has_header(std::string_view name) const {
  // Case-insensitive linear scan over all headers.
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

std::string Request::get_header_value(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // With a header given twice, the first value is returned.
    if (EqualFold(k, name)) return v;
  }
  // An absent header reads as empty, so only has_header tells absent from empty.
  return "";
}

bool Request::has_param(std::string_view name) const {
  // Query names compare case-sensitively, unlike header names.
  for (const auto& [k, v] : params) {
    if (k == name) return true;
  }
  return false;
}

std::string Request::get_param_value(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return "";
}

// Replaces the first header of the same name, ignoring case, or appends; Content-Length,
// Transfer-Encoding and Connection set here are dropped by StartResponse.
void Response::set_header(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (EqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::set_content(std::string content, std::string type) {
  body = std::move(content);
  // StartResponse sends static_body whenever it is non-empty, so clearing it makes this body the
  // one sent.
  static_body = {};
  content_type = std::move(type);
}

void Response::set_static_content(std::string_view content, std::string type) {
  body.clear();
  // Only a view is kept, here and later in Conn::out_static, so the bytes must outlive the
  // sending.
  static_body = content;
  content_type = std::move(type);
}

// malloc_trim(0) hands free memory at the top of the main heap back to the system.
void TrimHeap() {
  malloc_trim(0);
  // malloc_trim leaves the top of a thread's own arena alone. Freeing a block
  // of 64 KiB or more there makes the allocator shrink that top down to the
  // trim threshold, so a worker that parsed a large request keeps little.
  void* volatile block = malloc(256u << 10);
  free(block);
}

// Process-wide settings, applied by the Server constructor.
void TuneAllocator() {
  // Fixed thresholds: large buffers (request bodies, answers, big arrays)
  // are mapped on their own and unmapped when freed, and an arena keeps at
  // most a few MiB at its top. Left dynamic, glibc raises both after the
  // first large free and then holds tens of MiB per thread arena.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

// ---- the server -----------------------------------------------------------

struct Server::Impl {
  explicit Impl(Options o) : opt(std::move(o)) {}

  Options opt;
  PreRoutingHandler pre_routing;
  std::vector<Route> routes;
  int listen_fd = -1;
  int epoll_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> stopping{false};

  // Owns every connection; entries are removed only by Close.
  std::unordered_map<int, std::unique_ptr<Conn>> conns;  // by fd
  // Workers' answers find their connection through this map; an id missing here means that
  // connection is gone.
  std::unordered_map<uint64_t, int> fd_of;               // connection id -> fd
  uint64_t next_id = 1;
  // Adjusted around every change to out or out_off, so that it stays the sum of Pending over conns
  // for EnforceQueueBounds.
  size_t queued = 0;  // sum of the unsent owned answer bytes of all connections

  // Worker side.
  std::mutex task_mu;
  // task_mu guards tasks; done_mu guards done and frames.
  std::condition_variable task_cv;
  std::deque<Task> tasks;
  std::vector<std::thread> workers;
  std::mutex done_mu;
  std::vector<Done> done;
  std::vector<std::string> frames;  // broadcast, guarded by done_mu

  // Adds to the eventfd counter; the loop reads it back to zero in one read, so many wakes before
  // the loop runs lead to a single ProcessDone.
  void Wake() {
    uint64_t one = 1;
    ssize_t n = write(wake_fd, &one, sizeof one);
    (void)n;
  }

  // ---- epoll bookkeeping ----

  void Interest(Conn& c, uint32_t events) {
    // c.events caches the epoll mask, so an unchanged interest costs no system call.
    if (c.events == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = c.fd;
    epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &ev);
    c.events = events;
  }

  // Counts only the owned out bytes; the static body a connection still has to send is not
  // included.
  static size_t Pending(const Conn& c) { return c.out.size() - c.out_off; }

  // The one place a connection is destroyed; its unsent bytes leave queued first. Any caller still
  // holding a Conn& must look the fd up again afterwards before touching it.
  void Close(int fd) {
    auto it = conns.find(fd);
    if (it == conns.end()) return;
    queued -= Pending(*it->second);
    // The buffer sizes are read before the Conn is freed, to decide whether to trim the heap
    // after.
    bool big = it->second->out.capacity() >= opt.trim_after ||
               it->second->in.capacity() >= opt.trim_after;
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    fd_of.erase(it->second->id);
    conns.erase(it);
    if (big) TrimHeap();
  }

  // ---- accepting ----

  void Accept() {
    // Accepts until the queue is empty, so one readiness event can admit many connections.
    while (true) {
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;  // EAGAIN, or out of descriptors until a connection ends
      }
      // At the connection limit a newcomer is turned away only when every existing connection is
      // trusted.
      if (conns.size() >= opt.max_connections && !EvictOldestUntrusted()) {
        close(fd);
        continue;
      }
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->id = next_id++;
      c->accepted = Clock::now();
      c->deadline = c->accepted + opt.header_deadline;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      // A connection that cannot be watched is closed at once rather than kept unserved.
      if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        close(fd);
        continue;
      }
      c->events = EPOLLIN;
      fd_of[c->id] = fd;
      conns[fd] = std::move(c);
    }
  }

  // Makes room for a new connection by closing the oldest one that has not
  // proved it holds the token, preferring one still waiting for its headers;
  // the token holder's connections keep their slots.
  bool EvictOldestUntrusted() {
    Conn* oldest = nullptr;
    // Rank 0 for connections still reading headers, 1 for all others; the lowest rank wins, then
    // the earliest accepted time.
    auto rank = [](const Conn& c) { return c.state == State::kHeaders ? 0 : 1; };
    for (auto& [fd, c] : conns) {
      if (c->trusted) continue;
      if (oldest == nullptr || rank(*c) < rank(*oldest) ||
          (rank(*c) == rank(*oldest) && c->accepted < oldest->accepted)) {
        oldest = c.get();
      }
    }
    // False when every connection is trusted, so nothing was closed.
    if (oldest == nullptr) return false;
    Close(oldest->fd);
    return true;
  }

  // ---- reading ----

  // Reads what the socket has into c.in, at most limit bytes in all and one
  // slice per turn: the loop comes back to this socket after the others.
  ReadResult ReadSome(Conn& c, size_t limit) {
    // Reads are capped by limit: in the header state max_header_bytes + 1, so that going over is
    // detectable, and in the body state body_need, so nothing past the body is read. Remaining
    // input is reported again by epoll on the next turn.
    char buf[65536];
    size_t got = 0;
    while (c.in.size() < limit && got < opt.read_slice) {
      size_t want = std::min({sizeof buf, limit - c.in.size(), opt.read_slice - got});
      ssize_t n = recv(c.fd, buf, want, 0);
      if (n > 0) {
        c.in.append(buf, static_cast<size_t>(n));
        got += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) return ReadResult::kEof;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? ReadResult::kOpen
                                                     : ReadResult::kError;
    }
    return ReadResult::kOpen;
  }

  // The client has shut down its side: what it sent is still answered, and
  // the connection closes after the answer. Its socket is no longer watched
  // for input, which would report the end over and over.
  void OnPeerClosed(Conn& c) {
    // The fd is kept because ProcessInput may close the connection and free c.
    const int fd = c.fd;
    c.peer_closed = true;
    c.close_after = true;
    const State before = c.state;
    ProcessInput(c);
    auto it = conns.find(fd);
    if (it == conns.end()) return;
    // A request still in kHeaders or kBody after the final bytes can never complete. A request
    // whose headers just completed moves to kBody, where ProcessInput closes it itself when the
    // body is short.
    if (c.state == before && (before == State::kHeaders || before == State::kBody)) {
      return Close(fd);  // an incomplete request
    }
    // In kWriting only EPOLLOUT stays, so the answer can still be flushed without the end of input
    // being reported again.
    if (c.state == State::kWriting)
      Interest(c, c.events & ~static_cast<uint32_t>(EPOLLIN));
  }

  void OnReadable(Conn& c) {
    switch (c.state) {
      case State::kHeaders: {
        // One byte past the cap lets ProcessInput tell a full-sized head from one that is too
        // large.
        ReadResult r = ReadSome(c, opt.max_header_bytes + 1);
        if (r == ReadResult::kError) return Close(c.fd);
        if (r == ReadResult::kEof) return OnPeerClosed(c);
        return ProcessInput(c);
      }
      case State::kBody: {
        ReadResult r = ReadSome(c, c.body_need);
        if (r == ReadResult::kError) return Close(c.fd);
        if (r == ReadResult::kEof) return OnPeerClosed(c);
        // Each read of body data pushes the idle deadline on; Sweep separately checks the minimum
        // rate.
        c.deadline = Clock::now() + opt.idle_timeout;
        return ProcessInput(c);
      }
      case State::kStream:
      // These states only read and drop input; end of input or an error closes the connection.
      case State::kDraining: {
        char buf[65536];
        while (true) {
          ssize_t n = recv(c.fd, buf, sizeof buf, 0);
          if (n > 0) {
            c.drained += static_cast<size_t>(n);
            if (c.state == State::kDraining && c.drained > (1u << 20)) return Close(c.fd);
            continue;
          }
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
          return Close(c.fd);
        }
      }
      // kBusy has no epoll interest; in kWriting new input stays in the socket until the answer is
      // out.
      case State::kBusy:
      case State::kWriting:
        return;
    }
  }

  // Answers at once from the loop, without reading the body; the connection
  // closes after the answer.
  void Refuse(Conn& c, Response res, bool body_pending) {
    c.close_after = true;
    c.drain_after = body_pending;
    c.in.clear();
    StartResponse(c, std::move(res), /*close=*/true);
  }

  void ProcessInput(Conn& c) {
    if (c.state == State::kHeaders) {
      // The request line alone may not exceed its own, smaller cap.
      size_t line_end = c.in.find("\r\n");
      if ((line_end == std::string::npos ? c.in.size() : line_end) >
          opt.max_request_line) {
        Response res;
        res.status = 414;
        return Refuse(c, std::move(res), true);
      }
      // Starting three bytes back catches a "\r\n\r\n" split across reads, e.g. one read ending in
      // "\r\n\r" and the next starting with "\n".
      size_t end = c.in.find("\r\n\r\n", c.header_scan > 3 ? c.header_scan - 3 : 0);
      if (end == std::string::npos) {
        c.header_scan = c.in.size();
        // c.in can reach max_header_bytes + 1 only because of the read limit, meaning the head is
        // too large.
        if (c.in.size() > opt.max_header_bytes) {
          Response res;
          res.status = 431;
          Refuse(c, std::move(res), true);
        }
        return;
      }
      c.header_scan = 0;
      c.req = Request{};
      int status = ParseHead(std::string_view(c.in).substr(0, end), c.req);
      // The head and its blank line are removed; what remains is body, or the start of a pipelined
      // request.
      c.in.erase(0, end + 4);
      if (status != 0) {
        Response res;
        res.status = status;
        return Refuse(c, std::move(res), true);
      }
      // Host, origin and token are decided on the headers alone.
      bool trusted = true;
      if (pre_routing) {
        Response res;
        HandlerResponse verdict = pre_routing(c.req, res);
        if (verdict == HandlerResponse::Handled) return Refuse(c, std::move(res), true);
        trusted = verdict == HandlerResponse::Trusted;
      }
      if (trusted) c.trusted = true;
      size_t length = 0;
      // An untrusted request may carry no body at all: any Transfer-Encoding, or a Content-Length
      // other than "0", is refused with 413 before any of it is read.
      if (!trusted && (c.req.has_header("Transfer-Encoding") ||
                       (c.req.has_header("Content-Length") &&
                        Trim(c.req.get_header_value("Content-Length")) != "0"))) {
        // Only the token holder sends bodies; nobody else's is ever read.
        Response res;
        res.status = 413;
        return Refuse(c, std::move(res), true);
      }
      // Chunked request bodies are not read even from a trusted client: 411 asks for a
      // Content-Length.
      if (c.req.has_header("Transfer-Encoding")) {
        Response res;
        res.status = 411;
        return Refuse(c, std::move(res), true);
      }
      if (c.req.has_header("Content-Length")) {
        std::string v = std::string(Trim(c.req.get_header_value("Content-Length")));
        uint64_t n = 0;
        // from_chars with uint64_t rejects a sign, and reports out of range on overflow; the
        // pointer check rejects trailing bytes such as "12abc".
        auto r = std::from_chars(v.data(), v.data() + v.size(), n);
        if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size()) {
          Response res;
          res.status = 400;
          return Refuse(c, std::move(res), true);
        }
        if (n > opt.max_body) {
          Response res;
          res.status = 413;
          res.set_content(R"({"error":"request too large"})", "application/json");
          return Refuse(c, std::move(res), true);
        }
        length = static_cast<size_t>(n);
      }
      // An HTTP/1.0 request, or "Connection: close", closes after its answer; keep-alive headers
      // are not consulted.
      if (EqualFold(c.req.version, "HTTP/1.0") ||
          EqualFold(c.req.get_header_value("Connection"), "close")) {
        c.close_after = true;
      }
      // 100 Continue is sent only while body bytes are still missing, straight on the socket and
      // without waiting; a failed send is ignored and the client sends the body anyway after its
      // own timeout.
      if (length > c.in.size() && EqualFold(c.req.get_header_value("Expect"), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        ssize_t n = send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)n;
      }
      // A request without a body also passes through kBody, where a length of 0 is satisfied at
      // once and dispatched.
      c.body_need = length;
      c.state = State::kBody;
      c.body_start = Clock::now();
      c.deadline = c.body_start + opt.idle_timeout;
    }
    if (c.state == State::kBody) {
      if (c.in.size() < c.body_need) {
        // The client has shut its side, so the missing body bytes will never come.
        if (c.peer_closed) Close(c.fd);
        return;
      }
      // The body, and any pipelined request after it, which waits until this
      // one is answered.
      if (c.in.size() == c.body_need) {
        c.req.body = std::move(c.in);
        c.in = std::string();
      } else {
        c.req.body.assign(c.in, 0, c.body_need);
        c.in.erase(0, c.body_need);
      }
      c.state = State::kBusy;
      // No epoll interest while a worker holds the request, so no more input is read until it is
      // answered.
      Interest(c, 0);
      {
        std::lock_guard lock(task_mu);
        tasks.push_back(Task{c.id, std::move(c.req)});
      }
      c.req = Request{};
      task_cv.notify_one();
    }
  }

  // Returns 0, or the status of the refusal.
  static int ParseHead(std::string_view head, Request& req) {
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    // Equal positions mean only one space, so there is no version.
    if (sp1 == std::string_view::npos || sp2 == sp1) return 400;
    req.method = std::string(line.substr(0, sp1));
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.version = std::string(line.substr(sp2 + 1));
    // Only origin-form targets beginning with '/' and HTTP/1.x versions are accepted.
    if (!req.version.starts_with("HTTP/1.") || target.empty() || target[0] != '/') return 400;
    size_t q = target.find('?');
    req.path = PercentDecode(target.substr(0, q), false);
    if (q != std::string_view::npos) {
      std::string_view query = target.substr(q + 1);
      while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        size_t eq = pair.find('=');
        std::string key = PercentDecode(pair.substr(0, eq), true);
        std::string value =
            eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1), true);
        if (!key.empty()) req.params.emplace_back(std::move(key), std::move(value));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
      }
    }
    // Without a CRLF the head is a request line alone, with no headers.
    std::string_view rest = eol == std::string_view::npos ? "" : head.substr(eol + 2);
    std::string content_length;
    while (!rest.empty()) {
      size_t e = rest.find("\r\n");
      std::string_view h = rest.substr(0, e);
      rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
      size_t colon = h.find(':');
      if (colon == std::string_view::npos || colon == 0 || h[0] == ' ' || h[0] == '\t') {
        return 400;
      }
      std::string name(h.substr(0, colon));
      std::string value(Trim(h.substr(colon + 1)));
      if (EqualFold(name, "Content-Length")) {
        // Repeated Content-Length headers must all agree, e.g. "5" and "5" pass but "5" and "6"
        // give 400.
        if (!content_length.empty() && content_length != value) return 400;
        content_length = value;
      }
      req.headers.emplace_back(std::move(name), std::move(value));
    }
    return 0;
  }

  // ---- answering ----

  void StartResponse(Conn& c, Response res, bool close) {
    if (close) c.close_after = true;
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", res.status, Reason(res.status));
    for (const auto& [k, v] : res.headers) {
      if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding") ||
          EqualFold(k, "Connection")) {
        continue;
      }
      head += k + ": " + v + "\r\n";
    }
    if (!res.content_type.empty()) head += "Content-Type: " + res.content_type + "\r\n";
    if (res.event_stream) {
      head += "Transfer-Encoding: chunked\r\n\r\n";
      c.out = std::move(head);
      AppendChunk(c.out, res.body);
      c.out_off = 0;
      c.state = State::kStream;
      c.last_frame = Clock::now();
      c.deadline = Clock::now() + opt.idle_timeout;
      Flush(c);
      return;
    }
    const bool is_static = !res.static_body.empty();
    head += fmt::format("Content-Length: {}\r\n",
                        is_static ? res.static_body.size() : res.body.size());
    if (c.close_after) head += "Connection: close\r\n";
    head += "\r\n";
    // The old unsent bytes leave queued before out is replaced, and the new ones are added after.
    queued -= Pending(c);
    c.out_static = {};
    c.static_off = 0;
    if (is_static) {
      c.out = std::move(head);
      c.out_static = res.static_body;
    } else if (res.body.capacity() - res.body.size() >= head.size()) {
      // A large answer usually has room to spare: put the head in front of it
      // in place rather than holding a second copy of the answer.
      c.out = std::move(res.body);
      c.out.insert(0, head);
    } else {
      head.reserve(head.size() + res.body.size());
      c.out = std::move(head);
      c.out += res.body;
    }
    res.body = std::string();
    c.out_off = 0;
    queued += Pending(c);
    c.state = State::kWriting;
    c.deadline = Clock::now() + opt.idle_timeout;
    const int fd = c.fd;
    Flush(c);
    // Flush may already have closed the connection, so the bounds are checked only while it still
    // exists.
    if (conns.count(fd) != 0) EnforceQueueBounds(fd);
  }

  // Drops a connection whose waiting answer bytes exceed the per-connection
  // bound, and, while the server as a whole holds too many, the connection
  // holding the most.
  void EnforceQueueBounds(int fd) {
    // The connection just answered is checked against its own bound first; then, while the total
    // is over, the connection with the most pending bytes is closed, stopping once the largest has
    // none.
    if (auto it = conns.find(fd);
        it != conns.end() && Pending(*it->second) > opt.max_queued_per_connection) {
      Close(fd);
    }
    while (queued > opt.max_queued_total) {
      Conn* largest = nullptr;
      for (auto& [f, c] : conns) {
        if (largest == nullptr || Pending(*c) > Pending(*largest)) largest = c.get();
      }
      if (largest == nullptr || Pending(*largest) == 0) break;
      Close(largest->fd);
    }
  }

  // Sends what is buffered; moves on when all is sent.
  void Flush(Conn& c) {
    const int fd = c.fd;
    while (c.out_off < c.out.size() || c.static_off < c.out_static.size()) {
      iovec iov[2];
      int count = 0;
      if (c.out_off < c.out.size()) {
        iov[count++] = {c.out.data() + c.out_off, c.out.size() - c.out_off};
      }
      if (c.static_off < c.out_static.size()) {
        iov[count++] = {const_cast<char*>(c.out_static.data() + c.static_off),
                        c.out_static.size() - c.static_off};
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(count);
      ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        size_t sent = static_cast<size_t>(n);
        size_t own = std::min(sent, c.out.size() - c.out_off);
        c.out_off += own;
        queued -= own;
        c.static_off += sent - own;
        c.deadline = Clock::now() + opt.idle_timeout;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A stream keeps EPOLLIN so that a client going away is still noticed while output waits.
        Interest(c, c.state == State::kStream ? (EPOLLIN | EPOLLOUT) : EPOLLOUT);
        return;
      }
      // Any other send error closes the connection.
      return Close(fd);
    }
    // Everything is sent; a large buffer is freed, not just cleared, so its memory can be
    // returned.
    bool big = c.out.capacity() >= opt.trim_after;
    c.out.clear();
    c.out_off = 0;
    c.out_static = {};
    c.static_off = 0;
    if (big) {
      c.out = std::string();
      TrimHeap();
    }
    if (c.state == State::kStream) {
      // A stream stays open, waiting for the next frames.
      Interest(c, EPOLLIN);
      return;
    }
    if (c.close_after) {
      if (!c.drain_after) return Close(fd);
      // The client may still be sending a body we refused: drop it for a
      // moment so that it reads the answer rather than a reset.
      shutdown(fd, SHUT_WR);
      if (c.peer_closed) return Close(fd);
      c.state = State::kDraining;
      c.deadline = Clock::now() + std::chrono::seconds(1);
      Interest(c, EPOLLIN);
      return;
    }
    // Kept alive: wait for the next request (which may already be here).
    c.state = State::kHeaders;
    c.deadline = Clock::now() + opt.header_deadline;
    // A kept-alive connection counts as newly accepted for eviction and gets a fresh header
    // deadline.
    c.accepted = Clock::now();
    Interest(c, EPOLLIN);
    // A pipelined request already buffered is handled now, since epoll would report nothing for
    // it.
    if (!c.in.empty()) ProcessInput(c);
  }

  // Both queues are swapped out under the lock, so answers and frames are handled without holding
  // it and workers are not blocked.
  void ProcessDone() {
    std::vector<Done> ready;
    std::vector<std::string> sends;
    {
      std::lock_guard lock(done_mu);
      ready.swap(done);
      sends.swap(frames);
    }
    for (Done& d : ready) {
      auto it = fd_of.find(d.conn);
      if (it == fd_of.end()) continue;  // the client went away meanwhile
      Conn& c = *conns[it->second];
      StartResponse(c, std::move(d.res), d.close);
    }
    ready.clear();
    if (sends.empty()) return;
    // The stream fds are collected first because closing a slow reader inside the loop would
    // change conns while it is being iterated.
    std::vector<int> streams;
    for (auto& [fd, c] : conns) {
      if (c->state == State::kStream) streams.push_back(fd);
    }
    for (int fd : streams) {
      Conn& c = *conns[fd];
      queued -= Pending(c);
      for (const std::string& f : sends) AppendChunk(c.out, f);
      queued += Pending(c);
      c.last_frame = Clock::now();
      // The backlog counts every unsent byte including the frames just added; a reader over it is
      // closed.
      if (c.out.size() - c.out_off > opt.max_stream_backlog) {
        Close(fd);  // a reader that does not keep up
        continue;
      }
      Flush(c);
    }
  }

  // Called at most every 250 ms from the loop; fds are collected first and closed after the scan,
  // since Close changes conns.
  void Sweep() {
    const auto now = Clock::now();
    std::vector<int> expired;
    std::vector<int> pings;
    for (auto& [fd, c] : conns) {
      switch (c->state) {
        case State::kBody: {
          // A body trickled in to hold the slot: below the minimum rate once
          // the grace of the header deadline is over.
          auto elapsed = now - c->body_start;
          // After the header deadline's grace a body must keep a minimum rate: e.g. with a 10 s
          // deadline and 1000 bytes a second, 15 s after the body started at least 5000 bytes must
          // be buffered.
          if (elapsed > opt.header_deadline) {
            double seconds =
                std::chrono::duration<double>(elapsed - opt.header_deadline).count();
            if (static_cast<double>(c->in.size()) <
                seconds * static_cast<double>(opt.min_body_rate)) {
              expired.push_back(fd);
              break;
            }
          }
          if (now >= c->deadline) expired.push_back(fd);
          break;
        }
        case State::kHeaders:
        case State::kWriting:
        case State::kDraining:
          if (now >= c->deadline) expired.push_back(fd);
          break;
        case State::kStream:
          // A stream with unsent data is held to its idle deadline; an idle one gets a comment
          // once keep_alive_interval has passed since the last frame.
          if (c->out_off < c->out.size()) {
            if (now >= c->deadline) expired.push_back(fd);
          } else if (now - c->last_frame >= opt.keep_alive_interval) {
            pings.push_back(fd);
          }
          break;
        // A connection waiting for a worker never expires here.
        case State::kBusy:
          break;
      }
    }
    for (int fd : expired) Close(fd);
    for (int fd : pings) {
      Conn& c = *conns[fd];
      queued -= Pending(c);
      // A line starting with ':' is a comment in an event stream, so clients ignore it while the
      // connection stays active.
      AppendChunk(c.out, ": keep-alive\n\n");
      queued += Pending(c);
      c.last_frame = now;
      c.deadline = now + opt.idle_timeout;
      Flush(c);
    }
  }

  // ---- workers ----

  void Work() {
    // Once stopping is set a worker returns without taking another task, even if tasks are still
    // queued.
    while (true) {
      Task task;
      {
        std::unique_lock lock(task_mu);
        task_cv.wait(lock, [&] { return stopping.load() || !tasks.empty(); });
        if (stopping.load()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      Response res;
      Dispatch(task.req, res);
      // The heap is trimmed after a large request body or a large answer, so a worker keeps little
      // of them.
      bool trim = task.req.body.capacity() >= opt.trim_after;
      task.req = Request{};
      if (trim || res.body.size() >= opt.trim_after) TrimHeap();
      {
        std::lock_guard lock(done_mu);
        done.push_back(Done{task.conn, std::move(res), false});
      }
      Wake();
    }
  }

  // The first route whose method and path match handles the request; a std::exception from it
  // becomes a bare 500, dropping anything the handler set. With no route matching, the answer is
  // 404.
  void Dispatch(const Request& req, Response& res) {
    for (const Route& r : routes) {
      if (r.method != req.method) continue;
      if (!r.Matches(req.path)) continue;
      try {
        r.handler(req, res);
      } catch (const std::exception&) {
        res = Response{};
        res.status = 500;
      }
      return;
    }
    res.status = 404;
  }
};

// The allocator is tuned once per Server, before any request buffer is allocated.
Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  TuneAllocator();
}

// Joins any workers still running and closes every descriptor left open; after a normal Listen the
// workers and connections are already gone.
Server::~Server() {
  Stop();
  Impl& s = *impl_;
  for (std::thread& t : s.workers) {
    if (t.joinable()) t.join();
  }
  for (auto& [fd, c] : s.conns) close(fd);
  if (s.listen_fd >= 0) close(s.listen_fd);
  if (s.epoll_fd >= 0) close(s.epoll_fd);
  if (s.wake_fd >= 0) close(s.wake_fd);
}

// Read on the loop thread without a lock, so set it before Listen.
void Server::set_pre_routing_handler(PreRoutingHandler handler) {
  impl_->pre_routing = std::move(handler);
}

// Routes are tried in the order they were added, and the first match wins.
void Server::Get(std::string pattern, Handler handler) {
  impl_->routes.push_back(MakeRoute("GET", std::move(pattern), std::move(handler)));
}

void Server::Post(std::string pattern, Handler handler) {
  impl_->routes.push_back(MakeRoute("POST", std::move(pattern), std::move(handler)));
}

// Returns the bound port, which is the one chosen by the system when port is 0, or -1 on failure.
// host must be a dotted IPv4 address. The soft descriptor limit is raised toward the hard limit,
// at most 65536.
int Server::Bind(const std::string& host, int port) {
  Impl& s = *impl_;
  // Every idle or slow client costs a descriptor; allow as many as the
  // system lets this process have.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 65536);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  s.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s.listen_fd < 0) return -1;
  int one = 1;
  setsockopt(s.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return -1;
  if (bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  if (listen(s.listen_fd, 1024) != 0) return -1;
  socklen_t len = sizeof addr;
  if (getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  s.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  s.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s.epoll_fd < 0 || s.wake_fd < 0) return -1;
  return ntohs(addr.sin_port);
}

// Runs the loop on the calling thread until Stop and returns false only when Bind has not
// succeeded. Workers start here and are joined before it returns.
bool Server::Listen() {
  Impl& s = *impl_;
  if (s.listen_fd < 0 || s.epoll_fd < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = s.listen_fd;
  epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, s.listen_fd, &ev);
  ev.data.fd = s.wake_fd;
  epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, s.wake_fd, &ev);
  for (int i = 0; i < s.opt.workers; i++) s.workers.emplace_back([&s] { s.Work(); });

  std::vector<epoll_event> events(256);
  auto last_sweep = Clock::now();
  while (!s.stopping.load()) {
    // The 250 ms timeout keeps Sweep running and stopping checked even when no events arrive.
    int n = epoll_wait(s.epoll_fd, events.data(), static_cast<int>(events.size()), 250);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; i++) {
      const int fd = events[i].data.fd;
      if (fd == s.listen_fd) {
        s.Accept();
        continue;
      }
      if (fd == s.wake_fd) {
        uint64_t count;
        ssize_t r = read(s.wake_fd, &count, sizeof count);
        (void)r;
        s.ProcessDone();
        continue;
      }
      auto it = s.conns.find(fd);
      if (it == s.conns.end()) continue;
      Conn& c = *it->second;
      const uint32_t e = events[i].events;
      // Pending output is flushed before input is handled; Flush may close, so the fd is looked up
      // again.
      if ((e & EPOLLOUT) != 0) {
        s.Flush(c);
        if (s.conns.find(fd) == s.conns.end()) continue;
      }
      if ((e & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        // A hangup or error with no readable data closes; with data, OnReadable reads it and meets
        // the end of input itself.
        if ((e & (EPOLLHUP | EPOLLERR)) != 0 && (e & EPOLLIN) == 0) {
          s.Close(fd);
          continue;
        }
        s.OnReadable(c);
      }
    }
    auto now = Clock::now();
    if (now - last_sweep >= std::chrono::milliseconds(250)) {
      last_sweep = now;
      s.Sweep();
    }
  }
  // Stopping: no new work; calls in progress finish on their threads.
  {
    std::lock_guard lock(s.task_mu);
    // Queued requests are discarded and never run; their connections are closed below.
    s.tasks.clear();
  }
  s.task_cv.notify_all();
  for (std::thread& t : s.workers) t.join();
  s.workers.clear();
  std::vector<int> fds;
  for (auto& [fd, c] : s.conns) fds.push_back(fd);
  for (int fd : fds) s.Close(fd);
  return true;
}

// Safe to call from any thread: it only sets the flag and wakes the workers and the loop.
void Server::Stop() {
  Impl& s = *impl_;
  s.stopping = true;
  s.task_cv.notify_all();
  if (s.wake_fd >= 0) s.Wake();
}

// Callable from any thread; the frame is sent on the loop thread to each connection in kStream
// when ProcessDone runs.
void Server::Broadcast(std::string frame) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.done_mu);
    s.frames.push_back(std::move(frame));
  }
  if (s.wake_fd >= 0) s.Wake();
}

}  // namespace larkspur::shell::http
