/*
 * Exercises the settings record's full cycle against a fresh HOME from the fixture: defaults for a
 * missing file, exact commented output and permissions on save, silent repair of bad or absent
 * values, legacy key migration, JSON files, saves that fail part-way or go through a symbolic
 * link, string round-trips, float formatting and the interface's JSON form. Every ConfigTest case
 * writes its own config.toml through LoadText or Save and reads it back with Load. The FormatFloat
 * and JSON cases touch no files.
 */
#include "internal/config/config.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace larkspur::config {
namespace {

// The directory comes from the LARKSPUR_CONFIG_TESTDATA macro, which the build has to define.
std::string Golden(const char* name) {
  return testutil::ReadFile(std::string(LARKSPUR_CONFIG_TESTDATA) + "/" + name);
}

// "a.a.a...": a key path of n segments.
std::string Dotted(int n) {
  // The loop adds n-1 segments, so Dotted(3) gives "a.a.a" and Dotted(1) gives "a".
  std::string key = "a";
  for (int i = 1; i < n; i++) key += ".a";
  return key;
}

class ConfigTest : public ::testing::Test {
 protected:
  std::string ConfigPath() const { return home_.path() + "/.larkspur/config.toml"; }
  // A broken file is not an error for Load, so every call here expects no error; EXPECT rather
  // than ASSERT lets the caller still compare the record.
  Config LoadText(const std::string& text) {
    testutil::WriteFile(ConfigPath(), text);
    LoadResult r = Load();
    EXPECT_FALSE(r.error.has_value());
    return r.config;
  }
  testutil::ScopedHome home_;
};

TEST_F(ConfigTest, DataDirFollowsHome) {
  EXPECT_EQ(*AppDataDir(), home_.path() + "/.larkspur");
  // An empty HOME is enough for AppDataDir to fail with not-found, and Load then returns
  // Defaults() together with the error.
  setenv("HOME", "", 1);
  base::Result<std::string> dir = AppDataDir();
  ASSERT_FALSE(dir.ok());
  EXPECT_TRUE(dir.error().not_found());
  LoadResult r = Load();
  EXPECT_TRUE(r.error.has_value());
  EXPECT_EQ(r.config, Defaults());
}

TEST_F(ConfigTest, MissingFileGivesDefaults) {
  LoadResult r = Load();
  EXPECT_FALSE(r.error.has_value());
  const Config& c = r.config;
  EXPECT_EQ(c, Defaults());
  EXPECT_EQ(c.Theme, "system");
  EXPECT_TRUE(c.CloseToTray && c.ContextMenuEnabled && c.PreviewOnExecute && c.HideDock &&
              c.NotifyEnabled && c.PetEnabled);
  EXPECT_EQ(c.CollisionPolicy, "auto_rename");
  EXPECT_EQ(c.DuplicatePolicy, "keep_all");
  EXPECT_EQ(c.DuplicateDetect, "content");
  EXPECT_EQ(c.DuplicateKeep, "newest");
  EXPECT_EQ(c.TidyMode, "project_first");
  EXPECT_EQ(c.AIConfidenceHigh, 0.85);
  EXPECT_EQ(c.AIConfidenceLow, 0.6);
  EXPECT_EQ(c.EnabledRulePacks, std::vector<std::string>{"builtin-default"});
  EXPECT_EQ(c.APIBaseURL, BuiltinAPIBaseURL());
}

TEST_F(ConfigTest, SaveWritesTheCommentedFileExactly) {
  // The comparison is byte for byte, so any change to the order, spacing or comments that
  // marshalTOML writes means updating defaults.toml.golden too.
  ASSERT_TRUE(Save(Defaults()).ok());
  EXPECT_EQ(testutil::ReadFile(ConfigPath()), Golden("defaults.toml.golden"));
  struct stat st {};
  ASSERT_EQ(stat(ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((home_.path() + "/.larkspur").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // What was written loads back to the same record.
  EXPECT_EQ(Load().config, Defaults());
}

TEST_F(ConfigTest, AbsentKeysTakeTheirDefaultsAndEnumsAreRepaired) {
  // A hand-written file of a line or two: every key it lacks keeps its
  // fresh default, switches that are on by default included.
  Config c = LoadText("theme = \"dark\"\ncollision_policy = \"Skip\"\n");
  EXPECT_EQ(c.Theme, "dark");
  EXPECT_TRUE(c.CloseToTray && c.ContextMenuEnabled && c.PreviewOnExecute && c.HideDock &&
              c.NotifyEnabled && c.PetEnabled);
  EXPECT_EQ(c.CollisionPolicy, "auto_rename");
  EXPECT_EQ(c.TidyMode, "project_first");
  EXPECT_EQ(c.EnabledRulePacks, std::vector<std::string>{"builtin-default"});
  EXPECT_EQ(LoadText("theme = \"Dark\"\n").Theme, "system");
  // A list that is written replaces the default one.
  EXPECT_EQ(LoadText("enabled_rule_packs = [\"mine\"]\n").EnabledRulePacks,
            std::vector<std::string>{"mine"});
  // A key that is written keeps its value.
  struct Case {
    const char* text;
    bool Config::*field;
  } cases[] = {
      {"pet_enabled = false\n", &Config::PetEnabled},
      {"notify_enabled = false\n", &Config::NotifyEnabled},
      {"close_to_tray = false\n", &Config::CloseToTray},
      {"context_menu_enabled = false\n", &Config::ContextMenuEnabled},
      {R"({"notifyEnabled":false})", &Config::NotifyEnabled},
  };
  // Each file sets one default-on switch to false; that switch must stay off while
  // PreviewOnExecute, never written, keeps its default true. The last case uses the camelCase JSON
  // key instead of the TOML one.
  for (const Case& k : cases) {
    Config got = LoadText(k.text);
    EXPECT_FALSE(got.*k.field) << k.text;
    EXPECT_TRUE(got.PreviewOnExecute) << k.text;
  }
}

TEST_F(ConfigTest, AFailedSaveLeavesThePreviousFileWhole) {
  Config before = Defaults();
  before.AccessToken = "at-1";
  before.RefreshToken = "rt-1";
  before.LarkAPIKey = "sk-1";
  ASSERT_TRUE(Save(before).ok());
  const std::string text = testutil::ReadFile(ConfigPath());

  // The disk fills up a few bytes into the next save.
  Config after = before;
  after.Theme = "dark";
  // The file-size limit of 64 bytes is far below the length of a saved file, so the write to the
  // temporary file fails part-way.
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 64;
  // SIGXFSZ is ignored because by default exceeding RLIMIT_FSIZE kills the process; with it
  // ignored the write just fails.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  base::Status st = Save(after);
  // The limit is restored before the handler, so the signal is never left at its default while the
  // small limit is in force.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(st.ok());
  EXPECT_EQ(testutil::ReadFile(ConfigPath()), text);
  EXPECT_EQ(Load().config, before);
  // Nothing of the failed attempt is left beside the file.
  std::vector<std::string> names;
  // Listing the directory checks that the temporary file of the failed save was removed.
  for (const auto& e : std::filesystem::directory_iterator(home_.path() + "/.larkspur")) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"config.toml"});
}

// The config path is a link into another directory; Save must replace the target's contents, keep
// the link and give the target 0600.
TEST_F(ConfigTest, SaveThroughALinkReplacesTheLinkedFile) {
  const std::string kept = home_.path() + "/dotfiles/larkspur.toml";
  std::filesystem::create_directories(home_.path() + "/dotfiles");
  std::filesystem::create_directories(home_.path() + "/.larkspur");
  testutil::WriteFile(kept, "theme = \"dark\"\n");
  std::filesystem::create_symlink(kept, ConfigPath());
  Config c = Load().config;
  EXPECT_EQ(c.Theme, "dark");
  c.Theme = "light";
  ASSERT_TRUE(Save(c).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(ConfigPath()));
  EXPECT_EQ(Load().config.Theme, "light");
  struct stat st {};
  ASSERT_EQ(stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigTest, ThresholdsAndOverrides) {
  // Tracing the repair: high = 0 is rejected and becomes the 0.85 default, while low = 1 is kept.
  // Of the overrides, "images" has a blank value and "" an empty key, so only docs = Papers
  // survives.
  Config c = LoadText(
      "ai_confidence_high = 0\nai_confidence_low = 1\n"
      "folder_overrides = { \"images\" = \" \", \"\" = \"x\", \"docs\" = \"Papers\" }\n");
  EXPECT_EQ(c.AIConfidenceHigh, 0.85);
  EXPECT_EQ(c.AIConfidenceLow, 1.0);
  EXPECT_EQ(c.FolderOverrides, (std::map<std::string, std::string>{{"docs", "Papers"}}));
  std::string text = marshalTOML(c);
  // Each value is followed by two spaces and a comment, and FormatFloat(1.0) gives "1" with no
  // decimal point.
  EXPECT_NE(text.find("ai_confidence_low = 1  #"), std::string::npos);
  EXPECT_NE(text.find("folder_overrides = { \"docs\" = \"Papers\" }  #"), std::string::npos);
  // A map emptied by the repair is written as {}.
  c = LoadText("folder_overrides = { \"a\" = \"\" }\n");
  EXPECT_TRUE(c.FolderOverrides.empty());
  EXPECT_NE(marshalTOML(c).find("folder_overrides = {}  #"), std::string::npos);
  // A whole number is accepted for a float key.
  EXPECT_EQ(LoadText("ai_confidence_high = 1\n").AIConfidenceHigh, 1.0);
}

TEST_F(ConfigTest, LegacyKeysMoveToTheNewNames) {
  // The moss_ keys fill the lark fields, and the next save writes only the new names.
  Config c = LoadText("moss_api_key = \"sk-old\"\nmoss_api_url = \"https://old\"\n");
  EXPECT_EQ(c.LarkAPIKey, "sk-old");
  EXPECT_EQ(c.LarkAPIURL, "https://old");
  ASSERT_TRUE(Save(c).ok());
  std::string text = testutil::ReadFile(ConfigPath());
  EXPECT_NE(text.find("lark_api_key = \"sk-old\""), std::string::npos);
  EXPECT_EQ(text.find("moss_"), std::string::npos);
  // A current key wins over the legacy one.
  EXPECT_EQ(LoadText("lark_api_key = \"new\"\nmoss_api_key = \"old\"\n").LarkAPIKey, "new");
}

TEST_F(ConfigTest, JSONFileIsAccepted) {
  Config c = LoadText(R"({"theme":"dark","petEnabled":false,"userId":42})");
  EXPECT_EQ(c.Theme, "dark");
  EXPECT_FALSE(c.PetEnabled);
  EXPECT_EQ(c.UserID, 42);
}

TEST_F(ConfigTest, BrokenFilesGiveDefaults) {
  // Each text must load as exactly Defaults(): a single bad value rejects the whole file, as the
  // last case shows by putting a valid theme line first. The 100000-deep and 100000-segment cases
  // need the loader to refuse deep nesting and long key paths rather than crash.
  const auto kCases = std::to_array<std::string>({
      "theme = 5\n",                                   // wrong type
      "user_id = \"7\"\n",                             // wrong type
      "user_id = 99999999999999999999999\n",           // too large
      "enabled_rule_packs = [\"a\", 1]\n",             // mixed list
      "folder_overrides = \"x\"\n",                    // not a table
      "theme = \"\xff\xfe\"\n",                        // invalid UTF-8
      "[[[[not toml",                                  // garbage
      std::string("\x00\x01\x02\x7f\xff", 5),          // binary
      R"({"theme": 5})",                               // JSON, wrong type
      R"({"userId": 1.5})",                            // JSON, not an integer
      R"([1, 2, 3])",                                  // JSON, not an object
      std::string(100000, '['),                        // deep nesting
      "x = " + std::string(100000, '[') + "\n",            // deep arrays
      Dotted(100000) + " = 1\n",                          // overlong key path
      "[" + Dotted(100000) + "]\n",                       // overlong header
      "theme = \"dark\"\n" + Dotted(100000) + " = 1\n",  // after a valid line
  });
  for (const std::string& text : kCases) {
    EXPECT_EQ(LoadText(text), Defaults()) << text.substr(0, 40);
  }
}

TEST_F(ConfigTest, StringsRoundTrip) {
  Config c = Defaults();
  c.LastSortDir = "line one\nline two\n";
  c.DefaultOutputDir = "quote \" back\\slash tab\t 日本 '''";
  c.TidyModel = "three '''\nquotes and a\rreturn";
  // 0xff is not valid UTF-8, so it is replaced by U+FFFD (EF BF BD) when saved.
  c.Locale = std::string("bad \xff byte");
  ASSERT_TRUE(Save(c).ok());
  Config back = Load().config;
  EXPECT_EQ(back.LastSortDir, c.LastSortDir);
  EXPECT_EQ(back.DefaultOutputDir, c.DefaultOutputDir);
  EXPECT_EQ(back.TidyModel, c.TidyModel);
  // Invalid bytes cannot be stored in TOML; they become U+FFFD instead of
  // breaking the whole file.
  EXPECT_EQ(back.Locale, "bad \xef\xbf\xbd byte");
  // A string with a newline is written as a ''' literal whose text starts on the next line; TOML
  // drops a newline right after the opening delimiter.
  EXPECT_NE(testutil::ReadFile(ConfigPath()).find("last_sort_dir = '''\nline one\n"),
            std::string::npos);
}

TEST(FormatFloatTest, ShortestForm) {
  struct Case {
    double v;
    const char* want;
  };
  // The cases sit on both sides of the switch to exponent form: 0.0001 stays plain and 0.00001
  // does not, 123456 stays plain and 1e6 does not, with a signed two-digit exponent.
  constexpr auto kCases = std::to_array<Case>({
      {0.85, "0.85"},
      {0.6, "0.6"},
      {1.0, "1"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567.5, "1.2345675e+06"},
      {0, "0"},
      {-2.5, "-2.5"},
  });
  for (const Case& c : kCases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.v;
}

TEST(ConfigJSONTest, KeysOrderAndOmission) {
  Config c = Defaults();
  nlohmann::ordered_json j = ToJSON(c);
  // Keys follow the field order, from locale to petEnabled; a zero PrivacyAcceptedAt is left out
  // and an empty FolderOverrides is written as null.
  EXPECT_EQ(j.begin().key(), "locale");
  EXPECT_FALSE(j.contains("privacyPolicyAcceptedAt"));
  EXPECT_TRUE(j["folderOverrides"].is_null());
  EXPECT_EQ(j["apiBaseURL"], BuiltinAPIBaseURL());
  EXPECT_EQ((--j.end()).key(), "petEnabled");
  c.PrivacyAcceptedAt = 17;
  c.FolderOverrides = {{"images", "Pics"}};
  j = ToJSON(c);
  EXPECT_EQ(j["privacyPolicyAcceptedAt"], 17);
  EXPECT_EQ(j["folderOverrides"]["images"], "Pics");

  // The text is parsed back as plain nlohmann::json so that the Result overload of FromJSON is the
  // one tested.
  base::Result<Config> back = FromJSON(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, c);
  // A string for a bool key fails, and the error message has to name the key.
  base::Result<Config> bad = FromJSON(nlohmann::json::parse(R"({"scanRecursive": "yes"})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("scanRecursive"), std::string::npos);
}

}  // namespace
}  // namespace larkspur::config
