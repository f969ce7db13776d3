/*
 * Drives the updater end to end in two ways: through a spawned server process that answers named
 * method calls, and by calling the updater library directly against a stub cloud service. The
 * first test branches on whether the build embedded an update-signing key. Without one it expects
 * the no-key message and no manifest fetch; with one it expects exactly one fetch. The second test
 * packs the built program into a signed tarball release, installs it over a 1.4.0 copy, and then
 * runs the installed file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/updater/testkit.h"
#include "internal/updater/updater.h"
#include "tests/cloud/cloudstub.h"
#include "tests/e2e/serve_fixture.h"

namespace larkspur::e2e {
namespace {

using namespace updater::testkit;

// The program as built: without an update-signing key it says so clearly;
// with one it reads the manifest at the configured service.
TEST(UpdateEndToEndTest, CheckThroughTheProgram) {
  cloudstub::CloudStub stub;
  ASSERT_GT(stub.Start(), 0);
  testutil::TempDir home;
  // The config points api_base_url at the stub, so the server's manifest request reaches it and
  // can be counted there.
  testutil::WriteFile(home.Path(".larkspur/config.toml"),
                      "api_base_url = \"" + stub.BaseURL() + "/\"\n");
  ServeProcess server(home.path());
  ASSERT_GT(server.port(), 0);
  Json body;
  ASSERT_EQ(server.Call("app.App.CheckForUpdate", Json::array(), body), 200);
  EXPECT_EQ(body["result"]["currentVersion"], "1.4.0");
  EXPECT_EQ(body["result"]["updateAvailable"], false);
  // The key is a compile-time macro, and an empty string means the build has no key.
  if (std::string(LARKSPUR_UPDATE_PUBLIC_KEY).empty()) {
    EXPECT_EQ(body["result"]["error"], updater::kNoKeyMessage);
    EXPECT_EQ(stub.Count("GET", "/api/app/larkspur/update-manifest"), 0);
    // Without a key, installing is refused with status 422 and the same message the check gave.
    ASSERT_EQ(server.Call("app.App.InstallUpdate", Json::array(), body), 422);
    EXPECT_EQ(body["error"], updater::kNoKeyMessage);
  } else {
    EXPECT_EQ(stub.Count("GET", "/api/app/larkspur/update-manifest"), 1);
  }
}

// The real program, published as a signed release, replaces an installed
// copy and runs from there.
TEST(UpdateEndToEndTest, InstallsTheRealProgram) {
  cloudstub::CloudStub stub;
  ASSERT_GT(stub.Start(), 0);
  testutil::TempDir dir;
  SigningKey key = MakeKey(dir.path(), "release");
  base::Result<std::string> program = base::ReadFile(LARKSPUR_BINARY);
  ASSERT_TRUE(program.ok());
  cloudstub::StubRelease r;
  r.version = "1.5.0";
  // The binary sits under a versioned folder inside the archive, named for the target platform's
  // program.
  r.artifact = TarGz({{"larkspur-1.5.0/larkspur", *program}});
  SignRelease(r, key);
  stub.SetRelease(r);

  std::filesystem::create_directories(dir.Path("opt"));
  std::string installed = dir.Path("opt/larkspur");
  testutil::WriteFile(installed, Program("1.4.0"));
  ::chmod(installed.c_str(), 0755);

  updater::Options o;
  o.manifest_url = stub.BaseURL() + "/api/app/larkspur/update-manifest";
  o.current_version = "1.4.0";
  o.public_key = key.public_b64;
  o.data_dir = dir.Path("data");
  o.executable = installed;
  o.platform = "linux-amd64";
  o.dpkg_info_dir = dir.Path("dpkg");
  auto u = updater::Updater::New(o);
  ASSERT_TRUE(u.ok()) << u.error().message();
  auto release = (*u)->Check({});
  // Check must both succeed and return a release, since the published 1.5.0 is newer than the
  // current 1.4.0.
  ASSERT_TRUE(release.ok() && release->has_value());
  base::Status st = (*u)->Install(**release, {}, {}, nullptr);
  ASSERT_TRUE(st.ok()) << st.error().message();

  // Only a file that answers --print-bindings with the method list prints CheckForUpdate, so
  // finding it shows the installed path now runs the published build.
  std::string methods = Sh("HOME=" + Q(dir.path()) + " " + Q(installed) + " --print-bindings");
  EXPECT_NE(methods.find("\"CheckForUpdate\""), std::string::npos) << methods.substr(0, 200);
}

}  // namespace
}  // namespace larkspur::e2e
