/*
 * Checks that emitted events reach each attached sink only until it is detached, and that
 * delivered page events reach only listeners registered under that exact name.
 */
#include "internal/appevent/appevent.h"

#include <gtest/gtest.h>

namespace larkspur::appevent {
namespace {

TEST(AppEventTest, EmitReachesEverySinkUntilDetached) {
  Emit("nobody:listens", {{"x", 1}});  // no sink: nothing happens
  std::vector<std::string> a, b;
  int ha = Attach([&](const std::string& n, const Json& d) { a.push_back(n + d.dump()); });
  int hb = Attach([&](const std::string& n, const Json&) { b.push_back(n); });
  Emit("tidy:execute:progress", {{"done", 1}, {"total", 2}});
  Detach(ha);
  Emit("tidy:history:updated");
  Detach(hb);
  // Sink a was detached before the second Emit, so it holds one entry, while b saw both events in
  // emit order.
  EXPECT_EQ(a, std::vector<std::string>{R"(tidy:execute:progress{"done":1,"total":2})"});
  EXPECT_EQ(b, (std::vector<std::string>{"tidy:execute:progress", "tidy:history:updated"}));
}

TEST(AppEventTest, DeliverReachesListenersOfThatName) {
  int got = 0;
  // Adding 1 when "show" is true and 10 otherwise makes got == 1 prove a single call with the
  // right data: "pet:click" and the Deliver after Off added nothing.
  int h = On("pet:ready", [&](const Json& d) { got += d.value("show", false) ? 1 : 10; });
  Deliver("pet:ready", {{"show", true}});
  Deliver("pet:click", nullptr);
  Off(h);
  Deliver("pet:ready", {{"show", true}});
  EXPECT_EQ(got, 1);
}

}  // namespace
}  // namespace larkspur::appevent
