// Tells a file's type from its content, for the few files whose name does
// not: no extension at all ("README", "id_ed25519", "Makefile"), or an
// extension that means two things (".ts": TypeScript or a video transport
// stream; ".key": a private key or a presentation).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace larkspur::scanner {

// Whether a file with this lower-cased extension ("" for none) needs its
// content looked at.
bool NeedsSniffing(std::string_view extension);

// Opens the content-type database on first use. Not thread-safe: one per
// scan.
class Sniffer {
 public:
  Sniffer();
  ~Sniffer();
  Sniffer(const Sniffer&) = delete;
  Sniffer& operator=(const Sniffer&) = delete;

  // The extension that names the type the content of the regular file at abs
  // shows, lower-cased with its dot (".pem", ".py", ".m2ts"), or the given
  // extension when the content says nothing more. Never blocks on a pipe.
  std::string ExtensionFor(const std::string& abs, std::string_view extension);

  // The same from the first bytes of a file's content.
  std::string ExtensionForContent(std::string_view head, std::string_view extension);

 private:
  struct Db;
  std::unique_ptr<Db> db_;
};

}  // namespace larkspur::scanner
