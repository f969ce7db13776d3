/*
 * Turns the locale environment variables into a hyphenated language tag. Parsing is kept apart
 * from reading the environment, so values can be passed in directly.
 */
#include "internal/base/locale.h"

#include <algorithm>
#include <cstdlib>

namespace larkspur::base {

std::string LocaleFromEnv(std::string_view lc_all, std::string_view lc_messages,
                          std::string_view lang) {
  std::string_view value = !lc_all.empty() ? lc_all : !lc_messages.empty() ? lc_messages : lang;
  // "zh_CN.UTF-8" and "sr_RS@latin": the part before the encoding and the
  // modifier names the language.
  size_t cut = value.find_first_of(".@", 1);
  // The search starts at index 1, so a value beginning with "." or "@" is never cut down to
  // nothing.
  if (cut != std::string_view::npos) value = value.substr(0, cut);
  std::string out(value);
  std::replace(out.begin(), out.end(), '_', '-');
  // For example, "C.UTF-8" is cut to "C" and so gives "en".
  if (out.empty() || out == "C" || out == "POSIX") return "en";
  return out;
}

std::string DetectSystemLocale() {
  auto env = [](const char* name) -> std::string_view {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string_view() : std::string_view(v);
  };
  return LocaleFromEnv(env("LC_ALL"), env("LC_MESSAGES"), env("LANG"));
}

}  // namespace larkspur::base
