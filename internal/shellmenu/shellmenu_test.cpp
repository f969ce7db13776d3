/*
 * Tests the macOS Quick Action writers with a runner that records commands instead of running
 * them. The Linux scripts are tested by running them for real against a shell script that logs
 * each argument it gets. Desktop entries and action files are parsed back with GLib's key-file and
 * shell parsers. The XDG folder lookup is checked by setting environment variables and then
 * restoring them.
 */
#include "internal/shellmenu/shellmenu.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/base/file.h"
#include "internal/testutil/testutil.h"

namespace larkspur::shellmenu {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

// Records each call as "program arg arg…" and always succeeds, so tests can compare the exact
// commands and their order.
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

// Returns "" when the read fails, so a missing file shows up as an empty-string mismatch instead
// of an exception.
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
  // There are four signing calls, one per spec in Specs() order, then one registry flush, which
  // must come last.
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
    // Only the permission bits are compared. Type bits and other mode bits are masked off.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  EXPECT_EQ(runner.calls[4], "/System/Library/CoreServices/pbs -flush");
}

// An executable outside any .app folder must fail before anything is written or run.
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

// Disable flushes the registry even when nothing is installed. After a full enable and disable,
// the Services folder is left empty.
TEST(QuickActions, DisableRemovesAndAlwaysFlushes) {
  testutil::TempDir home;
  FakeRunner runner;
  ASSERT_TRUE(DisableQuickActions(home.path(), runner).ok());
  EXPECT_EQ(runner.calls, V{"/System/Library/CoreServices/pbs -flush"});
  ASSERT_TRUE(EnableQuickActions(home.path(), "/A/L.app/Contents/MacOS/L", runner).ok());
  ASSERT_TRUE(DisableQuickActions(home.path(), runner).ok());
  EXPECT_TRUE(fs::is_empty(home.path() + "/Library/Services"));
}

// Pins the plist of the first spec byte for byte. The menu title appears as both the bundle name
// and the menu item, and file_types appears as the send types.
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

// The executable path contains double quotes. The script escapes them as \", and XML escaping then
// turns each " into &#34;.
TEST(QuickActions, ScriptIsOneEscapedLine) {
  const Spec& compress = Specs()[3];
  std::string doc = workflowDocumentForSpec(compress, "/A/My \"L\".app/Contents/MacOS/L");
  size_t at = doc.find("<string>LOG=/tmp/larkspur-qa.log&#xA;");
  ASSERT_NE(at, std::string::npos);
  // Cuts from the script's start to the document's next raw newline. The script's own newlines are
  // &#xA;, so the whole script must lie on this one line.
  std::string line = doc.substr(at, doc.find('\n', at) - at);
  EXPECT_NE(line.find("&#34;/A/My \\&#34;L\\&#34;.app/Contents/MacOS/L&#34; --compress"),
            std::string::npos);
  EXPECT_NE(doc.find("<string>com.apple.Automator.fileSystemObject</string>"),
            std::string::npos);
  EXPECT_EQ(esc("a&<>\"'\t\r\n"), "a&amp;&lt;&gt;&#34;&#39;&#x9;&#xD;&#xA;");
  // quickActionScript returns the unescaped shell text, which can be searched directly.
  std::string sort = quickActionScript(Specs()[0], "/x/L");
  EXPECT_NE(sort.find("echo \"$(now) sort-folder $p\""), std::string::npos);
  EXPECT_NE(sort.find("\"/x/L\" --sort-folder \"$p\""), std::string::npos);
}

// ---- Linux file managers ------------------------------------------------------

