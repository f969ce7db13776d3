/*
 * Tests for the logging package: line formatting, the file logger's output and file mode,
 * size-based rotation and how many rotated files are kept, the bounded write queue, reading a
 * crash-report address, and the once-per-process global logger. Most tests make a logger on a file
 * in a temporary directory, log, and call Close so that queued lines reach the file. They then
 * read the file or list the directory. The global test also runs a local HTTP server that receives
 * the crash reports the logger sends.
 */
#include "internal/logging/logging.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "internal/testutil/testutil.h"

namespace larkspur::logging {
namespace {

using testutil::ReadFile;
using testutil::TempDir;

// Splits on '\n' and drops the newline. A final newline adds no empty entry and empty text gives
// no lines, so "a\n" and "a" each give one line while "a\n\nb" gives three.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The third case gives key "b" with no value, which must vanish. The last case shows that
// non-ASCII text passes unchanged while a tab and byte 0x01 are written as escapes.
TEST(FormatLine, SuffixQuotesValuesAndDropsALoneKey) {
  struct Case {
    Level level;
    std::vector<std::string_view> pairs;
    std::string want;
  };
  auto cases = std::to_array<Case>({
      {Level::kInfo, {}, "T [INFO] f.cpp:7 msg\n"},
      {Level::kWarn,
       {"err", "say \"hi\"\nnow"},
       "T [WARN] f.cpp:7 msg err=\"say \\\"hi\\\"\\nnow\"\n"},
      {Level::kError, {"a", "1", "b"}, "T [ERROR] f.cpp:7 msg a=\"1\"\n"},
      {Level::kDebug,
       {"path", "/tmp/目录\t\x01"},
       "T [DEBUG] f.cpp:7 msg path=\"/tmp/目录\\t\\x01\"\n"},
  });
  for (const Case& c : cases) {
    std::string got;
    // The pairs go to FormatLine as a braced list, so each count needs its own call; the switch
    // covers the counts the cases use.
    switch (c.pairs.size()) {
      case 0:
        got = FormatLine("T", c.level, "f.cpp", 7, "msg", {});
        break;
      case 2:
        got = FormatLine("T", c.level, "f.cpp", 7, "msg", {c.pairs[0], c.pairs[1]});
        break;
      case 3:
        got = FormatLine("T", c.level, "f.cpp", 7, "msg",
                         {c.pairs[0], c.pairs[1], c.pairs[2]});
        break;
    }
    EXPECT_EQ(got, c.want) << "level " << LevelName(c.level);
  }
}

TEST(Logger, WritesTimeLevelCallerPositionAndPairs) {
  TempDir dir;
  std::string path = dir.Path("larkspur.log");
  auto logger = Logger::New(path, Level::kInfo, kMaxSize);
  ASSERT_TRUE(logger.ok()) << logger.error().message();
  // Records the line number of the next call, which the caller position in the output must equal.
  int line = __LINE__ + 1;
  (*logger)->log(Level::kWarn, "disk almost full", {"path", "/data", "free", "3%"});
  (*logger)->log(Level::kDebug, "below the level", {});
  (*logger)->Close();
  std::string text = ReadFile(path);
  // The pattern is anchored at both ends and allows one newline, so the DEBUG line, which is below
  // the INFO level, must leave nothing in the file.
  std::regex re(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[WARN\] logging_test\.cpp:(\d+) )"
      R"(disk almost full path="/data" free="3%"\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, re)) << text;
  EXPECT_EQ(std::stoi(m[1]), line);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // A newly created log file may be read and written by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The log is the owner's alone, also one an older version left readable.
TEST(Logger, LogFileIsPrivate) {
  TempDir dir;
  // Each round removes the file and writes it again with one old line, so every mode starts from a
  // fresh file.
  for (mode_t before : {0644, 0666, 0600, 0400}) {
    std::string path = dir.Path("larkspur.log");
    std::filesystem::remove(path);
    testutil::WriteFile(path, "old line\n");
    ASSERT_EQ(chmod(path.c_str(), before), 0);
    auto logger = Logger::New(path, Level::kInfo, kMaxSize);
    // For a read-only file either result of New is accepted, and its mode is not checked.
    if (before == 0400) {
      // Not writable: left as it is.
      if (logger.ok()) (*logger)->Close();
      continue;
    }
    ASSERT_TRUE(logger.ok()) << logger.error().message();
    (*logger)->Close();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << std::oct << before;
  }
}

TEST(Logger, RotatesOnlyWhenTheFileIsStrictlyAboveTheLimit) {
  TempDir dir;
  std::string path = dir.Path("larkspur.log");
  // A file of exactly kMaxSize bytes must not rotate; one byte more must.
  for (int64_t size : {kMaxSize, kMaxSize + 1}) {
    // Empties the directory so that rotated files from the previous round are not counted.
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    testutil::WriteFile(path, "");
    ASSERT_EQ(truncate(path.c_str(), size), 0);
    auto logger = Logger::New(path, Level::kDebug, kMaxSize);
    ASSERT_TRUE(logger.ok());
    (*logger)->log(Level::kInfo, "next line", {});
    (*logger)->Close();
    std::vector<std::string> rotated;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      std::string name = e.path().filename();
      if (name != "larkspur.log") rotated.push_back(name);
    }
    int64_t now = std::filesystem::file_size(path);
    if (size == kMaxSize) {
      EXPECT_TRUE(rotated.empty());
      // Without rotation the new line is appended, which takes the file past the limit.
      EXPECT_GT(now, kMaxSize);
      continue;
    }
    ASSERT_EQ(rotated.size(), 1u);
    EXPECT_TRUE(std::regex_match(rotated[0], std::regex(R"(larkspur\.log\.\d{8}-\d{6})")))
        << rotated[0];
    // The rotated file keeps the old kMaxSize + 1 bytes without the new line, which starts a fresh
    // file on its own.
    EXPECT_EQ(std::filesystem::file_size(dir.path() + "/" + rotated[0]),
              uint64_t(kMaxSize + 1));
    EXPECT_THAT(ReadFile(path), testing::HasSubstr("next line"));
    EXPECT_EQ(Lines(ReadFile(path)).size(), 1u);
  }
}

TEST(Logger, RotationInTheSameSecondKeepsEveryRotatedFile) {
  TempDir dir;
  std::string path = dir.Path("larkspur.log");
  // With a 10-byte limit, every line after the first rotates the file, all within one second, so
  // rotated names taken from the time alone would clash.
  auto logger = Logger::New(path, Level::kDebug, 10);
  ASSERT_TRUE(logger.ok());
  for (int i = 0; i < 4; i++)
    (*logger)->log(Level::kInfo, "a line well above ten bytes", {});
  (*logger)->Close();
  int files = 0, lines = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    files++;
    lines += static_cast<int>(Lines(ReadFile(e.path())).size());
  }
  // The current log plus three rotated files, each holding one of the four lines.
  EXPECT_EQ(lines, 4);  // nothing overwritten
  EXPECT_EQ(files, 4);
}

// Only the newest rotated files stay; none of them is overwritten.
TEST(Logger, RotationKeepsTheLastFive) {
  TempDir dir;
  std::string path = dir.Path("larkspur.log");
  // Rotated names from earlier runs: the oldest go first.
  for (const char* old :
       {"larkspur.log.20200101-000000", "larkspur.log.20200101-000000.1",
        "larkspur.log.20200101-000001"}) {
    testutil::WriteFile(dir.Path(old), "old\n");
  }
  // This name does not have the form of a rotated name, so the cleanup must leave it alone.
  testutil::WriteFile(dir.Path("larkspur.log.keep-me"), "not a rotated log\n");
  auto logger = Logger::New(path, Level::kDebug, 10);
  ASSERT_TRUE(logger.ok());
  for (int i = 0; i < 10; i++)
    (*logger)->log(Level::kInfo, fmt::format("line number {}", i), {});
  (*logger)->Close();
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    std::string name = e.path().filename();
    if (name == "larkspur.log" || name == "larkspur.log.keep-me") continue;
    std::string text = ReadFile(e.path());
    size_t at = text.find("line number");
    // Cuts off the time, level and caller prefix. An older file that survived would show up whole
    // as "old\n" and fail the comparison.
    kept.push_back(at == std::string::npos ? text : text.substr(at));
  }
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> want;
  for (int i = 4; i < 9; i++) want.push_back(fmt::format("line number {}\n", i));
  EXPECT_EQ(kept, want);
  EXPECT_THAT(ReadFile(path), testing::HasSubstr("line number 9"));
  EXPECT_TRUE(std::filesystem::exists(dir.Path("larkspur.log.keep-me")));
}

