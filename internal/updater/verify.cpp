// The signature, statement and digest checks of an update.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <charconv>
#include <map>

#include "internal/base/file.h"
#include "internal/base/quote.h"
#include "internal/updater/fetch.h"
#include "internal/updater/updater.h"

namespace larkspur::updater {
namespace {

// A statement is a few short lines; anything longer is not one.
constexpr size_t kMaxStatement = 4096;

// Maps the standard alphabet to 0..63 and anything else to -1, so the URL-safe '-' and '_' are
// refused.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// PublicKey keeps the key type-erased in a shared_ptr<void>; Parse installs the deleter that frees
// it as an EVP_PKEY.
EVP_PKEY* AsKey(const std::shared_ptr<void>& p) { return static_cast<EVP_PKEY*>(p.get()); }

}  // namespace

// Collects 6 bits per character and emits a byte whenever at least 8 are pending. For example,
// "aGVsbG8" has 7 characters, which is 42 bits: 5 bytes plus 2 leftover bits that must be zero.
// The number of '=' signs is not matched against the length, so input with or without padding
// decodes the same.
std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t padding = 0;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    // Once any '=' has been seen, only more '=' or whitespace may follow.
    if (padding > 0) return std::nullopt;  // data after padding
    int v = Base64Value(c);
    if (v < 0) return std::nullopt;
    // Old high bits shift out of the 32-bit accumulator, but they have already been emitted; only
    // the low pending bits matter.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero padding of the last group and no more than 4.
  if (bits >= 6 || padding > 2 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Reads the file in 64 KiB chunks, retrying reads interrupted by signals, and returns the digest
// as lowercase hex. That is 64 characters for SHA-256, the form ParseStatement produces, so
// VerifyArtifact can compare the strings directly.
base::Result<std::string> FileSHA256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open", path);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                              EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::array<char, 1 << 16> buf;
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which could overwrite it.
      int err = errno;
      ::close(fd);
      return base::ErrnoError("read", path, err);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 15]);
  }
  return hex;
}

// Exactly 32 decoded bytes are taken as a raw Ed25519 key, and any other length is parsed as DER
// SubjectPublicKeyInfo. A DER key of another type is freed and refused, and a failed parse of
// either form is refused.
base::Result<PublicKey> PublicKey::Parse(std::string_view base64) {
  std::optional<std::string> raw = DecodeBase64(base64);
  if (!raw) return base::Error("update-signing key: not valid base64");
  EVP_PKEY* key = nullptr;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
  if (raw->size() == 32) {
    key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes, raw->size());
  } else {
    key = d2i_PUBKEY(nullptr, &bytes, static_cast<long>(raw->size()));
    if (key != nullptr && EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
      EVP_PKEY_free(key);
      return base::Error("update-signing key: not an Ed25519 key");
    }
  }
  if (key == nullptr) return base::Error("update-signing key: not an Ed25519 public key");
  PublicKey k;
  // Copies of the PublicKey share this one EVP_PKEY, which is freed with the last copy.
  k.key_ = std::shared_ptr<void>(key, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  return k;
}

// An empty PublicKey verifies nothing. Ed25519 takes no separate digest, so Init gets null digest
// arguments and EVP_DigestVerify checks the whole message in one call. Any result other than 1,
// errors included, counts as failure.
bool PublicKey::Verify(std::string_view data, std::string_view signature) const {
  if (!key_) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                              EVP_MD_CTX_free);
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, AsKey(key_)) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

// Writes the header and the four fields in a fixed order, each line ending in a newline;
// ParseStatement accepts this text as it is.
std::string Statement::Text() const {
  return fmt::format("{}\nversion={}\nplatform={}\nsize={}\nsha256={}\n",
                     kStatementHeader, version, platform, size, sha256);
}

