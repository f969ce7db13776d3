/*
 * Keeps the embedded asset table and the Content-Security-Policy in function-local statics.
 * RegisterAssets replaces both, and Find and ContentSecurityPolicy read them. Until a table is
 * installed, Find serves only a built-in placeholder index page, and the policy carries no script
 * hashes.
 */
#include "internal/webui/webui.h"

#include <algorithm>
#include <string>

namespace larkspur::webui {
namespace {

constexpr std::string_view kPlaceholderPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Larkspur</title></head>
<body><h1>Larkspur</h1>
<p>The interface has not been built into this binary. The bound methods answer at
<code>POST /api/call</code>.</p></body></html>
)";

std::string MakePolicy(std::span<const std::string_view> script_hashes) {
  // Hashes are appended to script-src in order, so one hash h gives "script-src 'self' h;
  // style-src ...". With none, the directive ends right after 'self'.
  std::string policy = "default-src 'self'; script-src 'self'";
  for (std::string_view h : script_hashes) {
    policy += ' ';
    policy += h;
  }
  policy +=
      "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; "
      "object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
  return policy;
}

// Set once, before main, by the generated table's initialiser.
std::span<const Asset>& Table() {
  static std::span<const Asset> table;
  return table;
}

std::string& Policy() {
  static std::string policy = MakePolicy({});
  return policy;
}

}  // namespace

void RegisterAssets(std::span<const Asset> assets,
                    std::span<const std::string_view> script_hashes) {
  Table() = assets;
  Policy() = MakePolicy(script_hashes);
}

const Asset* Find(std::string_view path) {
  if (path == "/") path = "/index.html";
  std::span<const Asset> table = Table();
  if (table.empty()) {
    // The placeholder answers only the index path; "/" was already mapped to it above, so both
    // return this same object.
    static const Asset kIndex{"/index.html", kPlaceholderPage, "text/html; charset=utf-8", false};
    return path == "/index.html" ? &kIndex : nullptr;
  }
  // The binary search needs the table sorted by path. The first asset not ordered below path is
  // the only candidate, and the check below rejects a near miss.
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

std::string_view ContentSecurityPolicy() { return Policy(); }

}  // namespace larkspur::webui
