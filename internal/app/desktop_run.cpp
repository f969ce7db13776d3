// The windowed application on our GTK shell, and the one-shot modes that run
// before it.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "internal/app/app.h"
#include "internal/app/desktop.h"
#include "internal/appevent/appevent.h"
#include "internal/archiver/archiver.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/cmdline/cmdline.h"
#include "internal/config/config.h"
#include "internal/i18n/i18n.h"
#include "internal/macwindow/macwindow.h"
#include "internal/notify/notify.h"
#include "internal/shell/desktop_shell.h"
#include "internal/shell/tray.h"
#include "internal/shellmenu/shellmenu.h"
#include "internal/splash/splash.h"
#include "internal/updater/flow.h"
#include "internal/watch/list.h"

namespace larkspur::app {
namespace {

bool IsWebAddress(const std::string& url) {
  return url.starts_with("http://") || url.starts_with("https://") ||
         url.starts_with("mailto:");
}

std::string InterfaceLocale() {
  std::string locale = i18n::DetectSystemLocale();
  config::LoadResult loaded = config::Load();
  if (!loaded.error && !loaded.config.Locale.empty()) locale = loaded.config.Locale;
  return locale;
}

// Where the user last dragged the pet: "x y" in the data folder.
std::string PetPlacePath() {
  base::Result<std::string> dir = config::AppDataDir();
  return dir.ok() ? base::Join({*dir, "pet-position"}) : "";
}

std::optional<shell::Rect> LoadPetPlace() {
  std::string path = PetPlacePath();
  if (path.empty()) return std::nullopt;
  std::ifstream in(path);
  shell::Rect r;
  if (!(in >> r.x >> r.y)) return std::nullopt;
  return r;
}

void SavePetPlace(const shell::Rect& r) {
  std::string path = PetPlacePath();
  if (path.empty()) return;
  (void)base::WriteFileAtomic(path, fmt::format("{} {}\n", r.x, r.y), 0600);
}

class GtkDesktop : public Desktop {
 public:
  explicit GtkDesktop(shell::DesktopShell& shell) : shell_(shell) {}

  int main = 0;
  int pet = 0;

  std::string OpenFolderDialog() override {
    return shell_.ChooseFolder(i18n::T(InterfaceLocale(), "chooser.folder"));
  }
  std::vector<std::string> OpenArchiveDialog() override {
    std::string locale = InterfaceLocale();
    return shell_.ChooseFiles(i18n::T(locale, "chooser.archives"), false,
                              {"*.zip", "*.tar.gz", "*.tgz", "*.ZIP"},
                              i18n::T(locale, "chooser.archiveFilter"));
  }
  std::vector<std::string> OpenFilesOrFoldersDialog() override {
    return shell_.ChooseFiles(i18n::T(InterfaceLocale(), "chooser.filesOrFolders"), true,
                              {});
  }
  // Only web addresses go to the browser: any other scheme would hand the
  // text to whatever program claims it.
  void OpenURL(const std::string& url) override { (void)OpenInBrowser(url); }
  bool OpenInBrowser(const std::string& url) override {
    if (IsWebAddress(url)) return shell::DesktopShell::OpenURI(url);
    base::Logf("[shell] refused to open non-web address: {}", url);
    return false;
  }
  // A folder opens in the file manager; anything else is only selected
  // there, so that the call never starts a program.
  void OpenDirectory(const std::string& path) override {
    if (isDir(path)) {
      shell::DesktopShell::OpenPath(path);
    } else {
      shell::DesktopShell::Reveal(path);
    }
  }
  void RevealPath(const std::string& path) override { shell::DesktopShell::Reveal(path); }
  void WindowMinimize() override { shell_.Minimize(main); }
  void WindowToggleMaximize() override { shell_.ToggleMaximize(main); }
  // The window's close button: the program keeps running in the tray when
  // the settings ask for it and there is a tray to come back from;
  // otherwise closing quits.
  void WindowClose() override {
    if (!CloseKeepsRunning()) {
      shell_.Quit();
      return;
    }
    HideMainWindow();
  }
  static bool CloseKeepsRunning() {
    return config::Load().config.CloseToTray && shell::TrayHostAvailable();
  }
  bool WindowIsMaximized() override { return shell_.IsMaximized(main); }
  double TrafficLightSafeInset() override { return macwindow::TrafficLightSafeInset(); }
  // The pet comes and goes with the main window, at a corner clear of it or
  // where the user last put it.
  void ShowMainWindow() override {
    shell_.Show(main);
    if (pet != 0 && pet_wanted) ShowPet();
  }
  void ShowPet() {
    shell_.ShowAwayFrom(pet, main, LoadPetPlace(),
                        [](const shell::Rect& r) { SavePetPlace(r); });
  }
  void HideMainWindow() override {
    shell_.Hide(main);
    if (pet != 0) shell_.Hide(pet);
  }
  bool MainWindowVisible() override { return shell_.IsVisible(main); }
  bool HasPet() override { return pet != 0; }
  void SetPetVisible(bool visible) override {
    if (pet == 0) return;
    if (visible) {
      shell_.Show(pet);
    } else {
      shell_.Hide(pet);
    }
  }
  // The page's answer to "pet:ready": the pet shows when it is switched on
  // and the main window is up (a start in the tray shows nothing else).
  void ApplyPetReady(bool show) {
    pet_wanted = show;
    if (show && MainWindowVisible()) {
      ShowPet();
    } else {
      SetPetVisible(false);
    }
  }
  std::atomic<bool> pet_wanted{false};
  void Quit() override { shell_.Quit(); }

