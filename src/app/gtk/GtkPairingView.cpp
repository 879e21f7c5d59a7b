#include "app/gtk/GtkPairingView.h"

#include "app/Language.h"

#include <gtk/gtk.h>
#include <qrencode.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#endif

#include <cstring>

namespace kelo {

GdkPixbuf* qrImage(const std::string& text) {
  QRcode* code = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_L);
  if (!code) return nullptr;
  const int scale = 10, margin = 4;
  int modules = code->width + 2 * margin;
  int size = modules * scale;
  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, size, size);
  if (!image) {
    QRcode_free(code);
    return nullptr;
  }
  gdk_pixbuf_fill(image, 0xFFFFFFFF);
  guchar* pixels = gdk_pixbuf_get_pixels(image);
  int stride = gdk_pixbuf_get_rowstride(image);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      if (!(code->data[y * code->width + x] & 1)) continue;
      for (int dy = 0; dy < scale; ++dy) {
        guchar* row = pixels + ((y + margin) * scale + dy) * stride + (x + margin) * scale * 3;
        std::memset(row, 0, size_t(scale) * 3);
      }
    }
  }
  QRcode_free(code);
  return image;
}

void excludeFromCapture(GtkWidget* window) {
  auto mark = +[](GtkWidget* widget, gpointer) {
#ifdef GDK_WINDOWING_X11
    GdkWindow* gdkWindow = gtk_widget_get_window(widget);
    if (!gdkWindow || !GDK_IS_X11_WINDOW(gdkWindow)) return;
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdkWindow));
    Atom atom = XInternAtom(display, "_KELO_EXCLUDE_FROM_CAPTURE", False);
    long one = 1;
    XChangeProperty(display, GDK_WINDOW_XID(gdkWindow), atom, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&one), 1);
#else
    (void)widget;
#endif
  };
  g_signal_connect(window, "realize", G_CALLBACK(mark), nullptr);
}

GtkPairingView::GtkPairingView(PairingWindow& model) : model_(model) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), L("Pair iPhone", "配对 iPhone"));
  gtk_window_set_default_size(GTK_WINDOW(window_), 360, 500);
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  excludeFromCapture(window_);
  // Closing hides the window; the model stops the pairing.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
                     gtk_widget_hide(widget);
                     static_cast<GtkPairingView*>(data)->model_.windowClosed();
                     return TRUE;
                   }),
                   this);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
  g_object_set(column, "margin-top", 20, "margin-bottom", 20, "margin-start", 24, "margin-end", 24, nullptr);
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
  title_ = gtk_label_new("");
  PangoAttrList* bold = pango_attr_list_new();
  pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_SEMIBOLD));
  pango_attr_list_insert(bold, pango_attr_size_new(15 * PANGO_SCALE));
  gtk_label_set_attributes(GTK_LABEL(title_), bold);
  pango_attr_list_unref(bold);
  image_ = gtk_image_new();
  gtk_widget_set_size_request(image_, 260, 260);
  detail_ = gtk_label_new("");
  gtk_label_set_line_wrap(GTK_LABEL(detail_), TRUE);
  gtk_label_set_justify(GTK_LABEL(detail_), GTK_JUSTIFY_CENTER);
  gtk_label_set_max_width_chars(GTK_LABEL(detail_), 40);
  gtk_widget_set_size_request(detail_, 300, -1);
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_halign(buttons, GTK_ALIGN_CENTER);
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

GtkPairingView::~GtkPairingView() {
  gtk_widget_destroy(window_);
  g_object_unref(window_);
}

void GtkPairingView::open() {
  if (!gtk_widget_get_visible(window_)) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_window_present(GTK_WINDOW(window_));
}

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
      GdkPixbuf* code = qrImage(screen.link);
      GdkPixbuf* fitted = code ? gdk_pixbuf_scale_simple(code, 260, 260, GDK_INTERP_NEAREST) : nullptr;
      gtk_image_set_from_pixbuf(GTK_IMAGE(image_), fitted);
      if (fitted) g_object_unref(fitted);
      if (code) g_object_unref(code);
    } else if (screen.picture == PairingScreen::Picture::checkmark) {
      gtk_image_set_from_icon_name(GTK_IMAGE(image_), "emblem-ok-symbolic", GTK_ICON_SIZE_DIALOG);
      gtk_image_set_pixel_size(GTK_IMAGE(image_), 96);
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
