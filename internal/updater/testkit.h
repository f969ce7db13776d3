// Test helpers of the updater: a signing key made with the openssl tool, a
// signed release archive and a fake installed program.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/quote.h"
#include "internal/testutil/testutil.h"
#include "internal/updater/updater.h"
#include "tests/cloud/cloudstub.h"

namespace larkspur::updater::testkit {

inline std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

inline std::string Q(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// An Ed25519 key pair made the way docs/updates.md describes.
struct SigningKey {
  std::string pem;         // private key file
  std::string public_b64;  // base64 of the DER public key
};

inline SigningKey MakeKey(const std::string& dir, const std::string& name) {
  SigningKey k;
  k.pem = dir + "/" + name + ".pem";
  Sh("openssl genpkey -algorithm ed25519 -out " + Q(k.pem) + " 2>/dev/null");
  k.public_b64 = Sh("openssl pkey -in " + Q(k.pem) + " -pubout -outform DER | base64 -w0");
  return k;
}

// The base64 signature of a file's bytes.
inline std::string Sign(const SigningKey& key, const std::string& file) {
  return Sh("openssl pkeyutl -sign -inkey " + Q(key.pem) + " -rawin -in " + Q(file) +
            " | base64 -w0");
}

// Signs `statement` as r's statement.
inline void SignStatement(cloudstub::StubRelease& r, const SigningKey& key,
                          const std::string& statement) {
  std::string file = key.pem + ".statement";
  testutil::WriteFile(file, statement);
  r.statement = statement;
  r.signature = Sign(key, file);
}

// Writes and signs r's statement (its version, its platform, the size and
// digest of its artifact) with the commands docs/updates.md gives.
inline void SignRelease(cloudstub::StubRelease& r, const SigningKey& key) {
  std::string archive = key.pem + ".release", statement = key.pem + ".statement";
  testutil::WriteFile(archive, r.artifact);
  Sh("{ echo larkspur-release-statement-1; echo version=" + Q(r.version) +
     "; echo platform=" + Q(r.platform) + "; echo \"size=$(stat -c %s " + Q(archive) +
     ")\"; echo \"sha256=$(sha256sum " + Q(archive) + " | cut -d' ' -f1)\"; } > " +
     Q(statement));
  base::Result<std::string> text = base::ReadFile(statement);
  r.statement = text.ok() ? *text : "";
  r.signature = Sign(key, statement);
}

// Changes the bytes r serves after signing; the manifest keeps announcing
// the signed size and digest.
inline void ServeOtherBytes(cloudstub::StubRelease& r) {
  base::Result<Statement> st = ParseStatement(r.statement);
  if (st.ok()) r.sha256 = st->sha256;
  r.artifact.back() = static_cast<char>(r.artifact.back() ^ 1);
}

// A tar.gz archive of (name, content) files, each with mode 0755.
inline std::string TarGz(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", "1");
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [name, content] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0755);
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A small program that prints its version.
inline std::string Program(const std::string& version) {
  return "#!/bin/sh\necho " + version + "\n";
}

}  // namespace larkspur::updater::testkit
