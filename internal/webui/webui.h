// The interface's files, compiled into the program. Both hosts serve them:
// the browser transport over HTTP and the desktop shell through its own URI
// scheme.
#pragma once

#include <span>
#include <string_view>

namespace larkspur::webui {

// One embedded file of the interface.
struct Asset {
  std::string_view path;  // "/index.html", "/assets/index-1a2b3c.js"
  std::string_view content;
  std::string_view mime;  // full Content-Type, e.g. "text/html; charset=utf-8"
  // Files whose name carries a content hash never change under that name and
  // may be cached for good; everything else must be revalidated.
  bool immutable = false;
};

// Looks up an embedded file by its path; "/" means "/index.html". Returns
// nullptr for unknown paths. A placeholder page stands in for index.html in a
// build without the interface.
const Asset* Find(std::string_view path);

// The Content-Security-Policy every page of the interface is served with.
std::string_view ContentSecurityPolicy();

// Installs the table of built files. The generated table of the program
// (webui_assets.cpp, made from frontend/dist by the build) calls this from a
// static initialiser, so that only the programs that link it carry the
// interface; tools and tests without it get the placeholder page. The table
// must outlive every lookup and be sorted by path. script_hashes lists the
// CSP source expressions ("'sha256-...'") of the inline scripts of the
// stand-alone pages (splash, update); they join script-src so that exactly
// those scripts run and no other inline script does.
void RegisterAssets(std::span<const Asset> assets, std::span<const std::string_view> script_hashes);

}  // namespace larkspur::webui
