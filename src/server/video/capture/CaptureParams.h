#pragma once

#include "platform/ScreenCapture.h"
#include "server/desktop/filters/FrameFilter.h"
#include "server/host/http/HTTPRequest.h"

#include <cstdint>
#include <optional>

namespace kelo {

// What one capture request asks for.
struct CaptureParams {
  uint32_t display = 0;
  int64_t maxWidth = 1280;
  int quality = 70;
  std::optional<FrameFilter> filter;  // only stills set it; streams never read it

  // Reads "display", "maxWidth" (160...3840, default 1280) and "quality" (10...95, default
  // 70) of the query; fails with the 400 of a non-integer and the errors of Displays.resolve.
  static CaptureParams from(const HTTPRequest& request);
};

// The platform configuration of streams and stills of these parameters.
platform::CaptureConfig streamConfiguration(const CaptureParams& params, int fps, bool showsCursor);

}  // namespace kelo
