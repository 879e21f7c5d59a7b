#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelo {

// One row of the status item's menu. `id` stays the same for the same row from one opening
// to the next, so an exported menu keeps its item ids.
struct MenuRow {
  std::string id = {};
  std::string title = {};
  bool separator = false;
  bool enabled = true;
  std::optional<bool> checked = {};  // a check item when present
  std::string tooltip = {};
  std::function<void()> action = {};
  std::vector<MenuRow> children = {};
};

// The status item in the panel.
class StatusItemView {
 public:
  virtual ~StatusItemView() = default;
  // The icon name and the "Kelo Desk · <state>" title.
  virtual void show(const std::string& icon, const std::string& title) = 0;
  virtual void setMenu(const std::vector<MenuRow>& rows) = 0;
};

// What the controller asks of the desktop beyond its status item.
class AppDesktop {
 public:
  virtual ~AppDesktop() = default;
  // A modal question; true for the first button.
  virtual bool confirm(const std::string& message, const std::string& informative, const std::string& accept,
                       const std::string& cancel) = 0;
  virtual void alert(const std::string& message) = 0;
  virtual void openURI(const std::string& uri) = 0;
  // Ends the main loop; the controller's quit() runs before.
  virtual void quit() = 0;
};

// The pairing and join-account windows.
class AppWindows {
 public:
  virtual ~AppWindows() = default;
  virtual void showPairing() = 0;
  virtual void showJoinAccount() = 0;
  virtual bool pairingOpen() const = 0;
  virtual void closePairing() = 0;
};

}  // namespace kelo
