#include "internal/shell/wirejson.h"

#include <gtest/gtest.h>

namespace larkspur::shell {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

Json Parse(std::string_view text) {
  Json out;
  WireParseError error;
  EXPECT_TRUE(ParseWire(text, out, error)) << text << ": " << error.message;
  return out;
}

// Ordinary JSON reads as the library reads it, and writes back the same text.
TEST(WireJSONTest, AgreesWithTheLibrary) {
  const char* kTexts[] = {
      R"({"id":1234567890,"args":["a",true,false,null,-5,1.5,1e3,18446744073709551615]})",
      R"({"b":1,"a":{"z":[],"y":{}},"c":"\u00e9\u4e2d\ud83d\ude00\n\t\"\\/\u0001"})",
      R"([-0,0.25,-9223372036854775808,18446744073709551616,"日本語 ✓"])",
      " [ 1 , { \"k\" : [ ] } ] ",
  };
  for (const char* text : kTexts) {
    Json mine = Parse(text);
    Json theirs = Json::parse(text);
    EXPECT_EQ(mine, theirs) << text;
    EXPECT_EQ(DumpWire(mine), theirs.dump()) << text;
  }
}

// Members keep their order, a repeated key keeps its last value in its first
// place, also in an object of many keys.
TEST(WireJSONTest, ObjectsKeepOrderAndLastValue) {
  EXPECT_EQ(DumpWire(Parse(R"({"b":1,"a":2,"b":3,"c":{"x":1,"x":[2]}})")),
            R"({"b":3,"a":2,"c":{"x":[2]}})");
  std::string text = "{";
  for (int i = 0; i < 50000; i++)
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k7\":-1}";
  Json j = Parse(text);
  ASSERT_EQ(j.size(), 50000u);
  EXPECT_EQ(j.begin().key(), "k0");
  EXPECT_EQ(j["k7"], -1);
  EXPECT_EQ(j["k49999"], 49999);
}

// Bytes that are not UTF-8 travel as \udcXX and come back as the same bytes.
TEST(WireJSONTest, UndecodableBytesRoundTrip) {
  const std::string name = "caf\xe9 \xff\xfe r\xc3\xa9sum\xc3\xa9 \xe2\x82 \xed\xa0\x80.txt";
  const Json value = {{"sourceRel", "dir\x80/" + name}, {"k\xff", 1}};
  const std::string text = DumpWire(value);
  EXPECT_EQ(text,
            R"({"sourceRel":"dir\udc80/caf\udce9 \udcff\udcfe résumé \udce2\udc82 )"
            R"(\udced\udca0\udc80.txt","k\udcff":1})");
  EXPECT_EQ(Parse(text), value);
  // A page that turns the escapes into characters and back sends the same.
  EXPECT_EQ(Parse(R"(["\uDCE9\udc80x", "\ud83d\ude00"])"),
            Json::array({"\xe9\x80x", "\xf0\x9f\x98\x80"}));
}

TEST(WireJSONTest, RefusesMalformedAndDeepText) {
  struct Case {
    std::string text;
    bool too_deep;
  };
  std::string deep_ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(Parse(deep_ok).dump(), deep_ok);
  const Case kCases[] = {
      {std::string(129, '[') + std::string(129, ']'), true},
      {std::string(50000, '['), true},
      {Repeat("{\"a\":", 200), true},
      {"", false},
      {"{not json", false},
      {"[1,]", false},
      {"[01]", false},
      {"\"\\ud800\"", false},       // a high surrogate alone
      {"\"\\udc10\"", false},       // a low surrogate that is no byte
      {"\"a\nb\"", false},          // a raw control character
      {"[1e999]", false},
      {"{} x", false},
  };
  for (const Case& c : kCases) {
    Json out;
    WireParseError error;
    EXPECT_FALSE(ParseWire(c.text, out, error)) << c.text.substr(0, 40);
    EXPECT_EQ(error.too_deep, c.too_deep) << c.text.substr(0, 40);
    EXPECT_FALSE(error.message.empty());
  }
}

}  // namespace
}  // namespace larkspur::shell
