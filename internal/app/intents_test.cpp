#include "internal/app/intents.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/app/app.h"
#include "internal/app/desktop.h"
#include "internal/appevent/appevent.h"
#include "internal/config/config.h"
#include "internal/notify/notify.h"
#include "internal/shellmenu/shellmenu.h"
#include "internal/splash/splash.h"
#include "internal/testutil/testutil.h"

namespace larkspur::app {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

// A folder tree: x/a.txt, x/sub/b.txt, y/ and z.txt.
struct Tree {
  testutil::TempDir dir;
  std::string x = dir.Path("x"), y = dir.Path("y");
  Tree() {
    fs::create_directories(x + "/sub");
    fs::create_directories(y);
    std::ofstream(x + "/a.txt") << "a";
    std::ofstream(x + "/sub/b.txt") << "b";
    std::ofstream(dir.Path("z.txt")) << "z";
  }
};

TEST(ResolveSortArgs, Cases) {
  Tree t;
  auto resolve = [](const V& argv) { return resolveSortArgs(cmdline::Parse(argv)); };
  // Two files: one folder intent on their common parent.
  std::optional<AppIntent> i = resolve({"--sort", t.x + "/a.txt", t.x + "/sub/b.txt"});
  ASSERT_TRUE(i);
  EXPECT_EQ(*i, (AppIntent{"sort-folder", t.x, {t.x + "/a.txt", t.x + "/sub/b.txt"}}));
  // The first folder intent wins.
  i = resolve({"--sort", t.x + "/a.txt", "--sort-folder", t.y});
  ASSERT_TRUE(i);
  EXPECT_EQ(*i, (AppIntent{"sort-folder", t.y, {t.y}}));
  // A bare folder path; missing paths are dropped before validation.
  i = resolve({t.x, "plain", "--sort-folder", t.dir.Path("missing")});
  ASSERT_TRUE(i);
  EXPECT_EQ(i->Root, t.x);
  EXPECT_FALSE(resolve({"--sort-folder", t.dir.Path("missing")}));
  EXPECT_FALSE(resolve({"--sort", "  ", "--tray-only"}));
  // Relative paths resolve against the working directory.
  std::string old = fs::current_path();
  fs::current_path(t.dir.path());
  i = resolve({"--sort-folder", "./x"});
  fs::current_path(old);
  ASSERT_TRUE(i);
  EXPECT_EQ(i->Root, t.x);
}

TEST(CommonParentDir, Cases) {
  EXPECT_EQ(commonParentDir({"/x/a.txt", "/x/sub/b.txt"}), "/x");
  EXPECT_EQ(commonParentDir({"/a/x", "/b/y"}), "/");
  EXPECT_EQ(commonParentDir({"/a/b/c"}), "/a/b");
  EXPECT_EQ(commonParentDir({}), "");
  EXPECT_TRUE(sameOrUnder("/a", "/a"));
  EXPECT_TRUE(sameOrUnder("/a", "/a/b"));
  EXPECT_FALSE(sameOrUnder("/a", "/ab"));
  // Files in /a/x and /b/y collapse to "/", which validation refuses.
  EXPECT_EQ(validateIntentRoot("sort-folder", "/", {}).error().message(),
            "intent: refusing filesystem root: /");
}

TEST(ValidateIntentRoot, Messages) {
  Tree t;
  struct Case {
    std::string root, want;
  };
  for (const Case& c : std::vector<Case>{
           {"", "intent: empty root"},
           {"rel/dir", "intent: root not absolute: rel/dir"},
           {t.x + "/a.txt", "intent: not a directory: " + t.x + "/a.txt"},
           {"/", "intent: refusing filesystem root: /"},
           {t.x + "/sub/..", ""},
       }) {
    base::Status st = validateIntentRoot("sort-folder", c.root, {});
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.want) << c.root;
  }
}

