// Updates: the release manifest, the download, the digest and signature
// checks, and the atomic replacement of the running executable.
//
// A release is trusted through its signed statement: a short text naming
// the version, the platform, the size and the SHA-256 digest of the release
// archive, signed with the update-signing key (Ed25519). Nothing is offered
// unless the statement's signature verifies, it is for this platform and its
// version is newer than the running one; nothing is installed unless the
// download has exactly the signed size and digest.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace larkspur::updater {

using Json = nlohmann::ordered_json;

// Compares two versions: negative when a < b, 0 when equal, positive when
// a > b. Dotted numeric parts compare as numbers (1.10.0 > 1.9.0, missing
// parts count as 0, a leading "v" is ignored); a pre-release suffix after
// "-" ranks below the release itself (1.5.0-beta.2 < 1.5.0) and its
// dot-separated identifiers compare numerically when both are numbers, else
// as text, numbers below text. Build metadata after "+" is ignored.
int CompareVersions(std::string_view a, std::string_view b);

// The platform key of the manifest's artifacts for this build, such as
// "linux-amd64" or "linux-arm64".
std::string Platform();

// No download is allowed past this, whatever a manifest or statement says.
inline constexpr int64_t kMaxArtifactSize = int64_t{1} << 30;

struct Artifact {
  std::string url;
  int64_t size = 0;
  std::string sha256;     // 64 hexadecimal digits
  std::string statement;  // the signed statement, as signed (see Statement)
  std::string signature;  // base64 Ed25519 signature of the statement's bytes
};

// What a release's signature vouches for. Its text form, the bytes that are
// signed, is one "key=value" line each after a first line naming the form:
//
//   larkspur-release-statement-1
//   version=1.5.0
//   platform=linux-amd64
//   size=18350112
//   sha256=<64 lower-case hexadecimal digits>
//
// Each line ends with "\n". Keys this form does not know are ignored;
// a key given twice makes the statement malformed.
struct Statement {
  std::string version;
  std::string platform;
  int64_t size = 0;
  std::string sha256;  // lower case

  std::string Text() const;
};
inline constexpr std::string_view kStatementHeader = "larkspur-release-statement-1";

base::Result<Statement> ParseStatement(std::string_view text);

struct Release {
  std::string version;
  std::string notes;  // Markdown
  Artifact artifact;
  Json metadata = Json::object();  // "downloadUrl", "mandatory" and more

  // metadata["downloadUrl"] when it is a string, else empty.
  std::string DownloadURL() const;
  // metadata["mandatory"] when it is a bool, else false.
  bool Mandatory() const;
};

// Parses a manifest body. A manifest of another channel than `channel`, or
// without an artifact for `platform`, gives no release (nullopt); a body
// that is not a manifest is an error.
base::Result<std::optional<Release>> ParseManifest(std::string_view body,
                                                   std::string_view channel,
                                                   std::string_view platform);

// The Ed25519 key that signs releases: the base64 of its 32 raw bytes or of
// its DER SubjectPublicKeyInfo (what `openssl pkey -pubout -outform DER`
// writes).
class PublicKey {
 public:
  static base::Result<PublicKey> Parse(std::string_view base64);
  bool Verify(std::string_view data, std::string_view signature) const;

 private:
  std::shared_ptr<void> key_;  // EVP_PKEY
};

// Stable words for what stopped an update, which the update page translates
// (its English message stays the detail, and what is logged). Functions that
// take a `code` pointer set it, when given, on failure.
inline constexpr const char* kCodeNetwork = "NETWORK";        // server not reached
inline constexpr const char* kCodeServer = "SERVER";          // an error status
inline constexpr const char* kCodeManifest = "MANIFEST";      // manifest unusable
inline constexpr const char* kCodeIncomplete = "INCOMPLETE";  // cut short or too long
inline constexpr const char* kCodeVerify = "VERIFY";          // digest, size, signature
inline constexpr const char* kCodeArchive = "ARCHIVE";        // no usable program inside
inline constexpr const char* kCodeManaged = "MANAGED";        // the package manager's
inline constexpr const char* kCodeFiles = "FILES";            // a file not written or read

