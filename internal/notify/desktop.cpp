/*
 * Posts desktop notifications through libnotify, with an optional action button. Both senders
 * first initialise libnotify once and then build a notification whose title is sanitised and whose
 * body is escaped as markup, and they name the program's desktop entry on it. The action variant
 * falls back to the plain sender when there is no callback or the server offers no actions.
 * Otherwise it attaches a heap-held callback that RunAction runs and FreeAction deletes, and it
 * keeps the notification referenced until its "closed" signal. UseDesktopSender installs both as
 * the package's senders.
 */
#include <glib.h>
#include <libnotify/notify.h>

#include <functional>
#include <mutex>

#include "internal/notify/notify.h"

namespace larkspur::notify {

namespace {

// The mutex serialises the first initialisation. Once libnotify reports itself initialised the
// call does nothing, and after a failure each later call tries again.
base::Status Init(const std::string& app_name) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (!notify_is_initted() && !notify_init(app_name.c_str())) {
    return base::Error("notify: cannot reach the notification service");
  }
  return base::Ok();
}

// Asks the server for its capabilities on every call and frees the returned list and its strings.
bool ServerHasActions() {
  GList* caps = notify_get_server_caps();
  bool found = false;
  for (GList* c = caps; c != nullptr; c = c->next) {
    if (g_strcmp0(static_cast<const char*>(c->data), "actions") == 0) found = true;
  }
  g_list_free_full(caps, g_free);
  return found;
}

// Runs the callback for the pressed button, then closes the notification.
void RunAction(NotifyNotification* n, char*, gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  notify_notification_close(n, nullptr);
}

// Given to libnotify with the callback; it deletes the heap-allocated function when libnotify
// frees the action.
void FreeAction(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// The notification stays referenced until the server closes it, so that
// its action can still arrive.
void Closed(NotifyNotification* n, gpointer) { g_object_unref(n); }

// Names the program's desktop entry, by which notification servers show its
// icon and name and group its notifications.
void SetDesktopEntry(NotifyNotification* n) {
  notify_notification_set_hint_string(n, "desktop-entry", "app.larkspur.Larkspur");
}

}  // namespace

base::Status SendDesktopAction(const std::string& app_name, const std::string& title,
                               const std::string& body, const std::string& action_label,
                               std::function<void()> on_action) {
  LARKSPUR_RETURN_IF_ERROR(Init(app_name));
  // Without a callback, or on a server that cannot show buttons, the user still gets the text as a
  // plain notification.
  if (!on_action || !ServerHasActions()) return SendDesktop(app_name, title, body);
  std::string t = Sanitize(title);
  gchar* b = g_markup_escape_text(Sanitize(body).c_str(), -1);
  NotifyNotification* n = notify_notification_new(t.c_str(), b, "larkspur");
  g_free(b);
  notify_notification_set_app_name(n, app_name.c_str());
  SetDesktopEntry(n);
  // "undo" is the action's identifier and the sanitised label is the button text. The callback is
  // moved to the heap, and from then on libnotify holds it and frees it through FreeAction.
  notify_notification_add_action(n, "undo", Sanitize(action_label).c_str(), RunAction,
                                 new std::function<void()>(std::move(on_action)), FreeAction);
  // Unlike SendDesktop, the reference is released in Closed rather than right after showing, so
  // that the button press can still be delivered.
  g_signal_connect(n, "closed", G_CALLBACK(Closed), nullptr);
  GError* err = nullptr;
  if (!notify_notification_show(n, &err)) {
    std::string msg = err != nullptr ? err->message : "unknown error";
    if (err != nullptr) g_error_free(err);
    g_object_unref(n);
    return base::Error("notify: " + msg);
  }
  return base::Ok();
}

base::Status SendDesktop(const std::string& app_name, const std::string& title,
                         const std::string& body) {
  LARKSPUR_RETURN_IF_ERROR(Init(app_name));
  std::string t = Sanitize(title);
  // Servers that support body markup would take "<b>" or "&amp;" in a file
  // name as formatting; escaping keeps the text as it is.
  gchar* b = g_markup_escape_text(Sanitize(body).c_str(), -1);
  NotifyNotification* n = notify_notification_new(t.c_str(), b, "larkspur");
  g_free(b);
  notify_notification_set_app_name(n, app_name.c_str());
  SetDesktopEntry(n);
  GError* err = nullptr;
  gboolean ok = notify_notification_show(n, &err);
  // A plain notification has no action to wait for, so the reference is dropped right after
  // showing.
  g_object_unref(n);
  if (!ok) {
    std::string msg = err != nullptr ? err->message : "unknown error";
    if (err != nullptr) g_error_free(err);
    return base::Error("notify: " + msg);
  }
  return base::Ok();
}

// Both senders capture app_name by value, so they do not depend on the caller's string staying
// alive.
void UseDesktopSender(const std::string& app_name) {
  SetSender([app_name](const std::string& title, const std::string& body) {
    return SendDesktop(app_name, title, body);
  });
  SetActionSender([app_name](const std::string& title, const std::string& body,
                             const std::string& label, std::function<void()> on_action) {
    return SendDesktopAction(app_name, title, body, label, std::move(on_action));
  });
}

}  // namespace larkspur::notify
