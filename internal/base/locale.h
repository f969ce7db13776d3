// The language of the system the program runs on.
#pragma once

#include <string>
#include <string_view>

namespace larkspur::base {

// The locale name ("zh-CN", "en-US") for the values of LC_ALL, LC_MESSAGES
// and LANG: the first one that is set wins, as for the system's own
// messages; its encoding and modifier are cut ("zh_CN.UTF-8@x" gives
// "zh-CN"). "en" when none is set or the winner is "C" or "POSIX".
std::string LocaleFromEnv(std::string_view lc_all, std::string_view lc_messages,
                          std::string_view lang);

// LocaleFromEnv of this process's environment.
std::string DetectSystemLocale();

}  // namespace larkspur::base
