#pragma once

#include "app/AppViews.h"

namespace kelo {

// Alerts by GtkMessageDialog, links by the session's default handlers, quit by leaving
// gtk_main.
class GtkDesktop final : public AppDesktop {
 public:
  bool confirm(const std::string& message, const std::string& informative, const std::string& accept,
               const std::string& cancel) override;
  void alert(const std::string& message) override;
  void openURI(const std::string& uri) override;
  void quit() override;
};

}  // namespace kelo
