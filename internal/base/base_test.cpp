/*
 * Tests the base library's error values, locale choice, time conversion and formatting, and file
 * helpers, each in its own test. Error tests build Results through small helpers and check that
 * messages and flags survive wrapping. Time tests parse RFC 3339 text to milliseconds and format
 * it back in a set time zone. The formatting test changes TZ and calls tzset, then unsets TZ so
 * the tests after it see the default zone. File tests work inside a temporary directory.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/locale.h"
#include "internal/base/timeutil.h"
#include "internal/testutil/testutil.h"

namespace larkspur::base {
namespace {

// Odd input gives an error Result and even input the half, so one helper covers both branches.
Result<int> Half(int n) {
  if (n % 2 != 0) return Errorf("odd number {}", n);
  return n / 2;
}

// The macro returns a failed Result's error early; a good value is dropped and Ok follows.
Status Chain(int n) {
  LARKSPUR_RETURN_IF_ERROR(Half(n));
  return Ok();
}

TEST(ErrorTest, ResultAndWrap) {
  Result<int> ok = Half(4);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 2);
  Result<int> bad = Half(3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "odd number 3");
  EXPECT_FALSE(Chain(3).ok());
  EXPECT_TRUE(Chain(2).ok());

  // Each Wrap puts its text and ": " before the inner message, and the canceled flag is kept
  // through both layers.
  Error wrapped = Wrap("plan abc", Wrap("op 1", Canceled()));
  EXPECT_EQ(wrapped.message(), "plan abc: op 1: context canceled");
  EXPECT_TRUE(wrapped.canceled());
  EXPECT_EQ(DeadlineExceeded().message(), "context deadline exceeded");
  EXPECT_TRUE(DeadlineExceeded().deadline());

  // Passing ENOENT explicitly keeps the message independent of the current errno.
  Error missing = ErrnoError("open", "/nope", ENOENT);
  EXPECT_EQ(missing.message(), "open /nope: No such file or directory");
  EXPECT_TRUE(missing.not_found());
}

TEST(LocaleTest, FromEnvironment) {
  struct Case {
    const char *lc_all, *lc_messages, *lang, *want;
  };
  for (const Case& c : {
           // LC_ALL outranks LC_MESSAGES, which outranks LANG; empty, C and POSIX give "en", and
           // the codeset or modifier is dropped, so "de_DE@euro" becomes "de-DE".
           Case{"", "", "zh_CN.UTF-8", "zh-CN"},
           Case{"", "", "", "en"},
           Case{"", "", "C.UTF-8", "en"},
           Case{"", "", "POSIX", "en"},
           Case{"", "zh_TW.UTF-8", "en_US.UTF-8", "zh-TW"},
           Case{"de_DE@euro", "zh_TW.UTF-8", "en_US.UTF-8", "de-DE"},
           Case{"", "", "en_GB", "en-GB"},
       }) {
    EXPECT_EQ(LocaleFromEnv(c.lc_all, c.lc_messages, c.lang), c.want) << c.lang;
  }
}

TEST(TimeTest, MillisRoundTrip) {
  TimePoint t = FromUnixMillis(1700000000123);
  EXPECT_EQ(UnixMillis(t), 1700000000123);
  // -1500 is 1.5 seconds before the epoch, so negative times must round-trip too.
  EXPECT_EQ(UnixMillis(FromUnixMillis(-1500)), -1500);
}

TEST(TimeTest, ParseRFC3339) {
  struct Case {
    const char* in;
    int64_t want_ms;  // -1: invalid
  };
  // 20:00+08:00 and 11:30:00.5-00:30 both name 12:00 UTC, and nine fraction digits are cut to
  // .123. 2023 has no 29 February, and an offset needs its colon.
  const Case kCases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T12:00:00Z", 1709208000000},
      {"2024-02-29T20:00:00+08:00", 1709208000000},
      {"2024-02-29T11:30:00.5-00:30", 1709208000500},
      {"2024-02-29T12:00:00.123456789Z", 1709208000123},
      {"2023-02-29T12:00:00Z", -1},
      {"2024-01-01", -1},
      {"2024-01-01T00:00:00", -1},
      {"2024-01-01 00:00:00Z", -1},
      {"2024-01-01T00:00:00.Z", -1},
      {"2024-13-01T00:00:00Z", -1},
      {"2024-01-01T00:00:00+0800", -1},
      {"2024-01-01T00:00:00Zjunk", -1},
  };
  for (const Case& c : kCases) {
    auto got = ParseRFC3339(c.in);
    if (c.want_ms < 0) {
      EXPECT_FALSE(got.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(UnixMillis(*got), c.want_ms) << c.in;
  }
}

TEST(TimeTest, LocalFormatting) {
  // Shanghai is eight hours ahead, so 01:02:03Z shows as 09:02:03, and the fraction .250 is
  // written as .25.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  TimePoint t = *ParseRFC3339("2024-03-05T01:02:03.250Z");
  EXPECT_EQ(FormatLocal(t, "%Y/%m/%d %H:%M:%S"), "2024/03/05 09:02:03");
  EXPECT_EQ(FormatRFC3339Local(t), "2024-03-05T09:02:03.25+08:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339Local(*ParseRFC3339("2024-03-05T01:02:03Z")),
            "2024-03-05T01:02:03Z");
  unsetenv("TZ");
  tzset();
}

TEST(FileTest, AtomicWriteAndDirs) {
  testutil::TempDir dir;
  std::string nested = dir.Path("a/b/c");
  ASSERT_TRUE(MakeDirs(nested, 0700).ok());
  struct stat st {};
  ASSERT_EQ(stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string file = nested + "/f.toml";
  // The second write replaces the first, keeping mode 0600 and leaving no .tmp file.
  ASSERT_TRUE(WriteFileAtomic(file, "one", 0600).ok());
  ASSERT_TRUE(WriteFileAtomic(file, "two", 0600).ok());
  EXPECT_EQ(*ReadFile(file), "two");
  EXPECT_FALSE(testutil::Exists(file + ".tmp"));
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A directory in the way of the rename fails and leaves no temp file.
  ASSERT_TRUE(MakeDirs(dir.Path("blocked"), 0700).ok());
  testutil::WriteFile(dir.Path("blocked/x"), "x");
  EXPECT_FALSE(WriteFileAtomic(dir.Path("blocked"), "data", 0600).ok());
  EXPECT_FALSE(testutil::Exists(dir.Path("blocked.tmp")));

  EXPECT_TRUE(ReadFile(dir.Path("missing")).error().not_found());
}

}  // namespace
}  // namespace larkspur::base
