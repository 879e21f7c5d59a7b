#pragma once

#include "app/AppViews.h"

#include <functional>
#include <map>
#include <string>

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;
typedef struct _GCancellable GCancellable;
typedef struct _GDBusConnection GDBusConnection;

namespace kelo {

// The status item as a StatusNotifierItem with its menu exported over D-Bus. Each row id has
// one GtkMenuItem for the life of the app, updated in place and hidden when the row is not
// shown, so the exported item ids stay the same from one opening to the next. The exported
// menu is kept current with every change, since a host may read it without asking first.
//
// A panel that restarts brings a new StatusNotifierWatcher, which knows no items: the item
// registers with each new watcher itself (again while the watcher is not ready to take it),
// rather than leave that to the indicator library, which sometimes does not.
class IndicatorItem final : public StatusItemView {
 public:
  // `menuOpens` answers the rows when a host is about to show the menu.
  IndicatorItem(const std::string& iconFolder, std::function<std::vector<MenuRow>()> menuOpens);
  ~IndicatorItem() override;

  void show(const std::string& icon, const std::string& title) override;
  void setMenu(const std::vector<MenuRow>& rows) override;

 private:
  struct Entry {
    GtkWidget* widget = nullptr;
    bool check = false;
    std::function<void()> action;
    IndicatorItem* owner = nullptr;
  };
  void place(GtkWidget* menu, const std::vector<MenuRow>& rows, std::map<std::string, bool>& shown);
  Entry& entry(const MenuRow& row);
  void registerItem();
  void retryLater();

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::function<std::vector<MenuRow>()> menuOpens_;
  std::map<std::string, Entry*> entries_;
  bool updating_ = false;

  // The watcher's current owner on the session bus and the registration with it.
  unsigned watch_ = 0;
  GDBusConnection* bus_ = nullptr;
  std::string watcher_;
  int tries_ = 0;
  unsigned retry_ = 0;
  GCancellable* cancel_ = nullptr;
};

}  // namespace kelo
