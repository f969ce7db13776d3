#include "internal/trash/trash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "internal/testutil/testutil.h"

namespace larkspur::trash {
namespace {

namespace fs = std::filesystem;

// GIO finds the home trash through HOME (XDG_DATA_HOME unset), so every test
// runs against a trash inside a temporary home.
class TrashTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("XDG_DATA_HOME"); }
  std::string TrashFiles() const { return home_.path() + "/.local/share/Trash/files"; }
  testutil::ScopedHome home_;
};

TEST_F(TrashTest, EmptyPath) {
  base::Status st = MoveToTrash("");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "trash: empty path");
}

TEST_F(TrashTest, MissingPathFailsWithSystemText) {
  base::Status st = MoveToTrash(home_.path() + "/nope.txt");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("trash: ", 0), 0u) << st.error().message();
  EXPECT_GT(st.error().message().size(), 7u);
}

TEST_F(TrashTest, FolderGoesWholeAndIsRestorable) {
  std::string dir = home_.path() + "/work/album";
  testutil::WriteFile(dir + "/a.jpg", "a");
  testutil::WriteFile(dir + "/sub/b.jpg", "b");
  ASSERT_TRUE(MoveToTrash(dir).ok());
  EXPECT_FALSE(testutil::Exists(dir));
  EXPECT_EQ(testutil::ReadFile(TrashFiles() + "/album/sub/b.jpg"), "b");
  // The .trashinfo file is what lets the desktop restore it.
  std::string info =
      testutil::ReadFile(home_.path() + "/.local/share/Trash/info/album.trashinfo");
  EXPECT_NE(info.find("Path="), std::string::npos) << info;
}

// Two items of the same name both stay restorable: the second gets a
// numbered entry, and each .trashinfo names its own origin, escaped.
TEST_F(TrashTest, SameNameTwiceKeepsBoth) {
  const std::string info_dir = home_.path() + "/.local/share/Trash/info/";
  testutil::WriteFile(home_.path() + "/one/a b%.txt", "first");
  testutil::WriteFile(home_.path() + "/two/a b%.txt", "second");
  ASSERT_TRUE(MoveToTrash(home_.path() + "/one/a b%.txt").ok());
  ASSERT_TRUE(MoveToTrash(home_.path() + "/two/a b%.txt").ok());
  EXPECT_EQ(testutil::ReadFile(TrashFiles() + "/a b%.txt"), "first");
  EXPECT_EQ(testutil::ReadFile(TrashFiles() + "/a b%.txt.2"), "second");
  std::string second = testutil::ReadFile(info_dir + "a b%.txt.2.trashinfo");
  EXPECT_NE(second.find("Path=" + home_.path() + "/two/a%20b%25.txt\n"),
            std::string::npos)
      << second;
  EXPECT_NE(second.find("DeletionDate="), std::string::npos);
}

