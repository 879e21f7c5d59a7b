#pragma once

#include "app/AppViews.h"

#include <functional>
#include <map>
#include <string>

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace kelo {

// The status item as a StatusNotifierItem with its menu exported over D-Bus. Each row id has
// one GtkMenuItem for the life of the app, updated in place and hidden when the row is not
// shown, so the exported item ids stay the same from one opening to the next.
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

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::function<std::vector<MenuRow>()> menuOpens_;
  std::map<std::string, Entry*> entries_;
  bool updating_ = false;
};

}  // namespace kelo
