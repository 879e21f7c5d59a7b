#pragma once

#include "platform/BGRAPicture.h"
#include "platform/Geometry.h"
#include "server/desktop/filters/HiddenApps.h"
#include "server/desktop/filters/MaskOp.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelo {

// What a still picture may show: the visible applications, a crop (normalised, origin
// top-left) and the applications that are never shown.
struct FrameFilter {
  std::optional<std::set<std::string>> visible;
  std::optional<platform::Rect> crop;
  HiddenApps hidden;

  // From the query keys "hide", "visible" and "crop"; none without "visible" and "crop".
  // Fails with HTTPError 400.
  static std::optional<FrameFilter> parse(const std::map<std::string, std::string>& query);
  static std::set<std::string> parseVisible(const std::string& value);
  static platform::Rect parseCrop(const std::string& value);

  // The crop as pixels of a W × H picture, origin bottom-left, clipped to the picture.
  static platform::Rect pixelRect(const platform::Rect& normalised, int width, int height);
  // Scaled to at most maxWidth (even sides), or the input when it is not wider.
  static platform::BGRAPicture downscale(const platform::BGRAPicture& picture, int64_t maxWidth);
  // x, y, width, height each "%.4f", joined by ",".
  static std::string cropHeader(const platform::Rect& crop);
  // The picture with the operations painted in order; the input when there are none.
  static platform::BGRAPicture applyMasks(const platform::BGRAPicture& picture, const std::vector<MaskOp>& ops,
                                          double pixelsPerPoint);
  // The rectangle (pixels, origin top-left) cut out; none when the cut is empty.
  static std::optional<platform::BGRAPicture> cut(const platform::BGRAPicture& picture, int x, int y, int width,
                                                  int height);
};

}  // namespace kelo
