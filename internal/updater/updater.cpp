/*
 * Compares versions, parses the update manifest and carries out an Updater's checks and installs.
 * Check fetches the manifest and parses it for the configured channel and platform. It drops
 * releases that are not newer or that match the skipped version, and returns a release only after
 * VerifyRelease accepts it. Install verifies again and holds the download to the signed size and
 * digest. It refuses package-managed copies, then downloads, verifies and replaces the executable,
 * and removes the downloaded file on every path after the download. The skipped version lives in
 * state.json under data_dir/updates, which SkipVersion writes and both SkippedVersion and Check
 * read.
 */
#include "internal/updater/updater.h"

#include <unistd.h>

#include <cctype>
#include <charconv>

#include "internal/base/file.h"
#include "internal/updater/fetch.h"

namespace larkspur::updater {
namespace {

// Body limit passed to FetchText: 1 << 20 bytes.
constexpr size_t kMaxManifest = 1 << 20;

// Empty pieces are kept: "1..2" gives "1", "", "2", and an empty string gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? s.npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

// The whole text must be digits: "", "12a", a sign or a value past uint64_t all give nullopt.
std::optional<uint64_t> Number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Gives -1, 0 or 1 using only <; with bools, true ranks above false.
int Compare3(auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); }

// Leading digits of a release part ("10" of "10rc1") as its number.
uint64_t LeadingNumber(std::string_view s) {
  // A part with no leading digits, or one that overflows, counts as 0, so "rc1" compares as 0.
  size_t n = 0;
  while (n < s.size() && std::isdigit(static_cast<unsigned char>(s[n]))) ++n;
  return Number(s.substr(0, n)).value_or(0);
}

// Only the scheme is checked, and only in lower case.
bool IsWebAddress(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://");
}

// Hex digits of either case are accepted.
bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

// Example: "v1.10.0+b7" against "1.9" strips to "1.10.0" and "1.9"; the first parts are equal and
// 10 > 9, so the result is 1. Only the first "-" splits off the pre-release, so "1.0-rc-2" has
// pre-release "rc-2". Example: "1.5.0-beta.2" against "1.5.0-beta.10" is -1, because 2 < 10 as
// numbers.
int CompareVersions(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view v) {
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
    size_t plus = v.find('+');
    if (plus != std::string_view::npos) v = v.substr(0, plus);
    return v;
  };
  a = strip(a);
  b = strip(b);
  size_t da = a.find('-'), db = b.find('-');
  std::string_view ra = a.substr(0, da), rb = b.substr(0, db);
  std::string_view pa = da == std::string_view::npos ? "" : a.substr(da + 1);
  std::string_view pb = db == std::string_view::npos ? "" : b.substr(db + 1);

  std::vector<std::string_view> na = Split(ra, '.'), nb = Split(rb, '.');
  for (size_t i = 0; i < std::max(na.size(), nb.size()); ++i) {
    uint64_t x = i < na.size() ? LeadingNumber(na[i]) : 0;
    uint64_t y = i < nb.size() ? LeadingNumber(nb[i]) : 0;
    if (int c = Compare3(x, y)) return c;
  }
  // A release ranks above its pre-releases.
  if (pa.empty() || pb.empty()) return Compare3(pa.empty(), pb.empty());
  std::vector<std::string_view> ia = Split(pa, '.'), ib = Split(pb, '.');
  for (size_t i = 0; i < std::min(ia.size(), ib.size()); ++i) {
    std::optional<uint64_t> x = Number(ia[i]), y = Number(ib[i]);
    int c = 0;
    if (x && y) {
      c = Compare3(*x, *y);
    } else if (x || y) {
      // Example: "1.0-1" against "1.0-alpha" gives -1.
      c = x ? -1 : 1;  // numbers rank below words
    } else {
      c = Compare3(ia[i], ib[i]);
    }
    if (c != 0) return c;
  }
  // With every shared identifier equal, the longer list ranks higher: "alpha" is below "alpha.1".
  return Compare3(ia.size(), ib.size());
}

// Chosen at compile time; Updater::New uses it only when Options.platform is empty, and it must
// match a manifest artifact key.
std::string Platform() {
#if defined(__x86_64__)
  return "linux-amd64";
#elif defined(__aarch64__)
  return "linux-arm64";
#elif defined(__i386__)
  return "linux-386";
#elif defined(__arm__)
  return "linux-arm";
#else
  return "linux-unknown";
#endif
}

