#include "app/gtk/GtkJoinView.h"

#include "app/Language.h"
#include "app/gtk/GtkCodeWindow.h"

#include <gtk/gtk.h>

namespace kelo {
GtkJoinView::GtkJoinView(JoinAccountWindow& model) : model_(model) {
  window_ = codeWindow(L("Join a Kelo Desk Account", "加入 Kelo Desk 账号"), 380, 520,
                       [](void* data) { static_cast<GtkJoinView*>(data)->model_.windowClosed(); }, this);
  GtkWidget* column = codeColumn();
  title_ = headlineLabel(15, false);
  image_ = gtk_image_new();
  gtk_widget_set_size_request(image_, 240, 240);
  code_ = headlineLabel(22, true);
  gtk_label_set_selectable(GTK_LABEL(code_), TRUE);
  detail_ = detailLabel(42, 320);
  GtkWidget* buttons = buttonRow();
  secondary_ = gtk_button_new_with_label("");
  primary_ = gtk_button_new_with_label("");
  gtk_widget_set_can_default(primary_, TRUE);
  g_signal_connect(primary_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                     static_cast<GtkJoinView*>(data)->model_.primaryPressed();
                   }),
                   this);
  g_signal_connect(secondary_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                     static_cast<GtkJoinView*>(data)->model_.secondaryPressed();
                   }),
                   this);
  gtk_box_pack_start(GTK_BOX(buttons), secondary_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(buttons), primary_, FALSE, FALSE, 0);
  for (GtkWidget* widget : {title_, image_, code_, detail_, buttons}) {
    gtk_box_pack_start(GTK_BOX(column), widget, FALSE, FALSE, 0);
  }
  gtk_container_add(GTK_CONTAINER(window_), column);
  gtk_widget_show_all(column);
}

GtkJoinView::~GtkJoinView() { destroyCodeWindow(window_); }

void GtkJoinView::open() {
  presentCodeWindow(window_);
  gtk_widget_grab_default(primary_);
}

void GtkJoinView::close() { gtk_widget_hide(window_); }

void GtkJoinView::render(const JoinScreen& screen) {
  gtk_label_set_text(GTK_LABEL(title_), screen.title.c_str());
  gtk_label_set_text(GTK_LABEL(code_), screen.code.c_str());
  gtk_label_set_text(GTK_LABEL(detail_), screen.detail.c_str());
  gtk_button_set_label(GTK_BUTTON(primary_), screen.primary.c_str());
  gtk_button_set_label(GTK_BUTTON(secondary_), screen.secondary.c_str());
  gtk_widget_set_visible(primary_, !screen.primary.empty());
  gtk_widget_set_visible(secondary_, !screen.secondary.empty());
  if (screen.picture == shownPicture_ && screen.link == shownLink_) return;
  shownPicture_ = screen.picture;
  shownLink_ = screen.link;
  switch (screen.picture) {
    case JoinScreen::Picture::qrCode:
      showQRCode(image_, screen.link, 240);
      break;
    case JoinScreen::Picture::checkmark:
      showSymbol(image_, "emblem-ok-symbolic");
      break;
    case JoinScreen::Picture::question:
      showSymbol(image_, "dialog-question-symbolic");
      break;
    case JoinScreen::Picture::none:
      gtk_image_clear(GTK_IMAGE(image_));
      break;
  }
}

}  // namespace kelo
