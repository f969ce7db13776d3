/*
 * Tests the update flow end to end against a local cloud stub. Each test publishes a signed
 * release, then runs a Flow whose emit callback records every event name and the last payload of
 * each name. The callback answers scripted events by feeding a page event back through OnEvent.
 * The test then checks the event order, the payloads, the fake window's counters and what the
 * installed program prints. The fake program is a shell script that echoes its version, so running
 * it shows whether it was replaced. Each run builds a fresh Updater, so state kept under the data
 * directory, such as the skipped version, carries from one run to the next within a test.
 */
#include "internal/updater/flow.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "internal/updater/testkit.h"
#include "tests/cloud/cloudstub.h"

namespace larkspur::updater {
namespace {

using namespace testkit;

// Counts Show and Close calls and keeps every URL given to OpenURL, so a test can see what the
// flow did with its window.
class FakeWindow : public Window {
 public:
  void Show() override { ++shown; }
  void Close() override { ++closed; }
  void OpenURL(const std::string& url) override { opened.push_back(url); }
  int shown = 0, closed = 0;
  std::vector<std::string> opened;
};

// Runs a flow whose page answers scripted events: when the flow emits a
// name of `script`, the page sends the next answer listed for it.
class FlowTest : public ::testing::Test {
 protected:
  // The installed program is a script printing 1.4.0 at bin/larkspur, made executable so that Sh
  // can run it; a stub whose Start gives no positive value stops the test at once.
  void SetUp() override {
    ASSERT_GT(stub_.Start(), 0);
    key_ = MakeKey(dir_.path(), "release");
    std::filesystem::create_directories(dir_.Path("bin"));
    exe_ = dir_.Path("bin/larkspur");
    testutil::WriteFile(exe_, Program("1.4.0"));
    ::chmod(exe_.c_str(), 0755);
  }

  // current_version matches the program written in SetUp, and dpkg_info_dir lies in the temporary
  // directory, so install detection sees only list files a test writes there; the result is
  // dereferenced on the assumption that New succeeds.
  std::shared_ptr<Updater> Make() {
    Options o;
    o.manifest_url = stub_.BaseURL() + "/api/app/larkspur/update-manifest";
    o.current_version = "1.4.0";
    o.public_key = key_.public_b64;
    o.data_dir = dir_.Path("data");
    o.executable = exe_;
    o.platform = "linux-amd64";
    o.dpkg_info_dir = dir_.Path("dpkg");
    return *Updater::New(o);
  }

  // A signed release; `tampered`: the download is not what was signed.
  void Publish(const std::string& version, bool tampered = false) {
    // SignRelease signs the artifact's real size and digest; when tampered, ServeOtherBytes
    // changes the served bytes afterwards, so the failure comes only at the download's verify
    // stage.
    cloudstub::StubRelease r;
    r.version = version;
    r.notes = "- quicker scans";
    r.artifact = TarGz({{"larkspur", Program(version)}});
    SignRelease(r, key_);
    if (tampered) ServeOtherBytes(r);
    r.metadata = {{"downloadUrl", "https://example.org/larkspur"}};
    stub_.SetRelease(r);
  }

  // The callback reaches the flow through self, which is set right after construction and before
  // any event is sent. Each scripted answer is used once, so a name emitted again gets the next
  // answer in its list, or none. `before` runs ahead of the answer, letting a test change the stub
  // between an event and the page's reply.
  base::Status RunFlow(std::map<std::string, std::vector<std::string>> script,
                       std::function<void()> restart = nullptr,
                       std::function<void(const std::string&)> before = nullptr) {
    names_.clear();
    payloads_.clear();
    auto u = Make();
    Flow* self = nullptr;
    Flow flow(u, window_, [&](std::string_view name, const Json& data) {
      names_.emplace_back(name);
      payloads_[std::string(name)] = data;
      if (before) before(std::string(name));
      auto it = script.find(std::string(name));
      // The answer is sent from inside the emit callback, so OnEvent is called while the flow is
      // still emitting.
      if (it != script.end() && !it->second.empty()) {
        self->OnEvent(it->second.front());
        it->second.erase(it->second.begin());
      }
    });
    self = &flow;
    flow.SetRestart(std::move(restart));
    flow.OnEvent("updater:window:ready");
    base::Status st = flow.Run({});
    installed_ = flow.installed();
    return st;
  }

