#include "app/gtk/GtkPairingView.h"

#include "app/Language.h"

#include "app/gtk/GtkCodeWindow.h"

#include <gtk/gtk.h>

namespace kelo {

GtkPairingView::GtkPairingView(PairingWindow& model) : model_(model) {
  // Closing hides the window; the model stops the pairing.
  window_ = codeWindow(L("Pair iPhone", "配对 iPhone"), 360, 500,
                       [](void* data) { static_cast<GtkPairingView*>(data)->model_.windowClosed(); }, this);
  GtkWidget* column = codeColumn();
  ways_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_style_context_add_class(gtk_widget_get_style_context(ways_), "linked");
  gtk_widget_set_halign(ways_, GTK_ALIGN_CENTER);
  phoneWay_ = gtk_radio_button_new_with_label(nullptr, "iPhone App");
  browserWay_ = gtk_radio_button_new_with_label_from_widget(GTK_RADIO_BUTTON(phoneWay_), L("Browser", "浏览器"));
  for (GtkWidget* way : {phoneWay_, browserWay_}) {
    gtk_toggle_button_set_mode(GTK_TOGGLE_BUTTON(way), FALSE);
    gtk_box_pack_start(GTK_BOX(ways_), way, FALSE, FALSE, 0);
  }
  g_signal_connect(browserWay_, "toggled", G_CALLBACK(+[](GtkToggleButton* button, gpointer data) {
                     auto* self = static_cast<GtkPairingView*>(data);
                     if (!self->rendering_) self->model_.wayChanged(gtk_toggle_button_get_active(button) ? 1 : 0);
                   }),
                   this);
  title_ = headlineLabel(15, false);
  image_ = gtk_image_new();
  gtk_widget_set_size_request(image_, 260, 260);
  detail_ = detailLabel(40, 300);
  GtkWidget* buttons = buttonRow();
  copy_ = gtk_button_new_with_label(L("Copy Link", "拷贝链接"));
  button_ = gtk_button_new_with_label(L("Cancel", "取消"));
  g_signal_connect(copy_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                     static_cast<GtkPairingView*>(data)->model_.copyLink();
                   }),
                   this);
  g_signal_connect(button_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                     static_cast<GtkPairingView*>(data)->model_.buttonPressed();
                   }),
                   this);
  gtk_box_pack_start(GTK_BOX(buttons), copy_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(buttons), button_, FALSE, FALSE, 0);
  for (GtkWidget* widget : {ways_, title_, image_, detail_, buttons}) {
    gtk_box_pack_start(GTK_BOX(column), widget, FALSE, FALSE, 0);
  }
  gtk_container_add(GTK_CONTAINER(window_), column);
  gtk_widget_show_all(column);
  gtk_widget_hide(ways_);
  gtk_widget_hide(copy_);
}

GtkPairingView::~GtkPairingView() { destroyCodeWindow(window_); }

void GtkPairingView::open() { presentCodeWindow(window_); }

void GtkPairingView::close() { gtk_widget_hide(window_); }

void GtkPairingView::render(const PairingScreen& screen) {
  rendering_ = true;
  gtk_label_set_text(GTK_LABEL(title_), screen.title.c_str());
  gtk_label_set_text(GTK_LABEL(detail_), screen.detail.c_str());
  gtk_button_set_label(GTK_BUTTON(button_), screen.button.c_str());
  gtk_button_set_label(GTK_BUTTON(copy_), screen.copyTitle.c_str());
  gtk_widget_set_visible(copy_, screen.copyShown);
  gtk_widget_set_visible(ways_, screen.wayShown);
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(screen.way == 1 ? browserWay_ : phoneWay_), TRUE);
  // Only a new link is drawn again.
  if (screen.picture != shownPicture_ || screen.link != shownLink_) {
    shownPicture_ = screen.picture;
    shownLink_ = screen.link;
    if (screen.picture == PairingScreen::Picture::qrCode) {
      showQRCode(image_, screen.link, 260);
    } else if (screen.picture == PairingScreen::Picture::checkmark) {
      showSymbol(image_, "emblem-ok-symbolic");
    } else {
      gtk_image_clear(GTK_IMAGE(image_));
    }
  }
  rendering_ = false;
}

void GtkPairingView::copySecret(const std::string& text) {
  clipboardText_ = text;
  static const GtkTargetEntry targets[] = {
      {const_cast<gchar*>("UTF8_STRING"), 0, 0},
      {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 0},
      {const_cast<gchar*>("STRING"), 0, 0},
      {const_cast<gchar*>("TEXT"), 0, 0},
      {const_cast<gchar*>("org.nspasteboard.ConcealedType"), 0, 1},
      {const_cast<gchar*>("org.nspasteboard.TransientType"), 0, 1},
      {const_cast<gchar*>("x-kde-passwordManagerHint"), 0, 2},
  };
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_with_data(
      clipboard, targets, G_N_ELEMENTS(targets),
      +[](GtkClipboard*, GtkSelectionData* data, guint kind, gpointer owner) {
        auto* self = static_cast<GtkPairingView*>(owner);
        if (kind == 0) {
          gtk_selection_data_set_text(data, self->clipboardText_.c_str(), -1);
        } else if (kind == 1) {
          gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, reinterpret_cast<const guchar*>(""), 0);
        } else {
          gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                                 reinterpret_cast<const guchar*>("secret"), 6);
        }
      },
      nullptr, this);
}

}  // namespace kelo