TEST(ParseDeepLink, Cases) {
  Tree t;
  std::string file = t.x + "/a.txt";
  struct Case {
    std::string link;
    std::optional<std::string> root;
  };
  std::string enc_x = t.x;
  for (const Case& c : std::vector<Case>{
           {"LARKSPUR://SORT-FOLDER?path=" + t.x, t.x},
           {" larkspur://sort-folder?path=" + enc_x + " ", t.x},
           {"larkspur://sort-folder?path=" + file, std::nullopt},
           {"larkspur://sort?path=" + file, file},
           {"larkspur://sort?path=" + t.x, std::nullopt},
           {"larkspur://other?path=" + t.x, std::nullopt},
           {"https://sort-folder?path=" + t.x, std::nullopt},
           {"larkspur://sort-folder", std::nullopt},
           {"larkspur://sort-folder/", std::nullopt},
           {"not a url", std::nullopt},
       }) {
    std::optional<AppIntent> i = parseDeepLink(c.link);
    EXPECT_EQ(i ? std::optional<std::string>(i->Root) : std::nullopt, c.root) << c.link;
  }
  // Percent-encoded query values and a path in the URL itself (its leading
  // "/" dropped, the rest taken from the working directory).
  fs::create_directories(t.dir.Path("with space"));
  std::optional<AppIntent> i =
      parseDeepLink("larkspur://sort-folder?path=" + t.dir.path() + "/with%20space");
  ASSERT_TRUE(i);
  EXPECT_EQ(i->Root, t.dir.Path("with space"));
  std::string old = fs::current_path();
  fs::current_path(t.dir.path());
  i = parseDeepLink("larkspur://sort-folder/y");
  fs::current_path(old);
  ASSERT_TRUE(i);
  EXPECT_EQ(i->Root, t.y);
  EXPECT_EQ(pathFromFileURI("file:///tmp/a%20b"), std::optional<std::string>("/tmp/a b"));
  EXPECT_FALSE(pathFromFileURI("/tmp/a"));
}

// Launch paths and links name exactly the folder they spell: a trailing
// blank or newline is never trimmed into another folder's name.
TEST(LaunchPaths, AreTakenByteForByte) {
  Tree t;
  fs::create_directories(t.dir.Path("Photos"));
  fs::create_directories(t.dir.Path("Shots "));
  struct Case {
    std::string arg;   // for --sort-folder
    std::string link;  // the same path in a deep link
    std::optional<std::string> root;
  };
  const std::string d = t.dir.path();
  for (const Case& c : std::vector<Case>{
           {d + "/Photos", "path=" + d + "/Photos", d + "/Photos"},
           {d + "/Photos ", "path=" + d + "/Photos%20", std::nullopt},
           {d + "/Photos\n", "path=" + d + "/Photos%0A", std::nullopt},
           {" " + d + "/Photos", "path=%20" + d + "/Photos", std::nullopt},
           {d + "/Shots ", "path=" + d + "/Shots%20", d + "/Shots "},
           {d + "/Shots", "path=" + d + "/Shots", std::nullopt},
       }) {
    std::optional<AppIntent> i = resolveSortArgs(cmdline::Parse({"--sort-folder", c.arg}));
    EXPECT_EQ(i ? std::optional<std::string>(i->Root) : std::nullopt, c.root) << c.arg;
    i = parseDeepLink("larkspur://sort-folder?" + c.link);
    EXPECT_EQ(i ? std::optional<std::string>(i->Root) : std::nullopt, c.root) << c.link;
  }
}

// ---- the queue, the hand-over and the tray --------------------------------

// Records the events App emits.
struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> list;
  int handle;
  Events() {
    handle = appevent::Attach([this](const std::string& n, const Json& d) {
      std::lock_guard lock(mu);
      list.emplace_back(n, d);
    });
  }
  ~Events() { appevent::Detach(handle); }
  V Names() {
    std::lock_guard lock(mu);
    V out;
    for (auto& [n, d] : list) out.push_back(n);
    return out;
  }
};