TEST(Logger, FullQueueDropsLinesInsteadOfWaiting) {
  TempDir dir;
  std::string path = dir.Path("larkspur.log");
  auto logger = Logger::New(path, Level::kDebug, kMaxSize);
  ASSERT_TRUE(logger.ok());
  // With the writer held, a logger that waited for room would never return.
  (*logger)->HoldWriter(true);
  for (int i = 0; i < 1500; i++)
    (*logger)->log(Level::kInfo, "burst", {"i", std::to_string(i)});
  (*logger)->HoldWriter(false);
  (*logger)->Close();
  std::vector<std::string> lines = Lines(ReadFile(path));
  // 1500 lines are queued while nothing is being written. Only a queue's worth reaches the file,
  // and it is the earliest lines (0 through 1023), so the later lines are the ones dropped.
  ASSERT_EQ(lines.size(), kQueueCapacity);
  EXPECT_THAT(lines.front(), testing::EndsWith("i=\"0\""));
  EXPECT_THAT(lines.back(), testing::EndsWith("i=\"1023\""));
}

TEST(CrashReporter, DsnGivesTheStoreEndpointAndErrorsHideTheKey) {
  // As the expected result shows, the key before "@" is removed and the last path segment (42)
  // becomes the project. The path before it (/sub) stays as a prefix in front of /api/42/store/.
  auto ok = CrashReporter::New("https://abc123@reports.example.org:8443/sub/42");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)->storeURL(), "https://reports.example.org:8443/sub/api/42/store/");
  // Each of these must be rejected, and the error message must not repeat the key part.
  for (const char* bad :
       {"abc123", "ftp://abc123@h/1", "https://abc123@host", "https://@h/1"}) {
    auto r = CrashReporter::New(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_THAT(r.error().message(), testing::Not(testing::HasSubstr("abc123")));
  }
}

