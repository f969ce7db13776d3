// Reading the manifest and downloading the artifact over HTTP(S).
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "internal/updater/fetch.h"

namespace larkspur::updater {
namespace {

using Clock = std::chrono::steady_clock;

// curl_global_init is not thread-safe and must run once per process, so the first transfer from
// any thread runs it and later ones skip it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The per-transfer state that both curl callbacks reach through their user pointer, and that the
// caller reads after the transfer to learn why it ended.
struct Transfer {
  std::stop_token stop;
  // Sink for body bytes; false stops the transfer.
  std::function<bool(const char*, size_t)> sink;
  bool aborted_by_sink = false;
};

// Returning anything but len makes curl fail the transfer with CURLE_WRITE_ERROR. aborted_by_sink
// lets Get and its callers tell a sink's refusal from a write error inside curl.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->sink(data, len)) {
    t->aborted_by_sink = true;
    return 0;
  }
  return len;
}

// A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK. curl calls this regularly
// even while no bytes arrive, so a stop is noticed on a stalled connection too.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stop.stop_requested() ? 1 : 0;
}

// Runs a GET of url; the body goes to sink. Returns the HTTP status.
base::Result<long> Get(const std::string& url, Transfer& t, long timeout_ms) {
  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(),
                                                           curl_easy_cleanup);
  if (!easy) return base::Error("cannot start a download");
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for its timeouts, which libcurl requires when it runs outside
  // the main thread.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // The first address may be plain http; only redirects are held to https below.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect never leads to a plain-http address (a manifest or download
  // could otherwise be swapped on the way).
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
  // Zero means no overall limit. Download passes 0 because a large artifact may take long, and the
  // low-speed limit below still ends a stalled one.
  if (timeout_ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
  // A stalled transfer ends after a minute without progress.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  // Without this curl never calls OnProgress, and a stop would go unnoticed.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "Larkspur updater");
  CURLcode rc = curl_easy_perform(e);
  // A stop wins even when curl finished, so a canceled caller never acts on a body.
  if (rc == CURLE_ABORTED_BY_CALLBACK || t.stop.stop_requested()) return base::Canceled();
  // The message is empty because the callers check their own flags (aborted_by_sink, too_long,
  // write_errno) first and write their own text.
  if (rc == CURLE_WRITE_ERROR && t.aborted_by_sink) return base::Error("");
  if (rc != CURLE_OK) {
    // errbuf holds curl's detailed text when it set one; otherwise the generic text for the code
    // is used.
    return base::Errorf("{}", errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  }
  long status = 0;
  // With redirects followed, this is the status of the last response.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace

base::Result<std::string> FetchText(const std::string& url, size_t max_bytes,
                                    std::stop_token stop, std::string* code) {
  std::string body;
  Transfer t;
  t.stop = stop;
  t.sink = [&](const char* d, size_t n) {
    // The chunk is refused whole. With max_bytes 1000, 900 held and a 200-byte chunk, 1100 > 1000,
    // so nothing is appended and the transfer stops.
    if (body.size() + n > max_bytes) return false;
    body.append(d, n);
    return true;
  };
  base::Result<long> status = Get(url, t, 30000);
  if (!status) {
    // A body over the limit is blamed on the manifest, not on the network.
    if (t.aborted_by_sink) {
      return Coded(code, kCodeManifest,
                   base::Errorf("the answer is larger than {} bytes", max_bytes));
    }
    return Coded(code, kCodeNetwork, status.error());
  }
  if (*status != 200) {
    return Coded(code, kCodeServer, base::Errorf("the server answered HTTP {}", *status));
  }
  return body;
}

base::Result<std::string> Download(const Artifact& artifact, const std::string& dir,
                                   std::stop_token stop,
                                   const std::function<void(const Progress&)>& progress,
                                   std::string* code) {
  // The announced size is required because the sink caps the download at it and the final check
  // compares against it.
  if (artifact.size <= 0) {
    return Coded(code, kCodeManifest, base::Error("the manifest gives no download size"));
  }
  std::string path = dir + "/download-XXXXXX";
  // mkostemp replaces XXXXXX in path in place, so path names the real file that fail removes and
  // that is returned on success.
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return Coded(code, kCodeFiles, base::ErrnoError("create", dir + "/download-XXXXXX"));
  // Closes and unlinks the temporary file, so a failed download leaves nothing in dir.
  auto fail = [&](const char* what, base::Error err) -> base::Result<std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    return Coded(code, what, std::move(err));
  };

  int64_t written = 0;
  bool too_long = false;
  int write_errno = 0;
  // last starts a second back so the first report is never held back by the 100 ms throttle.
  Clock::time_point start = Clock::now(), last = start - std::chrono::seconds(1);
  auto report = [&](bool force) {
    if (!progress) return;
    Clock::time_point now = Clock::now();
    if (!force && now - last < std::chrono::milliseconds(100)) return;
    last = now;
    double secs = std::chrono::duration<double>(now - start).count();
    // Rate is bytes per second since start: 2,000,000 bytes after 4 s gives 500,000.
    progress(Progress{written, artifact.size, secs > 0 ? written / secs : 0});
  };
  Transfer t;
  t.stop = stop;
  t.sink = [&](const char* d, size_t n) {
    // With size 1000, 900 written and a 200-byte chunk, nothing of it is written and too_long ends
    // the transfer.
    if (written + static_cast<int64_t>(n) > artifact.size) {
      too_long = true;
      return false;
    }
    size_t off = 0;
    while (off < n) {
      ssize_t w = ::write(fd, d + off, n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        write_errno = errno;
        return false;
      }
      off += static_cast<size_t>(w);
    }
    written += static_cast<int64_t>(n);
    report(false);
    return true;
  };
  report(true);
  base::Result<long> status = Get(artifact.url, t, 0);
  // The local flags are checked before status, because a refusal by the sink also makes Get fail
  // with an empty message.
  if (too_long) {
    return fail(kCodeIncomplete, base::Errorf("the download is larger than the announced {} bytes",
                                              artifact.size));
  }
  if (write_errno != 0) return fail(kCodeFiles, base::ErrnoError("write", path, write_errno));
  if (!status) return fail(kCodeNetwork, status.error());
  if (*status != 200) {
    return fail(kCodeServer, base::Errorf("the server answered HTTP {}", *status));
  }
  // A 200 whose body stopped short, such as 700 of 1000 bytes, is incomplete.
  if (written != artifact.size) {
    return fail(kCodeIncomplete, base::Errorf("the download ended after {} of {} bytes",
                                              written, artifact.size));
  }
  if (::fsync(fd) != 0) return fail(kCodeFiles, base::ErrnoError("fsync", path));
  if (::close(fd) != 0) {
    // The descriptor is gone even when close fails, so fail must not close it again; it still
    // removes the file.
    fd = -1;
    return fail(kCodeFiles, base::ErrnoError("close", path));
  }
  fd = -1;
  report(true);
  return path;
}

}  // namespace larkspur::updater