class FakeDesktop : public NullDesktop {
 public:
  std::atomic<int> shows{0}, hides{0};
  std::atomic<bool> visible{false};
  void ShowMainWindow() override {
    shows++;
    visible = true;
  }
  void HideMainWindow() override {
    hides++;
    visible = false;
  }
  bool MainWindowVisible() override { return visible; }
};

class FakeSplash : public splash::Window {
 public:
  std::mutex mu;
  V scripts;
  int closes = 0;
  void RunScript(const std::string& s) override {
    std::lock_guard lock(mu);
    scripts.push_back(s);
  }
  void Close() override {
    std::lock_guard lock(mu);
    closes++;
  }
};

struct AppFixture : ::testing::Test {
  testutil::ScopedHome home;
  Tree tree;
  Events events;
  std::shared_ptr<FakeDesktop> desk = std::make_shared<FakeDesktop>();
  App app;
  void SetUp() override { app.SetDesktop(desk); }
};

TEST_F(AppFixture, IntentsQueueUntilTheHandOverThenFlowAtOnce) {
  auto splash_window = std::make_shared<FakeSplash>();
  app.SetSplash(std::make_shared<splash::Splash>(splash_window));
  app.routeArgs({"--sort-folder", tree.x, "--scan-storage", tree.y}, false);
  app.queueValidatedIntent(AppIntent{"sort-folder", "/", {"/"}});  // rejected
  EXPECT_TRUE(events.Names().empty());
  auto start = std::chrono::steady_clock::now();
  app.RetryResources();
  app.RetryResources();  // ignored while the first run is in progress
  app.WaitBootstrap();
  auto took = std::chrono::steady_clock::now() - start;
  // At least 800 ms of splash and 300 ms at a full bar.
  EXPECT_GE(took, std::chrono::milliseconds(1100));
  EXPECT_EQ(events.Names(), (V{"app:sort-open", "app:storage-open", "larkspur:ready"}));
  EXPECT_EQ(events.list[0].second["root"], tree.x);
  EXPECT_EQ(events.list[1].second, tree.y);
  EXPECT_EQ(events.list[2].second, (Json{{"ready", true}}));
  EXPECT_EQ(splash_window->closes, 1);
  EXPECT_NE(splash_window->scripts.back().find("'100%'"), std::string::npos);
  EXPECT_GE(desk->shows, 1);
  // Later intents are emitted at once.
  app.routeArgs({tree.y}, false);
  EXPECT_EQ(events.Names().back(), "app:sort-open");
  // Entering again after the splash closed emits the degraded event without error.
  app.EnterAnyway();
  EXPECT_EQ(events.list.back().second, (Json{{"ready", false}, {"degraded", true}}));
  EXPECT_EQ(splash_window->closes, 1);
}

// The desktop's page loads on its own time: queued intents wait for it to
// listen as well as for the hand-over, whichever comes last, and go once.
TEST_F(AppFixture, IntentsWaitForTheListeningPageAndGoOnce) {
  for (bool page_first : {false, true}) {
    SCOPED_TRACE(page_first ? "page first" : "hand-over first");
    App a;
    a.SetDesktop(desk);
    a.SetWaitForPage(true);
    events.list.clear();
    a.routeArgs({"--sort-folder", tree.x, "--scan-storage", tree.y}, false);
    if (page_first) {
      a.PageListening();
      EXPECT_TRUE(events.Names().empty());
      a.OnReady();
      EXPECT_EQ(events.Names(),
                (V{"app:sort-open", "app:storage-open", "larkspur:ready"}));
    } else {
      a.OnReady();
      EXPECT_EQ(events.Names(), V{"larkspur:ready"});
      a.PageListening();
      EXPECT_EQ(events.Names(),
                (V{"larkspur:ready", "app:sort-open", "app:storage-open"}));
    }
    // A reloaded page does not get them again; later intents go at once.
    a.PageListening();
    a.EnterAnyway();
    V names = events.Names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "app:sort-open"), 1);
    a.routeArgs({"--sort-folder", tree.y}, true);
    EXPECT_EQ(events.Names().back(), "app:sort-open");
  }
}

