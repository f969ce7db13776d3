// The interface's files, compiled into the program. Both hosts serve them:
// the browser transport over HTTP and the desktop shell through its own URI
// scheme.
#pragma once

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

}  // namespace larkspur::webui
