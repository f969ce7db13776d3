/*
 * Tests the rule pack store: seeding the compiled-in packs into .larkspur/rules, and refreshing a
 * seeded copy only when its version is older. It also covers loading built-in and user packs with
 * bad files turned into per-file problems, and saving, resetting and deleting packs. The rest
 * checks the helpers that map pack ids to file names, check names and containment, and compare
 * versions. Paths are built under the fixture's home_.path(), and expected pack text comes from
 * the compiled-in files through Shipped.
 */
#include "internal/rules/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <regex>

#include "internal/base/quote.h"
#include "internal/testutil/testutil.h"

namespace larkspur::rules {
namespace {

// Looks the name up among the compiled-in files. A miss records a non-fatal failure and returns
// "", so the caller's own comparison fails as well.
std::string Shipped(std::string_view name) {
  for (const EmbeddedFile& f : compiledPackFiles()) {
    if (f.name == name) return std::string(f.data);
  }
  ADD_FAILURE() << "no compiled-in " << name;
  return "";
}

// The shipped text of general.toml with its version replaced.
std::string GeneralWithVersion(std::string_view version) {
  // The pattern only matches the exact text version = "1.6", with the dot escaped. These helpers
  // therefore rely on the shipped general.toml declaring 1.6; any other text comes back unchanged.
  return std::regex_replace(Shipped("general.toml"), std::regex("version = \"1\\.6\""),
                            "version = \"" + std::string(version) + "\"");
}

std::string UserPack(std::string_view id, int priority = 0) {
  return "schema_version = 1\n[pack]\nid = \"" + std::string(id) +
         "\"\npriority = " + std::to_string(priority) +
         "\n[folders]\nx = \"X\"\n[[rules]]\nid = \"r\"\n[rules.match]\nextensions = "
         "[\"x\"]\n[rules.action]\nfolder_key = \"x\"\n";
}

// "a.a.a...": a key path of n segments.
std::string Dotted(int n) {
  // Segment k starts at column 2k-1, so the 65th segment starts at column 129 and the dot before
  // it is at column 128.
  std::string key = "a";
  for (int i = 1; i < n; i++) key += ".a";
  return key;
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Only the permission bits are kept, so a file compares directly against 0600 and a folder against
// 0700.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class StoreTest : public ::testing::Test {
 protected:
  std::string Rules(std::string_view name = "") const {
    std::string dir = home_.path() + "/.larkspur/rules";
    return name.empty() ? dir : dir + "/" + std::string(name);
  }
  std::string Custom(std::string_view name = "") const {
    return Rules(name.empty() ? "custom" : "custom/" + std::string(name));
  }
  testutil::ScopedHome home_;
};

TEST_F(StoreTest, SeedsOnceWithShippedText) {
  ASSERT_TRUE(EnsureBuiltinPacks().ok());
  constexpr auto kFiles = std::to_array<std::string_view>(
      {"audio.toml", "finance.toml", "general.toml", "photographer.toml", "research.toml",
       "writing.toml"});
  EXPECT_EQ(compiledPackFiles().size(), kFiles.size());
  for (std::string_view name : kFiles) {
    EXPECT_EQ(testutil::ReadFile(Rules(name)), Shipped(name)) << name;
    EXPECT_EQ(Mode(Rules(name)), 0600u) << name;
    EXPECT_FALSE(testutil::Exists(Rules(name) + ".tmp"));
  }
  EXPECT_EQ(Mode(Rules()), 0700u);
  EXPECT_EQ(Mode(home_.path() + "/.larkspur"), 0700u);

  // A second start writes nothing: every file keeps its inode.
  const ino_t before = Inode(Rules("general.toml"));
  ASSERT_TRUE(EnsureBuiltinPacks().ok());
  EXPECT_EQ(Inode(Rules("general.toml")), before);
}

TEST_F(StoreTest, RefreshesOnlyOlderParsableCopies) {
  struct Case {
    std::string disk;
    bool replaced;
  };
  // Copies older than the shipped 1.6 are replaced. Parts compare as numbers, so 1.10 and 2 are
  // newer, while 1.6.0 and 1.6-beta rank equal to 1.6 and stay.
  const auto cases = std::to_array<Case>({
      {GeneralWithVersion("1.3"), true},
      {GeneralWithVersion("1.3.9"), true},
      {GeneralWithVersion("1.10"), false},
      {GeneralWithVersion("1.6.0"), false},
      {GeneralWithVersion("1.6-beta"), false},
      {GeneralWithVersion("2"), false},
      {"schema_version = 1\n[pack]\nid = \"general\"\nversion = \"0.1\"\n[[rules]]\n",
       false},
      {"this is not a pack", false},
  });
  for (const Case& c : cases) {
    testutil::WriteFile(Rules("general.toml"), c.disk);
    ASSERT_TRUE(EnsureBuiltinPacks().ok());
    const std::string now = testutil::ReadFile(Rules("general.toml"));
    EXPECT_EQ(now, c.replaced ? Shipped("general.toml") : c.disk)
        << c.disk.substr(0, 300);
  }
}

TEST_F(StoreTest, SeedFailsWhenFolderCannotBeMade) {
  testutil::WriteFile(Rules(), "a file where the folder should be");
  base::Status st = EnsureBuiltinPacks();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("not a directory"), std::string::npos);
}

TEST_F(StoreTest, LoadTurnsBadFilesIntoProblems) {
  ASSERT_TRUE(EnsureBuiltinPacks().ok());
  // The unsupported schema becomes the single problem and finance is left out. extra.toml is
  // loaded as a built-in pack like the seeded ones, notes.txt is passed over, and the pack inside
  // a folder named folder.toml is not loaded.
  testutil::WriteFile(Rules("finance.toml"), "schema_version = 9\n");
  testutil::WriteFile(Rules("extra.toml"), UserPack("extra", 1000));
  testutil::WriteFile(Rules("notes.txt"), "ignored");
  testutil::WriteFile(Rules("folder.toml/inner.toml"), UserPack("inner"));

  PackSet set = LoadBuiltinPacks();
  ASSERT_EQ(set.problems.size(), 1u);
  EXPECT_EQ(set.problems[0],
            (UserPackProblem{"finance.toml", "unsupported schema_version 9 (want 1)"}));
  EXPECT_EQ(
      ToJSON(set.problems[0]).dump(),
      R"j({"file":"finance.toml","error":"unsupported schema_version 9 (want 1)"})j");
  std::vector<std::string> ids;
  for (const domain::RulePack& p : set.packs) {
    ids.push_back(p.ID);
    EXPECT_TRUE(p.BuiltIn);
    EXPECT_EQ(p.SourceFile, p.ID + ".toml");
  }
  // extra, with priority 1000, comes first; the shipped packs follow in the loader's order.
  EXPECT_EQ(ids, (std::vector<std::string>{"extra", "photographer", "audio", "research",
                                           "writing", "general"}));
}

TEST_F(StoreTest, LoadUserPacks) {
  EXPECT_TRUE(LoadUserPacks().packs.empty());
  EXPECT_TRUE(LoadUserPacks().problems.empty());

  // A user pack that reuses the built-in id general is reported as a problem rather than loaded.
  testutil::WriteFile(Custom("general.toml"), UserPack("general"));
  testutil::WriteFile(Custom("mine.toml"), UserPack("mine", 5));
  testutil::WriteFile(Custom("b.toml"), UserPack("b", 9));
  // The leading "[" shifts the key one column, so the dot before the 65th segment lies at column
  // 129, where the limit is reported.
  testutil::WriteFile(Custom("deep.toml"), "[" + Dotted(100000) + "]\n");
  PackSet set = LoadUserPacks();
  ASSERT_EQ(set.problems.size(), 2u);
  EXPECT_EQ(set.problems[0],
            (UserPackProblem{"deep.toml",
                             "invalid TOML: line 1, column 129: table header has more than 64 "
                             "segments"}));
  set.problems.erase(set.problems.begin());
  EXPECT_EQ(set.problems[0],
            (UserPackProblem{
                "general.toml",
                "pack id \"general\" 已被内置规则包占用，请重命名或删除该自定义包"}));
  ASSERT_EQ(set.packs.size(), 2u);
  EXPECT_EQ(set.packs[0].ID, "b");
  EXPECT_EQ(set.packs[1].ID, "mine");
  EXPECT_FALSE(set.packs[1].BuiltIn);
  EXPECT_EQ(set.packs[1].SourceFile, "mine.toml");
}

TEST_F(StoreTest, UnknownDataDirectory) {
  // An empty HOME leaves no data directory. Each loader reports one problem naming its folder
  // relative to that directory, and seeding fails.
  setenv("HOME", "", 1);
  PackSet builtin = LoadBuiltinPacks();
  ASSERT_EQ(builtin.problems.size(), 1u);
  EXPECT_EQ(builtin.problems[0].File, "rules");
  PackSet user = LoadUserPacks();
  ASSERT_EQ(user.problems.size(), 1u);
  EXPECT_EQ(user.problems[0].File, "rules/custom");
  EXPECT_FALSE(EnsureBuiltinPacks().ok());
  // Without a data directory the compiled-in set still serves.
  auto packs = BuiltinPacks();
  ASSERT_TRUE(packs.ok());
  EXPECT_EQ(packs->size(), 6u);
}

TEST_F(StoreTest, BuiltinPacksPrefersDisk) {
  auto shipped = BuiltinPacks();
  ASSERT_TRUE(shipped.ok());
  EXPECT_EQ(shipped->size(), 6u);
  // Once a file exists in the rules folder, only disk packs are returned, here just general.toml
  // at 9.9; the disk and compiled-in sets are not merged.
  testutil::WriteFile(Rules("general.toml"), GeneralWithVersion("9.9"));
  auto disk = BuiltinPacks();
  ASSERT_TRUE(disk.ok());
  ASSERT_EQ(disk->size(), 1u);
  EXPECT_EQ((*disk)[0].Version, "9.9");
}

TEST_F(StoreTest, CompiledPackErrorsNameTheFile) {
  // bad.toml is not TOML, and its error carries the file name as a prefix; readme.md sits beside
  // it as a non-pack file.
  const EmbeddedFile files[] = {{"bad.toml", "nope"}, {"readme.md", "ignored"}};
  auto packs = parseCompiledPacks(files);
  ASSERT_FALSE(packs.ok());
  EXPECT_TRUE(
      packs.error().message().starts_with("builtin pack bad.toml: invalid TOML: "))
      << packs.error().message();
}

TEST_F(StoreTest, SavePack) {
  // The id "My Pack.b" is stored as My_Pack_b.toml, with the space and dot turned into
  // underscores. The text is written as given, and the returned pack has no SourceFile.
  auto saved = SavePack(UserPack("My Pack.b"), PackKind::kUser);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(saved->ID, "My Pack.b");
  EXPECT_FALSE(saved->BuiltIn);
  EXPECT_EQ(saved->SourceFile, "");
  EXPECT_EQ(testutil::ReadFile(Custom("My_Pack_b.toml")), UserPack("My Pack.b"));
  EXPECT_EQ(Mode(Custom("My_Pack_b.toml")), 0600u);
  EXPECT_EQ(Mode(Custom()), 0700u);

  struct Case {
    std::string data;
    PackKind kind;
    std::string want;
  };
  // In the second case the C++ literal holds a\\b, which the TOML string turns into the id a\b, so
  // a backslash is refused like a slash.
  const auto cases = std::to_array<Case>({
      {UserPack("a/b"), PackKind::kUser, "pack id 不能包含路径分隔符"},
      {UserPack("a\\\\b"), PackKind::kUser, "pack id 不能包含路径分隔符"},
      {UserPack("general"), PackKind::kUser,
       "pack id \"general\" 已被内置规则包占用，请换一个 id"},
      {UserPack("mine"), PackKind::kBuiltin,
       "内置规则包 id 不可修改（\"mine\" 不是内置规则包）"},
      {"schema_version = 3", PackKind::kUser, "unsupported schema_version 3 (want 1)"},
      {UserPack("deep") + Dotted(100000) + " = 1\n", PackKind::kUser,
       "invalid TOML: line 13, column 128: key has more than 64 segments"},
  });
  for (const Case& c : cases) {
    auto got = SavePack(c.data, c.kind);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }

  // An edited built-in pack replaces its file and survives a restart until a
  // newer version ships.
  const std::string edited = GeneralWithVersion("1.6") + "\n# my edit\n";
  // The edit keeps version 1.6, which is not older than the shipped one, so the seeding below
  // leaves the edited file in place.
  auto builtin = SavePack(edited, PackKind::kBuiltin);
  ASSERT_TRUE(builtin.ok()) << builtin.error().message();
  EXPECT_TRUE(builtin->BuiltIn);
  EXPECT_EQ(testutil::ReadFile(Rules("general.toml")), edited);
  ASSERT_TRUE(EnsureBuiltinPacks().ok());
  EXPECT_EQ(testutil::ReadFile(Rules("general.toml")), edited);
}

TEST_F(StoreTest, ResetBuiltinPack) {
  testutil::WriteFile(Rules("general.toml"), "broken");
  ASSERT_TRUE(ResetBuiltinPack("general.toml").ok());
  EXPECT_EQ(testutil::ReadFile(Rules("general.toml")), Shipped("general.toml"));

  struct Case {
    std::string_view name, want;
  };
  constexpr auto kCases = std::to_array<Case>({
      {"../x.toml", R"(invalid rule file name "../x.toml")"},
      {"general.txt", R"(invalid rule file name "general.txt")"},
      {"", R"(invalid rule file name "")"},
      {"nothing.toml", R"(no builtin pack file "nothing.toml")"},
  });
  for (const Case& c : kCases) {
    base::Status st = ResetBuiltinPack(c.name);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message(), c.want);
  }
}