// A second launch's relative paths are the caller's, not this process's.
TEST_F(AppFixture, RelativePathsResolveInTheCallersFolder) {
  app.flushPendingSort();
  app.routeArgs({"--sort-folder", "x"}, true, tree.dir.path());
  app.routeArgs({"--scan-storage", "y/"}, true, tree.dir.path());
  ASSERT_EQ(events.Names(), (V{"app:sort-open", "app:storage-open"}));
  EXPECT_EQ(events.list[0].second["root"], tree.x);
  EXPECT_EQ(events.list[1].second, tree.y);
}

TEST_F(AppFixture, TrayOnlyKeepsTheWindowHiddenAtTheHandOver) {
  app.SetTrayOnly(true);
  app.OnReady();
  EXPECT_EQ(desk->shows, 0);
  EXPECT_EQ(events.Names(), V{"larkspur:ready"});
}

// D-Bus activation of a start in the tray shows the window, at the
// hand-over when it comes before.
TEST_F(AppFixture, ActivationShowsTheWindowOnceReady) {
  app.SetTrayOnly(true);
  app.Activate();
  EXPECT_EQ(desk->shows, 0);
  app.OnReady();
  EXPECT_EQ(desk->shows, 1);
  app.Activate();
  EXPECT_EQ(desk->shows, 2);
}

TEST_F(AppFixture, SecondInstanceExtractRunsWithoutWindowOrIntent) {
  app.flushPendingSort();
  app.routeArgs({"--extract", tree.dir.Path("missing.zip")}, true);
  app.WaitBootstrap();
  EXPECT_EQ(desk->shows, 0);
  for (const std::string& n : events.Names()) EXPECT_NE(n, "app:sort-open");
  // A second launch with a folder shows the window and emits its intent.
  app.routeArgs({"--sort-folder", tree.x}, true);
  EXPECT_EQ(desk->shows, 1);
  EXPECT_EQ(events.Names().back(), "app:sort-open");
}

TEST_F(AppFixture, FileURIsAndDeepLinksFromAnyLaunch) {
  app.flushPendingSort();
  app.routeArgs({"file://" + tree.y, "larkspur://sort-folder?path=" + tree.x}, false);
  V names = events.Names();
  ASSERT_EQ(names, (V{"app:sort-open", "app:sort-open"}));
  EXPECT_EQ(events.list[0].second["root"], tree.y);
  EXPECT_EQ(events.list[1].second["root"], tree.x);
}

TEST_F(AppFixture, NotifySummaryHonoursSettingAndVisibility) {
  V sent;
  notify::Sender old = notify::SetSender([&](const std::string& t, const std::string& b) {
    sent.push_back(t + "|" + b);
    return base::Ok();
  });
  config::Config cfg = config::Defaults();
  cfg.NotifyEnabled = false;
  ASSERT_TRUE(config::Save(cfg).ok());
  app.notifySummary("T", "B");
  EXPECT_TRUE(sent.empty());
  cfg.NotifyEnabled = true;
  ASSERT_TRUE(config::Save(cfg).ok());
  desk->visible = true;
  app.notifySummary("T", "B");
  EXPECT_TRUE(sent.empty());
  desk->visible = false;
  app.notifySummary("T", "B");
  EXPECT_EQ(sent, V{"T|B"});
  EXPECT_EQ(events.Names(), (V{"tidy:notify", "tidy:notify", "tidy:notify"}));
  notify::SetSender(old);
}

