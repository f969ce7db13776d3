/*
 * Tests the updater end to end: version ordering, manifest, statement and base64 parsing, the
 * redirect rule of FetchText, and full Check/Install runs against a local CloudStub server. The
 * UpdaterTest fixture generates a signing key with the openssl tool and installs a fake program
 * that prints 1.4.0 in a temp folder. Its Opts() points the updater at the stub's manifest, and
 * SignedRelease() builds the release the stub serves. Check yields an optional release, which
 * Install then takes with hooks and out-parameters for the failing stage and error code. Every
 * failing case also asserts that the old program still runs and that nothing is left in
 * data/updates or bin.
 */
#include "internal/updater/updater.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "internal/updater/fetch.h"
#include "internal/updater/testkit.h"
#include "tests/cloud/cloudstub.h"

namespace larkspur::updater {
namespace {

using namespace testkit;
namespace fs = std::filesystem;

// Each pair is compared in both directions, and the reverse result must have the opposite sign.
// The cases show the ordering rules: components compare as numbers (1.10 beats 1.9), a leading v
// and a missing trailing zero compare equal, and a prerelease sorts below its release. Within a
// prerelease, numeric parts compare as numbers, a numeric part sorts below a word, and a longer
// list beats its prefix. Build metadata after + is ignored.
TEST(CompareVersions, Orders) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.10.0", "1.9.0", 1},
      {"1.4.0", "1.4.0", 0},
      {"v1.4.0", "1.4", 0},
      {"1.4.1", "1.4.0", 1},
      {"2.0.0", "10.0.0", -1},
      {"1.5.0-beta.2", "1.5.0", -1},
      {"1.5.0-beta.2", "1.5.0-beta.10", -1},
      {"1.5.0-alpha", "1.5.0-beta", -1},
      {"1.5.0-rc.1", "1.5.0-rc", 1},
      {"1.5.0-1", "1.5.0-alpha", -1},
      {"1.5.0-beta", "1.4.9", 1},
      {"1.5.0+build.7", "1.5.0", 0},
  };
  for (const Case& c : cases) {
    int got = CompareVersions(c.a, c.b);
    // (got > 0) - (got < 0) maps any positive or negative result to 1 or -1, so CompareVersions
    // may return any magnitude.
    EXPECT_EQ((got > 0) - (got < 0), c.want) << c.a << " vs " << c.b;
    int back = CompareVersions(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.want) << c.b << " vs " << c.a;
  }
}

