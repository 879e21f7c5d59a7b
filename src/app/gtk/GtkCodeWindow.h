#pragma once

#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkPixbuf GdkPixbuf;

namespace kelo {

// The pieces the windows that show a code (pairing a phone, joining an account) share.

// The QR code of `text` at error-correction level L, 10 pixels a module and a margin of four
// modules; null when it cannot be made.
GdkPixbuf* qrImage(const std::string& text);

// Marks a window's X11 window with _KELO_EXCLUDE_FROM_CAPTURE = 1 once it is realized.
void excludeFromCapture(GtkWidget* window);

// A fixed-size top-level window of our own reference, kept above other windows, centred, left
// out of capture; closing it hides it and calls `closed(data)`.
GtkWidget* codeWindow(const char* title, int width, int height, void (*closed)(void* data), void* data);
// Centres the window again when it was hidden, and brings it to the front.
void presentCodeWindow(GtkWidget* window);
// Destroys the window and drops our reference.
void destroyCodeWindow(GtkWidget* window);

// The padded column of the window's content, and a centred row of buttons.
GtkWidget* codeColumn();
GtkWidget* buttonRow();
// A semibold label of `points`, monospace for a code.
GtkWidget* headlineLabel(int points, bool monospace);
// A centred label wrapping at `chars` characters, `width` pixels wide.
GtkWidget* detailLabel(int chars, int width);

// Shows `link` as a QR code of `size` pixels, a checkmark or a question mark in `image`.
void showQRCode(GtkWidget* image, const std::string& link, int size);
void showSymbol(GtkWidget* image, const char* iconName);

}  // namespace kelo