TEST_F(AppFixture, TrayTidyPaths) {
  V sent;
  notify::Sender old = notify::SetSender([&](const std::string& t, const std::string& b) {
    sent.push_back(t + "|" + b);
    return base::Ok();
  });
  config::Config cfg = config::Defaults();
  cfg.NotifyEnabled = true;
  cfg.TrayDefaultFolder = "";
  cfg.LastSortDir = "";
  cfg.TrayAutoApply = false;
  ASSERT_TRUE(config::Save(cfg).ok());
  // Preview path without a folder: only the window.
  app.tidyFromTray();
  EXPECT_EQ(desk->shows, 1);
  EXPECT_TRUE(events.Names().empty());
  // Auto-apply on a deleted folder: one notification, no window.
  desk->visible = false;
  cfg.TrayAutoApply = true;
  cfg.TrayDefaultFolder = tree.dir.Path("gone");
  ASSERT_TRUE(config::Save(cfg).ok());
  app.tidyFromTray();
  app.WaitBootstrap();
  EXPECT_EQ(sent,
            V{"Tidy Failed|The default folder is unavailable — please set it again"});
  EXPECT_EQ(desk->shows, 1);
  // Auto-apply that moves files, in Chinese.
  sent.clear();
  cfg.Locale = "zh-CN";
  cfg.TrayDefaultFolder = tree.x;
  ASSERT_TRUE(config::Save(cfg).ok());
  std::ofstream(tree.x + "/photo.jpg") << "jpg";
  std::ofstream(tree.x + "/report.pdf") << "pdf";
  app.tidyFromTray();
  app.WaitBootstrap();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].starts_with("整理完成|已整理 ")) << sent[0];
  EXPECT_EQ(events.Names().back(), "tidy:history:updated");
  notify::SetSender(old);
}

// The tray's tidy says what it did in the right number and can be taken
// back from its notification.
TEST_F(AppFixture, TrayTidyNotificationCarriesUndo) {
  std::mutex mu;
  V sent;
  std::string label;
  std::function<void()> undo;
  notify::Sender old = notify::SetSender([&](const std::string& t, const std::string& b) {
    std::lock_guard lock(mu);
    sent.push_back(t + "|" + b);
    return base::Ok();
  });
  notify::ActionSender old_action =
      notify::SetActionSender([&](const std::string& t, const std::string& b,
                                  const std::string& l, std::function<void()> fn) {
        std::lock_guard lock(mu);
        sent.push_back(t + "|" + b);
        label = l;
        undo = std::move(fn);
        return base::Ok();
      });
  config::Config cfg = config::Defaults();
  cfg.Locale = "en";
  cfg.TrayAutoApply = true;
  cfg.TrayDefaultFolder = tree.y;
  ASSERT_TRUE(config::Save(cfg).ok());
  std::ofstream(tree.y + "/photo.jpg") << "jpg";
  desk->visible = false;
  app.tidyFromTray();
  app.WaitBootstrap();
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].starts_with("Tidy Complete|Tidied 1 file")) << sent[0];
    EXPECT_EQ(sent[0].find("files"), std::string::npos) << sent[0];
    EXPECT_EQ(label, "Undo");
    ASSERT_TRUE(undo);
  }
  EXPECT_FALSE(fs::exists(tree.y + "/photo.jpg"));
  undo();
  for (int i = 0; i < 200; i++) {
    {
      std::lock_guard lock(mu);
      if (sent.size() == 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], "Tidy Undone|1 file moved back");
  }
  EXPECT_TRUE(fs::exists(tree.y + "/photo.jpg"));
  notify::SetSender(old);
  notify::SetActionSender(old_action);
}

