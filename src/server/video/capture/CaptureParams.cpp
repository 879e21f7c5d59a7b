#include "server/video/capture/CaptureParams.h"

#include "server/video/capture/Displays.h"

#include <algorithm>

namespace kelo {

CaptureParams CaptureParams::from(const HTTPRequest& request) {
  CaptureParams params;
  params.display = Displays::resolve(request.integer("display"));
  if (auto width = request.integer("maxWidth")) params.maxWidth = std::clamp<int64_t>(*width, 160, 3840);
  if (auto quality = request.integer("quality")) {
    params.quality = static_cast<int>(std::clamp<int64_t>(*quality, 10, 95));
  }
  return params;
}

platform::CaptureConfig streamConfiguration(const CaptureParams& params, int fps, bool showsCursor) {
  auto [width, height] = Displays::targetSize(params.display, params.maxWidth);
  platform::CaptureConfig config;
  config.width = width;
  config.height = height;
  config.fps = fps;
  config.showsCursor = showsCursor;
  return config;
}

}  // namespace kelo
