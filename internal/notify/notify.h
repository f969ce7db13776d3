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

// Shows a notification with one action button; on_action runs when the user
// presses it (on the desktop's main loop). The default sender, and desktops
// without action buttons, show the notification through Send without the
// button.
using ActionSender = std::function<base::Status(
    const std::string& title, const std::string& body, const std::string& action_label,
    std::function<void()> on_action)>;

base::Status SendAction(const std::string& title, const std::string& body,
                        const std::string& action_label, std::function<void()> on_action);

// Replaces the action sender and returns the previous one; an empty sender
// restores the default.
ActionSender SetActionSender(ActionSender sender);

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

// SendDesktop with an action button when the notification service offers
// them.
base::Status SendDesktopAction(const std::string& app_name, const std::string& title,
                               const std::string& body, const std::string& action_label,
                               std::function<void()> on_action);

// Makes SendDesktop and SendDesktopAction the package's senders.
void UseDesktopSender(const std::string& app_name);

}  // namespace larkspur::notify
