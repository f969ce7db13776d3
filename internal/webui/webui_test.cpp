/*
 * Checks Find and the policy first with no table registered, then after registering a three-entry
 * table and one script hash. The first assertions therefore expect the placeholder page to be in
 * effect when the test starts.
 */
#include "internal/webui/webui.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace larkspur::webui {
namespace {

TEST(WebUI, PlaceholderThenRegisteredTable) {
  ASSERT_NE(Find("/"), nullptr);
  EXPECT_EQ(Find("/"), Find("/index.html"));
  EXPECT_EQ(Find("/app.js"), nullptr);
  // The two positions agree only when script-src is followed straight by 'self' and a semicolon,
  // meaning no hash has joined it yet.
  EXPECT_EQ(std::string(ContentSecurityPolicy()).find("script-src 'self';"),
            std::string(ContentSecurityPolicy()).find("script-src"));

  // Entries are listed in byte order of path, as Find's binary search requires.
  static constexpr std::array<Asset, 3> kTable{{
      {"/assets/index-abc.js", "js", "text/javascript", true},
      {"/index.html", "<html>", "text/html; charset=utf-8", false},
      {"/splash.html", "<splash>", "text/html; charset=utf-8", false},
  }};
  static constexpr std::array<std::string_view, 1> kHashes{"'sha256-AAAA'"};
  RegisterAssets(kTable, kHashes);

  struct Case {
    std::string_view path;
    std::string_view content;  // empty: not found
  };
  // An empty expected content marks a path that must not be found. The cases cover "/" mapping to
  // the index, one character past a real asset, past the table's end, and the empty path.
  for (const Case& c : std::to_array<Case>({{"/", "<html>"},
                                            {"/index.html", "<html>"},
                                            {"/splash.html", "<splash>"},
                                            {"/assets/index-abc.js", "js"},
                                            {"/assets/index-abd.js", ""},
                                            {"/zzz", ""},
                                            {"", ""}})) {
    const Asset* a = Find(c.path);
    if (c.content.empty()) {
      EXPECT_EQ(a, nullptr) << c.path;
    } else {
      ASSERT_NE(a, nullptr) << c.path;
      EXPECT_EQ(a->content, c.content) << c.path;
    }
  }
  std::string csp(ContentSecurityPolicy());
  // The registered hash must sit right after 'self', inside script-src and before its closing
  // semicolon.
  EXPECT_NE(csp.find("script-src 'self' 'sha256-AAAA';"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  EXPECT_EQ(csp.find("script-src 'self' 'unsafe-inline'"), std::string::npos);
}

}  // namespace
}  // namespace larkspur::webui
