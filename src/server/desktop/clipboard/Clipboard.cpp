#include "server/desktop/clipboard/Clipboard.h"

#include "base/text/Unicode.h"
#include "platform/FileURL.h"
#include "server/desktop/clipboard/ClipboardMonitor.h"
#include "server/video/stills/PNGEncoding.h"

#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

namespace kelo {

namespace {

using platform::PasteboardItem;
namespace PasteboardType = platform::PasteboardType;

constexpr size_t previewCharacters = 160;
constexpr size_t previewLookAt = 1280;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The extension → media type table of the system, read once.
const std::map<std::string, std::string>& mediaTypes() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> out;
    std::ifstream file("/etc/mime.types");
    std::string line;
    while (std::getline(file, line)) {
      if (line.empty() || line.front() == '#') continue;
      std::istringstream words(line);
      std::string type;
      words >> type;
      for (std::string ext; words >> ext;) out.emplace(lower(ext), type);
    }
    return out;
  }();
  return table;
}

std::optional<ClipboardPNG> encodedPicture(const platform::BGRAPicture& picture) {
  if (!picture.valid()) return std::nullopt;
  std::string rgba(static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height) * 4, '\0');
  for (int y = 0; y < picture.height; ++y) {
    const uint8_t* row = picture.row(y);
    char* out = rgba.data() + static_cast<size_t>(y) * static_cast<size_t>(picture.width) * 4;
    for (int x = 0; x < picture.width; ++x) {
      out[x * 4] = static_cast<char>(row[x * 4 + 2]);
      out[x * 4 + 1] = static_cast<char>(row[x * 4 + 1]);
      out[x * 4 + 2] = static_cast<char>(row[x * 4]);
      out[x * 4 + 3] = static_cast<char>(0xFF);
    }
  }
  auto png = encodePNG(rgba, picture.width, picture.height);
  if (!png) return std::nullopt;
  return ClipboardPNG{std::move(*png), picture.width, picture.height};
}

}  // namespace

bool Clipboard::isConcealedType(const std::string& type) {
  return type == PasteboardType::concealed || type == PasteboardType::transient;
}

std::string Clipboard::preview(std::string_view text) {
  std::string head = Unicode::prefix(text, previewLookAt);
  std::vector<std::string> lines;
  std::string current;
  auto endLine = [&] {
    // Trim blanks (not line breaks) from both ends.
    auto points = Unicode::codePoints(current);
    size_t first = 0;
    size_t last = points.size();
    while (first < last && Unicode::isBlank(points[first].value)) ++first;
    while (last > first && Unicode::isBlank(points[last - 1].value)) --last;
    if (first < last) {
      size_t from = points[first].offset;
      size_t to = points[last - 1].offset + points[last - 1].length;
      lines.push_back(current.substr(from, to - from));
    }
    current.clear();
  };
  for (const auto& point : Unicode::codePoints(head)) {
    if (Unicode::isLineBreak(point.value)) {
      endLine();
    } else {
      current.append(head, point.offset, point.length);
    }
  }
  endLine();
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += "\u23CE ";
    joined += lines[i];
  }
  return Unicode::ellipsized(joined, previewCharacters);
}

std::pair<std::string, bool> Clipboard::clipText(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return {std::string(text), false};
  size_t end = Unicode::boundaryAtOrBefore(text, maxBytes);
  return {std::string(text.substr(0, end)), true};
}

std::optional<std::pair<int64_t, int64_t>> Clipboard::pngSize(std::string_view bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  std::pair<int64_t, int64_t> size{image.width, image.height};
  png_image_free(&image);
  if (size.first <= 0 || size.second <= 0) return std::nullopt;
  return size;
}

std::optional<ClipboardPNG> Clipboard::pngData(platform::Pasteboard& pasteboard) {
  for (const auto& item : pasteboard.items()) {
    if (const auto* bytes = item.find(PasteboardType::png)) {
      if (auto size = pngSize(*bytes)) return ClipboardPNG{*bytes, size->first, size->second};
      break;
    }
  }
  auto picture = pasteboard.image();
  if (!picture) return std::nullopt;
  return encodedPicture(*picture);
}

