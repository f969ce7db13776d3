// The crash-report client: message events posted to the store endpoint that
// the DSN names, over libcurl, on one background thread.
#include <curl/curl.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <random>

#include "internal/logging/logging.h"

namespace larkspur::logging {
namespace {

// At most this many events wait in the queue; Send drops further ones until the worker has taken
// some off.
constexpr size_t kBacklog = 64;
// Upper bound for one whole POST, so a stalled endpoint delays later events by at most 10 seconds
// each.
constexpr long kSendTimeoutMs = 10000;

// Swallows the response body; returning size * n tells libcurl that every byte was handled, so the
// transfer is not aborted.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// Two 64-bit draws printed as 16 hex digits each give a 32-digit id; the seed combines two
// random_device values into 64 bits.
std::string EventID() {
  std::random_device rd;
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd());
  return fmt::format("{:016x}{:016x}", gen(), gen());
}

// The caller's return addresses, innermost first, as the frames of an event
// (the service wants the outermost frame first).
std::string StackFrames() {
  void* addrs[48];
  int n = backtrace(addrs, 48);
  nlohmann::json frames = nlohmann::json::array();
  // Frames 0 and 1 are StackFrames and its caller Send, so they are skipped; iterating downwards
  // puts the outermost frame first.
  for (int i = n - 1; i >= 2; i--) {
    frames.push_back({{"instruction_addr", fmt::format("{}", addrs[i])}});
  }
  return frames.dump();
}

}  // namespace

base::Result<std::shared_ptr<CrashReporter>> CrashReporter::New(const std::string& dsn) {
  // scheme://key@host[:port][/path]/project
  size_t scheme_end = dsn.find("://");
  if (scheme_end == std::string::npos) return base::Error("dsn: missing scheme");
  std::string scheme = dsn.substr(0, scheme_end);
  if (scheme != "https" && scheme != "http")
    return base::Error("dsn: unsupported scheme");
  std::string rest = dsn.substr(scheme_end + 3);
  size_t at = rest.find('@');
  size_t slash = rest.find('/');
  // An '@' after the first '/' belongs to the path, not to the user part, so such a DSN has no
  // key.
  if (at == std::string::npos || (slash != std::string::npos && at > slash)) {
    return base::Error("dsn: missing public key");
  }
  std::string key = rest.substr(0, at);
  size_t colon = key.find(':');  // an old-style secret after the key is not used
  if (colon != std::string::npos) key.resize(colon);
  if (key.empty()) return base::Error("dsn: missing public key");
  std::string host_path = rest.substr(at + 1);
  size_t last = host_path.rfind('/');
  // Rejects a host part without a slash, one ending in a slash (empty project) and one starting
  // with a slash (empty host).
  if (last == std::string::npos || last + 1 >= host_path.size() || last == 0) {
    return base::Error("dsn: missing project id");
  }
  std::string project = host_path.substr(last + 1);
  std::string prefix = host_path.substr(0, last);
  std::string url = fmt::format("{}://{}/api/{}/store/", scheme, prefix, project);
  // The constructor is private, so the object is created with new here rather than through
  // make_shared.
  return std::shared_ptr<CrashReporter>(
      new CrashReporter(std::move(url), std::move(key)));
}

// worker_ is the last declared member, so every field it reads is initialized before the thread
// starts.
CrashReporter::CrashReporter(std::string store_url, std::string key)
    : store_url_(std::move(store_url)), key_(std::move(key)) {
  worker_ = std::thread([this] { loop(); });
}

CrashReporter::~CrashReporter() {
  {
    std::lock_guard lock(mu_);
    // Setting stop_ under the lock makes the worker return at its next wake-up, even with events
    // still queued; those are not sent.
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void CrashReporter::Send(std::string message) {
  // The stack is captured on the caller's thread, before the lock, so the frames are the caller's
  // and the lock is held only briefly.
  Event e{std::move(message), StackFrames()};
  std::lock_guard lock(mu_);
  if (stop_ || queue_.size() >= kBacklog) return;
  queue_.push_back(std::move(e));
  cv_.notify_all();
}

void CrashReporter::Drain() {
  std::unique_lock lock(mu_);
  // Wakes on each notification from the worker and returns once nothing is queued or in flight, or
  // when the reporter is stopping.
  cv_.wait(lock, [&] { return stop_ || (queue_.empty() && !busy_); });
}

void CrashReporter::loop() {
  for (;;) {
    Event e;
    {
      std::unique_lock lock(mu_);
      // Clearing busy_ and notifying at the top of each round tells Drain that the previous event
      // is finished, whether it was sent, failed or skipped.
      busy_ = false;
      cv_.notify_all();
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      e = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    nlohmann::json body = {
        {"event_id", EventID()},
        {"timestamp", std::chrono::duration<double>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count()},
        {"level", "error"},
        {"platform", "native"},
        {"logger", "larkspur"},
        {"message", {{"formatted", e.message}}},
        {"threads",
         {{"values",
           {{{"current", true},
             {"stacktrace", {{"frames", nlohmann::json::parse(e.stack)}}}}}}}},
    };
    // The replace handler substitutes invalid UTF-8 in the message instead of throwing, so an odd
    // log text cannot stop the worker.
    std::string payload =
        body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    CURL* curl = curl_easy_init();
    // If no handle can be made, the event is dropped; busy_ is cleared at the start of the next
    // round.
    if (curl == nullptr) continue;
    std::string auth = fmt::format(
        "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=larkspur/1.4.0, "
        "sentry_key={}",
        key_);
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, auth.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, store_url_.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl does not copy POSTFIELDS data; payload outlives curl_easy_perform because it is
    // destroyed only at the end of this iteration.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kSendTimeoutMs);
    // Keeps libcurl from using signals for its timeout, which matters because this runs on a
    // background thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_perform(curl);  // a failed report is dropped
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
}

}  // namespace larkspur::logging
