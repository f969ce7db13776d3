/*
 * Checks the splash's progress script and that a closed splash ignores later calls, using a window
 * fake that records each script it runs and counts its closes.
 */
#include "internal/splash/splash.h"

#include <gtest/gtest.h>

#include <vector>

namespace larkspur::splash {
namespace {

class FakeWindow : public Window {
 public:
  void RunScript(const std::string& s) override { scripts.push_back(s); }
  void Close() override { closes++; }
  std::vector<std::string> scripts;
  int closes = 0;
};

// Fractions are cut down, not rounded, then clamped: 0.567 gives 56%, 0.999 gives 99%, 1.7 gives
// 100% and -0.2 gives 0%.
TEST(ProgressScript, TruncatesAndClamps) {
  struct Case {
    double fraction;
    const char* want;
  };
  for (const Case& c : std::to_array<Case>({
           {0.567, "'56%'"},
           {1.4, "'100%'"},
           {1.7, "'100%'"},
           {-0.2, "'0%'"},
           {0, "'0%'"},
           {0.999, "'99%'"},
       })) {
    EXPECT_NE(ProgressScript(c.fraction).find(c.want), std::string::npos) << c.fraction;
  }
}

TEST(Splash, OperationsStopOnceClosed) {
  auto w = std::make_shared<FakeWindow>();
  Splash s(w);
  s.SetProgress(0.5);
  s.ShowButtons();
  s.HideButtons();
  ASSERT_EQ(w->scripts.size(), 3u);
  EXPECT_NE(w->scripts[1].find("classList.add('visible')"), std::string::npos);
  EXPECT_NE(w->scripts[2].find("classList.remove('visible')"), std::string::npos);
  // The second Close must not reach the window, and the SetProgress after it must add no script.
  s.Close();
  s.Close();
  s.SetProgress(1);
  EXPECT_EQ(w->closes, 1);
  EXPECT_EQ(w->scripts.size(), 3u);
  EXPECT_TRUE(s.closed());
}

}  // namespace
}  // namespace larkspur::splash
