#include "app/gtk/GtkCodeWindow.h"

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

namespace {

struct Closing {
  void (*closed)(void*);
  void* data;
};

}  // namespace

GtkWidget* codeWindow(const char* title, int width, int height, void (*closed)(void* data), void* data) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  excludeFromCapture(window);
  g_signal_connect_data(
      window, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
        gtk_widget_hide(widget);
        auto* closing = static_cast<Closing*>(data);
        closing->closed(closing->data);
        return TRUE;
      }),
      new Closing{closed, data}, +[](gpointer data, GClosure*) { delete static_cast<Closing*>(data); },
      GConnectFlags(0));
  return window;
}

void presentCodeWindow(GtkWidget* window) {
  if (!gtk_widget_get_visible(window)) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_present(GTK_WINDOW(window));
}

void destroyCodeWindow(GtkWidget* window) {
  gtk_widget_destroy(window);
  g_object_unref(window);
}

GtkWidget* codeColumn() {
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
  g_object_set(column, "margin-top", 20, "margin-bottom", 20, "margin-start", 24, "margin-end", 24, nullptr);
  return column;
}

GtkWidget* buttonRow() {
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_halign(buttons, GTK_ALIGN_CENTER);
  return buttons;
}

GtkWidget* headlineLabel(int points, bool monospace) {
  GtkWidget* label = gtk_label_new("");
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_SEMIBOLD));
  pango_attr_list_insert(attributes, pango_attr_size_new(points * PANGO_SCALE));
  if (monospace) pango_attr_list_insert(attributes, pango_attr_family_new("monospace"));
  gtk_label_set_attributes(GTK_LABEL(label), attributes);
  pango_attr_list_unref(attributes);
  return label;
}

GtkWidget* detailLabel(int chars, int width) {
  GtkWidget* label = gtk_label_new("");
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_label_set_max_width_chars(GTK_LABEL(label), chars);
  gtk_widget_set_size_request(label, width, -1);
  return label;
}

void showQRCode(GtkWidget* image, const std::string& link, int size) {
  GdkPixbuf* code = qrImage(link);
  GdkPixbuf* fitted = code ? gdk_pixbuf_scale_simple(code, size, size, GDK_INTERP_NEAREST) : nullptr;
  gtk_image_set_from_pixbuf(GTK_IMAGE(image), fitted);
  if (fitted) g_object_unref(fitted);
  if (code) g_object_unref(code);
}

void showSymbol(GtkWidget* image, const char* iconName) {
  gtk_image_set_from_icon_name(GTK_IMAGE(image), iconName, GTK_ICON_SIZE_DIALOG);
  gtk_image_set_pixel_size(GTK_IMAGE(image), 96);
}

}  // namespace kelo
