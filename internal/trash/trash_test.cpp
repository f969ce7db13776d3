#include "internal/trash/trash.h"

#include <filesystem>

#include <gtest/gtest.h>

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
