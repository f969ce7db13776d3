/*
 * Holds the process-wide plain and action senders behind one mutex, starting from a no-op sender
 * and from PlainAction, which forwards to Send without the button. Send and SendAction copy the
 * current sender under the lock and call it after the lock is released. SetSender and
 * SetActionSender swap in a new sender and return the old one. Sanitize and appleScriptEscape are
 * standalone text helpers.
 */
#include "internal/notify/notify.h"

#include <mutex>

#include "internal/base/strings.h"

namespace larkspur::notify {
namespace {

base::Status NoopSender(const std::string&, const std::string&) { return base::Ok(); }

// One mutex guards both senders; they live in function-local statics, so they exist before the
// first use.
std::mutex g_mu;
Sender& Current() {
  static Sender sender = NoopSender;
  return sender;
}

// Ignores the label and the callback. It calls Send, which takes g_mu again, so it is only safe
// because SendAction has released the lock before calling it.
base::Status PlainAction(const std::string& title, const std::string& body,
                         const std::string&, std::function<void()>) {
  return Send(title, body);
}

ActionSender& CurrentAction() {
  static ActionSender sender = PlainAction;
  return sender;
}

}  // namespace

base::Status Send(const std::string& title, const std::string& body) {
  Sender sender;
  {
    std::lock_guard lock(g_mu);
    sender = Current();
  }
  // The sender may block (it talks to the desktop), so it runs outside the lock.
  return sender(title, body);
}

// The previous sender is moved out and returned, so a caller can put it back later, as the tests
// do.
Sender SetSender(Sender sender) {
  std::lock_guard lock(g_mu);
  Sender old = std::move(Current());
  Current() = sender ? std::move(sender) : Sender(NoopSender);
  return old;
}

base::Status SendAction(const std::string& title, const std::string& body,
                        const std::string& action_label, std::function<void()> on_action) {
  ActionSender sender;
  {
    std::lock_guard lock(g_mu);
    sender = CurrentAction();
  }
  return sender(title, body, action_label, std::move(on_action));
}

ActionSender SetActionSender(ActionSender sender) {
  std::lock_guard lock(g_mu);
  ActionSender old = std::move(CurrentAction());
  CurrentAction() = sender ? std::move(sender) : ActionSender(PlainAction);
  return old;
}

std::string Sanitize(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    // Counts "\r\n" as one break, so "a\r\nb" becomes "a b" rather than "a  b"; a lone '\r' or
    // '\n' also becomes one blank.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += ' ';
      i++;
    } else if (c == '\r' || c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  // Trims only the ends, so "a\n\nb" keeps both blanks inside as "a  b".
  return std::string(base::TrimSpace(out));
}

std::string appleScriptEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace larkspur::notify
