#pragma once

#include "app/windows/PairingWindow.h"

#include <string>

typedef struct _GtkWidget GtkWidget;

namespace kelo {

// The pairing window in GTK: kept above other windows, centred, hidden rather than destroyed
// when closed, and marked so that the service's capture leaves it out.
class GtkPairingView final : public PairingView {
 public:
  explicit GtkPairingView(PairingWindow& model);
  ~GtkPairingView() override;

  void open() override;
  void close() override;
  void render(const PairingScreen& screen) override;
  void copySecret(const std::string& text) override;

 private:
  PairingWindow& model_;
  GtkWidget* window_ = nullptr;
  GtkWidget* phoneWay_ = nullptr;
  GtkWidget* browserWay_ = nullptr;
  GtkWidget* ways_ = nullptr;
  GtkWidget* title_ = nullptr;
  GtkWidget* image_ = nullptr;
  GtkWidget* detail_ = nullptr;
  GtkWidget* copy_ = nullptr;
  GtkWidget* button_ = nullptr;
  PairingScreen::Picture shownPicture_ = PairingScreen::Picture::none;
  std::string shownLink_;
  bool rendering_ = false;
  std::string clipboardText_;
};

}  // namespace kelo
