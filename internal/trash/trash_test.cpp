#include "internal/trash/trash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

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