std::string Release::DownloadURL() const {
  auto it = metadata.find("downloadUrl");
  return it != metadata.end() && it->is_string() ? it->get<std::string>() : "";
}

bool Release::Mandatory() const {
  auto it = metadata.find("mandatory");
  return it != metadata.end() && it->is_boolean() && it->get<bool>();
}

// A manifest without "channel" applies to every channel; a different channel, or a channel that is
// not text, gives no release rather than an error.
base::Result<std::optional<Release>> ParseManifest(std::string_view body,
                                                   std::string_view channel,
                                                   std::string_view platform) {
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  auto bad = [](std::string_view why) {
    return base::Errorf("invalid update manifest: {}", why);
  };
  if (j.is_discarded() || !j.is_object()) return bad("not a JSON object");
  if (j.contains("channel") && (!j["channel"].is_string() || j["channel"] != channel)) {
    return std::optional<Release>();
  }
  if (!j.contains("version") || !j["version"].is_string() ||
      j["version"].get<std::string>().empty()) {
    return bad("no version");
  }
  Release r;
  r.version = j["version"].get<std::string>();
  if (j.contains("notes")) {
    if (!j["notes"].is_string()) return bad("notes are not text");
    r.notes = j["notes"].get<std::string>();
  }
  if (j.contains("metadata")) {
    if (!j["metadata"].is_object()) return bad("metadata is not an object");
    r.metadata = j["metadata"];
  }
  if (!j.contains("artifacts") || !j["artifacts"].is_object()) return bad("no artifacts");
  auto it = j["artifacts"].find(std::string(platform));
  // A manifest lacking this platform's artifact gives no release, so builds for other platforms
  // are not errors.
  if (it == j["artifacts"].end()) return std::optional<Release>();
  const Json& a = *it;
  if (!a.is_object()) return bad("an artifact is not an object");
  // A missing or non-text field becomes empty, which the checks below reject for each of the four
  // fields.
  auto text = [&](const char* key) -> std::string {
    auto f = a.find(key);
    return f != a.end() && f->is_string() ? f->get<std::string>() : "";
  };
  r.artifact.url = text("url");
  r.artifact.sha256 = text("sha256");
  r.artifact.signature = text("signature");
  r.artifact.statement = text("statement");
  if (!IsWebAddress(r.artifact.url)) return bad("the artifact's url is not a web address");
  if (!IsHex64(r.artifact.sha256)) return bad("the artifact's sha256 is not 64 hex digits");
  if (r.artifact.signature.empty()) return bad("the artifact has no signature");
  if (r.artifact.statement.empty()) return bad("the artifact has no signed statement");
  auto size = a.find("size");
  // Only a positive JSON integer passes: 1.5, "100" and 0 are rejected.
  if (size == a.end() || !size->is_number_integer() || size->get<int64_t>() <= 0) {
    return bad("the artifact's size is not a positive whole number");
  }
  r.artifact.size = size->get<int64_t>();
  if (r.artifact.size > kMaxArtifactSize) return bad("the artifact is too large");
  return std::optional<Release>(std::move(r));
}

// The checks run in order: key present, key parsable, web manifest address, then data directory.
// The constructor is private, so every Updater passes through these checks.
base::Result<std::shared_ptr<Updater>> Updater::New(Options options) {
  if (options.public_key.empty()) return base::Error(kNoKeyMessage);
  base::Result<PublicKey> key = PublicKey::Parse(options.public_key);
  if (!key) return key.error();
  if (!IsWebAddress(options.manifest_url)) {
    return base::Errorf("the update manifest address {} is not a web address",
                        options.manifest_url.empty() ? "(empty)" : options.manifest_url);
  }
  if (options.data_dir.empty()) return base::Error("no data directory for downloads");
  if (options.platform.empty()) options.platform = Platform();
  return std::shared_ptr<Updater>(new Updater(std::move(options), std::move(*key)));
}

std::string Updater::UpdatesDir() const { return options_.data_dir + "/updates"; }

std::string Updater::Executable() const {
  return options_.executable.empty() ? CurrentExecutable() : options_.executable;
}