  testutil::TempDir dir_;
  cloudstub::CloudStub stub_;
  SigningKey key_;
  std::string exe_;
  std::shared_ptr<FakeWindow> window_ = std::make_shared<FakeWindow>();
  std::vector<std::string> names_;
  std::map<std::string, Json> payloads_;
  bool installed_ = false;
};

// Keeps the expected sequences independent of how many progress events a download produces.
std::vector<std::string> WithoutProgress(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    if (n != "updater:download-progress") out.push_back(n);
  }
  return out;
}

// The install answer leads to a download, and the restart answer must call the restart hook,
// replace the program with 1.5.0, and show and close the window once each.
TEST_F(FlowTest, InstallsAndRestarts) {
  Publish("1.5.0");
  bool restarted = false;
  base::Status st = RunFlow({{"updater:update-available", {"updater:user:install"}},
                             {"updater:update-ready", {"updater:user:restart"}}},
                            [&] { restarted = true; });
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(WithoutProgress(names_),
            (std::vector<std::string>{"updater:meta", "updater:check-started",
                                      "updater:update-available", "updater:download-started",
                                      "updater:download-complete", "updater:verifying",
                                      "updater:installing", "updater:update-ready"}));
  EXPECT_EQ(payloads_["updater:meta"], (Json{{"currentVersion", "1.4.0"}, {"skippedVersion", ""}}));
  const Json& rel = payloads_["updater:update-available"];
  EXPECT_EQ(rel["version"], "1.5.0");
  EXPECT_EQ(rel["notes"], "- quicker scans");
  EXPECT_GT(rel["artifact"]["size"].get<int64_t>(), 0);
  EXPECT_FALSE(rel.contains("packageManaged"));
  // payloads_ keeps only the last payload of each name, so this is the final progress event, which
  // must have reached the total.
  const Json& prog = payloads_["updater:download-progress"];
  EXPECT_EQ(prog["written"], prog["total"]);
  EXPECT_TRUE(restarted);
  EXPECT_TRUE(installed_);
  EXPECT_EQ(Sh(Q(exe_)), "1.5.0");
  EXPECT_EQ(window_->shown, 1);
  EXPECT_EQ(window_->closed, 1);
}

// A skip must be stored on disk: a fresh Updater reads it back, and the next run with the same
// release ends in no-update while meta reports the skipped version.
TEST_F(FlowTest, SkippedVersionIsNotOfferedAgain) {
  Publish("1.5.0");
  ASSERT_TRUE(RunFlow({{"updater:update-available", {"updater:user:skip"}}}).ok());
  EXPECT_EQ(window_->closed, 1);
  EXPECT_EQ(Make()->SkippedVersion(), "1.5.0");

  ASSERT_TRUE(RunFlow({{"updater:no-update", {"updater:user:cancel"}}}).ok());
  EXPECT_EQ(names_, (std::vector<std::string>{"updater:meta", "updater:check-started",
                                              "updater:no-update"}));
  EXPECT_EQ(payloads_["updater:meta"]["skippedVersion"], "1.5.0");

  // A later version is offered again; remind-me-later remembers nothing.
  Publish("1.5.1");
  // Remind leaves the stored skip at 1.5.0 rather than 1.5.1, and nothing is installed.
  ASSERT_TRUE(RunFlow({{"updater:update-available", {"updater:user:remind"}}}).ok());
  EXPECT_EQ(Make()->SkippedVersion(), "1.5.0");
  EXPECT_EQ(Sh(Q(exe_)), "1.4.0");
}

// The first attempt fails at verify with the VERIFY code. The before hook republishes an
// untampered release as the error is emitted, ahead of the scripted retry. The second meta and
// check-started show that the retry starts over from the check.
TEST_F(FlowTest, ErrorThenTryAgain) {
  Publish("1.5.0", /*tampered=*/true);
  // The page's "try again" after the failure, once the release is mended.
  base::Status st = RunFlow({{"updater:update-available", {"updater:user:install"}},
                             {"updater:error", {"updater:user:install"}},
                             {"updater:update-ready", {"updater:user:cancel"}}},
                            nullptr, [&](const std::string& name) {
                              if (name == "updater:error") Publish("1.5.0");
                            });
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(WithoutProgress(names_),
            (std::vector<std::string>{
                "updater:meta", "updater:check-started", "updater:update-available",
                "updater:download-started", "updater:download-complete", "updater:verifying",
                "updater:error", "updater:meta", "updater:check-started",
                "updater:update-available", "updater:download-started",
                "updater:download-complete", "updater:verifying", "updater:installing",
                "updater:update-ready"}));
  EXPECT_EQ(payloads_["updater:error"]["stage"], "verify");
  EXPECT_EQ(payloads_["updater:error"]["code"], kCodeVerify);
  EXPECT_TRUE(installed_);
  EXPECT_EQ(Sh(Q(exe_)), "1.5.0");
}

// Nothing is published, so the manifest request gets an error status; the status Run returns must
// carry the same message as the error payload.
TEST_F(FlowTest, CheckFailureEndsOnClose) {
  base::Status st = RunFlow({{"updater:error", {"updater:user:cancel"}}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(payloads_["updater:error"]["stage"], "check");
  EXPECT_EQ(payloads_["updater:error"]["code"], kCodeServer);
  EXPECT_EQ(payloads_["updater:error"]["message"], st.error().message());
  EXPECT_EQ(window_->closed, 1);
}

// A dpkg list naming the program makes the install package-managed. The install answer must then
// open the metadata's download URL instead of fetching the archive, and update-available stays the
// last event.
TEST_F(FlowTest, PackageManagedInstallOpensTheDownloadPage) {
  testutil::WriteFile(dir_.Path("dpkg/larkspur.list"), exe_ + "\n");
  Publish("1.5.0");
  ASSERT_TRUE(RunFlow({{"updater:update-available", {"updater:user:install"}}}).ok());
  EXPECT_EQ(payloads_["updater:update-available"]["packageManaged"], true);
  EXPECT_EQ(names_.back(), "updater:update-available");
  EXPECT_EQ(window_->opened, (std::vector<std::string>{"https://example.org/larkspur"}));
  EXPECT_EQ(stub_.Count("GET", "/downloads/larkspur.tar.gz"), 0);
  EXPECT_EQ(Sh(Q(exe_)), "1.4.0");
}

// The archive request is delayed by 3000 ms. Canceling on download-started must end the run within
// 2500 ms, install nothing and leave data/updates empty, so the partial download is removed.
TEST_F(FlowTest, ClosingTheWindowStopsTheDownload) {
  Publish("1.5.0");
  cloudstub::Fault slow;
  slow.method = "GET";
  slow.path = "/downloads/larkspur.tar.gz";
  slow.delay_ms = 3000;
  stub_.AddFault(slow);
  auto start = std::chrono::steady_clock::now();
  base::Status st = RunFlow({{"updater:update-available", {"updater:user:install"}},
                             {"updater:download-started", {"updater:user:cancel"}}});
  EXPECT_TRUE(st.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_FALSE(installed_);
  EXPECT_EQ(Sh(Q(exe_)), "1.4.0");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Path("data/updates")));
}

}  // namespace
}  // namespace larkspur::updater