// This manifest is valid for channel stable and platform linux-amd64, and the tests edit copies of
// it. Its statement holds only the header line, so ParseManifest evidently does not check
// statement fields; ParseStatement would refuse this text for having no version.
Json GoodManifest() {
  return Json::parse(R"({
    "version": "1.5.0", "channel": "stable", "notes": "- faster",
    "artifacts": {"linux-amd64": {"url": "https://example.org/l.tar.gz", "size": 10,
      "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "statement": "larkspur-release-statement-1\n", "signature": "c2ln"}},
    "metadata": {"downloadUrl": "https://example.org/get", "mandatory": true}})");
}

// ParseManifest returns an error for a broken body, an empty optional when the channel or platform
// has no entry, and a Release otherwise.
TEST(ParseManifest, ReadsTheRelease) {
  auto r = ParseManifest(GoodManifest().dump(), "stable", "linux-amd64");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  // The first dereference opens the Result and the second opens the optional.
  const Release& rel = **r;
  EXPECT_EQ(rel.version, "1.5.0");
  EXPECT_EQ(rel.notes, "- faster");
  EXPECT_EQ(rel.artifact.size, 10);
  EXPECT_EQ(rel.DownloadURL(), "https://example.org/get");
  EXPECT_TRUE(rel.Mandatory());

  // Another channel or no build for this platform: nothing to offer.
  EXPECT_FALSE(ParseManifest(GoodManifest().dump(), "beta", "linux-amd64")->has_value());
  EXPECT_FALSE(ParseManifest(GoodManifest().dump(), "stable", "linux-arm64")->has_value());

  // Metadata of the wrong type reads as absent.
  Json m = GoodManifest();
  // Wrong-typed metadata does not fail the parse; DownloadURL falls back to an empty string and
  // Mandatory to false.
  m["metadata"] = {{"downloadUrl", 5}, {"mandatory", "yes"}};
  auto odd = ParseManifest(m.dump(), "stable", "linux-amd64");
  ASSERT_TRUE(odd.ok() && odd->has_value());
  EXPECT_EQ((*odd)->DownloadURL(), "");
  EXPECT_FALSE((*odd)->Mandatory());
}

// Every body must fail with the same message prefix. The cases cover non-JSON, a non-object, a
// missing or mistyped field, a non-https URL, a short digest, a size that is zero, a string or
// 2^40, and a missing signature or statement.
TEST(ParseManifest, RefusesBrokenManifests) {
  // Copies the good manifest, applies one change and serializes it, so each case differs from a
  // valid manifest in a single place.
  auto edit = [](auto fn) {
    Json m = GoodManifest();
    fn(m);
    return m.dump();
  };
  // JSON pointer to the artifact entry of the tested platform.
  const Json::json_pointer art("/artifacts/linux-amd64");
  std::vector<std::string> bodies = {
      "not json",
      "[]",
      edit([](Json& m) { m.erase("version"); }),
      edit([](Json& m) { m["notes"] = 3; }),
      edit([](Json& m) { m.erase("artifacts"); }),
      edit([&](Json& m) { m[art]["url"] = "file:///etc/passwd"; }),
      edit([&](Json& m) { m[art]["sha256"] = "abc"; }),
      edit([&](Json& m) { m[art]["size"] = 0; }),
      edit([&](Json& m) { m[art]["size"] = "10"; }),
      edit([&](Json& m) { m[art]["size"] = int64_t{1} << 40; }),
      edit([&](Json& m) { m[art].erase("signature"); }),
      edit([&](Json& m) { m[art].erase("statement"); }),
  };
  for (const std::string& b : bodies) {
    auto r = ParseManifest(b, "stable", "linux-amd64");
    ASSERT_FALSE(r.ok()) << b;
    EXPECT_TRUE(r.error().message().starts_with("invalid update manifest: ")) << b;
  }
}

// Redirects are followed to https addresses only.
TEST(FetchText, FollowsNoRedirectToPlainHttp) {
  // Binds to a free loopback port; the address is plain http, so the direct fetch shows that the
  // URL itself may be http and only a redirect to http is refused.
  httplib::Server server;
  int port = server.bind_to_any_port("127.0.0.1");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  server.Get("/text", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hello", "text/plain");
  });
  server.Get("/hop", [&](const httplib::Request&, httplib::Response& res) {
    // The redirect target is the same plain-http server, so the only reason for refusing the hop
    // is its scheme.
    res.set_redirect(base + "/text");
  });
  // The server is stopped and its thread joined before any ASSERT, so an early return from a
  // failed assertion cannot leave the thread running.
  std::thread serving([&] { server.listen_after_bind(); });
  // The arguments are the URL, a byte limit and default options.
  base::Result<std::string> direct = FetchText(base + "/text", 1024, {});
  base::Result<std::string> hop = FetchText(base + "/hop", 1024, {});
  server.stop();
  serving.join();
  ASSERT_TRUE(direct.ok()) << direct.error().message();
  EXPECT_EQ(*direct, "hello");
  // The streamed *hop is evaluated only when the expectation fails, that is, when hop holds text.
  EXPECT_FALSE(hop.ok()) << *hop;
}

// Padding is optional, whitespace anywhere is skipped and empty input decodes to an empty string.
// The bad inputs are a lone character, data after '=', a character outside the alphabet, and a
// last group whose unused bits are not zero.
TEST(DecodeBase64, DecodesAndRefuses) {
  EXPECT_EQ(DecodeBase64("aGVsbG8="), "hello");
  EXPECT_EQ(DecodeBase64("aGVsbG8"), "hello");
  EXPECT_EQ(DecodeBase64(" aGVs\nbG8h "), "hello!");
  EXPECT_EQ(DecodeBase64(""), "");
  for (const char* bad : {"a", "aGVsbG8=x", "aG$s", "aGVsbG9="}) {
    EXPECT_FALSE(DecodeBase64(bad).has_value()) << bad;
  }
}

