// Starts `larkspur --serve` as a child process with a temporary HOME and talks
// to it over HTTP, the way the interface does in a browser.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "internal/testutil/testutil.h"

namespace larkspur::e2e {

using Json = nlohmann::ordered_json;

class ServeProcess {
 public:
  // Starts the server; fails the current test when it does not come up.
  // env: more environment variables for it.
  explicit ServeProcess(const std::string& home,
                        const std::vector<std::pair<std::string, std::string>>& env = {});
  ~ServeProcess();

  int port() const { return port_; }
  int pid() const { return static_cast<int>(pid_); }
  const std::string& token() const { return token_; }
  // Sends SIGTERM and returns the exit status.
  int Stop();

  httplib::Client Client() const;
  httplib::Headers AuthHeaders() const;
  // POST /api/call; returns the HTTP status and fills body. A plan applied
  // this way must account for each of its operations, in the answer and in
  // the history, or the test fails.
  int Call(const std::string& name, const Json& args, Json& body) const;
  // POST /api/call with the request given as JSON text; fills the answer's text.
  int CallText(const std::string& request, std::string& answer) const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string home_;
  std::string token_;
};

// Reads server-sent events on a background thread.
class EventStream {
 public:
  EventStream(const ServeProcess& server);
  ~EventStream();
  // Waits up to timeout_ms for an event called name; returns its data.
  bool WaitFor(const std::string& name, Json& data, int timeout_ms = 10000);
  std::vector<std::string> Names();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace larkspur::e2e
