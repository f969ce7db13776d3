#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/serve_fixture.h"

namespace larkspur::e2e {
namespace {

// The built interface is compiled into the program and served at / with its
// content types, caching and policy; index.html runs no inline script, the
// stand-alone pages only the inline scripts whose hashes the policy names.
TEST(WebUIEndToEndTest, ServesTheBuiltInterface) {
  testutil::TempDir home;
  ServeProcess server(home.path());
  ASSERT_GT(server.port(), 0);
  httplib::Client client = server.Client();

  auto index = client.Get("/");
  ASSERT_TRUE(index);
  ASSERT_EQ(index->status, 200);
  EXPECT_EQ(index->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(index->get_header_value("Cache-Control"), "no-cache");
  EXPECT_EQ(index->get_header_value("X-Content-Type-Options"), "nosniff");
  const std::string csp = index->get_header_value("Content-Security-Policy");
  EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << csp;
  const size_t from = csp.find("script-src 'self'");
  ASSERT_NE(from, std::string::npos) << csp;
  const std::string scripts = csp.substr(from, csp.find(';', from) - from);
  EXPECT_EQ(scripts.find("unsafe"), std::string::npos) << csp;
  EXPECT_EQ(index->body.find("has not been built"), std::string::npos);
  // No inline script: every script element of the page has a src.
  std::smatch m;
  std::regex script(R"(<script([^>]*)>)");
  for (auto it = std::sregex_iterator(index->body.begin(), index->body.end(), script);
       it != std::sregex_iterator(); ++it) {
    EXPECT_NE((*it)[1].str().find("src="), std::string::npos) << index->body;
  }
  ASSERT_TRUE(std::regex_search(index->body, m, std::regex(R"(src="(/assets/[^"]+\.js)\")")))
      << index->body;

  auto js = client.Get(m[1].str());
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");

  for (const char* page : {"/splash.html", "/update/en.html", "/update/zh-CN.html"}) {
    auto res = client.Get(page);
    ASSERT_TRUE(res) << page;
    EXPECT_EQ(res->status, 200) << page;
    EXPECT_NE(res->body.find("<script>"), std::string::npos) << page;
  }
  EXPECT_NE(csp.find("'sha256-"), std::string::npos) << csp;
  auto missing = client.Get("/assets/nothing-here.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

}  // namespace
}  // namespace larkspur::e2e
