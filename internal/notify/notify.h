// Desktop notifications. Callers post through the package's sender, which
// the desktop shell replaces with the real one at start-up; until then (and
// in tests) posting does nothing.
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"

namespace larkspur::notify {

// Shows one notification with a title and a body. Callers ignore the error.
using Sender =
    std::function<base::Status(const std::string& title, const std::string& body)>;

// Posts through the current sender.
base::Status Send(const std::string& title, const std::string& body);

// Replaces the sender and returns the previous one. An empty sender restores
// the no-op default.
Sender SetSender(Sender sender);

// Puts a text on one line: "\r\n", "\r" and "\n" each become one blank, and
// white space at both ends is trimmed.
std::string Sanitize(const std::string& text);

// Escapes a text for a double-quoted AppleScript string: "\" becomes "\\"
// and a double quote becomes \".
std::string appleScriptEscape(const std::string& text);

// The desktop's notification service (org.freedesktop.Notifications, through
// libnotify), posting as app_name. Title and body are sanitised first; the
// body is escaped as markup because notification servers read it as such.
base::Status SendDesktop(const std::string& app_name, const std::string& title,
                         const std::string& body);

// Makes SendDesktop the package's sender.
void UseDesktopSender(const std::string& app_name);

}  // namespace larkspur::notify
