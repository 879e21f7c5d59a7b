#include "server/desktop/filters/FrameFilter.h"

#include "platform/BGRAScale.h"
#include "server/desktop/filters/LabelFont.h"
#include "server/host/http/HTTPError.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelo {

using platform::BGRAPicture;
using platform::Rect;

namespace {

constexpr uint8_t maskGrey = 58;

std::vector<std::string> splitKeepingEmpty(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

std::optional<double> readNumber(const std::string& piece) {
  auto text = trimmed(piece);
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

// Top-left-origin pixel bounds of a bottom-left-origin rectangle of a picture H high.
struct PixelBox {
  int x0, y0, x1, y1;
};
PixelBox topLeft(const Rect& r, int height) {
  return {static_cast<int>(r.minX()), height - static_cast<int>(r.maxY()), static_cast<int>(r.maxX()),
          height - static_cast<int>(r.minY())};
}

}  // namespace

std::set<std::string> FrameFilter::parseVisible(const std::string& value) {
  std::set<std::string> out;
  for (const auto& piece : splitKeepingEmpty(value)) {
    auto entry = trimmed(piece);
    if (!entry.empty()) out.insert(std::move(entry));
  }
  return out;
}

Rect FrameFilter::parseCrop(const std::string& value) {
  auto pieces = splitKeepingEmpty(value);
  std::vector<double> numbers;
  for (const auto& piece : pieces) {
    auto number = readNumber(piece);
    if (!number || !std::isfinite(*number)) break;
    numbers.push_back(*number);
  }
  if (pieces.size() != 4 || numbers.size() != 4) {
    throw HTTPError(400, "crop must be x,y,w,h (normalized 0…1)");
  }
  double x = numbers[0], y = numbers[1], x2 = x + numbers[2], y2 = y + numbers[3];
  double cx = std::clamp(x, 0.0, 1.0), cy = std::clamp(y, 0.0, 1.0);
  double rx = std::min(x2, 1.0), ry = std::min(y2, 1.0);
  if (!(x2 > 0 && y2 > 0 && cx < rx && cy < ry)) throw HTTPError(400, "crop is empty inside the picture");
  return Rect{cx, cy, rx - cx, ry - cy};
}

std::optional<FrameFilter> FrameFilter::parse(const std::map<std::string, std::string>& query) {
  if (query.empty()) return std::nullopt;
  std::optional<std::string> hide;
  if (auto it = query.find("hide"); it != query.end()) hide = it->second;
  FrameFilter filter;
  filter.hidden = HiddenApps::parse(hide);
  if (auto it = query.find("visible"); it != query.end()) {
    std::set<std::string> visible;
    for (const auto& entry : parseVisible(it->second)) {
      if (!filter.hidden.hides(entry)) visible.insert(entry);
    }
    filter.visible = std::move(visible);
  }
  if (auto it = query.find("crop"); it != query.end()) filter.crop = parseCrop(it->second);
  if (!filter.visible && !filter.crop) return std::nullopt;
  return filter;
}

Rect FrameFilter::pixelRect(const Rect& n, int width, int height) {
  const double W = width, H = height;
  double x0 = std::floor(n.minX() * W + 1e-6), x1 = std::ceil(n.maxX() * W - 1e-6);
  double y0 = std::floor(n.minY() * H + 1e-6), y1 = std::ceil(n.maxY() * H - 1e-6);
  Rect r = Rect{x0, H - y1, x1 - x0, y1 - y0}.intersection(Rect{0, 0, W, H});
  if (r.null || r.empty()) return Rect{r.x, r.y, std::max(0.0, r.width), std::max(0.0, r.height)};
  return r;
}

std::string FrameFilter::cropHeader(const Rect& crop) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, "%.4f,%.4f,%.4f,%.4f", crop.x, crop.y, crop.width, crop.height);
  return buffer;
}

std::optional<BGRAPicture> FrameFilter::cut(const BGRAPicture& picture, int x, int y, int width, int height) {
  if (!picture.valid() || width <= 0 || height <= 0 || x < 0 || y < 0 || x + width > picture.width ||
      y + height > picture.height) {
    return std::nullopt;
  }
  BGRAPicture out = BGRAPicture::make(width, height);
  for (int row = 0; row < height; ++row) {
    std::memcpy(out.row(row), picture.row(y + row) + static_cast<size_t>(x) * 4, static_cast<size_t>(width) * 4);
  }
  return out;
}

BGRAPicture FrameFilter::downscale(const BGRAPicture& picture, int64_t maxWidth) {
  if (maxWidth <= 0 || !picture.valid() || picture.width <= maxWidth) return picture;
  int w = maxWidth == 1 ? 2 : static_cast<int>(maxWidth - maxWidth % 2);
  int h = static_cast<int>(std::round(static_cast<double>(w) * picture.height / picture.width));
  h = std::max(h, 2);
  h -= h % 2;
  return platform::scaleBGRA(picture, w, h);
}

BGRAPicture FrameFilter::applyMasks(const BGRAPicture& picture, const std::vector<MaskOp>& ops,
                                    double pixelsPerPoint) {
  if (ops.empty() || !picture.valid()) return picture;
  BGRAPicture out = BGRAPicture::make(picture.width, picture.height);
  for (int y = 0; y < picture.height; ++y) {
    std::memcpy(out.row(y), picture.row(y), static_cast<size_t>(picture.width) * 4);
  }
  LabelFont font(std::max(pixelsPerPoint * 12, 10.0));
  const int inset = static_cast<int>(std::lround(pixelsPerPoint * 4));
  for (const auto& op : ops) {
    Rect r = pixelRect(op.rect, picture.width, picture.height);
    if (r.empty()) continue;
    PixelBox box = topLeft(r, picture.height);
    for (int y = box.y0; y < box.y1; ++y) {
      uint8_t* dst = out.row(y) + static_cast<size_t>(box.x0) * 4;
      if (op.kind == MaskOp::Kind::reveal) {
        std::memcpy(dst, picture.row(y) + static_cast<size_t>(box.x0) * 4, static_cast<size_t>(box.x1 - box.x0) * 4);
      } else {
        for (int x = box.x0; x < box.x1; ++x, dst += 4) {
          dst[0] = dst[1] = dst[2] = maskGrey;
          dst[3] = 0xFF;
        }
      }
    }
    if (op.kind == MaskOp::Kind::mask && !op.label.empty()) {
      font.draw(out, op.label, box.x0 + inset, box.y0 + inset, LabelFont::Clip{box.x0, box.y0, box.x1, box.y1});
    }
  }
  return out;
}

}  // namespace kelo