TEST_F(StoreTest, DeleteUserPacks) {
  EXPECT_TRUE(DeleteUserPack("never saved").ok());
  testutil::WriteFile(Custom("My_Pack.toml"), UserPack("My Pack"));
  // DeleteUserPack takes an id and maps it to a file name as SavePack does, here My Pack to
  // My_Pack.toml.
  ASSERT_TRUE(DeleteUserPack("My Pack").ok());
  EXPECT_FALSE(testutil::Exists(Custom("My_Pack.toml")));
  EXPECT_FALSE(DeleteUserPack("a/b").ok());

  testutil::WriteFile(Custom("old pack.toml"), UserPack("old"));
  // DeleteUserPackFile takes the file name itself, so a name that sanitising would change, such as
  // one with a space, can still be removed.
  ASSERT_TRUE(DeleteUserPackFile("old pack.toml").ok());
  EXPECT_FALSE(testutil::Exists(Custom("old pack.toml")));
  EXPECT_TRUE(DeleteUserPackFile("old pack.toml").ok());

  // A name from outside never reaches a file beside or above the user folder.
  testutil::WriteFile(Rules("general.toml"), "keep");
  for (std::string_view name : {"../general.toml", "..\\general.toml", "/general.toml"}) {
    base::Status st = DeleteUserPackFile(name);
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_EQ(st.error().message(), "invalid rule file name " + base::Quote(name));
  }
  EXPECT_EQ(testutil::ReadFile(Rules("general.toml")), "keep");
}

