/*
 * Runs the program's server mode in a child process and talks to it over loopback HTTP. The
 * constructor forks and points the child's stdout into a pipe. It then execs the binary with
 * --serve and reads the first output line to learn the port and token. Client, AuthHeaders, Call
 * and CallText all build on those two values, and Stop or the destructor ends the child with
 * SIGTERM. EventStream has its own reader thread that parses server-sent event frames into a
 * mutex-guarded list, which WaitFor and Names read.
 */
#include "tests/e2e/serve_fixture.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "internal/testutil/counts.h"

namespace larkspur::e2e {

ServeProcess::ServeProcess(const std::string& home,
                           const std::vector<std::pair<std::string, std::string>>& env)
    : home_(home) {
  int out[2];
  if (pipe(out) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    setenv("HOME", home.c_str(), 1);
    // These are set after HOME, so an entry named HOME replaces it.
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    execl(LARKSPUR_BINARY, "larkspur", "--serve", static_cast<char*>(nullptr));
    // If exec fails, the child exits with 127 without writing a line. The parent then reads an
    // empty line and fails the test.
    _exit(127);
  }
  // The parent closes its write end so that read sees end-of-file once the child closes stdout or
  // exits.
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  // "Larkspur: http://127.0.0.1:PORT/#token=TOKEN"
  const std::string prefix = "Larkspur: http://127.0.0.1:";
  size_t token_at = line.find("/#token=");
  if (line.rfind(prefix, 0) != 0 || token_at == std::string::npos) {
    ADD_FAILURE() << "unexpected first line: " << line;
    return;
  }
  port_ = std::stoi(line.substr(prefix.size(), token_at - prefix.size()));
  token_ = line.substr(token_at + 8);
}

ServeProcess::~ServeProcess() {
  if (pid_ > 0) Stop();
}

// Returns the raw waitpid status, or -1 if no child is running. pid_ is reset so the destructor
// does not signal a second time.
int ServeProcess::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

httplib::Client ServeProcess::Client() const {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_read_timeout(60, 0);
  return cli;
}

httplib::Headers ServeProcess::AuthHeaders() const {
  return {{"Authorization", "Bearer " + token_}};
}

// Returns -1 when no answer arrives. A body that is not JSON is parsed without throwing. For a 200
// answer to TidyExecute, sent with an operations array and a second argument of false and not
// cancelled, it checks that succeeded, failed and skipped add up to the operation count. It checks
// this both in the answer and in history.db under the server's HOME.
int ServeProcess::Call(const std::string& name, const Json& args, Json& body) const {
  httplib::Client cli = Client();
  Json req = {{"name", name}, {"args", args}};
  auto res = cli.Post("/api/call", AuthHeaders(), req.dump(), "application/json");
  if (!res) return -1;
  body = Json::parse(res->body, nullptr, false);
  if (name == "app.App.TidyExecute" && res->status == 200 && args.size() == 2 &&
      args[0].is_object() && args[0]["operations"].is_array() && args[1] == false &&
      body.is_object() && body["result"].is_object() &&
      !body["result"].value("cancelled", false)) {
    const Json& r = body["result"];
    const std::string task = r.value("taskId", "");
    EXPECT_TRUE(testutil::CountsAddUp(static_cast<int64_t>(args[0]["operations"].size()),
                                      r.value("succeeded", int64_t{0}),
                                      r.value("failed", int64_t{0}),
                                      r.value("skipped", int64_t{0})))
        << "applying the plan of " << task;
    EXPECT_TRUE(testutil::RecordedRunAddsUp(
        home_ + "/.larkspur/history.db", task, r.value("succeeded", int64_t{0}),
        r.value("failed", int64_t{0}), r.value("skipped", int64_t{0})))
        << "applying the plan of " << task;
  }
  return res->status;
}

int ServeProcess::CallText(const std::string& request, std::string& answer) const {
  httplib::Client cli = Client();
  auto res = cli.Post("/api/call", AuthHeaders(), request, "application/json");
  if (!res) return -1;
  answer = res->body;
  return res->status;
}

// Shared by the EventStream and its reader thread. mu guards events and connected, while stop is
// atomic.
struct EventStream::Impl {
  ~Impl() = default;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Json>> events;
  std::atomic<bool> stop{false};
  bool connected = false;
  std::thread reader;
};

EventStream::EventStream(const ServeProcess& server) : impl_(std::make_shared<Impl>()) {
  const int port = server.port();
  const std::string path = "/api/events?token=" + server.token();
  // The lambda holds its own copy of the shared pointer, so Impl lives as long as the thread does.
  impl_->reader = std::thread([impl = impl_, port, path] {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(60, 0);
    std::string buffer;
    // httplib calls this for each chunk received, and the first chunk marks the stream as
    // connected.
    cli.Get(path.c_str(),
            [&](const char* data, size_t len) {
              {
                std::lock_guard lock(impl->mu);
                impl->connected = true;
                impl->cv.notify_all();
              }
              buffer.append(data, len);
              size_t end;
              // A frame ends at a blank line, and an unfinished frame stays in buffer for the next
              // chunk. Only "data: " frames are kept, with the event named by their "name" field.
              while ((end = buffer.find("\n\n")) != std::string::npos) {
                std::string frame = buffer.substr(0, end);
                buffer.erase(0, end + 2);
                if (frame.rfind("data: ", 0) != 0) continue;
                Json ev = Json::parse(frame.substr(6), nullptr, false);
                std::lock_guard lock(impl->mu);
                impl->events.emplace_back(ev.value("name", ""), ev["data"]);
                impl->cv.notify_all();
              }
              // Returning false makes httplib stop reading. This is checked only when a chunk
              // arrives.
              return !impl->stop.load();
            });
  });
  std::unique_lock lock(impl_->mu);
  // Waits up to 10 s for the first bytes and returns even if none came.
  impl_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return impl_->connected; });
}

EventStream::~EventStream() {
  impl_->stop = true;
  // The reader ends when the next frame arrives or the server goes away; it
  // owns a reference to the shared state, so it may outlive this object.
  impl_->reader.detach();
}

// Events are never removed, so this finds the earliest event with that name, including one that
// arrived before the call. Repeated calls return that same event.
bool EventStream::WaitFor(const std::string& name, Json& data, int timeout_ms) {
  std::unique_lock lock(impl_->mu);
  bool found = impl_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (auto& [n, d] : impl_->events) {
      if (n == name) return true;
    }
    return false;
  });
  if (!found) return false;
  for (auto& [n, d] : impl_->events) {
    if (n == name) {
      data = d;
      return true;
    }
  }
  return false;
}

std::vector<std::string> EventStream::Names() {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (auto& [n, d] : impl_->events) out.push_back(n);
  return out;
}

}  // namespace larkspur::e2e
