/*
 * Builds the status-area indicator with libayatana-appindicator and GTK. Its menu items call
 * std::function callbacks kept in a TrayItems copy that lives as long as the process. An optional
 * check item for pausing watch folders can also have its state set from code. That item and its
 * signal handler id are kept in file-level globals, so SetTrayWatchPaused can update the item
 * without running its callback. TrayHostAvailable asks the session bus whether a status-notifier
 * host is present.
 */
#include "internal/shell/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <memory>

namespace larkspur::shell {

const char* const kTrayIconSVG =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="22" height="22" viewBox="0 0 22 22">)"
    R"(<g fill="#bebebe"><rect x="10.25" y="9" width="1.5" height="12" rx=".75"/>)"
    R"(<circle cx="11" cy="3.5" r="2.2"/><circle cx="8" cy="7.5" r="2.2"/>)"
    R"(<circle cx="14" cy="7.5" r="2.2"/><circle cx="8.5" cy="12" r="2"/>)"
    R"(<circle cx="13.5" cy="12" r="2"/></g></svg>)";

namespace {

// data points into the TrayItems held by CreateTray, which is never freed, so the pointer stays
// valid for every activation.
void Activate(GtkMenuItem*, gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
}

GtkWidget* Item(GtkWidget* menu, const std::string& label, std::function<void()>* fn) {
  GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
  g_signal_connect(item, "activate", G_CALLBACK(Activate), fn);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

GtkWidget* g_pause_item = nullptr;
gulong g_pause_handler = 0;

// An empty on_pause_watching is skipped, because calling an empty std::function throws
// std::bad_function_call.
void Toggled(GtkCheckMenuItem* item, gpointer data) {
  auto* fn = static_cast<std::function<void(bool)>*>(data);
  if (*fn) (*fn)(gtk_check_menu_item_get_active(item) != FALSE);
}

}  // namespace

void SetTrayWatchPaused(bool paused) {
  // Does nothing before CreateTray has made the check item, and nothing at all when the pause
  // label was empty.
  if (g_pause_item == nullptr) return;
  GtkCheckMenuItem* item = GTK_CHECK_MENU_ITEM(g_pause_item);
  // Returns early when the item already shows the requested state.
  if ((gtk_check_menu_item_get_active(item) != FALSE) == paused) return;
  // The change comes from the list, not from a click: no handler runs.
  g_signal_handler_block(item, g_pause_handler);
  gtk_check_menu_item_set_active(item, paused ? TRUE : FALSE);
  g_signal_handler_unblock(item, g_pause_handler);
}

// Callbacks are connected by pointer into the held TrayItems, which is allocated on the heap and
// never deleted. A later call overwrites its contents in place.
void CreateTray(const std::string& icon_dir, const TrayItems& items) {
  // The tray lives as long as the process.
  static auto* held = new TrayItems();
  *held = items;
  AppIndicator* ind = app_indicator_new_with_path(
      "larkspur", "larkspur-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
      icon_dir.c_str());
  app_indicator_set_title(ind, "Larkspur");
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  GtkWidget* menu = gtk_menu_new();
  Item(menu, held->tidy, &held->on_tidy);
  if (!held->pause_watching.empty()) {
    g_pause_item = gtk_check_menu_item_new_with_label(held->pause_watching.c_str());
    g_pause_handler = g_signal_connect(g_pause_item, "toggled", G_CALLBACK(Toggled),
                                       &held->on_pause_watching);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), g_pause_item);
  }
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  GtkWidget* show = Item(menu, held->show_window, &held->on_show);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  Item(menu, held->quit, &held->on_quit);
  gtk_widget_show_all(menu);
  app_indicator_set_menu(ind, GTK_MENU(menu));
  // The host's secondary activation (a middle click on most) shows the window.
  app_indicator_set_secondary_activate_target(ind, show);
}

bool TrayHostAvailable() {
  // Any failure to reach the bus, or to get an answer within 2000 ms, counts as no host.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  bool owned = false;
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
      G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (r != nullptr) {
    gboolean has = FALSE;
    g_variant_get(r, "(b)", &has);
    owned = has;
    g_variant_unref(r);
  }
  g_object_unref(bus);
  return owned;
}

}  // namespace larkspur::shell