// By descriptor, the entry is taken from the folder that was opened, even
// when its path now leads somewhere else.
TEST_F(TrashTest, ByDescriptorIgnoresWhereThePathLeads) {
  testutil::WriteFile(home_.path() + "/real/f.txt", "inside");
  testutil::WriteFile(home_.path() + "/other/f.txt", "outside");
  int dir = ::open((home_.path() + "/real").c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  fs::rename(home_.path() + "/real", home_.path() + "/moved");
  ASSERT_EQ(
      ::symlink((home_.path() + "/other").c_str(), (home_.path() + "/real").c_str()), 0);
  base::Status st = MoveToTrashAt(dir, "f.txt", home_.path() + "/real/f.txt");
  ::close(dir);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(testutil::ReadFile(TrashFiles() + "/f.txt"), "inside");
  EXPECT_EQ(testutil::ReadFile(home_.path() + "/other/f.txt"), "outside");
  EXPECT_FALSE(testutil::Exists(home_.path() + "/moved/f.txt"));
}

TEST_F(TrashTest, HonoursXdgDataHome) {
  setenv("XDG_DATA_HOME", (home_.path() + "/data").c_str(), 1);
  testutil::WriteFile(home_.path() + "/x.txt", "x");
  base::Status st = MoveToTrash(home_.path() + "/x.txt");
  unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(testutil::ReadFile(home_.path() + "/data/Trash/files/x.txt"), "x");
}

using testutil::InChildWithTmpfs;
using testutil::kNoMount;

// A second file system with no room for a trash folder: the item stays and
// the reason names the mount.
TEST_F(TrashTest, FullSecondFileSystemSaysSo) {
  testutil::TempDir drive;
  const int code = InChildWithTmpfs(drive.path(), "size=1m,nr_inodes=4", [&]() -> int {
    testutil::WriteFile(drive.path() + "/keep.txt", "keep");
    // Takes the inodes that are left.
    for (int i = 0; i < 16; i++) {
      int fd = open((drive.path() + "/fill" + std::to_string(i)).c_str(),
                    O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) break;
      close(fd);
    }
    base::Status st = MoveToTrash(drive.path() + "/keep.txt");
    if (st.ok()) return 10;
    if (st.error().message() != "trash: no space left on " + drive.path()) {
      std::fprintf(stderr, "got: %s\n", st.error().message().c_str());
      return 11;
    }
    return testutil::ReadFile(drive.path() + "/keep.txt") == "keep" ? 0 : 12;
  });
  if (code == kNoMount) {
    GTEST_SKIP() << "cannot mount a small file system here (no user or mount namespace)";
  }
  EXPECT_EQ(code, 0);
}

// Trashes the entry name of folder dir by descriptor and hands back where
// it went in the trash, or "" on failure.
std::string TrashAt(const std::string& dir, const std::string& name) {
  int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string entry = "unset";
  base::Status st = MoveToTrashAt(fd, name, dir + "/" + name, &entry);
  close(fd);
  return st.ok() ? entry : "";
}

// The caller learns the entry an item took, numbered when the name was
// taken, and its restore record sits beside it in info/.
TEST_F(TrashTest, MoveHandsBackTheEntry) {
  const std::string trash = home_.path() + "/.local/share/Trash";
  for (const char* from : {"one", "two"}) {
    testutil::WriteFile(home_.path() + "/" + from + "/album/a.jpg", from);
  }
  const std::string first = TrashAt(home_.path() + "/one", "album");
  const std::string second = TrashAt(home_.path() + "/two", "album");
  EXPECT_EQ(first, trash + "/files/album");
  EXPECT_EQ(second, trash + "/files/album.2");
  EXPECT_EQ(testutil::ReadFile(second + "/a.jpg"), "two");
  EXPECT_EQ(InfoPathOf(second), trash + "/info/album.2.trashinfo");
  EXPECT_NE(
      testutil::ReadFile(InfoPathOf(second)).find("Path=" + home_.path() + "/two/album"),
      std::string::npos);
}

// On another file system the entry is in that file system's own trash
// folder.
TEST_F(TrashTest, MoveHandsBackTheEntryOnAnotherFileSystem) {
  testutil::TempDir drive;
  const int code = InChildWithTmpfs(drive.path(), "size=1m", [&]() -> int {
    testutil::WriteFile(drive.path() + "/docs/album/a.jpg", "a");
    const std::string entry = TrashAt(drive.path() + "/docs", "album");
    const std::string want =
        drive.path() + "/.Trash-" + std::to_string(getuid()) + "/files/album";
    if (entry != want) {
      std::fprintf(stderr, "got: %s\n", entry.c_str());
      return 10;
    }
    if (testutil::ReadFile(entry + "/a.jpg") != "a") return 11;
    return testutil::Exists(InfoPathOf(entry)) ? 0 : 12;
  });
  if (code == kNoMount) {
    GTEST_SKIP() << "cannot mount a small file system here (no user or mount namespace)";
  }
  EXPECT_EQ(code, 0);
}

TEST_F(TrashTest, ReplaceableImplementation) {
  std::string seen;
  Implementation old = SetImplementation([&](const std::string& p) {
    seen = p;
    return std::string("disk says no");
  });
  base::Status st = MoveToTrash("/x/y");
  SetImplementation(old);
  EXPECT_EQ(seen, "/x/y");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "trash: disk says no");
}

}  // namespace
}  // namespace larkspur::trash