TEST_F(AppFixture, InstallOptionsApplyAndAreConsumed) {
  std::string dir = tree.dir.Path("install");
  fs::create_directories(dir);
  std::ofstream(dir + "/install.options")
      << "# chosen in the installer\nlaunchAtLogin=1\ncontextMenuEnabled = 0\n";
  // Actions installed before are removed when the file turns them off.
  ASSERT_TRUE(shellmenu::Enable("/usr/bin/larkspur", "en").ok());
  applyInstallOptions({"--apply-install-options", "--install-dir", dir});
  EXPECT_FALSE(fs::exists(dir + "/install.options"));
  config::Config cfg = config::Load().config;
  EXPECT_TRUE(cfg.LaunchAtLogin);
  EXPECT_FALSE(cfg.ContextMenuEnabled);
  EXPECT_FALSE(shellmenu::HasUserFileManagerActions(home.path() + "/.local/share"));
  // One-shot mode leaves the login item alone.
  EXPECT_FALSE(fs::exists(shellmenu::AutostartPath(home.path() + "/.config")));
  // Only comments: deleted without saving.
  std::ofstream(dir + "/install.options") << "# nothing\n";
  cfg.LaunchAtLogin = false;
  ASSERT_TRUE(config::Save(cfg).ok());
  applyInstallOptions({"--install-dir", dir});
  EXPECT_FALSE(fs::exists(dir + "/install.options"));
  EXPECT_FALSE(config::Load().config.LaunchAtLogin);
}

// The per-user file-manager scripts are written only when the user turns
// the menu on, and go when it is turned off; a start with the menu on by
// default writes nothing. Everything goes to the XDG folders.
TEST_F(AppFixture, SaveConfigSyncsAutostartAndActionsInWindowedMode) {
  const std::string config_home = home.path() + "/conf",
                    data_home = home.path() + "/data";
  setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
  setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  app.SetWindowed(true);
  syncIntegrationsFromConfig(config::Defaults(), true);
  EXPECT_FALSE(shellmenu::HasUserFileManagerActions(data_home));
  struct Step {
    bool login, menu, want_login, want_scripts;
  } steps[] = {
      {true, true, true, false},     // on by default, never asked for
      {false, false, false, false},  // off
      {true, true, true, true},      // turned on
      {true, true, true, true},      // kept on
      {false, false, false, false},  // turned off again
  };
  for (const Step& st : steps) {
    config::Config cfg = config::Defaults();
    cfg.LaunchAtLogin = st.login;
    cfg.ContextMenuEnabled = st.menu;
    ASSERT_TRUE(app.SaveConfig(cfg).ok());
    EXPECT_EQ(fs::exists(shellmenu::AutostartPath(config_home)), st.want_login);
    EXPECT_EQ(shellmenu::HasUserFileManagerActions(data_home), st.want_scripts);
  }
  EXPECT_FALSE(fs::exists(home.path() + "/.local"));
  EXPECT_FALSE(fs::exists(home.path() + "/.config"));
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DATA_HOME");
}

class PetDesktop : public FakeDesktop {
 public:
  std::optional<bool> pet_visible;
  bool HasPet() override { return true; }
  void SetPetVisible(bool v) override { pet_visible = v; }
};

TEST_F(AppFixture, SaveConfigSwitchesThePet) {
  auto pet = std::make_shared<PetDesktop>();
  app.SetDesktop(pet);
  config::Config cfg = config::Defaults();
  cfg.PetEnabled = true;
  ASSERT_TRUE(app.SaveConfig(cfg).ok());
  // On: the pet page is asked whether it wants to be shown.
  ASSERT_EQ(events.Names(), V{"pet:refresh"});
  EXPECT_EQ(events.list[0].second, true);
  EXPECT_FALSE(pet->pet_visible);
  cfg.PetEnabled = false;
  ASSERT_TRUE(app.SaveConfig(cfg).ok());
  EXPECT_EQ(pet->pet_visible, std::optional<bool>(false));
  // Without a pet window nothing happens.
  app.SetDesktop(desk);
  cfg.PetEnabled = true;
  ASSERT_TRUE(app.SaveConfig(cfg).ok());
  EXPECT_EQ(events.Names().size(), 1u);
}

}  // namespace
}  // namespace larkspur::app
