#include "app/gtk/GtkJoinView.h"

#include "app/Language.h"
#include "app/gtk/GtkPairingView.h"

#include <gtk/gtk.h>

namespace kelo {
namespace {

void styled(GtkWidget* label, int points, bool monospace) {
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_SEMIBOLD));
  pango_attr_list_insert(attributes, pango_attr_size_new(points * PANGO_SCALE));
  if (monospace) pango_attr_list_insert(attributes, pango_attr_family_new("monospace"));
  gtk_label_set_attributes(GTK_LABEL(label), attributes);
  pango_attr_list_unref(attributes);
}

}  // namespace

GtkJoinView::GtkJoinView(JoinAccountWindow& model) : model_(model) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), L("Join a Kelo Desk Account", "加入 Kelo Desk 账号"));
  gtk_window_set_default_size(GTK_WINDOW(window_), 380, 520);
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  excludeFromCapture(window_);
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
                     gtk_widget_hide(widget);
                     static_cast<GtkJoinView*>(data)->model_.windowClosed();
                     return TRUE;
                   }),
                   this);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
  g_object_set(column, "margin-top", 20, "margin-bottom", 20, "margin-start", 24, "margin-end", 24, nullptr);
  title_ = gtk_label_new("");
  styled(title_, 15, false);
  image_ = gtk_image_new();
  gtk_widget_set_size_request(image_, 240, 240);
  code_ = gtk_label_new("");
  styled(code_, 22, true);
  gtk_label_set_selectable(GTK_LABEL(code_), TRUE);
  detail_ = gtk_label_new("");
  gtk_label_set_line_wrap(GTK_LABEL(detail_), TRUE);
  gtk_label_set_justify(GTK_LABEL(detail_), GTK_JUSTIFY_CENTER);
  gtk_label_set_max_width_chars(GTK_LABEL(detail_), 42);
  gtk_widget_set_size_request(detail_, 320, -1);
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_halign(buttons, GTK_ALIGN_CENTER);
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

GtkJoinView::~GtkJoinView() {
  gtk_widget_destroy(window_);
  g_object_unref(window_);
}

void GtkJoinView::open() {
  if (!gtk_widget_get_visible(window_)) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_window_present(GTK_WINDOW(window_));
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
    case JoinScreen::Picture::qrCode: {
      GdkPixbuf* code = qrImage(screen.link);
      GdkPixbuf* fitted = code ? gdk_pixbuf_scale_simple(code, 240, 240, GDK_INTERP_NEAREST) : nullptr;
      gtk_image_set_from_pixbuf(GTK_IMAGE(image_), fitted);
      if (fitted) g_object_unref(fitted);
      if (code) g_object_unref(code);
      break;
    }
    case JoinScreen::Picture::checkmark:
      gtk_image_set_from_icon_name(GTK_IMAGE(image_), "emblem-ok-symbolic", GTK_ICON_SIZE_DIALOG);
      gtk_image_set_pixel_size(GTK_IMAGE(image_), 96);
      break;
    case JoinScreen::Picture::question:
      gtk_image_set_from_icon_name(GTK_IMAGE(image_), "dialog-question-symbolic", GTK_ICON_SIZE_DIALOG);
      gtk_image_set_pixel_size(GTK_IMAGE(image_), 96);
      break;
    case JoinScreen::Picture::none:
      gtk_image_clear(GTK_IMAGE(image_));
      break;
  }
}

}  // namespace kelo
