#include "internal/shell/desktop_shell.h"

#include <gtest/gtest.h>

#include "internal/shell/jsonstream.h"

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

// A call's answer written from its record gives the very script the Json
// value of the same answer gives: escapes of non-ASCII text and of bytes that
// are not UTF-8 included, over many pieces of the stream.
TEST(DesktopShell, ResultScriptMatchesTheValuesScript) {
  std::vector<std::string> names;
  for (int i = 0; i < 30000; i++) {
    names.push_back(i % 3 == 0 ? "文件 " + std::to_string(i) + ".pdf"
                    : i % 3 == 1 ? "odd\xff\x80 " + std::to_string(i) + " \U0001F600"
                                 : "plain \"quoted\"\t" + std::to_string(i));
  }
  CallResult streamed;
  streamed.has_value = true;
  streamed.write = [&names](JsonStream& out) {
    out.BeginObject();
    out.Key("names");
    out.BeginArray();
    for (const std::string& n : names) out.String(n);
    out.EndArray();
    out.Key("ratio");
    out.Double(0.8333333333333334);
    out.EndObject();
  };
  Json value = {{"names", names}, {"ratio", 0.8333333333333334}};
  Json seq = 42;
  std::string want = DispatchScript(
      Json{{"t", "result"}, {"seq", seq}, {"ok", true}, {"value", value}});
  EXPECT_EQ(ResultScript(seq, streamed), want);

  CallResult plain;
  plain.has_value = true;
  plain.value = value;
  EXPECT_EQ(ResultScript(seq, plain), want);

  CallResult none;
  EXPECT_EQ(ResultScript("s1", none),
            DispatchScript(Json{{"t", "result"}, {"seq", "s1"}, {"ok", true}, {"value", nullptr}}));

  CallResult failed;
  failed.kind = CallResult::Kind::kFailed;
  failed.error = "没有 \xfe";
  EXPECT_EQ(ResultScript(nullptr, failed),
            DispatchScript(Json{{"t", "result"}, {"seq", nullptr}, {"ok", false},
                                {"error", failed.error}}));
}

// The pet goes to a screen corner clear of the main window, or back where
// the user put it when that place is still clear and on screen.
TEST(DesktopShell, PlaceAwayKeepsClearOfTheOtherWindow) {
  const Rect screen{0, 0, 1280, 800};
  const Rect centred{180, 90, 920, 620};
  struct Case {
    const char* name;
    Rect avoid;
    std::optional<Rect> saved;
    Rect want;
  } cases[] = {
      {"centred window: bottom right", centred, std::nullopt, {1108, 628, 160, 160}},
      {"window at the bottom right: top left",
       {600, 300, 680, 500},
       std::nullopt,
       {12, 12, 160, 160}},
      {"window on the left half: a right corner",
       {0, 0, 640, 800},
       std::nullopt,
       {1108, 628, 160, 160}},
      {"the user's place", centred, Rect{10, 620, 0, 0}, {10, 620, 160, 160}},
      {"the user's place under the window",
       centred,
       Rect{500, 300, 0, 0},
       {1108, 628, 160, 160}},
      {"the user's place off screen",
       centred,
       Rect{1250, 10, 0, 0},
       {1108, 628, 160, 160}},
  };
  for (const Case& c : cases) {
    Rect got = PlaceAway(screen, c.avoid, 160, 160, c.saved);
    EXPECT_EQ(got, c.want) << c.name << ": " << got.x << "," << got.y;
    bool overlaps = got.x < c.avoid.x + c.avoid.width && c.avoid.x < got.x + got.width &&
                    got.y < c.avoid.y + c.avoid.height && c.avoid.y < got.y + got.height;
    EXPECT_FALSE(overlaps) << c.name;
  }
  // A window over the whole screen: the corner it covers least.
  EXPECT_EQ(PlaceAway(screen, {0, 0, 1200, 800}, 160, 160, std::nullopt),
            (Rect{1108, 628, 160, 160}));
  // A work area that does not start at 0 (a panel on top).
  EXPECT_EQ(PlaceAway({0, 32, 1280, 768}, {0, 32, 900, 768}, 160, 160, std::nullopt),
            (Rect{1108, 628, 160, 160}));
}

}  // namespace
}  // namespace larkspur::shell