// The global logger is created once per process, so its whole life is one
// test: crash reporting asked for too early, the set-up, and an ERROR line
// reaching the file, standard error and the crash-report service.
TEST(Global, InitOnceThenErrorsReachFileStderrAndCrashReports) {
  // Before Init, InitSentry can only report the problem on standard error with a date stamp, and
  // Info has no logger to write to.
  testing::internal::CaptureStderr();
  InitSentry("http://key@127.0.0.1:1/1");
  Info("nothing happens without a logger");
  EXPECT_TRUE(std::regex_match(
      testing::internal::GetCapturedStderr(),
      std::regex(
          R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d logging: InitSentry called before Init\n)")));
  EXPECT_EQ(Global(), nullptr);

  httplib::Server server;
  std::mutex mu;
  std::vector<nlohmann::json> events;
  std::string auth;
  // Records each event body and the auth header. The path carries project 7, which matches the
  // address given to InitSentry below.
  server.Post("/api/7/store/", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    events.push_back(nlohmann::json::parse(req.body));
    auth = req.get_header_value("X-Sentry-Auth");
    res.set_content("{}", "application/json");
  });
  // Binding to any port spares the test from needing a fixed free port.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  TempDir dir;
  std::string logs = dir.Path("logs");
  Init(logs);
  Init(dir.Path("elsewhere"));  // later calls do nothing
  ASSERT_NE(Global(), nullptr);
  struct stat st {};
  ASSERT_EQ(stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // the logs are private
  EXPECT_EQ(Global()->filePath(), logs + "/larkspur.log");
  EXPECT_FALSE(std::filesystem::exists(dir.Path("elsewhere")));
  // Key "pubkey" and project 7 point at the local server bound above.
  InitSentry(fmt::format("http://pubkey@127.0.0.1:{}/7", port));
  EXPECT_TRUE(Global()->sentryEnabled());

  testing::internal::CaptureStderr();
  // ERROR lines are also written to standard error right away, so the capture can be read just
  // after the call.
  Error("upload failed", {"error", "boom"});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(
      err,
      std::regex(R"(.* \[ERROR\] logging_test\.cpp:\d+ upload failed error="boom"\n)")))
      << err;

  // The writer runs on its own thread: wait until it caught up.
  for (int i = 0; i < 200 && ReadFile(logs + "/larkspur.log").find("upload failed") ==
                                 std::string::npos;
       i++) {
    // Polls at most 200 times at 10 ms, about two seconds, before the checks below.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> lines = Lines(ReadFile(logs + "/larkspur.log"));
  // Three lines: Init's own INFO line, whose caller is logging.cpp, the notice from InitSentry,
  // and the error.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], testing::HasSubstr("[INFO] logging.cpp:"));
  EXPECT_THAT(lines[0], testing::EndsWith("logging: initialized path=\"" + logs +
                                          "/larkspur.log\""));
  EXPECT_THAT(lines[1], testing::EndsWith("sentry: enabled"));
  // The line in the file and the line on standard error are the same text.
  EXPECT_EQ(lines[2] + "\n", err);

  // The event may arrive after Error returns, so this waits up to 500 times 10 ms, about five
  // seconds, for the first one.
  for (int i = 0; i < 500; i++) {
    {
      std::lock_guard lock(mu);
      if (!events.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The server is stopped before events are read, so the list checked under the lock below no
  // longer changes.
  server.stop();
  serving.join();
  std::lock_guard lock(mu);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"]["formatted"], "upload failed");  // the message alone
  EXPECT_EQ(events[0]["level"], "error");
  // The event carries a stack trace with at least one frame.
  EXPECT_FALSE(events[0]["threads"]["values"][0]["stacktrace"]["frames"].empty());
  EXPECT_THAT(auth, testing::HasSubstr("sentry_key=pubkey"));
}

}  // namespace
}  // namespace larkspur::logging