 private:
  shell::DesktopShell& shell_;
};

class SplashWindow : public splash::Window {
 public:
  SplashWindow(shell::DesktopShell& shell, int id) : shell_(shell), id_(id) {}
  void RunScript(const std::string& script) override { shell_.RunScript(id_, script); }
  void Close() override { shell_.Close(id_); }

 private:
  shell::DesktopShell& shell_;
  int id_;
};

// The update window: the update page of the interface locale in a small
// window of its own, created when the flow first shows it.
class UpdateWindow : public updater::Window {
 public:
  UpdateWindow(shell::DesktopShell& shell, Desktop& desk, std::string locale)
      : shell_(shell), desk_(desk), locale_(std::move(locale)) {}

  // Both run on the main thread without waiting for it: the flow may end
  // after the run loop has.
  void Show() override {
    shell_.Post([this] {
      if (id_ != 0) {
        shell_.Show(id_);
        return;
      }
      shell::WindowOptions o;
      o.title = i18n::T(locale_, "updater.title");
      o.width = 620;
      o.height = 480;
      o.min_width = 460;
      o.min_height = 360;
      o.path = i18n::UpdaterPage(locale_);
      o.close_hides = true;
      // The window's close button is the page's "close".
      o.on_close = [] { appevent::Deliver("updater:user:cancel", nullptr); };
      id_ = shell_.CreateWindow(o);
    });
  }
  void Close() override {
    shell_.Post([this] {
      if (id_ == 0) return;
      shell_.Close(id_);
      id_ = 0;
    });
  }
  void OpenURL(const std::string& url) override { desk_.OpenURL(url); }