// failed_code is set by FetchText on fetch failures, to MANIFEST on parse failures, and by
// VerifyRelease on its own failures. Releases that are not newer or that are skipped give nullopt
// before verification, so a bad signature on them is never reported.
base::Result<std::optional<Release>> Updater::Check(std::stop_token stop,
                                                    std::string* failed_code) const {
  base::Result<std::string> body =
      FetchText(options_.manifest_url, kMaxManifest, stop, failed_code);
  if (!body) return base::Wrap("reading the update manifest", body.error());
  base::Result<std::optional<Release>> parsed =
      ParseManifest(*body, options_.channel, options_.platform);
  if (!parsed) return Coded(failed_code, kCodeManifest, parsed.error());
  std::optional<Release>& r = *parsed;
  if (!r || CompareVersions(r->version, options_.current_version) <= 0) return std::optional<Release>();
  std::string skipped = SkippedVersion();
  // Compared by version order rather than by text, so "v1.5.0" matches a stored "1.5.0"; any newer
  // release is offered again.
  if (!skipped.empty() && CompareVersions(r->version, skipped) == 0) return std::optional<Release>();
  // Offered only once the signature vouches for all of it.
  base::Result<Statement> st =
      VerifyRelease(*r, key_, options_.platform, options_.current_version, failed_code);
  // A newer release that fails verification is an error, not "no update".
  if (!st) return st.error();
  return parsed;
}

// A missing, unreadable or malformed state file, or a non-text value, all read as no skipped
// version.
std::string Updater::SkippedVersion() const {
  base::Result<std::string> text = base::ReadFile(UpdatesDir() + "/state.json");
  if (!text) return "";
  Json j = Json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("skippedVersion") || !j["skippedVersion"].is_string()) {
    return "";
  }
  return j["skippedVersion"].get<std::string>();
}

// The whole file is rewritten, so only one skipped version is remembered at a time.
base::Status Updater::SkipVersion(const std::string& version) const {
  LARKSPUR_RETURN_IF_ERROR(base::MakeDirs(UpdatesDir(), 0700));
  Json j = {{"skippedVersion", version}};
  return base::WriteFileAtomic(UpdatesDir() + "/state.json", j.dump() + "\n", 0600);
}

// An unknown executable path counts as package-managed, so no install is tried.
InstallKind Updater::Kind() const {
  std::string exe = Executable();
  if (exe.empty()) return InstallKind::kPackageManager;
  return DetectInstall(exe, options_.dpkg_info_dir);
}

// A verification failure sets the stage "verify" without calling on_stage, because no stage has
// begun. The download uses the size and digest from the signed statement, not the manifest's
// fields. The package check comes after stage("download"), so refusing a managed copy reports the
// download stage. Cancellation is checked between stages and returns without setting a code.
base::Status Updater::Install(const Release& release, std::stop_token stop, const Hooks& hooks,
                              std::string* failed_stage, std::string* failed_code) const {
  auto stage = [&](std::string_view s) {
    if (failed_stage != nullptr) *failed_stage = std::string(s);
    if (hooks.on_stage) hooks.on_stage(s);
  };
  // The release may come from anywhere: it is checked again, before any byte
  // of it is fetched, and the download is held to the signed size.
  base::Result<Statement> signed_release = VerifyRelease(
      release, key_, options_.platform, options_.current_version, failed_code);
  if (!signed_release) {
    if (failed_stage != nullptr) *failed_stage = "verify";
    return signed_release.error();
  }
  Artifact artifact = release.artifact;
  artifact.size = signed_release->size;
  artifact.sha256 = signed_release->sha256;

  stage("download");
  std::string exe = Executable();
  if (exe.empty() || DetectInstall(exe, options_.dpkg_info_dir) != InstallKind::kSelf) {
    return Coded(failed_code, kCodeManaged,
                 base::Error("this copy of Larkspur is managed by the system's package "
                             "manager; update it there"));
  }
  if (base::Status made = base::MakeDirs(UpdatesDir(), 0700); !made) {
    return Coded(failed_code, kCodeFiles, made.error());
  }
  base::Result<std::string> file =
      Download(artifact, UpdatesDir(), stop, hooks.progress, failed_code);
  if (!file) return file.error();
  // Unlinks the downloaded archive on every return from here on, success included;
  // ReplaceExecutable has already copied the program out of it by then.
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{*file};

  stage("verify");
  if (stop.stop_requested()) return base::Canceled();
  LARKSPUR_RETURN_IF_ERROR(VerifyArtifact(*file, *signed_release, failed_code));

  stage("install");
  if (stop.stop_requested()) return base::Canceled();
  LARKSPUR_RETURN_IF_ERROR(ReplaceExecutable(*file, exe, failed_code));
  // A success leaves no stage named, so callers can tell it from a failure.
  if (failed_stage != nullptr) failed_stage->clear();
  return base::Ok();
}

}  // namespace larkspur::updater