TEST_F(StoreTest, PackRaw) {
  ASSERT_TRUE(EnsureBuiltinPacks().ok());
  auto text = PackRaw("general");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, Shipped("general.toml"));
  testutil::WriteFile(Custom("general.toml"), "user copy");
  // The id is trimmed, and a custom file of the same name wins over the built-in text.
  text = PackRaw(" general ");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "user copy");

  auto missing = PackRaw("nothing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "file does not exist");
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_EQ(PackRaw("").error().message(), "pack id is empty");
}

// Sanitising trims the id and keeps non-ASCII letters, digits, hyphen and underscore. It turns
// space, dot, colon and star into underscores (".." gives "__"), replaces an invalid byte with the
// UTF-8 replacement character and appends .toml. Blank ids and ids with either separator are
// errors.
TEST(PackFileNameTest, Sanitize) {
  struct Case {
    std::string_view id, want;
  };
  constexpr auto kCases = std::to_array<Case>({
      {"My Pack.b", "My_Pack_b.toml"},
      {"  general ", "general.toml"},
      {"照片-整理_v2", "照片-整理_v2.toml"},
      {"..", "__.toml"},
      {"a:b*c", "a_b_c.toml"},
      {"bad\xff", "bad\xef\xbf\xbd.toml"},
      {"", "error: pack id is empty"},
      {" \t", "error: pack id is empty"},
      {"a/b", "error: pack id 不能包含路径分隔符"},
      {"..\\x", "error: pack id 不能包含路径分隔符"},
  });
  for (const Case& c : kCases) {
    auto got = sanitizePackFile(c.id);
    EXPECT_EQ(got.ok() ? *got : "error: " + got.error().message(), c.want) << c.id;
  }
}

