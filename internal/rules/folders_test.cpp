/*
 * Tests folder-name resolution and template rendering. ExistingFolderNames runs against real
 * directories and files made in a fresh temporary directory per case. The resolver tests fix the
 * order of its sources and the locale fallback; others pin the shape of the built-in table, locale
 * normalisation, splitExt and sanitizeSegment. RenderTemplateTest sets the TZ variable for each
 * test and restores it afterwards, so dates render in a known zone.
 */
#include "internal/rules/folders.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <vector>

#include "internal/testutil/testutil.h"

namespace larkspur::rules {
namespace {

TEST(ResolveTest, ExistingFolderUnderAnotherLanguageIsReused) {
  using Names = std::map<domain::FolderKey, std::string>;
  struct Case {
    std::vector<std::string> dirs, files;
    std::string locale;
    Names overrides, want;
  };
  // The third case finds two keys under two different locales; the last two show that a plain file
  // or an empty root gives no entries.
  const std::vector<Case> kCases = {
      {{"图片"}, {}, "en", {}, {{"images", "图片"}}},
      {{"Images"}, {}, "zh-CN", {}, {{"images", "Images"}}},
      {{"圖片", "音频"}, {}, "en", {}, {{"audio", "音频"}, {"images", "圖片"}}},
      // The folder of the current language is there too: it is used.
      {{"图片", "Images"}, {}, "en", {}, {}},
      // The user's own name wins.
      {{"图片"}, {}, "en", {{"images", "Pictures"}}, {}},
      // A file of that name is not a folder to reuse.
      {{}, {"图片"}, "en", {}, {}},
      {{}, {}, "en", {}, {}},
  };
  // A new temporary root per case, so the folders of one case never affect another.
  for (const Case& c : kCases) {
    testutil::TempDir root;
    for (const std::string& d : c.dirs) std::filesystem::create_directories(root.Path(d));
    for (const std::string& f : c.files) testutil::WriteFile(root.Path(f), "x");
    EXPECT_EQ(ExistingFolderNames(root.path(), c.locale, c.overrides), c.want)
        << c.locale << " " << (c.dirs.empty() ? "" : c.dirs[0]);
  }
}

// "zh-HK" and "zh" fall back to the zh-CN name; "fr", "" and blank fall back to English;
// raw_photos has no zh-TW name and takes the zh-CN one.
TEST(ResolveTest, BuiltinTableByLocale) {
  struct Case {
    std::string_view key, locale, want;
  };
  constexpr auto kCases = std::to_array<Case>({
      {"images", "zh-CN", "图片"},
      {"images", "zh-TW", "圖片"},
      {"images", "zh", "图片"},
      {"images", "zh-HK", "图片"},
      {"images", "zh-tw", "圖片"},
      {"images", "en-AU", "Images"},
      {"images", "en-GB", "Images"},
      {"images", "fr", "Images"},
      {"images", "", "Images"},
      {"images", "  ", "Images"},
      {"raw_photos", "zh-TW", "原片"},
      {"unsorted", "ZH-tw", "未歸類"},
      {"documents", "zh-TW", "文件"},
      {"ebooks", "de-DE", "E-books"},
      {"supplements", "en-US", "Supplementary"},
  });
  const resolver r;
  for (const Case& c : kCases) {
    ResolveOptions opts{.Locale = std::string(c.locale)};
    EXPECT_EQ(r.Resolve(std::string(c.key), opts), c.want) << c.key << " in " << c.locale;
  }
}

// "invoices" is in the built-in table, so the pack's "发票(包)" is never used; "custom" is only in
// the pack map; "nowhere" is in no source and comes back as the key.
TEST(ResolveTest, SourcesInOrder) {
  const resolver r;
  ResolveOptions opts{
      .Locale = "zh-CN",
      .UserOverrides = {{"images", "Pictures"}, {"videos", ""}},
      .PackFolderMap = {{"custom", "自定义"}, {"invoices", "发票(包)"}},
  };
  EXPECT_EQ(r.Resolve("images", opts), "Pictures");
  opts.Locale = "en";
  EXPECT_EQ(r.Resolve("images", opts), "Pictures");
  // An empty override is ignored.
  EXPECT_EQ(r.Resolve("videos", opts), "Videos");
  // A key in the built-in table never uses the pack's name.
  EXPECT_EQ(r.Resolve("invoices", opts), "Invoices");
  EXPECT_EQ(r.Resolve("custom", opts), "自定义");
  EXPECT_EQ(r.Resolve("nowhere", opts), "nowhere");
  EXPECT_EQ(r.Resolve("nowhere", ResolveOptions{}), "nowhere");
}

// The list fixes 38 keys that must exist with non-empty English and zh-CN names; the table may
// hold more. Lookup is case-sensitive, so "Images" is not a key.
TEST(ResolveTest, BuiltinTableHasAllEntries) {
  constexpr auto kKeys = std::to_array<std::string_view>({
      "images",        "documents",  "videos",       "audio",    "archives",
      "ebooks",        "installers", "fonts",        "torrents", "disk_images",
      "others",        "raw_photos", "exports",      "preview",  "video_footage",
      "project_files", "papers",     "data",         "figures",  "supplements",
      "statistics",    "references", "drafts",       "final",    "ref_material",
      "archive",       "masters",    "stems",        "lyrics",   "covers",
      "engineering",   "subtitles",  "unsorted",     "invoices", "receipts",
      "reimbursement", "contracts",  "spreadsheets",
  });
  static_assert(kKeys.size() == 38);
  for (std::string_view key : kKeys) {
    const LocaleNames* names = builtinFolderNames(key);
    ASSERT_NE(names, nullptr) << key;
    EXPECT_FALSE(resolveBuiltin(*names, "en").empty()) << key;
    EXPECT_FALSE(resolveBuiltin(*names, "zh-CN").empty()) << key;
  }
  EXPECT_EQ(builtinFolderNames("Images"), nullptr);
}

// For "zh-CN" every step misses (exact, zh-CN, the language "zh", English), so the result is
// empty. "pt-BR" finds "pt" through the language step before reaching English.
TEST(ResolveTest, ResolveBuiltinFallsBackToEmpty) {
  const LocaleNames only_tw = {{"zh-TW", "台"}};
  EXPECT_EQ(resolveBuiltin(only_tw, "zh-TW"), "台");
  EXPECT_EQ(resolveBuiltin(only_tw, "zh-CN"), "");
  EXPECT_EQ(resolveBuiltin(only_tw, "en"), "");
  const LocaleNames with_lang = {{"pt", "Imagens"}, {"en", "Images"}};
  EXPECT_EQ(resolveBuiltin(with_lang, "pt-BR"), "Imagens");
}

// A trailing dash has an empty region, so "zh-" is returned as is.
TEST(NormalizeLocaleKeyTest, Cases) {
  struct Case {
    std::string_view in, want;
  };
  constexpr auto kCases = std::to_array<Case>({
      {"", "en"},
      {" \t", "en"},
      {"zh-cn", "zh-CN"},
      {"en-us", "en-US"},
      {"ZH-tw", "zh-TW"},
      {"EN", "en"},
      {"-cn", "-cn"},
      {"zh-", "zh-"},
      {"zh-hant-tw", "zh-HANT-TW"},
  });
  for (const Case& c : kCases) {
    EXPECT_EQ(normalizeLocaleKey(c.in), c.want) << c.in;
  }
}

// Only the text after the last dot is the extension: "archive.tar.GZ" gives stem "archive.tar" and
// extension "gz".
TEST(SplitExtTest, Cases) {
  struct Case {
    std::string_view name, stem, ext;
  };
  constexpr auto kCases = std::to_array<Case>({
      {"Report.PDF", "Report", "pdf"},
      {"archive.tar.GZ", "archive.tar", "gz"},
      {"README", "README", ""},
      {".txt", ".txt", ""},
      {".config.JSON", ".config", "json"},
      {"trailing.", "trailing", ""},
      {"", "", ""},
  });
  for (const Case& c : kCases) {
    StemExt got = splitExt(c.name);
    EXPECT_EQ(got.stem, c.stem) << c.name;
    EXPECT_EQ(got.ext, c.ext) << c.name;
  }
}

// The cases show tab, newline and NUL removed, Unicode spaces trimmed at both ends, an invalid
// byte turned into U+FFFD, and DEL kept.
TEST(SanitizeSegmentTest, Cases) {
  struct Case {
    std::string_view in, want;
  };
  constexpr auto kCases = std::to_array<Case>({
      {"plain", "plain"},
      {"a\tb\nc", "abc"},
      {std::string_view("a\0b", 3), "ab"},
      {"  spaced  ", "spaced"},
      {"\xe3\x80\x80wide\xc2\xa0", "wide"},  // ideographic and no-break spaces
      {"bad\xff", "bad\xef\xbf\xbd"},
      {"a:b", "a:b"},
      {"\x7f", "\x7f"},
      {" \t ", ""},
  });
  for (const Case& c : kCases) {
    EXPECT_EQ(sanitizeSegment(c.in), c.want) << c.in;
  }
}

class RenderTemplateTest : public ::testing::Test {
 protected:
  // Renders dates in a fixed zone so that the local-time rule is visible:
  // 2024-03-04T20:00:00Z is already 5 March in UTC+8.
  void SetUp() override {
    // Saves the old value so TearDown can restore it, or unset TZ if it was absent.
    const char* old = std::getenv("TZ");
    had_tz_ = old != nullptr;
    if (had_tz_) old_tz_ = old;
    // In POSIX form the sign is reversed: "CST-8" is eight hours ahead of UTC.
    setenv("TZ", "CST-8", 1);  // POSIX form: UTC+8 without tzdata
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // 20:00 UTC plus eight hours is 04:00 on 5 March, which is why "{dd}" renders "05" below.
  static base::TimePoint Time() { return *base::ParseRFC3339("2024-03-04T20:00:00Z"); }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

// "{stem}" of ".txt" is the whole name, because a leading dot does not start an extension.
TEST_F(RenderTemplateTest, Renders) {
  struct Case {
    std::string_view tmpl, name, want;
  };
  constexpr auto kCases = std::to_array<Case>({
      {"{yyyy}/{MM}", "a.jpg", "2024/03"},
      {"{yyyy}-{MM}-{dd}", "a.jpg", "2024-03-05"},
      {"{extension}/{stem}", "Report.PDF", "pdf/Report"},
      {"  ", "a.jpg", ""},
      {"", "a.jpg", ""},
      {"{stem}", ".txt", ".txt"},
      // Inserted text is not scanned again.
      {"x/{stem}", "{dd}.txt", "x/{dd}"},
      // Control characters vanish and segments are trimmed.
      {"a\tb/ c \n", "f", "ab/c"},
      // A ".." segment is left for the planner's join and the validator.
      {"../{stem}", "f.txt", "../f"},
      {"}{stem}", "f.txt", "}f"},
  });
  for (const Case& c : kCases) {
    auto got = RenderTemplate(c.tmpl, c.name, Time());
    ASSERT_TRUE(got.ok()) << c.tmpl << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.tmpl;
  }
}

TEST_F(RenderTemplateTest, UnsetTimeRendersYearOne) {
  auto got = RenderTemplate("{yyyy}/{MM}/{dd}", "a", std::nullopt);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "0001/01/01");
}

// The first five cases pass validation and fail on an empty segment: " .txt" has stem " ", which
// trimming empties. The last two are rejected by validateTemplate before any rendering.
TEST_F(RenderTemplateTest, Errors) {
  struct Case {
    std::string_view tmpl, name, want;
  };
  constexpr auto kCases = std::to_array<Case>({
      {"{extension}", "README",
       R"(template "{extension}" renders an empty path segment)"},
      {"{stem}", " .txt", R"(template "{stem}" renders an empty path segment)"},
      {"/a", "f", R"(template "/a" renders an empty path segment)"},
      {"a/", "f", R"(template "a/" renders an empty path segment)"},
      {"a//b", "f", R"(template "a//b" renders an empty path segment)"},
      {"{year}", "f", R"(unsupported placeholder "{year}" in template "{year}")"},
      {"a/{stem", "f", R"(unclosed placeholder in template "a/{stem")"},
  });
  for (const Case& c : kCases) {
    auto got = RenderTemplate(c.tmpl, c.name, Time());
    ASSERT_FALSE(got.ok()) << c.tmpl;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace larkspur::rules
