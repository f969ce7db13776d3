// The native side's texts (menu, tray, notifications, update window) in
// English and Simplified Chinese, and the system language.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace larkspur::i18n {

// The text of key (dotted, "tray.tidy") in locale, trying the locale, its
// language part ("zh" of "zh-CN") and "en" in turn; the key itself when no
// file holds a string there.
std::string T(std::string_view locale, std::string_view key);

// The text of key for the count n: "key_one" or "key_other" by the
// language's plural rule (English: one for 1; Chinese: always other), then
// key itself; every "%d" becomes n.
std::string TN(std::string_view locale, std::string_view key, int64_t n);

// The update page for locale, by the same candidates, from the embedded
// interface ("/update/zh-CN.html"); empty when none exists.
std::string UpdaterHTML(std::string_view locale);
// The address of that page within the embedded interface, for the update
// window; "/update/en.html" when the interface carries no page at all.
std::string UpdaterPage(std::string_view locale);

// The system language from LC_ALL, LC_MESSAGES or LANG, the first one set
// ("zh_CN.UTF-8" gives "zh-CN"); "en" when none is, or for C and POSIX.
std::string DetectSystemLocale();

// The language the user chose in the settings, else the system's.
std::string ChosenLocale(std::string_view configured);

// The raw embedded translation file called name; empty when there is none.
std::string_view EmbeddedFile(std::string_view name);

}  // namespace larkspur::i18n
