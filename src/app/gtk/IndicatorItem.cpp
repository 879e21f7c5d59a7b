#include "app/gtk/IndicatorItem.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <utility>

namespace kelo {

namespace {

constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";
// Where the indicator library exports the item: its fixed folder and the item's id.
constexpr const char* itemPath = "/org/ayatana/NotificationItem/kelo_desk";
// A new watcher may own its name a moment before it answers: 100 ms apart, for 10 s.
constexpr unsigned retryMillis = 100;
constexpr int maxTries = 100;

}  // namespace

IndicatorItem::IndicatorItem(const std::string& iconFolder, std::function<std::vector<MenuRow>()> menuOpens)
    : menuOpens_(std::move(menuOpens)) {
  // While no watcher is there the library shows the icon in an XEmbed tray. That icon looks for
  // the folder in the default icon theme's search path by a loop that, when the folder is not
  // in it yet, reads on past the list's terminating null until it meets a non-null word, and
  // that read faults when the list lies at the end of mapped memory. With the folder on the
  // path from the start the loop stops at it.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), iconFolder.c_str());
  indicator_ = app_indicator_new("kelo_desk", "kelo-warning", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_icon_theme_path(indicator_, iconFolder.c_str());
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  // The host tells the exported menu's root that it is about to show it: that is when the
  // menu is rebuilt from what the monitor holds.
  DbusmenuServer* server = nullptr;
  g_object_get(indicator_, "dbus-menu-server", &server, nullptr);
  if (server) {
    DbusmenuMenuitem* root = nullptr;
    g_object_get(server, DBUSMENU_SERVER_PROP_ROOT_NODE, &root, nullptr);
    if (root) {
      g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW,
                       G_CALLBACK(+[](DbusmenuMenuitem*, gpointer data) -> gboolean {
                         auto* self = static_cast<IndicatorItem*>(data);
                         self->setMenu(self->menuOpens_());
                         return TRUE;
                       }),
                       this);
      g_object_unref(root);
    }
    g_object_unref(server);
  }
  cancel_ = g_cancellable_new();
  watch_ = g_bus_watch_name(
      G_BUS_TYPE_SESSION, watcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection* bus, const gchar*, const gchar* owner, gpointer data) {
        auto* self = static_cast<IndicatorItem*>(data);
        if (self->retry_) g_source_remove(std::exchange(self->retry_, 0u));
        if (self->bus_ != bus) {
          if (self->bus_) g_object_unref(self->bus_);
          self->bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
        }
        self->watcher_ = owner;
        self->tries_ = 0;
        self->registerItem();
      },
      +[](GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<IndicatorItem*>(data);
        if (self->retry_) g_source_remove(std::exchange(self->retry_, 0u));
        self->watcher_.clear();
      },
      this, nullptr);
}

IndicatorItem::~IndicatorItem() {
  g_bus_unwatch_name(watch_);
  if (retry_) g_source_remove(retry_);
  // A registration under way answers into nothing.
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
  if (bus_) g_object_unref(bus_);
  for (auto& [id, entry] : entries_) delete entry;
  g_object_unref(indicator_);
  g_object_unref(menu_);
}

void IndicatorItem::registerItem() {
  if (watcher_.empty() || !bus_) return;
  ++tries_;
  // Sent to this very owner: an answer from a watcher that has gone meanwhile counts for nothing.
  g_dbus_connection_call(
      bus_, watcher_.c_str(), "/StatusNotifierWatcher", watcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", itemPath), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, cancel_,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) g_variant_unref(reply);
        if (!error) return;
        bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        g_error_free(error);
        if (!cancelled) static_cast<IndicatorItem*>(data)->retryLater();
      },
      this);
}

void IndicatorItem::retryLater() {
  if (watcher_.empty() || retry_ || tries_ >= maxTries) return;
  retry_ = g_timeout_add(retryMillis, +[](gpointer data) -> gboolean {
    auto* self = static_cast<IndicatorItem*>(data);
    self->retry_ = 0;
    self->registerItem();
    return G_SOURCE_REMOVE;
  }, this);
}

void IndicatorItem::show(const std::string& icon, const std::string& title) {
  app_indicator_set_icon_full(indicator_, icon.c_str(), "Kelo Desk");
  app_indicator_set_title(indicator_, title.c_str());
}

IndicatorItem::Entry& IndicatorItem::entry(const MenuRow& row) {
  bool check = row.checked.has_value();
  auto it = entries_.find(row.id);
  if (it != entries_.end() && it->second->check == check) return *it->second;
  auto* created = new Entry;
  created->check = check;
  created->owner = this;
  if (row.separator) {
    created->widget = gtk_separator_menu_item_new();
  } else if (check) {
    created->widget = gtk_check_menu_item_new_with_label("");
  } else {
    created->widget = gtk_menu_item_new_with_label("");
  }
  g_signal_connect(created->widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                     auto* entry = static_cast<Entry*>(data);
                     // Setting a check mark in place emits "activate" too.
                     if (entry->owner->updating_ || !entry->action) return;
                     auto action = entry->action;
                     action();
                   }),
                   created);
  if (it != entries_.end()) {
    gtk_widget_destroy(it->second->widget);
    delete it->second;
  }
  entries_[row.id] = created;
  return *created;
}

void IndicatorItem::place(GtkWidget* menu, const std::vector<MenuRow>& rows, std::map<std::string, bool>& shown) {
  int position = 0;
  for (const MenuRow& row : rows) {
    Entry& item = entry(row);
    GtkWidget* parent = gtk_widget_get_parent(item.widget);
    if (parent != menu) {
      if (parent) gtk_container_remove(GTK_CONTAINER(parent), item.widget);
      gtk_menu_shell_insert(GTK_MENU_SHELL(menu), item.widget, position);
    } else {
      // Kept in place when it is there already: a move is a layout change every host rereads.
      GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
      int at = g_list_index(children, item.widget);
      g_list_free(children);
      if (at != position) gtk_menu_reorder_child(GTK_MENU(menu), item.widget, position);
    }
    ++position;
    shown[row.id] = true;
    item.action = row.action;
    if (!row.separator) {
      if (g_strcmp0(gtk_menu_item_get_label(GTK_MENU_ITEM(item.widget)), row.title.c_str()) != 0) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(item.widget), row.title.c_str());
      }
      gtk_widget_set_tooltip_text(item.widget, row.tooltip.empty() ? nullptr : row.tooltip.c_str());
      if (row.checked) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item.widget), *row.checked);
      gtk_widget_set_sensitive(item.widget, row.enabled);
    }
    if (!row.children.empty()) {
      GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item.widget));
      if (!submenu) {
        submenu = gtk_menu_new();
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item.widget), submenu);
      }
      place(submenu, row.children, shown);
    }
    gtk_widget_show(item.widget);
  }
}

void IndicatorItem::setMenu(const std::vector<MenuRow>& rows) {
  updating_ = true;
  std::map<std::string, bool> shown;
  place(menu_, rows, shown);
  for (auto& [id, entry] : entries_) {
    if (!shown.contains(id)) gtk_widget_hide(entry->widget);
  }
  updating_ = false;
}

}  // namespace kelo
