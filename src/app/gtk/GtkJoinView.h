#pragma once

#include "app/windows/JoinAccountWindow.h"

typedef struct _GtkWidget GtkWidget;

namespace kelo {

// The join-account window in GTK, made like the pairing window: kept above, centred, hidden
// when closed, left out of capture.
class GtkJoinView final : public JoinView {
 public:
  explicit GtkJoinView(JoinAccountWindow& model);
  ~GtkJoinView() override;

  void open() override;
  void close() override;
  void render(const JoinScreen& screen) override;

 private:
  JoinAccountWindow& model_;
  GtkWidget* window_ = nullptr;
  GtkWidget* title_ = nullptr;
  GtkWidget* image_ = nullptr;
  GtkWidget* code_ = nullptr;
  GtkWidget* detail_ = nullptr;
  GtkWidget* primary_ = nullptr;
  GtkWidget* secondary_ = nullptr;
  JoinScreen::Picture shownPicture_ = JoinScreen::Picture::none;
  std::string shownLink_;
};

}  // namespace kelo