// The stand-in serves a manifest and a signed artifact; a fake installed
// program sits in a temp folder.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start returns the port, so anything above zero means the stub is listening.
    ASSERT_GT(stub_.Start(), 0);
    key_ = MakeKey(dir_.path(), "release");
    // MakeKey shells out to openssl, and an empty key means the tool is missing, so the whole
    // fixture stops here.
    ASSERT_FALSE(key_.public_b64.empty()) << "the openssl tool is needed";
    fs::create_directories(dir_.Path("bin"));
    fs::create_directories(dir_.Path("data"));
    exe_ = dir_.Path("bin/larkspur");
    // The executable mode is set explicitly because InstallsASignedUpdate checks that the
    // installed program keeps 0755.
    testutil::WriteFile(exe_, Program("1.4.0"));
    ::chmod(exe_.c_str(), 0755);
  }

  // The dpkg folder is not created here, so Kind reports a self-install until a test writes a
  // package list into it.
  Options Opts() {
    Options o;
    o.manifest_url = stub_.BaseURL() + "/api/app/larkspur/update-manifest";
    o.current_version = "1.4.0";
    o.public_key = key_.public_b64;
    o.data_dir = dir_.Path("data");
    o.executable = exe_;
    o.platform = "linux-amd64";
    o.dpkg_info_dir = dir_.Path("dpkg");
    return o;
  }

  // A release whose archive holds a program printing version, signed by key.
  cloudstub::StubRelease SignedRelease(const std::string& version, const SigningKey& key) {
    // Each call yields a fresh release of the given version for the default platform, which the
    // tests then edit.
    cloudstub::StubRelease r;
    r.version = version;
    r.notes = "## What's new\n- things";
    // The program sits under a versioned folder in the archive; the "no program inside" case shows
    // that Install looks for an entry named larkspur.
    r.artifact = TarGz({{"larkspur-" + version + "/larkspur", Program(version)}});
    // SignRelease fills in the release's statement and signature; later cases copy these fields
    // from a re-signed copy to mix and match.
    SignRelease(r, key);
    r.metadata = {{"downloadUrl", "https://example.org/download"}};
    return r;
  }

  // gtest ASSERTs need a void function, so a failure is recorded with EXPECT and nullptr is
  // returned instead.
  std::shared_ptr<Updater> Make() {
    auto u = Updater::New(Opts());
    EXPECT_TRUE(u.ok()) << u.error().message();
    return u.ok() ? *u : nullptr;
  }

  // Passing an error_code makes a missing updates folder yield no entries instead of throwing.
  // Only the program itself is expected to remain in bin, so any temp or backup file there counts
  // as a leftover.
  std::vector<std::string> LeftInUpdates() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_.Path("data/updates"), ec)) {
      names.push_back(e.path().filename().string());
    }
    for (const auto& e : fs::directory_iterator(dir_.Path("bin"), ec)) {
      if (e.path().filename() != "larkspur") names.push_back(e.path().filename().string());
    }
    return names;
  }

  testutil::TempDir dir_;
  cloudstub::CloudStub stub_;
  SigningKey key_;
  std::string exe_;
};

