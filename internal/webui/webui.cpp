#include "internal/webui/webui.h"

namespace larkspur::webui {
namespace {

constexpr std::string_view kPlaceholderPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Larkspur</title></head>
<body><h1>Larkspur</h1>
<p>The interface has not been built into this binary. The bound methods answer at
<code>POST /api/call</code>.</p></body></html>
)";

}  // namespace

const Asset* Find(std::string_view path) {
  static const Asset kIndex{"/index.html", kPlaceholderPage, "text/html; charset=utf-8",
                            false};
  if (path == "/" || path == "/index.html") return &kIndex;
  return nullptr;
}

std::string_view ContentSecurityPolicy() {
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; "
         "frame-ancestors 'none'";
}

}  // namespace larkspur::webui