// A stand-in executable that appends each argument it gets, NUL-terminated,
// to a record file, one run after another.
struct Recorder {
  testutil::TempDir dir;
  // The space in the folder name and the apostrophe in the file name make any unquoted use of the
  // path split or break.
  std::string exe = dir.Path("bin dir/lark'spur");
  std::string record = dir.Path("record");
  Recorder() {
    fs::create_directories(dir.Path("bin dir"));
    // Each argument is written followed by NUL, and each run ends with END. Arguments that contain
    // newlines stay whole, and separate launches can be counted.
    std::ofstream(exe) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\" >> '" +
                              record + "'; done\nprintf 'END\\0' >> '" + record + "'\n";
    // Needed because the scripts under test exec the path directly.
    chmod(exe.c_str(), 0755);
  }
  // Splits the record at each NUL. Bytes after the last NUL are dropped, and an empty record gives
  // an empty list.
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

// The child changes into cwd (exit 126 if that fails), sets HOME, and runs argv[0] as a path with
// execv. Returns the exit code, or -1 if a signal ended the child.
int RunArgv(const V& argv, const std::string& cwd, const std::string& home) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    // HOME is changed only in the child, so the test process's environment stays as it was.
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

// These names contain command substitution, an embedded newline, a leading dash, and quotes with
// backticks. A script that expands or splits them would create the pwned files or pass broken
// arguments.
const V kHostileNames = {"$(touch pwned)", "a\nb", "-rf", "it's \"x\" `touch pwned2`"};

// Tells which language a title is in. The k + 2 < size bound keeps the read of k + 1 inside the
// text.
bool HasCJK(const std::string& text) {
  // Any three-byte UTF-8 sequence from U+2E80 up to U+9FFF.
  for (size_t k = 0; k + 2 < text.size(); k++) {
    auto c = static_cast<unsigned char>(text[k]);
    if (c >= 0xE2 && c <= 0xE9 &&
        (c > 0xE2 || static_cast<unsigned char>(text[k + 1]) >= 0xBA))
      return true;
  }
  return false;
}

TEST(FileManagers, UserScriptsOnlyAndNothingLeftWhenOff) {
  testutil::TempDir data;
  Recorder rec;
  // What an earlier version left: per-user Dolphin and Nemo actions and
  // scripts titled in Chinese.
  for (const std::string& rel : LegacyFileManagerFiles()) {
    fs::create_directories(fs::path(data.Path(rel)).parent_path());
    std::ofstream(data.Path(rel)) << "old";
  }
  fs::create_directories(data.Path("nautilus/scripts"));
  std::ofstream(data.Path(NautilusFile(Specs()[0], "zh-CN"))) << "old";
  EXPECT_TRUE(HasUserFileManagerActions(data.path()));
  ASSERT_TRUE(EnableFileManagerActions(data.path(), rec.exe, "en").ok());
  V present;
  // Collects every regular file relative to the data folder. The list is sorted because directory
  // iteration order is unspecified.
  for (const auto& e : fs::recursive_directory_iterator(data.path())) {
    if (e.is_regular_file())
      present.push_back(fs::relative(e.path(), data.path()).string());
  }
  std::sort(present.begin(), present.end());
  EXPECT_EQ(present, (V{"nautilus/scripts/Compress to Zip (Larkspur)",
                        "nautilus/scripts/Extract Here (Larkspur)",
                        "nautilus/scripts/Scan for Large Files (Larkspur)",
                        "nautilus/scripts/Tidy with Larkspur"}));
  struct stat st {};
  ASSERT_EQ(stat(data.Path("nautilus/scripts/Tidy with Larkspur").c_str(), &st), 0);
  // The scripts must be executable, since the tests below run them directly by path.
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  for (const Spec& spec : Specs()) {
    EXPECT_FALSE(HasCJK(Read(data.Path(NautilusFile(spec, "en")))));
    // This checks the Chinese file name itself, not the content of any file.
    EXPECT_TRUE(HasCJK(NautilusFile(spec, "zh-CN")));
  }
  // The same in Chinese replaces the English scripts.
  ASSERT_TRUE(EnableFileManagerActions(data.path(), rec.exe, "zh-CN").ok());
  EXPECT_TRUE(fs::exists(data.Path("nautilus/scripts/使用 Larkspur 整理")));
  EXPECT_FALSE(fs::exists(data.Path("nautilus/scripts/Tidy with Larkspur")));
  ASSERT_TRUE(DisableFileManagerActions(data.path()).ok());
  // Only directories may remain after Disable.
  for (const auto& e : fs::recursive_directory_iterator(data.path())) {
    EXPECT_FALSE(e.is_regular_file()) << e.path();
  }
  EXPECT_FALSE(HasUserFileManagerActions(data.path()));
  // Nothing to remove is not an error.
  EXPECT_TRUE(DisableFileManagerActions(data.path()).ok());
}

// For each spec, runs its script from the folder "sel" with relative names. One flag, then every
// name made absolute, then a single END proves one launch received all items.
TEST(FileManagers, NautilusScriptsHandEverySelectedItemToOneLaunch) {
  for (const Spec& spec : Specs()) {
    testutil::TempDir data;
    Recorder rec;
    ASSERT_TRUE(EnableFileManagerActions(data.path(), rec.exe, "en").ok());
    std::string folder = data.Path("sel");
    fs::create_directories(folder);
    // Names relative to the folder are made absolute, hostile ones stay whole.
    V argv = {data.Path(NautilusFile(spec, "en"))};
    for (const std::string& n : kHostileNames) argv.push_back(n);
    // HOME is set to the data folder so that anything the script resolves through HOME stays
    // inside the temporary tree.
    ASSERT_EQ(RunArgv(argv, folder, data.path()), 0);
    V want = {spec.flag};
    // Making "-rf" into folder + "/-rf" also keeps it from being read as an option.
    for (const std::string& n : kHostileNames) want.push_back(folder + "/" + n);
    want.push_back("END");
    EXPECT_EQ(rec.Args(), want) << spec.flag;
    // If these files are missing, no command substitution or backtick in the names was executed.
    EXPECT_FALSE(fs::exists(folder + "/pwned"));
    EXPECT_FALSE(fs::exists(folder + "/pwned2"));
  }
}

TEST(FileManagers, AScriptWhoseProgramIsGoneRemovesItself) {
  testutil::TempDir data;
  Recorder rec;
  ASSERT_TRUE(EnableFileManagerActions(data.path(), rec.exe, "en").ok());
  // Deleting the executable makes the script's program missing.
  fs::remove(rec.exe);
  std::string script = data.Path(NautilusFile(Specs()[0], "en"));
  // The script must still exit 0, and it must delete itself.
  ASSERT_EQ(RunArgv({script, "/tmp"}, data.path(), data.path()), 0);
  EXPECT_FALSE(fs::exists(script));
}

// The package's Dolphin and Nemo actions: titled in both languages, one
// launch for all selected items, the program by name.
TEST(FileManagers, SystemActionsTitledInBothLanguages) {
  // The package actions name the program by bare name, with no path.
  auto files = SystemFileManagerFiles("larkspur");
  V paths;
  for (const auto& [rel, text] : files) {
    paths.push_back(rel);
    GKeyFile* kf = g_key_file_new();
    // KEEP_TRANSLATIONS keeps the Name[...] keys, so the Chinese title can be read back.
    ASSERT_TRUE(g_key_file_load_from_data(kf, text.c_str(), text.size(), G_KEY_FILE_KEEP_TRANSLATIONS,
                                          nullptr))
        << rel;
    const bool nemo = rel.starts_with("nemo/actions/");
    // Files under nemo/actions/ use a fixed group. For the service menus, the test reads the
    // second group, which holds the action.
    std::string group = nemo ? "Nemo Action" : "";
    if (!nemo) {
      gchar** groups = g_key_file_get_groups(kf, nullptr);
      group = groups[1];
      g_strfreev(groups);
    }
    // Asking for the "C" locale returns the untranslated Name.
    gchar* en = g_key_file_get_locale_string(kf, group.c_str(), "Name", "C", nullptr);
    gchar* zh = g_key_file_get_locale_string(kf, group.c_str(), "Name", "zh_CN", nullptr);
    ASSERT_TRUE(en != nullptr && zh != nullptr) << rel;
    EXPECT_FALSE(HasCJK(en)) << rel;
    EXPECT_TRUE(HasCJK(zh)) << rel;
    gchar* exec = g_key_file_get_string(kf, group.c_str(), "Exec", nullptr);
    ASSERT_NE(exec, nullptr);
    // A trailing %F passes the whole selection to one launch.
    EXPECT_TRUE(std::string(exec).ends_with(" %F")) << exec;
    g_free(exec);
    g_free(en);
    g_free(zh);
    g_key_file_free(kf);
  }
  // Each spec gets one action file and one service menu, so there are eight files.
  EXPECT_EQ(paths.size(), 2 * Specs().size());
  EXPECT_NE(std::find(paths.begin(), paths.end(),
                      "nemo/actions/larkspur-sort-folder.nemo_action"),
            paths.end());
  EXPECT_NE(
      std::find(paths.begin(), paths.end(), "kio/servicemenus/larkspur-compress.desktop"),
      paths.end());
}

TEST(FileManagers, XdgFoldersAreHonoured) {
  struct Case {
    const char *config, *data, *want_config, *want_data;
  } cases[] = {
      {"/x/conf", "/x/data", "/x/conf", "/x/data"},
      {nullptr, nullptr, "/h/.config", "/h/.local/share"},
      // A relative value does not count.
      {"rel", "rel", "/h/.config", "/h/.local/share"},
  };
  // Saves HOME and both XDG variables so they can be put back after the cases run.
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const char* oc = std::getenv("XDG_CONFIG_HOME");
  const char* od = std::getenv("XDG_DATA_HOME");
  std::string old_config = oc ? oc : "", old_data = od ? od : "";
  setenv("HOME", "/h", 1);
  for (const Case& c : cases) {
    if (c.config)
      setenv("XDG_CONFIG_HOME", c.config, 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    if (c.data)
      setenv("XDG_DATA_HOME", c.data, 1);
    else
      unsetenv("XDG_DATA_HOME");
    // With HOME set to "/h", an unset or relative XDG value falls back to the folders under /h.
    EXPECT_EQ(ConfigHome(), c.want_config);
    EXPECT_EQ(DataHome(), c.want_data);
  }
  setenv("HOME", old_home.c_str(), 1);
  if (oc)
    setenv("XDG_CONFIG_HOME", old_config.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
  if (od)
    setenv("XDG_DATA_HOME", old_data.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
  // AutostartPath only appends autostart/larkspur.desktop to the folder it is given.
  EXPECT_EQ(AutostartPath("/c"), "/c/autostart/larkspur.desktop");
}

TEST(FileManagers, NemoActionQuotedAsNemoQuotesKeepsArguments) {
  Recorder rec;
  std::string action = nemoAction(Specs()[3], rec.exe);
  size_t at = action.find("Exec=");
  // The offset 5 skips "Exec=", and the value runs to the end of that line.
  std::string exec = action.substr(at + 5, action.find('\n', at) - at - 5);
  // Nemo's single-quote mode wraps each path in ' and writes ' as '\''.
  std::string list;
  for (const std::string& n : kHostileNames) {
    list += (list.empty() ? "" : " ") + ShellQuote("/d/" + n);
  }
  // Substitutes the first %F with the quoted paths, as the file manager would, and then runs the
  // line through /bin/sh -c.
  exec.replace(exec.find("%F"), 2, list);
  ASSERT_EQ(RunArgv({"/bin/sh", "-c", exec}, rec.dir.path(), rec.dir.path()), 0);
  V want = {"--compress"};
  for (const std::string& n : kHostileNames) want.push_back("/d/" + n);
  want.push_back("END");
  // Every name arrives whole and unchanged after the flag, and a single END follows.
  EXPECT_EQ(rec.Args(), want);
  EXPECT_NE(action.find("Quote=single\n"), std::string::npos);
  // The sort action needs a selection and offers itself only for directories.
  EXPECT_NE(nemoAction(Specs()[0], rec.exe).find("Selection=notnone\nExtensions=dir;\n"),
            std::string::npos);
}

// Desktop entries (Dolphin and autostart) decode to the executable as one word.
TEST(DesktopEntries, ExecKeepsTheExecutableWhole) {
  // The path holds $(x), double quotes, a backslash and backticks. Each must survive both the
  // key-file decoding and the shell-style word splitting.
  const std::string exe = "/opt/my $(x) \"dir\"\\/lark`spur`";
  for (const std::string& text :
       {dolphinServiceMenu(Specs()[1], exe), autostartEntry(exe)}) {
    GKeyFile* kf = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(kf, text.c_str(), text.size(), G_KEY_FILE_NONE,
                                          nullptr));
    // The service menu keeps its Exec line in the action group, while the autostart entry keeps it
    // in the main group.
    const char* group = text.find("[Desktop Action") != std::string::npos
                            ? "Desktop Action larkspurextract"
                            : "Desktop Entry";
    gchar* value = g_key_file_get_string(kf, group, "Exec", nullptr);
    ASSERT_NE(value, nullptr) << text;
    gint argc = 0;
    gchar** argv = nullptr;
    // g_shell_parse_argv undoes the Exec quoting after the key-file escapes are gone. argv[0] must
    // come back equal to exe.
    ASSERT_TRUE(g_shell_parse_argv(value, &argc, &argv, nullptr));
    ASSERT_GE(argc, 2);
    EXPECT_EQ(std::string(argv[0]), exe);
    EXPECT_TRUE(std::string(argv[1]) == "--extract" ||
                std::string(argv[1]) == "--tray-only");
    g_strfreev(argv);
    g_free(value);
    g_key_file_free(kf);
  }
  // For a plain path, the quoting adds only the surrounding double quotes.
  EXPECT_NE(dolphinServiceMenu(Specs()[1], "/x").find("Exec=\"/x\" --extract %F\n"),
            std::string::npos);
  EXPECT_NE(dolphinServiceMenu(Specs()[3], "/x").find("Exec=\"/x\" --compress %F\n"),
            std::string::npos);
}

// A % in the install path is written %% in every Exec= line, so that it is
// not read as a field code.
TEST(DesktopEntries, PercentInTheInstallPathIsEscaped) {
  // If the "%f" were not doubled, it would be read as a field code and replaced with a file name.
  const std::string exe = "/opt/100%/lark%f";
  for (const std::string& text : {dolphinServiceMenu(Specs()[1], exe),
                                  nemoAction(Specs()[1], exe), autostartEntry(exe)}) {
    std::string exec = text.substr(text.find("Exec="));
    exec = exec.substr(0, exec.find('\n'));
    EXPECT_NE(exec.find("/opt/100%%/lark%%f"), std::string::npos) << exec;
    // The result must contain no single % right before a /.
    EXPECT_EQ(exec.find("100%/"), std::string::npos) << exec;
  }
}

TEST(Autostart, EnableAndDisable) {
  testutil::TempDir config;
  ASSERT_TRUE(EnableAutostart(config.path(), "/usr/bin/larkspur").ok());
  std::string entry = Read(AutostartPath(config.path()));
  EXPECT_NE(entry.find("Exec=\"/usr/bin/larkspur\" --tray-only\n"), std::string::npos);
  EXPECT_EQ(AutostartPath(config.path()), config.path() + "/autostart/larkspur.desktop");
  // The comment in English, with its Chinese translation beside it.
  size_t at = entry.find("Comment=");
  ASSERT_NE(at, std::string::npos);
  // Only the Comment= line is checked, so the [zh_CN] translation on another line does not count.
  EXPECT_FALSE(HasCJK(entry.substr(at, entry.find('\n', at) - at)));
  EXPECT_NE(entry.find("Comment[zh_CN]="), std::string::npos);
  ASSERT_TRUE(DisableAutostart(config.path()).ok());
  EXPECT_FALSE(fs::exists(AutostartPath(config.path())));
  // Removing an entry that is already gone still succeeds.
  EXPECT_TRUE(DisableAutostart(config.path()).ok());
}

}  // namespace
}  // namespace larkspur::shellmenu