// Decodes standard base64 (padding optional, whitespace ignored).
std::optional<std::string> DecodeBase64(std::string_view text);
// The lower-case hexadecimal SHA-256 digest of a file.
base::Result<std::string> FileSHA256(const std::string& path);

// Checks a release before anything of it is fetched: the statement's
// signature against key, that the statement is for `platform`, that its
// version is newer than `running` (an older release, even a signed one, is
// never installed again) and that the manifest announces what was signed.
// Gives the signed statement.
base::Result<Statement> VerifyRelease(const Release& release, const PublicKey& key,
                                      std::string_view platform, std::string_view running,
                                      std::string* code = nullptr);

// Checks a downloaded file against the signed statement: its size, then its
// SHA-256 digest.
base::Status VerifyArtifact(const std::string& path, const Statement& signed_release,
                            std::string* code = nullptr);

struct Progress {
  int64_t written = 0;
  int64_t total = 0;
  double rate = 0;  // bytes per second
};

// Downloads the artifact into a new temporary file in dir and returns its
// path. The download may not exceed the announced size, must reach it
// exactly, and starts from the beginning every time; on any failure the
// temporary file is removed.
base::Result<std::string> Download(const Artifact& artifact, const std::string& dir,
                                   std::stop_token stop,
                                   const std::function<void(const Progress&)>& progress,
                                   std::string* code = nullptr);

// How the running program was installed.
enum class InstallKind {
  kSelf,            // the user may replace the executable
  kPackageManager,  // the file belongs to the system's package manager
};
// The executable is managed by the package manager when the user may not
// write it or its folder, or when the package database (dpkg's lists under
// dpkg_info_dir) names it.
InstallKind DetectInstall(const std::string& exe, const std::string& dpkg_info_dir);

// Takes the executable named "larkspur" out of a tar.gz archive and puts it
// in place of exe: written beside it, flushed, given exe's mode and renamed
// over it, so that exe is at every moment either the old or the new program.
base::Status ReplaceExecutable(const std::string& archive, const std::string& exe,
                               std::string* code = nullptr);

// The path of the running executable.
std::string CurrentExecutable();

struct Options {
  std::string manifest_url;
  std::string channel = "stable";
  std::string current_version;
  std::string public_key;   // base64; empty: updates are off
  std::string data_dir;     // downloads and the remembered state go below it
  std::string executable;   // the program to replace; empty: the running one
  std::string platform;     // empty: Platform()
  std::string dpkg_info_dir = "/var/lib/dpkg/info";
};

// The error of an updater that cannot be made because the build has no key.
inline constexpr const char* kNoKeyMessage =
    "updates are off: this build has no update-signing key";

class Updater {
 public:
  // Fails when the key is missing or unusable or the manifest address is not
  // a web address.
  static base::Result<std::shared_ptr<Updater>> New(Options options);

  const Options& options() const { return options_; }

  // Reads the manifest. A release newer than the current version and not
  // the skipped one is returned once its signed statement verifies (a
  // failure otherwise); nullopt when there is none.
  base::Result<std::optional<Release>> Check(std::stop_token stop,
                                             std::string* failed_code = nullptr) const;

  // The version the user chose to skip, or empty.
  std::string SkippedVersion() const;
  base::Status SkipVersion(const std::string& version) const;

  InstallKind Kind() const;

  // The stages of an installation, in order: "download", "verify",
  // "install". on_stage is called as each begins; a failure names its stage
  // and its code (none for a cancellation).
  struct Hooks {
    std::function<void(const Progress&)> progress;
    std::function<void(std::string_view stage)> on_stage;
  };
  base::Status Install(const Release& release, std::stop_token stop, const Hooks& hooks,
                       std::string* failed_stage, std::string* failed_code = nullptr) const;

  // The executable that Install replaces.
  std::string Executable() const;

 private:
  explicit Updater(Options options, PublicKey key)
      : options_(std::move(options)), key_(std::move(key)) {}
  std::string UpdatesDir() const;

  Options options_;
  PublicKey key_;
};

}  // namespace larkspur::updater
