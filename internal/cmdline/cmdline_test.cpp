/*
 * Tests the command-line parser: how list flags collect values, how bare arguments and
 * unrecognised flags are treated, and which options FirstUnknownOption reports. It also checks
 * that MakeAbsolute resolves relative paths against a folder and that ExecutablePath names an
 * executable that exists.
 */
#include "internal/cmdline/cmdline.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace larkspur::cmdline {
namespace {

using V = std::vector<std::string>;

TEST(Parse, FlagsTakeValuesUpToTheNextDashArgument) {
  // The second "--sort" appends "/z" to the same list instead of replacing it. "--tray-only" ends
  // the first list because it begins with "-".
  Args a = Parse({"--sort", "/x/a.txt", " /x/sub/b.txt ", "  ", "--tray-only",
                  "--sort-folder", "/y", "--extract", "/a.zip", "--compress", "/c", "/d",
                  "--scan-storage", "/s", "--sort", "/z"});
  // Values are kept byte for byte, blanks and all.
  EXPECT_EQ(a.sort, (V{"/x/a.txt", " /x/sub/b.txt ", "  ", "/z"}));
  EXPECT_EQ(a.sort_folder, V{"/y"});
  EXPECT_EQ(a.extract, V{"/a.zip"});
  EXPECT_EQ(a.compress, (V{"/c", "/d"}));
  EXPECT_EQ(a.storage, V{"/s"});
  EXPECT_TRUE(a.tray_only);
  EXPECT_FALSE(a.apply_install_options);
  EXPECT_FALSE(a.uninstall_cleanup);
}

TEST(Parse, BareArgumentsAndUnknownFlags) {
  // "plain" has no slash and is dropped, while a\b counts as a path because of its backslash. "-v"
  // is skipped.
  Args a = Parse({"/Users/me/Desktop/c", "plain", "--install-dir", "/opt/l", "-v", "a\\b",
                  "--apply-install-options", "--uninstall-cleanup"});
  // "--install-dir" is ignored, so its value is read as an ordinary path.
  EXPECT_EQ(a.sort, (V{"/Users/me/Desktop/c", "/opt/l", "a\\b"}));
  EXPECT_TRUE(a.apply_install_options);
  EXPECT_TRUE(a.uninstall_cleanup);
  EXPECT_EQ(InstallDirFromArgs({"--install-dir", " /opt/l ", "--install-dir", "/b"}),
            "/opt/l");
  EXPECT_EQ(InstallDirFromArgs({"--install-dir"}), "");
}

// A lone "-" is shorter than two characters and passes, and the URL does not begin with "-". The
// argument after "--install-dir" is skipped even when it looks like an option.
TEST(Parse, UnknownOptions) {
  struct Case {
    V args;
    std::string want;
  } cases[] = {
      {{"--hepl"}, "--hepl"},
      {{"-v"}, "-v"},
      {{"--sort-folder", "/x", "--tray-onyl"}, "--tray-onyl"},
      {{"--tray-only", "--sort-folder", "/x", "larkspur://sort-folder?path=/x"}, ""},
      {{"--apply-install-options", "--install-dir", "-odd dir-"}, ""},
      {{"--gapplication-service"}, ""},
      {{"/plain/path", "-"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FirstUnknownOption(c.args), c.want) << c.args[0];
}

TEST(Parse, RelativePathsTakeTheCallersFolder) {
  Args a = Parse({"--sort-folder", "Downloads", "/abs", "--sort", "./a/b.txt",
                  "--extract", "x.zip", "--compress", "../c", "--scan-storage", "s"});
  MakeAbsolute(a, "/home/me");
  EXPECT_EQ(a.sort_folder, (V{"/home/me/Downloads", "/abs"}));
  EXPECT_EQ(a.sort, V{"/home/me/a/b.txt"});
  EXPECT_EQ(a.extract, V{"/home/me/x.zip"});
  // The expected value has ".." resolved, so "../c" against /home/me becomes /home/c.
  EXPECT_EQ(a.compress, V{"/home/c"});
  EXPECT_EQ(a.storage, V{"/home/me/s"});
  // Without a folder to go by nothing changes.
  Args b = Parse({"--sort-folder", "Downloads"});
  MakeAbsolute(b, "");
  EXPECT_EQ(b.sort_folder, V{"Downloads"});
}

TEST(ExecutablePath, IsAbsoluteAndExists) {
  base::Result<std::string> p = ExecutablePath();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->front(), '/');
  // Checks that the path can be executed, not only that it exists.
  EXPECT_EQ(access(p->c_str(), X_OK), 0);
}

}  // namespace
}  // namespace larkspur::cmdline
