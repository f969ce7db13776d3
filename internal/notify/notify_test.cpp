/*
 * Tests the notify helpers and sender switching. Each test installs a recording sender and
 * restores the previous one at the end, so later tests see the default again.
 */
#include "internal/notify/notify.h"

#include <gtest/gtest.h>

namespace larkspur::notify {
namespace {

TEST(Sanitize, OneLineTrimmed) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : std::to_array<Case>({
           {"a\r\nb", "a b"},
           {"a\rb\nc", "a b c"},
           {"a\n\nb", "a  b"},
           {"  \n say \"hi\"\n ", "say \"hi\""},
           {"", ""},
       })) {
    EXPECT_EQ(Sanitize(c.in), c.want) << c.in;
  }
}

TEST(AppleScriptEscape, BackslashesAndQuotes) {
  EXPECT_EQ(appleScriptEscape(R"(C:\dir "x")"), R"(C:\\dir \"x\")");
  EXPECT_EQ(appleScriptEscape("plain"), "plain");
}

TEST(Send, GoesThroughTheReplaceableSender) {
  std::string got;
  Sender old = SetSender([&](const std::string& t, const std::string& b) {
    got = t + "|" + b;
    return base::Ok();
  });
  EXPECT_TRUE(Send("T", "B").ok());
  EXPECT_EQ(got, "T|B");
  SetSender(old);
}

TEST(SendAction, FallsBackToThePlainSenderUntilReplaced) {
  std::string got;
  Sender old = SetSender([&](const std::string& t, const std::string& b) {
    got = t + "|" + b;
    return base::Ok();
  });
  // The default action sender drops the label and callback and reaches the replaced plain sender.
  EXPECT_TRUE(SendAction("T", "B", "Undo", [] {}).ok());
  EXPECT_EQ(got, "T|B");
  int pressed = 0;
  ActionSender prev = SetActionSender(
      [&](const std::string&, const std::string&, const std::string& label,
          std::function<void()> on_action) {
        got = label;
        on_action();
        return base::Ok();
      });
  // The installed action sender calls the callback at once, so one press is counted.
  EXPECT_TRUE(SendAction("T", "B", "Undo", [&] { pressed++; }).ok());
  EXPECT_EQ(got, "Undo");
  EXPECT_EQ(pressed, 1);
  SetActionSender(prev);
  SetSender(old);
}

}  // namespace
}  // namespace larkspur::notify