// A successful install passes through download, verify and install in that order. Progress always
// reports the artifact size as the total, and its written count never decreases and ends at the
// full size. Afterwards the program prints 1.5.0, keeps mode 0755 and leaves nothing behind.
TEST_F(UpdaterTest, InstallsASignedUpdate) {
  stub_.SetRelease(SignedRelease("1.5.0", key_));
  auto u = Make();
  auto checked = u->Check({});
  ASSERT_TRUE(checked.ok()) << checked.error().message();
  ASSERT_TRUE(checked->has_value());
  EXPECT_EQ((*checked)->version, "1.5.0");

  std::vector<std::string> stages;
  // Starting at -1 lets a first progress report of 0 written bytes pass the GE check.
  int64_t last_written = -1;
  Updater::Hooks hooks;
  hooks.on_stage = [&](std::string_view s) { stages.emplace_back(s); };
  hooks.progress = [&](const Progress& p) {
    EXPECT_EQ(p.total, (*checked)->artifact.size);
    EXPECT_GE(p.written, last_written);
    last_written = p.written;
  };
  std::string stage;
  base::Status st = u->Install(**checked, {}, hooks, &stage);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(stages, (std::vector<std::string>{"download", "verify", "install"}));
  EXPECT_EQ(last_written, (*checked)->artifact.size);
  // Q quotes the path for the shell and Sh returns the program's output, so this runs the
  // installed binary itself.
  EXPECT_EQ(Sh(Q(exe_)), "1.5.0");
  struct stat s {};
  ASSERT_EQ(::stat(exe_.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0755u);
  EXPECT_TRUE(LeftInUpdates().empty());
}

// Two forms are accepted: Text() output, and shuffled keys with an uppercase digest and an unknown
// channel key. The refused cases are a wrong or missing header, a duplicate key, a missing
// version, a trailing space, a negative or oversized size, a 63-digit digest and a line without
// '='.
TEST(ParseStatement, ReadsAndRefuses) {
  const std::string digest(64, 'a');
  // Ends every line with a newline, the same as Text() does.
  auto lines = [](std::initializer_list<std::string> ls) {
    std::string t;
    for (const std::string& l : ls) t += l + "\n";
    return t;
  };
  Statement want{"1.5.0", "linux-amd64", 1234, digest};
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {want.Text(), true},
      {lines({"larkspur-release-statement-1", "sha256=" + std::string(64, 'A'),
              "size=1234", "platform=linux-amd64", "version=1.5.0", "channel=stable"}),
       true},
      {lines({"larkspur-release-statement-2", "version=1.5.0", "platform=linux-amd64",
              "size=1234", "sha256=" + digest}),
       false},
      {lines({"version=1.5.0", "platform=linux-amd64", "size=1234", "sha256=" + digest}),
       false},
      {lines({"larkspur-release-statement-1", "version=1.5.0", "version=9.0.0",
              "platform=linux-amd64", "size=1234", "sha256=" + digest}),
       false},
      {lines({"larkspur-release-statement-1", "platform=linux-amd64", "size=1234",
              "sha256=" + digest}),
       false},
      {lines({"larkspur-release-statement-1", "version=1.5.0 ", "platform=linux-amd64",
              "size=1234", "sha256=" + digest}),
       false},
      {lines({"larkspur-release-statement-1", "version=1.5.0", "platform=linux-amd64",
              "size=-1", "sha256=" + digest}),
       false},
      {lines({"larkspur-release-statement-1", "version=1.5.0", "platform=linux-amd64",
              "size=99999999999", "sha256=" + digest}),
       false},
      {lines({"larkspur-release-statement-1", "version=1.5.0", "platform=linux-amd64",
              "size=1234", "sha256=" + digest.substr(1)}),
       false},
      {lines({"larkspur-release-statement-1", "version=1.5.0", "platform=linux-amd64",
              "size=1234", "sha256=" + digest, "no key here"}),
       false},
  };
  for (const Case& c : cases) {
    base::Result<Statement> st = ParseStatement(c.text);
    ASSERT_EQ(st.ok(), c.ok) << c.text;
    // Only accepted cases compare fields; the uppercase case matches want because parsing
    // lowercases the digest.
    if (!c.ok) continue;
    EXPECT_EQ(st->version, want.version);
    EXPECT_EQ(st->platform, want.platform);
    EXPECT_EQ(st->size, want.size);
    EXPECT_EQ(st->sha256, want.sha256);
  }
}