// A valid name ends in lower-case .toml and holds no separator, colon or tab. Spaces, hyphens and
// non-ASCII letters are accepted; "." and ".." are not.
TEST(PackFileNameTest, Valid) {
  struct Case {
    std::string_view name;
    bool want;
  };
  constexpr auto kCases = std::to_array<Case>({
      {"general.toml", true},
      {"my pack-1_b.toml", true},
      {"照片.toml", true},
      {"", false},
      {".", false},
      {"..", false},
      {"general.txt", false},
      {"general.TOML", false},
      {"../x.toml", false},
      {"a\\x.toml", false},
      {"a:b.toml", false},
      {"a\tb.toml", false},
  });
  for (const Case& c : kCases) {
    EXPECT_EQ(validPackFileName(c.name), c.want) << c.name;
  }
}

// Containment goes by whole components: a name that merely starts with dots stays inside, while a
// .. component leads out. The folder itself counts as within, its parent does not, and a relative
// path never does.
TEST(PackFileNameTest, Within) {
  EXPECT_TRUE(within("/d/rules/custom", "/d/rules/custom/a.toml"));
  EXPECT_TRUE(within("/d/rules/custom", "/d/rules/custom"));
  EXPECT_TRUE(within("/d/rules/custom", "/d/rules/custom/..a.toml"));
  EXPECT_FALSE(within("/d/rules/custom", "/d/rules/a.toml"));
  EXPECT_FALSE(within("/d/rules/custom", "/d/rules/custom/../a.toml"));
  EXPECT_FALSE(within("/d/rules/custom", "/d/rules"));
  EXPECT_FALSE(within("/d/rules/custom", "relative/a.toml"));
}

