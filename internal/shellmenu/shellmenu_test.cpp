#include "internal/shellmenu/shellmenu.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/file.h"
#include "internal/testutil/testutil.h"

namespace larkspur::shellmenu {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

class FakeRunner : public ProcessRunner {
 public:
  base::Status Run(const std::string& program, const V& args) override {
    std::string line = program;
    for (const std::string& a : args) line += " " + a;
    calls.push_back(line);
    return base::Ok();
  }
  V calls;
};

std::string Read(const std::string& path) {
  base::Result<std::string> r = base::ReadFile(path);
  return r.ok() ? *r : "";
}

// ---- macOS bundles -----------------------------------------------------------

TEST(QuickActions, EnableWritesFourBundlesSignsAndFlushes) {
  testutil::TempDir home;
  FakeRunner runner;
  const std::string exe = "/Applications/Larkspur.app/Contents/MacOS/Larkspur";
  // A stale file from an older layout is removed.
  std::string stale =
      workflowDirByName(home.path(), "Larkspur Sort Folder") + "/Contents";
  fs::create_directories(stale);
  std::ofstream(stale + "/document.wflow") << "old";
  ASSERT_TRUE(EnableQuickActions(home.path(), exe, runner).ok());
  EXPECT_FALSE(fs::exists(stale + "/document.wflow"));
  ASSERT_EQ(runner.calls.size(), 5u);
  for (size_t i = 0; i < 4; i++) {
    const Spec& s = Specs()[i];
    std::string dir = workflowDirByName(home.path(), s.workflow_name);
    EXPECT_EQ(runner.calls[i], "codesign --force --deep --sign - " + dir);
    std::string doc = Read(dir + "/Contents/Resources/document.wflow");
    EXPECT_EQ(doc, workflowDocumentForSpec(s, exe));
    EXPECT_EQ(Read(dir + "/Contents/Info.plist"), workflowInfoPlistForSpec(s));
    struct stat st {};
    ASSERT_EQ(stat((dir + "/Contents/Info.plist").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  EXPECT_EQ(runner.calls[4], "/System/Library/CoreServices/pbs -flush");
}

TEST(QuickActions, OutsideAnAppBundleWritesNothing) {
  testutil::TempDir home;
  FakeRunner runner;
  base::Status st = EnableQuickActions(home.path(), "/usr/bin/larkspur", runner);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "shellmenu: executable not inside an .app bundle: /usr/bin/larkspur");
  EXPECT_TRUE(fs::is_empty(home.path()));
  EXPECT_TRUE(runner.calls.empty());
}

TEST(QuickActions, DisableRemovesAndAlwaysFlushes) {
  testutil::TempDir home;
  FakeRunner runner;
  ASSERT_TRUE(DisableQuickActions(home.path(), runner).ok());
  EXPECT_EQ(runner.calls, V{"/System/Library/CoreServices/pbs -flush"});
  ASSERT_TRUE(EnableQuickActions(home.path(), "/A/L.app/Contents/MacOS/L", runner).ok());
  ASSERT_TRUE(DisableQuickActions(home.path(), runner).ok());
  EXPECT_TRUE(fs::is_empty(home.path() + "/Library/Services"));
}

TEST(QuickActions, InfoPlistIsExact) {
  EXPECT_EQ(workflowInfoPlistForSpec(Specs()[0]),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>CFBundleDevelopmentRegion</key>\n"
            "\t<string>en_US</string>\n"
            "\t<key>CFBundleIdentifier</key>\n"
            "\t<string>app.larkspur.Larkspur.quickaction</string>\n"
            "\t<key>CFBundleName</key>\n"
            "\t<string>使用 Larkspur 整理</string>\n"
            "\t<key>CFBundleShortVersionString</key>\n"
            "\t<string>1.0</string>\n"
            "\t<key>NSServices</key>\n"
            "\t<array>\n"
            "\t\t<dict>\n"
            "\t\t\t<key>NSMenuItem</key>\n"
            "\t\t\t<dict>\n"
            "\t\t\t\t<key>default</key>\n"
            "\t\t\t\t<string>使用 Larkspur 整理</string>\n"
            "\t\t\t</dict>\n"
            "\t\t\t<key>NSMessage</key>\n"
            "\t\t\t<string>runWorkflowAsService</string>\n"
            "\t\t\t<key>NSRequiredContext</key>\n"
            "\t\t\t<dict>\n"
            "\t\t\t\t<key>NSApplicationIdentifier</key>\n"
            "\t\t\t\t<string>com.apple.finder</string>\n"
            "\t\t\t</dict>\n"
            "\t\t\t<key>NSSendFileTypes</key>\n"
            "\t\t\t<array>\n"
            "\t\t\t\t<string>public.folder</string>\n"
            "\t\t\t</array>\n"
            "\t\t</dict>\n"
            "\t</array>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(QuickActions, ScriptIsOneEscapedLine) {
  const Spec& compress = Specs()[3];
  std::string doc = workflowDocumentForSpec(compress, "/A/My \"L\".app/Contents/MacOS/L");
  size_t at = doc.find("<string>LOG=/tmp/larkspur-qa.log&#xA;");
  ASSERT_NE(at, std::string::npos);
  std::string line = doc.substr(at, doc.find('\n', at) - at);
  EXPECT_NE(line.find("&#34;/A/My \\&#34;L\\&#34;.app/Contents/MacOS/L&#34; --compress"),
            std::string::npos);
  EXPECT_NE(doc.find("<string>com.apple.Automator.fileSystemObject</string>"),
            std::string::npos);
  EXPECT_EQ(esc("a&<>\"'\t\r\n"), "a&amp;&lt;&gt;&#34;&#39;&#x9;&#xD;&#xA;");
  std::string sort = quickActionScript(Specs()[0], "/x/L");
  EXPECT_NE(sort.find("echo \"$(now) sort-folder $p\""), std::string::npos);
  EXPECT_NE(sort.find("\"/x/L\" --sort-folder \"$p\""), std::string::npos);
}

// ---- Linux file managers ------------------------------------------------------

// A stand-in executable that appends each argument it gets, NUL-terminated,
// to a record file, one run after another.
struct Recorder {
  testutil::TempDir dir;
  std::string exe = dir.Path("bin dir/lark'spur");
  std::string record = dir.Path("record");
  Recorder() {
    fs::create_directories(dir.Path("bin dir"));
    std::ofstream(exe) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\" >> '" +
                              record + "'; done\nprintf 'END\\0' >> '" + record + "'\n";
    chmod(exe.c_str(), 0755);
  }
  V Args() {
    std::string data = Read(record);
    V out;
    size_t start = 0;
    for (size_t i = 0; i < data.size(); i++) {
      if (data[i] == '\0') {
        out.push_back(data.substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }
};

int RunArgv(const V& argv, const std::string& cwd, const std::string& home) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    setenv("HOME", home.c_str(), 1);
    std::vector<char*> a;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const V kHostileNames = {"$(touch pwned)", "a\nb", "-rf", "it's \"x\" `touch pwned2`"};

TEST(FileManagers, EnableInstallsAndDisableRemovesEveryFile) {
  testutil::TempDir home;
  Recorder rec;
  ASSERT_TRUE(EnableFileManagerActions(home.path(), rec.exe).ok());
  for (const std::string& rel : FileManagerFiles()) {
    EXPECT_TRUE(fs::exists(home.path() + "/" + rel)) << rel;
  }
  EXPECT_EQ(FileManagerFiles().size(), 12u);
  struct stat st {};
  ASSERT_EQ(stat((home.path() + "/" + FileManagerFiles()[0]).c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  // A second installation overwrites in place.
  ASSERT_TRUE(EnableFileManagerActions(home.path(), rec.exe).ok());
  ASSERT_TRUE(DisableFileManagerActions(home.path()).ok());
  for (const std::string& rel : FileManagerFiles()) {
    EXPECT_FALSE(fs::exists(home.path() + "/" + rel)) << rel;
  }
  // Nothing to remove is not an error.
  EXPECT_TRUE(DisableFileManagerActions(home.path()).ok());
}

TEST(FileManagers, NautilusScriptsPassHostileNamesAsOneArgumentEach) {
  testutil::TempDir home;
  Recorder rec;
  ASSERT_TRUE(EnableFileManagerActions(home.path(), rec.exe).ok());
  std::string folder = home.Path("sel");
  fs::create_directories(folder);
  // Sort: once per item, names relative to the folder made absolute.
  V argv = {home.path() + "/.local/share/nautilus/scripts/使用 Larkspur 整理"};
  for (const std::string& n : kHostileNames) argv.push_back(n);
  ASSERT_EQ(RunArgv(argv, folder, home.path()), 0);
  V want;
  for (const std::string& n : kHostileNames) {
    want.insert(want.end(), {"--sort-folder", folder + "/" + n, "END"});
  }
  EXPECT_EQ(rec.Args(), want);
  EXPECT_FALSE(fs::exists(folder + "/pwned"));
  EXPECT_FALSE(fs::exists(folder + "/pwned2"));
  // Compress: one run with every item.
  fs::remove(rec.record);
  argv[0] = home.path() + "/.local/share/nautilus/scripts/压缩为 Zip (Larkspur)";
  ASSERT_EQ(RunArgv(argv, folder, home.path()), 0);
  want = {"--compress"};
  for (const std::string& n : kHostileNames) want.push_back(folder + "/" + n);
  want.push_back("END");
  EXPECT_EQ(rec.Args(), want);
}

TEST(FileManagers, NemoActionQuotedAsNemoQuotesKeepsArguments) {
  Recorder rec;
  std::string action = nemoAction(Specs()[3], rec.exe);
  size_t at = action.find("Exec=");
  std::string exec = action.substr(at + 5, action.find('\n', at) - at - 5);
  // Nemo's single-quote mode wraps each path in ' and writes ' as '\''.
  std::string list;
  for (const std::string& n : kHostileNames) {
    list += (list.empty() ? "" : " ") + ShellQuote("/d/" + n);
  }
  exec.replace(exec.find("%F"), 2, list);
  ASSERT_EQ(RunArgv({"/bin/sh", "-c", exec}, rec.dir.path(), rec.dir.path()), 0);
  V want = {"--compress"};
  for (const std::string& n : kHostileNames) want.push_back("/d/" + n);
  want.push_back("END");
  EXPECT_EQ(rec.Args(), want);
  EXPECT_NE(action.find("Quote=single\n"), std::string::npos);
  EXPECT_NE(nemoAction(Specs()[0], rec.exe).find("Selection=s\nExtensions=dir;\n"),
            std::string::npos);
}

// Desktop entries (Dolphin and autostart) decode to the executable as one word.
TEST(DesktopEntries, ExecKeepsTheExecutableWhole) {
  const std::string exe = "/opt/my $(x) \"dir\"\\/lark`spur`";
  for (const std::string& text :
       {dolphinServiceMenu(Specs()[1], exe), autostartEntry(exe)}) {
    GKeyFile* kf = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(kf, text.c_str(), text.size(), G_KEY_FILE_NONE,
                                          nullptr));
    const char* group = text.find("[Desktop Action") != std::string::npos
                            ? "Desktop Action larkspurextract"
                            : "Desktop Entry";
    gchar* value = g_key_file_get_string(kf, group, "Exec", nullptr);
    ASSERT_NE(value, nullptr) << text;
    gint argc = 0;
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(value, &argc, &argv, nullptr));
    ASSERT_GE(argc, 2);
    EXPECT_EQ(std::string(argv[0]), exe);
    EXPECT_TRUE(std::string(argv[1]) == "--extract" ||
                std::string(argv[1]) == "--tray-only");
    g_strfreev(argv);
    g_free(value);
    g_key_file_free(kf);
  }
  EXPECT_NE(dolphinServiceMenu(Specs()[1], "/x").find("Exec=\"/x\" --extract %f\n"),
            std::string::npos);
  EXPECT_NE(dolphinServiceMenu(Specs()[3], "/x").find("Exec=\"/x\" --compress %F\n"),
            std::string::npos);
}

// A % in the install path is written %% in every Exec= line, so that it is
// not read as a field code.
TEST(DesktopEntries, PercentInTheInstallPathIsEscaped) {
  const std::string exe = "/opt/100%/lark%f";
  for (const std::string& text : {dolphinServiceMenu(Specs()[1], exe),
                                  nemoAction(Specs()[1], exe), autostartEntry(exe)}) {
    std::string exec = text.substr(text.find("Exec="));
    exec = exec.substr(0, exec.find('\n'));
    EXPECT_NE(exec.find("/opt/100%%/lark%%f"), std::string::npos) << exec;
    EXPECT_EQ(exec.find("100%/"), std::string::npos) << exec;
  }
}

TEST(Autostart, EnableAndDisable) {
  testutil::TempDir home;
  ASSERT_TRUE(EnableAutostart(home.path(), "/usr/bin/larkspur").ok());
  std::string entry = Read(AutostartPath(home.path()));
  EXPECT_NE(entry.find("Exec=\"/usr/bin/larkspur\" --tray-only\n"), std::string::npos);
  EXPECT_EQ(AutostartPath(home.path()),
            home.path() + "/.config/autostart/larkspur.desktop");
  ASSERT_TRUE(DisableAutostart(home.path()).ok());
  EXPECT_FALSE(fs::exists(AutostartPath(home.path())));
  EXPECT_TRUE(DisableAutostart(home.path()).ok());
}

}  // namespace
}  // namespace larkspur::shellmenu
