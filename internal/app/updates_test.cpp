/*
 * Tests App's update methods against a local cloud stub: the manifest address builder, how
 * CheckForUpdate maps each answer, and how InstallUpdate drives a fake window through app events.
 * Each test gets a fresh home folder, a new signing key and saved settings that point the app at
 * the stub. Publish signs a release with that key and hands it to the stub before the app checks.
 * The fake window and an event sink stand in for the page and the user, answering events so the
 * install flow runs to its end unattended. Cases cover no key, an HTTP error, a newer release, an
 * equal release and a missing service address.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "internal/app/app.h"
#include "internal/appevent/appevent.h"
#include "internal/config/config.h"
#include "internal/testutil/testutil.h"
#include "internal/updater/flow.h"
#include "internal/updater/testkit.h"
#include "tests/cloud/cloudstub.h"

namespace larkspur::app {
namespace {

using namespace updater::testkit;

TEST(UpdateManifestURL, DropsTrailingSlashes) {
  EXPECT_EQ(UpdateManifestURL("https://x.example"),
            "https://x.example/api/app/larkspur/update-manifest");
  EXPECT_EQ(UpdateManifestURL("https://x.example//"),
            "https://x.example/api/app/larkspur/update-manifest");
  EXPECT_EQ(UpdateManifestURL("https://x.example/base/"),
            "https://x.example/base/api/app/larkspur/update-manifest");
}

// Stands in for the update window: it counts Show and Close for the test to check and ignores
// OpenURL.
class FakeWindow : public updater::Window {
 public:
  // The page announces itself once loaded.
  void Show() override {
    ++shown;
    appevent::Deliver("updater:window:ready", nullptr);
  }
  void Close() override { ++closed; }
  void OpenURL(const std::string&) override {}
  std::atomic<int> shown{0}, closed{0};
};

class UpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(stub_.Start(), 0);
    key_ = MakeKey(tmp_.path(), "release");
    config::Config cfg = config::Defaults();
    // The trailing slash is deliberate; the test later checks that requests reach the manifest
    // path without a double slash.
    cfg.APIBaseURL = stub_.BaseURL() + "/";
    ASSERT_TRUE(config::Save(cfg).ok());
  }
  void Publish(const std::string& version) {
    cloudstub::StubRelease r;
    r.version = version;
    r.notes = "notes of " + version;
    // The artifact is a tar.gz holding a program for that version, and it is signed with key_ so
    // the configured updater accepts it.
    r.artifact = TarGz({{"larkspur", Program(version)}});
    SignRelease(r, key_);
    // These metadata entries become downloadUrl and mandatory in CheckForUpdate's release.
    r.metadata = {{"downloadUrl", "https://example.org/get"}, {"mandatory", true}};
    stub_.SetRelease(r);
  }

  testutil::ScopedHome home_;
  testutil::TempDir tmp_;
  cloudstub::CloudStub stub_;
  SigningKey key_;
};

TEST_F(UpdatesTest, CheckForUpdateMapsTheAnswer) {
  App app;
  testing::internal::CaptureStderr();
  // An empty key makes initialisation fail with kNoKeyMessage; CheckForUpdate then reports that
  // message and InstallUpdate refuses to run.
  app.ConfigureUpdater("");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("updater init failed: ") + updater::kNoKeyMessage + "\n");
  EXPECT_EQ(ToJSON(app.CheckForUpdate()),
            (Json{{"currentVersion", "1.4.0"},
                  {"updateAvailable", false},
                  {"error", updater::kNoKeyMessage}}));
  EXPECT_FALSE(app.InstallUpdate().ok());

  app.ConfigureUpdater(key_.public_b64);
  CheckResult err = app.CheckForUpdate();  // nothing published: HTTP 404
  EXPECT_FALSE(err.UpdateAvailable);
  EXPECT_NE(err.Error.find("HTTP 404"), std::string::npos);

  Publish("1.5.0");
  EXPECT_EQ(ToJSON(app.CheckForUpdate()),
            (Json{{"currentVersion", "1.4.0"},
                  {"updateAvailable", true},
                  {"release",
                   {{"version", "1.5.0"},
                    {"releaseNotes", "notes of 1.5.0"},
                    {"downloadUrl", "https://example.org/get"},
                    {"mandatory", true}}}}));
  // With the published version equal to the current one, the JSON carries neither an error nor a
  // release.
  Publish("1.4.0");
  EXPECT_EQ(ToJSON(app.CheckForUpdate()),
            (Json{{"currentVersion", "1.4.0"}, {"updateAvailable", false}}));
  // The manifest was read at the configured base URL without a double slash.
  EXPECT_GE(stub_.Count("GET", "/api/app/larkspur/update-manifest"), 3);

  // No service address at all (the built-in one of this build is empty).
  config::Config cfg = config::Defaults();
  cfg.APIBaseURL = "";
  ASSERT_TRUE(config::Save(cfg).ok());
  // This runs only when the build has no built-in address; otherwise that address would be used
  // and the check would pass.
  if (config::BuiltinAPIBaseURL().empty()) {
    testing::internal::CaptureStderr();
    app.ConfigureUpdater(key_.public_b64);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "endpoint provider init failed: no cloud service address for the update "
              "manifest\n");
    EXPECT_EQ(app.CheckForUpdate().Error, "no cloud service address for the update manifest");
  }
}

// InstallUpdate drives the window through events: here the page skips the
// offered version, which is then no longer offered.
TEST_F(UpdatesTest, InstallUpdateTalksToThePage) {
  Publish("1.5.0");
  App app;
  app.ConfigureUpdater(key_.public_b64);
  auto window = std::make_shared<FakeWindow>();
  app.SetUpdateWindow(window);
  bool restarted = false;
  app.SetRestartHook([&] { restarted = true; });

  std::mutex mu;
  std::vector<std::string> seen;
  int sink = appevent::Attach([&](const std::string& name, const Json&) {
    {
      std::lock_guard lock(mu);
      seen.push_back(name);
    }
    // Answering update-available with skip plays the user pressing skip, which ends the flow.
    if (name == "updater:update-available") appevent::Deliver("updater:user:skip", nullptr);
  });
  base::Status st = app.InstallUpdate();
  appevent::Detach(sink);
  ASSERT_TRUE(st.ok()) << st.error().message();
  // Only these three events reach the sink, in this order, before the skip ends the flow.
  EXPECT_EQ(seen, (std::vector<std::string>{"updater:meta", "updater:check-started",
                                            "updater:update-available"}));
  EXPECT_EQ(window->shown, 1);
  EXPECT_EQ(window->closed, 1);
  // A skipped version is no longer offered by later checks.
  EXPECT_FALSE(app.CheckForUpdate().UpdateAvailable);

  // Nothing was installed: restarting does nothing.
  EXPECT_TRUE(app.RestartAfterUpdate().ok());
  EXPECT_FALSE(restarted);
  EXPECT_EQ(app.RestartExecutable(), "");
}

}  // namespace
}  // namespace larkspur::app
