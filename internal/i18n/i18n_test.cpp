/*
 * Exercises the translation functions against the real embedded files and environment. It checks
 * candidate fallback for texts, that English and Chinese define the same keys, plural selection
 * with count insertion, and the choice of update page. It also checks locale detection from
 * LC_ALL, LC_MESSAGES and LANG, saving those variables first and restoring them at the end.
 */
#include "internal/i18n/i18n.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace larkspur::i18n {
namespace {

TEST(T, CandidatesAndFallbacks) {
  struct Case {
    const char* locale;
    const char* key;
    const char* want;
  };
  // "fr" has no file, so it falls through to "en"; a key absent from every file comes back
  // unchanged.
  for (const Case& c : std::to_array<Case>({
           {"zh-CN", "tray.tidy", "整理"},
           {"en-GB", "tray.tidy", "Tidy"},
           {"", "tray.quit", "Quit"},
           {"fr", "no.such.key", "no.such.key"},
           {"zh-CN", "tray", "tray"},  // an object, not a text
           {"zh-CN", "menu.checkUpdate", "检查更新…"},
           {"en", "menu.checkUpdate", "Check for Updates…"},
           {"zh-CN", "updater.title", "Larkspur 更新"},
           {"zh-TW", "updater.title", "Larkspur Update"},  // no "zh" file: English
       })) {
    // The streamed locale and key identify which table row failed.
    EXPECT_EQ(T(c.locale, c.key), c.want) << c.locale << " " << c.key;
  }
}

// Both languages hold the same keys, so no text falls back to English or to
// its key in one of them.
TEST(T, LanguagesHoldTheSameKeys) {
  using Json = nlohmann::json;
  // Json::parse with exceptions enabled throws on a missing or malformed file, which fails the
  // test.
  Json en = Json::parse(EmbeddedFile("en.json"));
  Json zh = Json::parse(EmbeddedFile("zh-CN.json"));
  auto keys = [](const Json& root) {
    std::vector<std::string> out;
    // Records each non-object leaf as its dotted path, e.g. {"tray":{"tidy":...}} gives
    // "tray.tidy"; objects are recursed into.
    std::function<void(const Json&, std::string)> walk = [&](const Json& j,
                                                             std::string p) {
      for (auto it = j.begin(); it != j.end(); ++it) {
        std::string k = p.empty() ? it.key() : p + "." + it.key();
        if (it->is_object()) {
          walk(*it, k);
        } else {
          out.push_back(k);
        }
      }
    };
    walk(root, "");
    return out;
  };
  // Chinese has no singular: an English "_one" form has an "_other" beside
  // it, which both languages hold.
  std::vector<std::string> en_keys = keys(en);
  // English "_one" keys are removed after checking that their "_other" partner exists, because the
  // Chinese file only carries the "_other" form.
  std::erase_if(en_keys, [&](const std::string& k) {
    if (!k.ends_with("_one")) return false;
    std::string other = k.substr(0, k.size() - 4) + "_other";
    EXPECT_NE(std::find(en_keys.begin(), en_keys.end(), other), en_keys.end()) << k;
    return true;
  });
  // nlohmann::json keeps object keys sorted, so both lists come out in the same order whatever
  // order the files use, and the comparison checks equal key sets.
  EXPECT_EQ(en_keys, keys(zh));
  // Guards against both files being nearly empty, which would make the equality above pass
  // trivially.
  EXPECT_GT(keys(en).size(), 30u);
}

TEST(TN, PluralForms) {
  struct Case {
    const char* locale;
    int64_t n;
    const char* want;
  } cases[] = {
      {"en", 1, "1 file moved back"},  {"en", 0, "0 files moved back"},
      {"en", 2, "2 files moved back"}, {"zh-CN", 1, "已移回 1 个文件"},
      {"zh-CN", 5, "已移回 5 个文件"},
  };
  // Covers 0 and 1 in English (0 takes the plural) and 1 in Chinese (no singular form).
  for (const Case& c : cases) {
    EXPECT_EQ(TN(c.locale, "watch.undoneBody", c.n), c.want) << c.locale << " " << c.n;
  }
  EXPECT_EQ(TN("en", "tray.tidyDoneBody", 1), "Tidied 1 file");
  EXPECT_EQ(TN("en", "tray.tidyDoneBody", 3), "Tidied 3 files");
  // A key without plural forms is used for every count.
  EXPECT_EQ(TN("en", "menu.quit", 1), "Quit");
}

TEST(UpdaterHTML, PicksTheLocalePage) {
  EXPECT_NE(UpdaterHTML("zh-CN").find("lang=\"zh-CN\""), std::string::npos);
  EXPECT_NE(UpdaterHTML("en-US").find("lang=\"en\""), std::string::npos);
  // "de" has no page, so it must resolve to the same page as "en".
  EXPECT_EQ(UpdaterHTML("de"), UpdaterHTML("en"));
  EXPECT_NE(UpdaterHTML("en").find("data-state=\"checking\""), std::string::npos);
  EXPECT_EQ(UpdaterPage("zh-CN"), "/update/zh-CN.html");
  // No "zh" page exists, so "zh-TW" skips to English rather than to the "zh-CN" page.
  EXPECT_EQ(UpdaterPage("zh-TW"), "/update/en.html");
  EXPECT_EQ(UpdaterPage("en-GB"), "/update/en.html");
}

TEST(DetectSystemLocale, FromTheEnvironment) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* want;
  };
  // The current values are saved so that the process environment is restored after the cases
  // overwrite it.
  const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::optional<std::string>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    saved.push_back(v != nullptr ? std::optional<std::string>(v) : std::nullopt);
  }
  for (const Case& c : std::to_array<Case>({
           {"", "", "zh_CN.UTF-8", "zh-CN"},
           {"", "", "en_US", "en-US"},
           {"", "", "", "en"},
           {"", "", ".UTF-8", ".UTF-8"},  // a "." in first place is not cut
           {"", "", "C.UTF-8", "en"},
           {"", "zh_CN.UTF-8", "en_US.UTF-8", "zh-CN"},
           {"zh_TW.UTF-8", "en_GB.UTF-8", "en_US.UTF-8", "zh-TW"},
       })) {
    // Variables are set to "" rather than removed; the cases expect an empty value to count as
    // unset.
    setenv("LC_ALL", c.lc_all, 1);
    setenv("LC_MESSAGES", c.lc_messages, 1);
    setenv("LANG", c.lang, 1);
    EXPECT_EQ(DetectSystemLocale(), c.want)
        << c.lc_all << "|" << c.lc_messages << "|" << c.lang;
  }
  // The tray and the notifications read the setting first, then the system.
  setenv("LC_ALL", "", 1);
  setenv("LC_MESSAGES", "", 1);
  setenv("LANG", "zh_CN.UTF-8", 1);
  EXPECT_EQ(ChosenLocale(""), "zh-CN");
  EXPECT_EQ(T(ChosenLocale(""), "tray.quit"), T("zh-CN", "tray.quit"));
  // Guards against the previous check passing only because both locales fell back to English.
  EXPECT_NE(T("zh-CN", "tray.quit"), T("en", "tray.quit"));
  EXPECT_EQ(ChosenLocale("en"), "en");
  // A variable that was unset before the test is removed again rather than left set to an empty
  // string.
  for (size_t i = 0; i < saved.size(); ++i) {
    if (saved[i])
      setenv(names[i], saved[i]->c_str(), 1);
    else
      unsetenv(names[i]);
  }
}

}  // namespace
}  // namespace larkspur::i18n