base::Result<Statement> ParseStatement(std::string_view text) {
  auto bad = [](std::string_view why) {
    return base::Errorf("the signed statement {}", why);
  };
  // The length cap is applied before any splitting, so oversized text is never scanned.
  if (text.size() > kMaxStatement) return bad("is too long");
  std::vector<std::string_view> lines;
  // A final newline produces no empty last line, but an empty line in the middle becomes an entry
  // that fails the key check. A '\r' stays in the value and fails the character check.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (lines.empty() || lines.front() != kStatementHeader) {
    return bad(fmt::format("does not begin with {}", kStatementHeader));
  }
  std::map<std::string_view, std::string_view> fields;
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t eq = lines[i].find('=');
    // Only the first '=' splits a line, so a value may contain more '=' signs.
    if (eq == std::string_view::npos || eq == 0) {
      return bad(fmt::format("has a line without a key: {}", base::Quote(lines[i])));
    }
    std::string_view key = lines[i].substr(0, eq);
    // emplace keeps the first entry and reports false on a repeat, which rejects any duplicate
    // key.
    if (!fields.emplace(key, lines[i].substr(eq + 1)).second) {
      return bad(fmt::format("gives {} twice", key));
    }
  }
  // A field counts only if it is present and non-empty, with no space, control character, DEL or
  // non-ASCII byte. Unknown keys such as channel are stored but never read.
  auto field = [&](std::string_view key) -> std::optional<std::string_view> {
    auto it = fields.find(key);
    if (it == fields.end() || it->second.empty()) return std::nullopt;
    for (char c : it->second) {
      if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) {
        return std::nullopt;
      }
    }
    return it->second;
  };
  Statement st;
  // All four fields are checked before any is read, so the error names the first unusable one in
  // this order.
  for (const char* key : {"version", "platform", "size", "sha256"}) {
    if (!field(key)) return bad(fmt::format("has no usable {}", key));
  }
  st.version = std::string(*field("version"));
  st.platform = std::string(*field("platform"));
  std::string_view size = *field("size");
  // The whole value must be digits that fit in int64, so "12x" or an overflow fails. A '-' is
  // accepted by from_chars but then rejected by the positive-size rule.
  auto [ptr, ec] = std::from_chars(size.data(), size.data() + size.size(), st.size);
  if (ec != std::errc() || ptr != size.data() + size.size() || st.size <= 0 ||
      st.size > kMaxArtifactSize) {
    return bad("has no usable size");
  }
  std::string_view digest = *field("sha256");
  // Exactly 64 hex digits are required, lowercased as they are copied, so an uppercase statement
  // matches FileSHA256 output.
  if (digest.size() != 64) return bad("has no usable sha256");
  for (char c : digest) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return bad("has no usable sha256");
    st.sha256.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return st;
}

// Runs the checks in this order: the statement is present, the signature decodes to 64 bytes, and
// the signature verifies over the statement exactly as served. Only then is the text parsed and
// checked for platform, for a version newer than the running one, and for agreement with the
// manifest on version, size and digest. Every refusal carries kCodeVerify. The returned Statement
// is what VerifyArtifact later holds the download to.
base::Result<Statement> VerifyRelease(const Release& release, const PublicKey& key,
                                      std::string_view platform, std::string_view running,
                                      std::string* code) {
  auto refuse = [&](base::Error err) { return Coded(code, kCodeVerify, std::move(err)); };
  const Artifact& a = release.artifact;
  if (a.statement.empty())
    return refuse(base::Error("the update has no signed statement"));
  std::optional<std::string> sig = DecodeBase64(a.signature);
  if (!sig || sig->size() != 64)
    return refuse(base::Error("the update's signature is malformed"));
  if (!key.Verify(a.statement, *sig)) {
    return refuse(base::Error(
        "the update's signature does not verify against the update-signing key"));
  }
  base::Result<Statement> st = ParseStatement(a.statement);
  if (!st) return refuse(st.error());
  if (st->platform != platform) {
    return refuse(base::Errorf("the signed update is for {}, not for this computer ({})",
                               st->platform, platform));
  }
  // A result of zero, the running version itself, is refused as well.
  if (CompareVersions(st->version, running) <= 0) {
    return refuse(
        base::Errorf("the signed update is version {}, not newer than the running {}",
                     st->version, running));
  }
  // The manifest version must equal the signed one as a string, not merely compare equal, so
  // "v1.5.0" against "1.5.0" is refused.
  if (release.version != st->version) {
    return refuse(
        base::Errorf("the manifest announces version {}, the signed version is {}",
                     release.version, st->version));
  }
  if (a.size != st->size) {
    return refuse(base::Errorf("the manifest announces {} bytes, the signed size is {}",
                               a.size, st->size));
  }
  // The manifest digest is compared in lowercase, matching the form ParseStatement stores.
  std::string digest = a.sha256;
  for (char& c : digest)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (digest != st->sha256) {
    return refuse(base::Errorf("the manifest's SHA-256 digest {} is not the signed {}",
                               digest, st->sha256));
  }
  return st;
}

// Checks the cheap file size before hashing the whole file. Failing to stat or read the file is
// reported as kCodeFiles, and a size or digest mismatch as kCodeVerify.
base::Status VerifyArtifact(const std::string& path, const Statement& signed_release,
                            std::string* code) {
  struct stat s {};
  if (::stat(path.c_str(), &s) != 0)
    return Coded(code, kCodeFiles, base::ErrnoError("stat", path));
  if (static_cast<int64_t>(s.st_size) != signed_release.size) {
    return Coded(code, kCodeVerify,
                 base::Errorf("the download has {} bytes, the signed size is {}",
                              s.st_size, signed_release.size));
  }
  base::Result<std::string> digest = FileSHA256(path);
  if (!digest) return Coded(code, kCodeFiles, digest.error());
  if (*digest != signed_release.sha256) {
    return Coded(
        code, kCodeVerify,
        base::Errorf("the download's SHA-256 digest {} does not match the signed {}",
                     *digest, signed_release.sha256));
  }
  return base::Ok();
}

}  // namespace larkspur::updater
