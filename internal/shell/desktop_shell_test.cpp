#include "internal/shell/desktop_shell.h"

#include <gtest/gtest.h>

namespace larkspur::shell {
namespace {

TEST(DesktopShell, OnlyOwnPagesCount) {
  struct Case {
    const char* url;
    bool own;
  };
  for (const Case& c : std::to_array<Case>({
           {"larkspur-ui://app/", true},
           {"larkspur-ui://app/splash.html", true},
           {"larkspur-ui://app/#/pet", true},
           {"larkspur-ui://app.evil/", false},
           {"larkspur-ui://appx/", false},
           {"larkspur://sort-folder?path=/x", false},
           {"https://example.com/larkspur-ui://app/", false},
           {"file:///home/u/index.html", false},
       })) {
    EXPECT_EQ(IsOwnURL(c.url), c.own) << c.url;
  }
  EXPECT_EQ(PageURL("/"), "larkspur-ui://app/");
  EXPECT_EQ(PageURL("splash.html"), "larkspur-ui://app/splash.html");
  EXPECT_TRUE(IsOwnURL(PageURL("/#/pet")));
}

TEST(DesktopShell, DispatchScriptIsAsciiAndWhole) {
  Json msg = {
      {"t", "event"}, {"name", "x"}, {"data", "</script>\u2028\"');alert(1)//中"}};
  std::string s = DispatchScript(msg);
  for (char c : s) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
  EXPECT_NE(s.find("\\u2028"), std::string::npos);
  EXPECT_NE(s.find("\\u4e2d"), std::string::npos);
  EXPECT_TRUE(s.starts_with("window.__larkspur&&"));
  // A file name that is not UTF-8 keeps its byte as a lone surrogate, and a
  // character beyond the basic plane becomes a surrogate pair.
  std::string odd = DispatchScript(Json{{"path", std::string("a\xff.txt")}, {"e", "\U0001F600"}});
  for (char c : odd) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
  EXPECT_NE(odd.find("a\\udcff.txt"), std::string::npos) << odd;
  EXPECT_NE(odd.find("\\ud83d\\ude00"), std::string::npos) << odd;
  EXPECT_TRUE(s.ends_with(");"));
}

}  // namespace
}  // namespace larkspur::shell