 private:
  shell::DesktopShell& shell_;
  Desktop& desk_;
  std::string locale_;
  int id_ = 0;  // main thread only
};

std::string TrayIconDir() {
  std::string dir = std::string(g_get_user_runtime_dir()) + "/larkspur";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::ofstream(dir + "/larkspur-tray.svg") << shell::kTrayIconSVG;
  return dir;
}

void StartWindowed(App& app, shell::DesktopShell& shell, GtkDesktop& desk) {
  app.SetWindowed(true);
  notify::UseDesktopSender("Larkspur");
  std::string locale = InterfaceLocale();

  shell::MenuLabels labels;
  labels.about = i18n::T(locale, "menu.about");
  labels.check_update = i18n::T(locale, "menu.checkUpdate");
  labels.quit = i18n::T(locale, "menu.quit");
  labels.edit = i18n::T(locale, "menu.edit");
  labels.undo = i18n::T(locale, "menu.undo");
  labels.redo = i18n::T(locale, "menu.redo");
  labels.cut = i18n::T(locale, "menu.cut");
  labels.copy = i18n::T(locale, "menu.copy");
  labels.paste = i18n::T(locale, "menu.paste");
  labels.select_all = i18n::T(locale, "menu.selectAll");
  shell.SetMenu(labels);

  shell::WindowOptions splash_opts;
  splash_opts.path = "/splash.html";
  splash_opts.frameless = true;
  splash_opts.resizable = false;
  splash_opts.always_on_top = true;
  splash_opts.transparent = true;
  splash_opts.skip_taskbar = true;
  int splash_id = shell.CreateWindow(splash_opts);
  app.SetSplash(
      std::make_shared<splash::Splash>(std::make_shared<SplashWindow>(shell, splash_id)));

  shell::WindowOptions main_opts;
  main_opts.hidden = true;
  main_opts.frameless = true;
  main_opts.close_hides = true;
  main_opts.on_close = [&shell, &desk] {
    if (!GtkDesktop::CloseKeepsRunning()) {
      shell.Quit();
      return;
    }
    if (desk.pet != 0) shell.Hide(desk.pet);
  };
  main_opts.on_drop = [](const std::vector<std::string>& paths) {
    base::Logf("[drop] WindowFilesDropped: {} files (ignored on Larkspur)", paths.size());
  };
  main_opts.on_shown = [] {
    macwindow::KeepTrafficLightsAligned();
    std::thread([] {
      for (int ms : {200, 800, 1800}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        appevent::Emit("shell:traffic-light-inset", macwindow::TrafficLightSafeInset());
      }
    }).detach();
  };
  desk.main = shell.CreateWindow(main_opts);

  config::LoadResult loaded = config::Load();
  if (!loaded.error && loaded.config.PetEnabled) {
    shell::WindowOptions pet;
    pet.title = "Larkspur";
    pet.width = pet.height = 160;
    pet.min_width = pet.min_height = 120;
    pet.path = "/#/pet";
    pet.hidden = true;
    pet.frameless = true;
    pet.resizable = false;
    pet.always_on_top = true;
    pet.transparent = true;
    pet.skip_taskbar = true;
    pet.close_hides = true;
    pet.on_drop = [&app](const std::vector<std::string>& paths) {
      for (const std::string& p : paths) {
        base::Logf("[drop] pet: {}", p);
        if (std::optional<AppIntent> i = appIntentFromPath(p)) {
          if (i->Action == "sort-folder") app.routeSortIntent(*i);
        }
      }
    };
    desk.pet = shell.CreateWindow(pet);
    appevent::On("pet:ready", [&desk](const Json& data) {
      desk.ApplyPetReady(data.is_object() && data.value("show", false));
    });
    appevent::On("pet:click", [&app](const Json&) { app.showMainWindow(); });
  }

  // With no language chosen the tray speaks the system's, as the
  // notifications do.
  std::string tray_locale = i18n::ChosenLocale(loaded.error ? "" : loaded.config.Locale);
  shell::TrayItems tray;
  tray.tidy = i18n::T(tray_locale, "tray.tidy");
  tray.show_window = i18n::T(tray_locale, "tray.showWindow");
  tray.quit = i18n::T(tray_locale, "tray.quit");
  tray.on_tidy = [&app] { app.tidyFromTray(); };
  tray.on_show = [&app] { app.showMainWindow(); };
  tray.on_quit = [&shell] { shell.Quit(); };
  tray.pause_watching = i18n::T(tray_locale, "watch.pause");
  tray.on_pause_watching = [&app](bool paused) {
    std::thread([&app, paused] { (void)app.WatchPauseAll(paused); }).detach();
  };
  shell::CreateTray(TrayIconDir(), tray);
  if (base::Result<watch::WatchList> list = watch::Load(); list.ok()) {
    shell::SetTrayWatchPaused(list->Paused);
  }
  // The list may be paused or resumed elsewhere (the settings, another
  // process); the tray's check follows it.
  appevent::Attach([&shell](const std::string& name, const Json& data) {
    if (name != "watch:changed" || !data.is_object()) return;
    bool paused = data.value("paused", false);
    shell.Post([paused] { shell::SetTrayWatchPaused(paused); });
  });

  app.ConfigureUpdater(LARKSPUR_UPDATE_PUBLIC_KEY);
  app.SetUpdateWindow(std::make_shared<UpdateWindow>(shell, desk, locale));
  app.SetRestartHook([&shell] { shell.Quit(); });

  appevent::On("app:listening", [&app](const Json&) { app.PageListening(); });
  appevent::On("splash:retry", [&app](const Json&) { app.RetryResources(); });
  appevent::On("splash:enter", [&app](const Json&) {
    std::thread([&app] { app.EnterAnyway(); }).detach();
  });
  // The run loop is up once this returns; the services start from it.
  shell.Post([&app] { app.ServiceStartup(); });
}

}  // namespace

int RunDesktop(const std::vector<std::string>& args) {
  if (std::string bad = cmdline::FirstUnknownOption(args); !bad.empty()) {
    std::fprintf(stderr, "larkspur: unknown option %s\n", bad.c_str());
    PrintUsage(stderr);
    return 2;
  }
  cmdline::Args parsed = cmdline::Parse(args);
  if (parsed.uninstall_cleanup) {
    (void)shellmenu::Disable();
    return 0;
  }
  if (parsed.apply_install_options) {
    applyInstallOptions(args);
    return 0;
  }
  if (!parsed.extract.empty() || !parsed.compress.empty()) {
    notify::UseDesktopSender("Larkspur");
    return !parsed.extract.empty() ? archiver::OneShotExtract(parsed.extract)
                                   : archiver::OneShotCompress(parsed.compress);
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(
        stderr,
        "Error: cannot open a display (start with --serve to use a browser instead)\n");
    return 1;
  }
  App app;
  app.SetWaitForPage(true);
  shell::Registry registry;
  app.Bind(registry);
  std::unique_ptr<GtkDesktop> desk;
  shell::DesktopShell* shell_holder = nullptr;
  shell::DesktopShell::Hooks hooks;
  hooks.startup = [&](shell::DesktopShell& s) {
    desk = std::make_unique<GtkDesktop>(s);
    // A non-owning handle: the desktop lives until the run ends.
    app.SetDesktop(std::shared_ptr<Desktop>(desk.get(), [](Desktop*) {}));
    StartWindowed(app, s, *desk);
  };
  hooks.command_line = [&](const std::vector<std::string>& a, bool first,
                           const std::string& cwd) {
    if (first) {
      app.SetTrayOnly(cmdline::Parse(a).tray_only);
      app.routeArgs(a, false, cwd);
      return;
    }
    base::Logf("[intent] second instance args: [{}]", fmt::join(a, " "));
    app.routeArgs(a, true, cwd);
  };
  hooks.open = [&](const std::vector<std::string>& paths) {
    for (const std::string& p : paths) {
      if (!p.starts_with("/")) {
        app.routeArgs({p}, true);  // a link
      } else if (std::optional<AppIntent> i = appIntentFromPath(p)) {
        app.routeSortIntent(*i);
      }
    }
  };
  hooks.activate = [&] { app.Activate(); };
  hooks.about = [&] {
    AppInfo info = app.GetAppInfo();
    GtkWidget* dlg = gtk_about_dialog_new();
    gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dlg), info.Name.c_str());
    gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dlg), info.Version.c_str());
    gtk_about_dialog_set_comments(GTK_ABOUT_DIALOG(dlg), info.Description.c_str());
    gtk_about_dialog_set_copyright(GTK_ABOUT_DIALOG(dlg), info.Copyright.c_str());
    gtk_about_dialog_set_logo_icon_name(GTK_ABOUT_DIALOG(dlg), "larkspur");
    gtk_dialog_run(GTK_DIALOG(dlg));
    gtk_widget_destroy(dlg);
  };
  hooks.check_update = [&] {
    std::thread([&app, &shell_ref = shell_holder] {
      bool configured = app.HasUpdater();
      base::Status st = app.InstallUpdate();
      if (st.ok()) return;
      std::fprintf(stderr, "update error: %s\n", st.error().message().c_str());
      // The update window showed its own errors; without an updater the
      // user is told so, not left waiting.
      if (configured) return;
      std::string text = i18n::T(InterfaceLocale(), "menu.updatesNotConfigured");
      if (shell_ref == nullptr) return;
      shell_ref->Post([text] {
        GtkWidget* dlg =
            gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                   GTK_BUTTONS_OK, "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(dlg), "Larkspur");
        gtk_dialog_run(GTK_DIALOG(dlg));
        gtk_widget_destroy(dlg);
      });
    }).detach();
  };
  hooks.shutdown = [&] { app.WaitBootstrap(); };
  shell::DesktopShell shell(shellmenu::kAppID, registry, hooks);
  shell_holder = &shell;
  // Everything Larkspur keeps lives in its data folder, the web view's
  // storage included.
  if (base::Result<std::string> data = config::AppDataDir(); data.ok()) {
    shell.SetWebDataDir(base::Join({*data, "webkit"}));
  }
  std::vector<std::string> argv = {"larkspur"};
  argv.insert(argv.end(), args.begin(), args.end());
  int status = shell.Run(argv);
  // A bound call still at work (a long scan, say) would outlive the objects
  // it uses; rather than tear them down under it, the process ends here.
  // Every run already committed to the history is on disk.
  if (!shell.WaitCalls(std::chrono::seconds(5))) {
    std::fflush(nullptr);
    _exit(status == 0 ? 0 : 1);
  }
  app.ServiceShutdown();
  app.SetDesktop(nullptr);
  if (status != 0) {
    std::fprintf(stderr, "Error: the application ended with status %d\n", status);
    return 1;
  }
  // "Restart and apply": the installed program starts in this process's
  // place with the same arguments.
  if (std::string exe = app.RestartExecutable(); !exe.empty()) {
    std::fflush(nullptr);
    std::vector<char*> cargv;
    cargv.push_back(exe.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execv(exe.c_str(), cargv.data());
    std::fprintf(stderr, "update error: cannot start %s: %s\n", exe.c_str(),
                 std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace larkspur::app
