/*
 * Exercises Parse on whole pack texts: the defaults and normalisation a valid pack gets, the exact
 * message for each field check, the "invalid TOML: " prefix for anything the decoder rejects, and
 * the limits on key depth and nesting. Most cases are built from PackWith and RuleWith, so their
 * messages share the prefix pack "p" rule #0 "r". The last tests only require that any input
 * yields a pack or a non-empty message.
 */
#include "internal/rules/parse.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>

#include "internal/base/quote.h"
#include "internal/testutil/testutil.h"

namespace larkspur::rules {
namespace {

// A valid pack header with two folders, followed by the given rules.
std::string PackWith(std::string_view rules) {
  return std::string(R"(schema_version = 1
[pack]
id = "p"
[folders]
images = "图片"
docs = "Docs"
)") + std::string(rules);
}

// One rule with the given extra lines in its match and action tables.
std::string RuleWith(std::string_view match, std::string_view action) {
  // An empty match string still leaves a blank line before [rules.action], which TOML accepts, so
  // either table can be passed as "".
  return PackWith(std::string("[[rules]]\nid = \"r\"\n[rules.match]\n") +
                  std::string(match) + "\n[rules.action]\n" + std::string(action) + "\n");
}

// Unknown keys such as unknown_top and pack.extra are ignored. pack.id keeps its surrounding
// spaces, although the required-id check looks at it trimmed.
TEST(ParseTest, DefaultsAndNormalisation) {
  auto pack = Parse(R"(schema_version = 1
unknown_top = 3
[pack]
id = "  spaced id "
name = "Name"
description = "Desc"
version = "1.4"
priority = 7
locale = "zh-CN"
extra = true
[folders]
images = "图片"
[[rules]]
id = "r1"
name = "Rule"
priority = 3
[rules.match]
mode = "ALL"
extensions = [" JPG", ".jpg", "", "Png"]
name_contains = ["a", "  ", "B "]
name_regex = ["", "(?i)^img_"]
min_size = "2GB"
max_size = ""
modified_after = "2024-01-02T03:04:05.5+08:00"
[rules.exclude]
extensions = ["TMP", ".tmp", " "]
directories = ["Archive", ""]
[rules.action]
type = "MOVE"
folder_key = "images"
subpath = "{yyyy}"
[[rules]]
id = "r2"
enabled = false
stop_on_match = false
[rules.action]
target = "Photos/{yyyy}/{MM}"
)");
  ASSERT_TRUE(pack.ok()) << pack.error().message();
  EXPECT_EQ(pack->ID, "  spaced id ");
  EXPECT_EQ(pack->Name, "Name");
  EXPECT_EQ(pack->Description, "Desc");
  EXPECT_EQ(pack->Version, "1.4");
  EXPECT_EQ(pack->Priority, 7);
  EXPECT_TRUE(pack->Enabled);
  EXPECT_FALSE(pack->BuiltIn);
  EXPECT_EQ(pack->SourceFile, "");
  EXPECT_EQ(pack->FolderMap, (std::map<std::string, std::string>{{"images", "图片"}}));
  ASSERT_EQ(pack->Rules.size(), 2u);

  const domain::Rule& r1 = pack->Rules[0];
  EXPECT_TRUE(r1.Enabled);
  EXPECT_TRUE(r1.StopOnMatch);
  EXPECT_EQ(r1.Priority, 3);
  EXPECT_EQ(r1.Match.Mode, "all");
  // From [" JPG", ".jpg", "", "Png"], each entry is trimmed, lower-cased and given a leading dot.
  // The blank entry and the repeated ".jpg" are dropped, leaving two.
  EXPECT_EQ(r1.Match.Extensions, (std::vector<std::string>{".jpg", ".png"}));
  // Blank-only entries are dropped, but kept entries are not trimmed, so "B " keeps its space.
  EXPECT_EQ(r1.Match.NameContains, (std::vector<std::string>{"a", "B "}));
  EXPECT_EQ(r1.Match.NameRegex, (std::vector<std::string>{"", "(?i)^img_"}));
  // "2GB" is 2 × 1024³ = 2147483648. An empty size string means no limit and is stored as 0.
  EXPECT_EQ(r1.Match.MinSize, 2147483648);
  EXPECT_EQ(r1.Match.MaxSize, 0);
  ASSERT_TRUE(r1.Match.ModifiedAfter.has_value());
  // The .5 fraction becomes the trailing 500 milliseconds, and the +08:00 offset is removed before
  // the value is stored as UTC milliseconds.
  EXPECT_EQ(base::UnixMillis(*r1.Match.ModifiedAfter), 1704135845500);
  EXPECT_FALSE(r1.Match.ModifiedBefore.has_value());
  // Unlike match extensions, exclude extensions keep repeats: "TMP" and ".tmp" both become ".tmp"
  // and both stay. Only the blank entry is dropped.
  EXPECT_EQ(r1.Exclude.Extensions, (std::vector<std::string>{".tmp", ".tmp"}));
  EXPECT_EQ(r1.Exclude.Directories, (std::vector<std::string>{"Archive"}));
  EXPECT_EQ(r1.Action.Type, "move");
  EXPECT_EQ(r1.Action.FolderKey, "images");
  EXPECT_EQ(r1.Action.SubPath, "{yyyy}");
  EXPECT_EQ(r1.Action.LiteralPath, "");

  const domain::Rule& r2 = pack->Rules[1];
  EXPECT_FALSE(r2.Enabled);
  EXPECT_FALSE(r2.StopOnMatch);
  // r2 has no [rules.match] table, so its mode falls back to "any". Its action has no type, so the
  // type falls back to "move".
  EXPECT_EQ(r2.Match.Mode, "any");
  EXPECT_EQ(r2.Action.Type, "move");
  EXPECT_EQ(r2.Action.FolderKey, "");
  EXPECT_EQ(r2.Action.LiteralPath, "Photos/{yyyy}/{MM}");
}

TEST(ParseTest, PackSwitchAndTargetIgnoresSubpath) {
  auto pack = Parse(PackWith(R"([pack]
)") + "");
  // A repeated [pack] table is a TOML error, not a silent merge.
  EXPECT_FALSE(pack.ok());

  // This pack has no [folders] table, which is allowed when the rule uses target. Once target is
  // set, subpath is neither checked nor kept, so "{bad}" causes no error.
  auto off = Parse(R"(schema_version = 1
[pack]
id = "p"
enabled = false
[[rules]]
id = "r"
[rules.action]
target = "a"
subpath = "{bad}"
)");
  ASSERT_TRUE(off.ok()) << off.error().message();
  EXPECT_FALSE(off->Enabled);
  EXPECT_EQ(off->Rules[0].Action.SubPath, "");
}

TEST(ParseTest, Errors) {
  struct Case {
    std::string text, want;
  };
  // A missing schema_version reads as 0. Size messages show the text upper-cased and without its
  // unit, so "ten MB" appears as "TEN". folder_key is looked up untrimmed, so " images" is not
  // found. A blank folder_key beside an empty target counts as neither being set. Quote escapes
  // the backslash, so the TOML literal 'a\b' prints as "a\\b".
  const auto cases = std::to_array<Case>({
      {"[pack]\nid = \"p\"\n", "unsupported schema_version 0 (want 1)"},
      {"schema_version = 2\n[pack]\nid = \"p\"\n",
       "unsupported schema_version 2 (want 1)"},
      {"schema_version = 1\n[pack]\nid = \"   \"\n", "pack.id is required"},
      {"schema_version = 1\n", "pack.id is required"},
      {PackWith("[[rules]]\nid = \" \"\n"),
       R"(pack "p" rule #0 " ": rule id is required)"},
      {RuleWith("mode = \"some\"", "folder_key = \"images\""),
       R"(pack "p" rule #0 "r": invalid match.mode "some" (want any|all))"},
      {RuleWith("mode = \"Some\"", "folder_key = \"images\""),
       R"(pack "p" rule #0 "r": invalid match.mode "Some" (want any|all))"},
      {RuleWith("min_size = \"ten MB\"", "folder_key = \"images\""),
       R"(pack "p" rule #0 "r": invalid size "TEN": parsing "TEN": invalid syntax)"},
      {RuleWith("max_size = \"x\"", "folder_key = \"images\""),
       R"(pack "p" rule #0 "r": invalid size "X": parsing "X": invalid syntax)"},
      {RuleWith("modified_after = \"2024-01-02\"", "folder_key = \"images\""),
       R"(pack "p" rule #0 "r": invalid modified_after "2024-01-02": parsing time "2024-01-02": not an RFC 3339 date-time)"},
      {RuleWith("modified_before = \"yesterday\"", "folder_key = \"images\""),
       R"(pack "p" rule #0 "r": invalid modified_before "yesterday": parsing time "yesterday": not an RFC 3339 date-time)"},
      {RuleWith("", "type = \"copy\"\nfolder_key = \"images\""),
       R"(pack "p" rule #0 "r": unsupported action.type "copy" (MVP 仅 move))"},
      {RuleWith("", "folder_key = \"images\"\ntarget = \"a\""),
       R"(pack "p" rule #0 "r": action 必须且只能设置 folder_key 或 target 之一（互斥）)"},
      {RuleWith("", "folder_key = \" \"\ntarget = \"\""),
       R"(pack "p" rule #0 "r": action 必须且只能设置 folder_key 或 target 之一（互斥）)"},
      {RuleWith("", "folder_key = \"videos\""),
       R"(pack "p" rule #0 "r": folder_key "videos" 不存在于本 pack 的 [folders])"},
      {RuleWith("", "folder_key = \" images\""),
       R"(pack "p" rule #0 "r": folder_key " images" 不存在于本 pack 的 [folders])"},
      {RuleWith("", "folder_key = \"images\"\nsubpath = \"{year}\""),
       R"(pack "p" rule #0 "r": unsupported placeholder "{year}" in template "{year}")"},
      {RuleWith("", "target = \"/abs\""),
       R"(pack "p" rule #0 "r": target "/abs": absolute path not allowed)"},
      {RuleWith("", "target = \"a/../b\""),
       R"(pack "p" rule #0 "r": target "a/../b": path traversal / empty segment not allowed)"},
      {RuleWith("", "target = \"a//b\""),
       R"(pack "p" rule #0 "r": target "a//b": path traversal / empty segment not allowed)"},
      {RuleWith("", "target = 'a\\b'"),
       R"(pack "p" rule #0 "r": target "a\\b": 反斜杠路径不合法，请使用正斜杠)"},
      {RuleWith("", "target = \"con.txt/x\""),
       R"(pack "p" rule #0 "r": target "con.txt/x": segment "con.txt" 使用 Windows 保留设备名 CON)"},
      {RuleWith("", "target = \"a./b\""),
       R"(pack "p" rule #0 "r": target "a./b": segment "a." 不能以空格或点结尾（Windows 会静默剥离）)"},
      {RuleWith("", "target = \"{year}\""),
       R"(pack "p" rule #0 "r": unsupported placeholder "{year}" in template "{year}")"},
      {PackWith("[[rules]]\nid = \"a\"\n[rules.action]\nfolder_key = \"images\"\n"
                "[[rules]]\nid = \"b\"\n[rules.action]\nfolder_key = \"nope\"\n"),
       R"(pack "p" rule #1 "b": folder_key "nope" 不存在于本 pack 的 [folders])"},
      {PackWith("[[rules]]\nid = \"a\"\n[rules.action]\nfolder_key = \"images\"\n"
                "[[rules]]\nid = \"a\"\n[rules.action]\nfolder_key = \"docs\"\n"),
       R"(pack "p": duplicate rule id "a")"},
  });
  // Checks continue past a valid rule, so the folder_key failure in the second rule is reported as
  // rule #1.
  for (const Case& c : cases) {
    auto pack = Parse(c.text);
    ASSERT_FALSE(pack.ok()) << c.text;
    EXPECT_EQ(pack.error().message(), c.want) << c.text;
  }
}

// Only the prefix is fixed, because the rest of the message comes from the regular expression
// engine. "ok" passes, so the error names "(".
TEST(ParseTest, RegexErrorNamesPattern) {
  auto pack = Parse(RuleWith("name_regex = [\"ok\", \"(\"]", "folder_key = \"images\""));
  ASSERT_FALSE(pack.ok());
  EXPECT_TRUE(pack.error().message().starts_with(
      R"(pack "p" rule #0 "r": invalid name_regex "(": )"))
      << pack.error().message();
}

// Every case fails during decoding, before any field check. The causes are wrong value types (an
// integer min_size, a native TOML date-time, a string where a table belongs), broken syntax, a
// repeated key, an embedded NUL and a byte that is not UTF-8.
TEST(ParseTest, WrongTypesAreDecodingErrors) {
  const auto cases = std::to_array<std::string>({
      "schema_version = \"1\"",
      "schema_version = 1.0",
      "schema_version = 1\npack = 3",
      "schema_version = 1\n[pack]\nid = 5",
      "schema_version = 1\n[pack]\nid = \"p\"\npriority = \"high\"",
      "schema_version = 1\n[pack]\nid = \"p\"\nenabled = \"yes\"",
      "schema_version = 1\n[pack]\nid = \"p\"\n[folders]\nimages = 1",
      "schema_version = 1\nrules = 1",
      "schema_version = 1\nrules = [1]",
      RuleWith("min_size = 1024", "folder_key = \"images\""),
      RuleWith("extensions = \"jpg\"", "folder_key = \"images\""),
      RuleWith("extensions = [\"jpg\", 1]", "folder_key = \"images\""),
      RuleWith("modified_after = 2024-01-02T00:00:00Z", "folder_key = \"images\""),
      PackWith("[[rules]]\nid = \"r\"\nmatch = \"x\""),
      "schema_version = 1\n[pack\nid = \"p\"",
      "schema_version = 1\nschema_version = 1",
      std::string("schema_version = 1\0", 19),
      "schema_version = 1\n[pack]\nid = \"\xff\"",
  });
  for (const std::string& text : cases) {
    auto pack = Parse(text);
    ASSERT_FALSE(pack.ok()) << text;
    EXPECT_TRUE(pack.error().message().starts_with("invalid TOML: "))
        << text << " -> " << pack.error().message();
  }
  // Where the wrong value is, so the user can find it.
  auto pack = Parse(RuleWith("min_size = 1024", "folder_key = \"images\""));
  EXPECT_EQ(pack.error().message(),
            "invalid TOML: line 10: rules[0].match.min_size: expected a string, found an "
            "integer");
}

TEST(ParseTest, HostileInputDoesNotCrash) {
  std::string deep_array = "schema_version = 1\nx = " + std::string(5000, '[');
  std::string deep_table = "schema_version = 1\nx = " + std::string(5000, '{');
  for (const std::string& text : {deep_array, deep_table, std::string()}) {
    EXPECT_FALSE(Parse(text).ok());
  }
}

// Key paths the TOML library would follow until the stack runs out are
// refused before it sees them; up to 64 segments are ordinary TOML, and keys
// outside the schema are ignored.
TEST(ParseTest, OverlongKeyPathsAreRefused) {
  // dotted(n) gives n segments: "a" followed by n-1 copies of ".a", so the result is 2n-1
  // characters long.
  auto dotted = [](int n) {
    std::string key = "a";
    for (int i = 1; i < n; i++) key += ".a";
    return key;
  };
  const std::string head = "schema_version = 1\n[pack]\nid=\"p\"\n";
  EXPECT_TRUE(Parse(head + "[" + dotted(64) + "]\n").ok());
  EXPECT_TRUE(Parse(head + dotted(64) + " = 1\n").ok());
  struct Case {
    std::string text;
    std::string error;
  };
  const Case kCases[] = {
      {head + "[" + dotted(65) + "]\n",
       "invalid TOML: line 4, column 129: table header has more than 64 segments"},
      {head + "[" + dotted(100000) + "]\n",
       "invalid TOML: line 4, column 129: table header has more than 64 segments"},
      {head + dotted(100000) + " = 1\n",
       "invalid TOML: line 4, column 128: key has more than 64 segments"},
      {head + "x = {" + dotted(100000) + " = 1}\n",
       "invalid TOML: line 4, column 133: key has more than 64 segments"},
      {head + "x = " + std::string(100000, '[') + "\n",
       "invalid TOML: line 4, column 69: arrays and inline tables nest more than 64 deep"},
  };
  for (const Case& c : kCases) {
    auto pack = Parse(c.text);
    ASSERT_FALSE(pack.ok()) << c.text.substr(0, 80);
    EXPECT_EQ(pack.error().message(), c.error);
  }
}

// The TOML library's check for non-ASCII blanks has a gap: for many code
// points it reaches a path its authors marked unreachable. The library as
// built for this system returns "not a blank" there; this sweep holds that
// for code points spread over every bucket of that check (U+00A0 to U+FEFF,
// 1018 code points each) in each place the check runs.
TEST(ParseTest, NonASCIICharactersBetweenTokens) {
  // A stride of 29 is far smaller than the 1018-wide buckets, so each bucket is sampled many
  // times. Surrogates are skipped because UTF-8 cannot encode them. The five texts place the
  // character after a value, at the start, before '=', inside an array and inside an inline table.
  for (char32_t c = 0x80; c <= 0xFFFF; c += 29) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string ch;
    base::AppendRune(ch, c);
    for (const std::string& text :
         {"schema_version = 1" + ch + "\n", ch + "schema_version = 1\n",
          "schema_version" + ch + "= 1\n", "x = [1," + ch + "2]\n",
          "x = {" + ch + "}\n"}) {
      auto pack = Parse(text);
      // A text that parses is fine; a failure only has to carry a message.
      if (pack.ok()) continue;
      ASSERT_FALSE(pack.error().message().empty());
    }
  }
}

// Inputs the fuzzer once found troublesome must keep giving a pack or a
// message.
TEST(ParseTest, FuzzRegressions) {
  const std::filesystem::path dir =
      std::filesystem::path(LARKSPUR_RULES_TESTDATA) / "fuzz-regressions";
  // Counting replays makes an empty directory fail the test instead of passing with nothing
  // checked.
  int replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    auto pack = Parse(testutil::ReadFile(entry.path()));
    if (!pack.ok()) {
      EXPECT_FALSE(pack.error().message().empty()) << entry.path();
    }
    replayed++;
  }
  EXPECT_GT(replayed, 0);
}

}  // namespace
}  // namespace larkspur::rules