ClipboardFileInfo Clipboard::fileInfo(const std::string& url) {
  ClipboardFileInfo info;
  auto path = platform::FileURL::toPath(url);
  // File names need not be UTF-8; JSON and headers carry them as text.
  info.name = Unicode::validUTF8(platform::FileURL::lastComponent(path.value_or("")));
  struct stat attributes {};
  if (!path || ::stat(path->c_str(), &attributes) != 0) return info;
  if (S_ISDIR(attributes.st_mode)) {
    info.dir = true;
    return info;
  }
  info.size = static_cast<int64_t>(attributes.st_size);
  return info;
}

std::string Clipboard::mimeType(const std::string& url) {
  auto path = platform::FileURL::toPath(url);
  std::string ext = lower(platform::FileURL::extension(path.value_or("")));
  if (!ext.empty()) {
    auto it = mediaTypes().find(ext);
    if (it != mediaTypes().end()) return it->second;
  }
  return "application/octet-stream";
}

std::optional<std::string> Clipboard::imageType(const std::string& extension) {
  std::string ext = lower(extension);
  if (ext == "png") return std::string(PasteboardType::png);
  if (ext == "jpg" || ext == "jpeg") return std::string(PasteboardType::jpeg);
  if (ext == "gif") return std::string(PasteboardType::gif);
  if (ext == "webp") return std::string(PasteboardType::webp);
  if (ext == "heic") return std::string(PasteboardType::heic);
  return std::nullopt;
}

ClipboardItem Clipboard::read(platform::Pasteboard& pasteboard, bool includeText, ClipboardMonitor* monitor) {
  ClipboardItem item;
  item.changeCount = pasteboard.changeCount();
  if (monitor) {
    item.at = monitor->firstSeen(item.changeCount);
    item.source = monitor->ownSource(item.changeCount);
  } else {
    item.at = static_cast<double>(Clock::real().wallMillis());
  }

  auto items = pasteboard.items();
  std::set<std::string> types;
  for (const auto& entry : items) types.insert(entry.types.begin(), entry.types.end());

  if (std::any_of(types.begin(), types.end(), isConcealedType)) {
    item.kind = ClipboardKind::concealed;
    return item;
  }

  std::vector<std::string> urls;
  for (const auto& entry : items) {
    const auto* url = entry.find(PasteboardType::fileURL);
    if (url && platform::FileURL::toPath(*url)) urls.push_back(*url);
  }
  if (!urls.empty()) {
    item.kind = ClipboardKind::files;
    std::vector<ClipboardFileInfo> listed;
    std::optional<int64_t> total;
    std::string names;
    for (size_t i = 0; i < urls.size(); ++i) {
      auto info = fileInfo(urls[i]);
      if (info.size) total = total.value_or(0) + *info.size;
      if (i < listedFiles) {
        if (i) names += ", ";
        names += info.name;
        listed.push_back(std::move(info));
      }
    }
    item.files = std::move(listed);
    if (urls.size() > listedFiles) item.moreFiles = static_cast<int64_t>(urls.size() - listedFiles);
    item.size = total;
    item.preview = Unicode::ellipsized(names, previewCharacters);
    item.fileURLs = std::move(urls);
    return item;
  }

  std::optional<std::string> text = pasteboard.string();
  bool candidate = types.count(PasteboardType::png) || types.count(PasteboardType::tiff);
  if (!candidate && !text) candidate = pasteboard.image().has_value();
  if (candidate) {
    std::optional<ClipboardPNG> png;
    if (monitor) png = monitor->cachedPNG(item.changeCount, pasteboard);
    if (!png) png = pngData(pasteboard);
    if (png) {
      item.kind = ClipboardKind::image;
      item.size = static_cast<int64_t>(png->data.size());
      item.width = png->width;
      item.height = png->height;
      return item;
    }
  }

  if (text) {
    std::string valid = Unicode::validUTF8(*text);
    item.kind = ClipboardKind::text;
    item.size = static_cast<int64_t>(valid.size());
    item.preview = preview(valid);
    if (includeText) {
      auto [clipped, truncated] = clipText(valid, maxTextBytes);
      item.text = std::move(clipped);
      item.truncated = truncated;
    }
    return item;
  }

  item.kind = items.empty() ? ClipboardKind::empty : ClipboardKind::other;
  return item;
}

std::string Clipboard::eventLine(const ClipboardItem& item) {
  Json line = item.summaryJSON();
  line["type"] = "clipboard";
  std::string out = JsonWriter::compact(line);
  if (out == "{}") out = R"({"type":"clipboard"})";
  return out + "\n";
}

}  // namespace kelo
