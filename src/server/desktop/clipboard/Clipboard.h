#pragma once

#include "platform/Pasteboard.h"
#include "server/desktop/clipboard/ClipboardItem.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelo {

class ClipboardMonitor;

// A PNG file with its pixel size.
struct ClipboardPNG {
  std::string data;
  int64_t width = 0;
  int64_t height = 0;
};

// The stateless clipboard operations; none fails towards its caller.
namespace Clipboard {

inline constexpr size_t maxTextBytes = 1'048'576;
inline constexpr size_t listedFiles = 20;
// A file bigger than this goes on the clipboard as its URL only, never read whole.
inline constexpr int64_t maxImageFileBytes = 64 * 1024 * 1024;

// Whether the type marks content a password manager wants kept out of sight.
bool isConcealedType(const std::string& type);

// One reading of `pasteboard`; with `monitor` the first-seen time, the writer's source and the
// monitor's PNG cache are used. Without `includeText` the item carries no text.
ClipboardItem read(platform::Pasteboard& pasteboard, bool includeText, ClipboardMonitor* monitor);

// The one-line summary of a text.
std::string preview(std::string_view text);
// The longest prefix of whole characters within `maxBytes` bytes, and whether it was cut.
std::pair<std::string, bool> clipText(std::string_view text, size_t maxBytes);
// The pasteboard's image as PNG: its own PNG bytes when they decode, else the image made from
// another form, encoded.
std::optional<ClipboardPNG> pngData(platform::Pasteboard& pasteboard);
// The pixel size of a PNG file, when the bytes are one.
std::optional<std::pair<int64_t, int64_t>> pngSize(std::string_view bytes);
ClipboardFileInfo fileInfo(const std::string& url);
// The media type of a file by its extension; "application/octet-stream" when unknown.
std::string mimeType(const std::string& url);
// The pasteboard type under which a file's bytes are also offered as an image, if any.
std::optional<std::string> imageType(const std::string& extension);

// The event-feed line of an item: its summary with "type": "clipboard", and a line feed.
std::string eventLine(const ClipboardItem& item);

}  // namespace Clipboard

}  // namespace kelo
