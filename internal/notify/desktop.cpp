#include <glib.h>
#include <libnotify/notify.h>

#include <mutex>

#include "internal/notify/notify.h"

namespace larkspur::notify {

base::Status SendDesktop(const std::string& app_name, const std::string& title,
                         const std::string& body) {
  static std::mutex mu;
  {
    std::lock_guard lock(mu);
    if (!notify_is_initted() && !notify_init(app_name.c_str())) {
      return base::Error("notify: cannot reach the notification service");
    }
  }
  std::string t = Sanitize(title);
  // Servers that support body markup would take "<b>" or "&amp;" in a file
  // name as formatting; escaping keeps the text as it is.
  gchar* b = g_markup_escape_text(Sanitize(body).c_str(), -1);
  NotifyNotification* n = notify_notification_new(t.c_str(), b, "larkspur");
  g_free(b);
  notify_notification_set_app_name(n, app_name.c_str());
  GError* err = nullptr;
  gboolean ok = notify_notification_show(n, &err);
  g_object_unref(n);
  if (!ok) {
    std::string msg = err != nullptr ? err->message : "unknown error";
    if (err != nullptr) g_error_free(err);
    return base::Error("notify: " + msg);
  }
  return base::Ok();
}

void UseDesktopSender(const std::string& app_name) {
  SetSender([app_name](const std::string& title, const std::string& body) {
    return SendDesktop(app_name, title, body);
  });
}

}  // namespace larkspur::notify