// What the signature covers: a release is offered only when its signed
// statement verifies, is for this platform, is newer than the running
// version and agrees with the manifest. Nothing is downloaded otherwise.
TEST_F(UpdaterTest, OffersOnlyWhatTheSignatureVouchesFor) {
  // A second, valid key, so the signature is well formed but belongs to the wrong signer.
  SigningKey other = MakeKey(dir_.path(), "other");
  // Builds a statement with the artifact's true size and an all-zero digest; it is used only where
  // the digest line is cut off.
  auto statement = [](std::string version, std::string platform,
                      const std::string& artifact) {
    return Statement{std::move(version), std::move(platform),
                     static_cast<int64_t>(artifact.size()), std::string(64, '0')};
  };
  struct Case {
    const char* name;
    std::function<void(cloudstub::StubRelease&)> edit;
    const char* message;
  } cases[] = {
      {"signed with another key", [&](auto& r) { SignRelease(r, other); },
       "signature does not verify"},
      {"signature of the archive's bytes alone",
       [&](auto& r) {
         testutil::WriteFile(dir_.Path("bytes"), r.artifact);
         r.signature = Sign(key_, dir_.Path("bytes"));
       },
       "signature does not verify"},
      {"garbled signature", [](auto& r) { r.signature = "AAAA"; },
       "signature is malformed"},
      {"an older signed release announced as newer",
       [&](auto& r) {
         // This and the next four cases re-sign a copy with one statement field changed and move
         // only its statement and signature. The manifest therefore still announces 1.5.0 with the
         // real size and digest. Version 1.3.0 fails the newer-than-running check, which runs
         // before the manifest comparison, so the message names 1.3.0 and 1.4.0.
         cloudstub::StubRelease old = r;
         old.version = "1.3.0";
         SignRelease(old, key_);
         r.statement = old.statement;
         r.signature = old.signature;
       },
       "is version 1.3.0, not newer than the running 1.4.0"},
      {"the running version signed again",
       [&](auto& r) {
         cloudstub::StubRelease same = r;
         same.version = "1.4.0";
         SignRelease(same, key_);
         r.statement = same.statement;
         r.signature = same.signature;
       },
       "not newer than the running 1.4.0"},
      {"another platform's release",
       [&](auto& r) {
         cloudstub::StubRelease arm = r;
         arm.platform = "linux-arm64";
         SignRelease(arm, key_);
         r.statement = arm.statement;
         r.signature = arm.signature;
       },
       "is for linux-arm64, not for this computer (linux-amd64)"},
      {"another version than the manifest's",
       [&](auto& r) {
         // Version 1.6.0 passes the newer check and is caught only by comparing it with the
         // manifest's 1.5.0.
         cloudstub::StubRelease later = r;
         later.version = "1.6.0";
         SignRelease(later, key_);
         r.statement = later.statement;
         r.signature = later.signature;
       },
       "the manifest announces version 1.5.0, the signed version is 1.6.0"},
      {"another size than the manifest's",
       [](auto& r) { r.announced_size = static_cast<int64_t>(r.artifact.size()) - 10; },
       "the signed size is"},
      {"another digest than the manifest's",
       [](auto& r) { r.sha256 = std::string(64, 'b'); }, "is not the signed"},
      {"a malformed statement",
       [&](auto& r) { SignStatement(r, key_, "version=1.5.0\n"); },
       "does not begin with larkspur-release-statement-1"},
      {"a statement without a digest",
       [&](auto& r) {
         std::string text = statement("1.5.0", "linux-amd64", r.artifact).Text();
         // Keeps everything before the sha256 line, so version, platform and size are present and
         // the digest is missing.
         SignStatement(r, key_, text.substr(0, text.find("sha256=")));
       },
       "has no usable sha256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a reset stub and a freshly signed release, then applies its one edit.
    stub_.Reset();
    cloudstub::StubRelease r = SignedRelease("1.5.0", key_);
    c.edit(r);
    stub_.SetRelease(r);
    auto u = Make();
    std::string code;
    auto checked = u->Check({}, &code);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(code, kCodeVerify);
    EXPECT_NE(checked.error().message().find(c.message), std::string::npos)
        << checked.error().message();

    // A release handed to Install directly is checked all the same, before
    // anything is fetched.
    base::Result<std::string> body = FetchText(Opts().manifest_url, 1 << 20, {});
    ASSERT_TRUE(body.ok());
    auto parsed = ParseManifest(*body, "stable", "linux-amd64");
    ASSERT_TRUE(parsed.ok() && parsed->has_value());
    std::string stage;
    code.clear();
    base::Status st = u->Install(**parsed, {}, {}, &stage, &code);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(stage, "verify");
    EXPECT_EQ(code, kCodeVerify);
    // Zero download requests shows that verification came before any fetch of the artifact.
    EXPECT_EQ(stub_.Count("GET", "/downloads/larkspur.tar.gz"), 0);
    EXPECT_EQ(Sh(Q(exe_)), "1.4.0");
    EXPECT_TRUE(LeftInUpdates().empty());
  }
}

// The download is held to the signed size and digest before anything of it
// is unpacked.
TEST_F(UpdaterTest, RefusesDownloadsThatAreNotWhatWasSigned) {
  // Each case either edits the release or injects a server fault, and names the stage, message
  // part and code it expects.
  struct Case {
    const char* name;
    std::function<void(cloudstub::StubRelease&)> edit;
    std::function<void(cloudstub::CloudStub&)> fault;
    const char* stage;
    const char* message;
    const char* code;
  } cases[] = {
      {"other bytes of the signed size", [](auto& r) { ServeOtherBytes(r); }, nullptr,
       "verify", "does not match the signed", kCodeVerify},
      {"longer than signed",
       [](auto& r) {
         // Ten extra bytes are served while the manifest's size and digest are pinned to the
         // signed values, so the release verifies. The download then overruns the announced size.
         int64_t signed_size = static_cast<int64_t>(r.artifact.size());
         r.artifact += std::string(10, 'x');
         r.announced_size = signed_size;
         r.sha256 = ParseStatement(r.statement)->sha256;
       },
       nullptr, "download", "larger than the announced", kCodeIncomplete},
      {"shorter than signed",
       [](auto& r) {
         // Ten bytes fewer are served, so the download ends before the announced size.
         int64_t signed_size = static_cast<int64_t>(r.artifact.size());
         r.artifact.resize(r.artifact.size() - 10);
         r.announced_size = signed_size;
         r.sha256 = ParseStatement(r.statement)->sha256;
       },
       nullptr, "download", "ended after", kCodeIncomplete},
      {"connection cut", nullptr,
       [](cloudstub::CloudStub& s) {
         // The download answers 200, but the connection is cut after 4096 bytes of body; the empty
         // expected message matches any text.
         cloudstub::Fault f;
         f.method = "GET";
         f.path = "/downloads/larkspur.tar.gz";
         f.status = 200;
         f.body_size = 4096;
         f.cut = true;
         s.AddFault(f);
       },
       "download", "", kCodeNetwork},
      {"not an archive",
       [&](auto& r) {
         // Re-signing makes the size and digest checks pass, so the failure can only come from
         // unpacking.
         r.artifact = "plain bytes, no archive";
         SignRelease(r, key_);
       },
       nullptr, "install", "not a readable tar.gz", kCodeArchive},
      {"no program inside",
       [&](auto& r) {
         r.artifact = TarGz({{"README", "hello"}});
         SignRelease(r, key_);
       },
       nullptr, "install", "holds no file named larkspur", kCodeArchive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub_.Reset();
    cloudstub::StubRelease r = SignedRelease("1.5.0", key_);
    // Each case sets only one of edit and fault; an empty std::function tests false.
    if (c.edit) c.edit(r);
    stub_.SetRelease(r);
    if (c.fault) c.fault(stub_);
    auto u = Make();
    auto checked = u->Check({});
    // Every edit keeps the manifest consistent with the signed statement, so Check must still
    // offer the release.
    ASSERT_TRUE(checked.ok() && checked->has_value())
        << (checked.ok() ? "" : checked.error().message());
    std::string stage, code;
    base::Status st = u->Install(**checked, {}, {}, &stage, &code);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(stage, c.stage);
    EXPECT_EQ(code, c.code);
    EXPECT_NE(st.error().message().find(c.message), std::string::npos) << st.error().message();
    EXPECT_EQ(Sh(Q(exe_)), "1.4.0");
    EXPECT_TRUE(LeftInUpdates().empty());
  }
}

// One Updater is reused, so every case sets the skipped version, clearing it with an empty string.
// 1.4.1-beta is offered because it is above 1.4.0, while 1.4.0-rc.1 is below the running 1.4.0. A
// skipped 1.5.0 is not offered, but a later 1.6.0 is.
TEST_F(UpdaterTest, OffersOnlyNewerVersionsNotSkipped) {
  auto u = Make();
  struct Case {
    const char* published;
    const char* skipped;
    bool offered;
  } cases[] = {
      {"1.5.0", "", true},      {"1.10.0", "", true},       {"1.4.0", "", false},
      {"1.3.9", "", false},     {"1.4.0-rc.1", "", false},  {"1.4.1-beta", "", true},
      {"1.5.0", "1.5.0", false}, {"1.6.0", "1.5.0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.published);
    stub_.SetRelease(SignedRelease(c.published, key_));
    ASSERT_TRUE(u->SkipVersion(c.skipped).ok());
    EXPECT_EQ(u->SkippedVersion(), c.skipped);
    auto checked = u->Check({});
    ASSERT_TRUE(checked.ok()) << checked.error().message();
    EXPECT_EQ(checked->has_value(), c.offered);
  }
}

TEST_F(UpdaterTest, ReportsServerAndSetupErrors) {
  // No manifest published: the stand-in answers 404.
  std::string code;
  // No release is set, so the manifest request gets HTTP 404, which maps to kCodeServer.
  auto checked = Make()->Check({}, &code);
  ASSERT_FALSE(checked.ok());
  EXPECT_NE(checked.error().message().find("HTTP 404"), std::string::npos);
  EXPECT_EQ(code, kCodeServer);

  Options o = Opts();
  o.public_key = "";
  auto none = Updater::New(o);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), kNoKeyMessage);
  // Valid base64 that is not a key is refused at construction.
  o.public_key = "bm90IGEga2V5";
  EXPECT_FALSE(Updater::New(o).ok());
  o = Opts();
  // A non-https manifest URL is refused by Updater::New itself, before any check runs.
  o.manifest_url = "file:///etc/manifest";
  EXPECT_FALSE(Updater::New(o).ok());
}

TEST_F(UpdaterTest, KeyFormats) {
  std::optional<std::string> der = DecodeBase64(key_.public_b64);
  // An Ed25519 SubjectPublicKeyInfo in DER is 44 bytes, and its last 32 are the raw key.
  ASSERT_TRUE(der && der->size() == 44);
  // Decodes the key, keeps its last 32 bytes and re-encodes them on one line, giving the raw-key
  // form.
  std::string raw_b64 = Sh("printf '%s' " + Q(key_.public_b64) + " | base64 -d | tail -c 32 | base64 -w0");
  testutil::WriteFile(dir_.Path("msg"), "message");
  std::optional<std::string> sig = DecodeBase64(Sign(key_, dir_.Path("msg")));
  ASSERT_TRUE(sig);
  // Both key forms must verify the same signature, and changing one letter of the message must
  // fail.
  for (const std::string& k : {key_.public_b64, raw_b64}) {
    auto parsed = PublicKey::Parse(k);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_TRUE(parsed->Verify("message", *sig));
    EXPECT_FALSE(parsed->Verify("messagE", *sig));
  }
  // An RSA key is not an update-signing key.
  std::string rsa = Sh("openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 2>/dev/null"
                       " | openssl pkey -pubout -outform DER | base64 -w0");
  // OpenSSL reads the RSA key as valid DER, but Parse refuses it because its type is not Ed25519.
  EXPECT_FALSE(PublicKey::Parse(rsa).ok());
}

TEST_F(UpdaterTest, KnowsAPackageManagerInstall) {
  auto u = Make();
  EXPECT_EQ(u->Kind(), InstallKind::kSelf);
  // A package list naming the executable switches the same Updater to kPackageManager, so Kind is
  // evaluated on each call.
  testutil::WriteFile(dir_.Path("dpkg/larkspur.list"), "/.\n/usr\n" + exe_ + "\n");
  EXPECT_EQ(u->Kind(), InstallKind::kPackageManager);

  stub_.SetRelease(SignedRelease("1.5.0", key_));
  auto checked = u->Check({});
  ASSERT_TRUE(checked.ok() && checked->has_value());
  std::string code;
  // A null stage pointer is allowed. Install refuses with kCodeManaged before downloading
  // anything.
  base::Status st = u->Install(**checked, {}, {}, nullptr, &code);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("package manager"), std::string::npos);
  EXPECT_EQ(code, kCodeManaged);
  EXPECT_EQ(Sh(Q(exe_)), "1.4.0");
  EXPECT_EQ(stub_.Count("GET", "/downloads/larkspur.tar.gz"), 0);

  // Without write access (root writes anywhere, so only as a user).
  fs::remove(dir_.Path("dpkg/larkspur.list"));
  if (::geteuid() != 0) {
    ::chmod(dir_.Path("bin").c_str(), 0555);
    // A bin folder the user cannot write to also counts as a package-manager install.
    EXPECT_EQ(u->Kind(), InstallKind::kPackageManager);
    ::chmod(dir_.Path("bin").c_str(), 0755);
  }
}

}  // namespace
}  // namespace larkspur::updater
