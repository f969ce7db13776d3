// The digest and signature checks of a downloaded update.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <array>
#include <cctype>

#include "internal/base/file.h"
#include "internal/updater/fetch.h"
#include "internal/updater/updater.h"

namespace larkspur::updater {
namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

EVP_PKEY* AsKey(const std::shared_ptr<void>& p) { return static_cast<EVP_PKEY*>(p.get()); }

}  // namespace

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
    if (padding > 0) return std::nullopt;  // data after padding
    int v = Base64Value(c);
    if (v < 0) return std::nullopt;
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
  k.key_ = std::shared_ptr<void>(key, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  return k;
}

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

base::Status VerifyArtifact(const std::string& path, const Artifact& artifact,
                            const PublicKey& key, std::string* code) {
  base::Result<std::string> digest = FileSHA256(path);
  if (!digest) return Coded(code, kCodeFiles, digest.error());
  std::string want = artifact.sha256;
  for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (*digest != want) {
    return Coded(code, kCodeVerify,
                 base::Errorf("the download's SHA-256 digest {} does not match the manifest's {}",
                              *digest, want));
  }
  std::optional<std::string> sig = DecodeBase64(artifact.signature);
  if (!sig || sig->size() != 64) {
    return Coded(code, kCodeVerify, base::Error("the update's signature is malformed"));
  }
  base::Result<std::string> data = base::ReadFile(path);
  if (!data) return Coded(code, kCodeFiles, data.error());
  if (static_cast<int64_t>(data->size()) != artifact.size) {
    return Coded(code, kCodeVerify,
                 base::Errorf("the download has {} bytes, the manifest announced {}",
                              data->size(), artifact.size));
  }
  if (!key.Verify(*data, *sig)) {
    return Coded(
        code, kCodeVerify,
        base::Error("the update's signature does not verify against the update-signing key"));
  }
  return base::Ok();
}

}  // namespace larkspur::updater
