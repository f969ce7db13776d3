// Hostile clients for the browser transport, shared by the end-to-end test
// and the server benchmark: slow senders that trickle one header byte per
// second (and reconnect when dropped), open event streams that read nothing,
// and oversized uploads without a token.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace larkspur::e2e {

struct LoadShape {
  int slow = 500;
  int streams = 200;
  int oversized = 6;
  long long oversized_bytes = 500ll << 20;
};

class HostileLoad {
 public:
  HostileLoad(int port, std::string token, LoadShape shape);
  ~HostileLoad();  // stops and closes every socket
  // Waits until every slow socket and stream is connected (or timeout_ms).
  bool WaitConnected(int timeout_ms);
  int connected_streams() const { return streams_open_.load(); }
  int open_slow() const { return slow_open_.load(); }
  long long oversized_sent() const { return oversized_sent_.load(); }

 private:
  void SlowLoop();
  void Oversized(int index);

  int port_;
  std::string token_;
  LoadShape shape_;
  std::atomic<bool> stop_{false};
  std::atomic<int> slow_open_{0};
  std::atomic<int> streams_open_{0};
  std::atomic<long long> oversized_sent_{0};
  std::vector<int> stream_fds_;
  std::vector<std::thread> threads_;
};

// Raises this process's open-file limit as far as allowed.
void RaiseFileLimit();
// A blocking loopback connection, or -1.
int ConnectLoopback(int port);
// Resident and peak resident memory of a process in KiB (VmRSS, VmHWM).
long ProcessKiB(int pid, const char* field);

}  // namespace larkspur::e2e