TEST(PackVersionTest, Compare) {
  // Non-digits inside a dot-separated part are dropped, so "1a2" gives 12 and "x" gives 0. A part
  // too large for uint64 is held at its maximum.
  EXPECT_EQ(versionNums("1a2.x.3"), (std::vector<uint64_t>{12, 0, 3}));
  EXPECT_EQ(versionNums("99999999999999999999999"),
            (std::vector<uint64_t>{std::numeric_limits<uint64_t>::max()}));
  struct Case {
    std::string_view a, b;
    bool less;
  };
  // Parts compare as numbers, so 1.9 < 1.10 and 2 < 10. 1.4 and 1.4.0 rank equal, the empty
  // version is below 0.1, and 1.4-beta reads as 1.4.
  constexpr auto kCases = std::to_array<Case>({
      {"1.9", "1.10", true},
      {"1.10", "1.9", false},
      {"1.4", "1.4.0", false},
      {"1.4.0", "1.4", false},
      {"1.4-beta", "1.4", false},
      {"1.3", "1.4", true},
      {"", "0.1", true},
      {"", "", false},
      {"2", "10", true},
  });
  for (const Case& c : kCases) {
    EXPECT_EQ(packVersionLess(c.a, c.b), c.less) << c.a << " < " << c.b;
  }
}

}  // namespace
}  // namespace larkspur::rules
