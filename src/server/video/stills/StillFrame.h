#pragma once

#include "platform/BGRAPicture.h"
#include "platform/Geometry.h"
#include "server/host/http/Connection.h"
#include "server/video/capture/CaptureParams.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace kelo {

enum class FrameFilterMode { native, mask };
const char* frameFilterModeName(FrameFilterMode mode);  // "native" or "mask"

// One still picture as GET /frame answers it.
struct JPEGFrame {
  std::string data;
  int width = 0;
  int height = 0;
  uint32_t display = 0;
  std::optional<platform::Rect> crop;  // normalised, origin top-left; none when nothing was cut
  std::optional<FrameFilterMode> filter;
};

// One still of params.display with params.filter applied. `timeout` limits the plain or
// masked capture (seconds; none: no limit).
JPEGFrame captureFrameOnce(const CaptureParams& params, std::optional<double> timeout);
// One still through a per-application filter of the capture service, within 5 s. Failures
// are logged and thrown to the caller, which masks instead.
platform::BGRAPicture nativeFilteredPicture(const CaptureParams& params, const std::set<std::string>& visible,
                                            const HiddenApps& hidden);

namespace Router {
// The reply of a still: the JPEG with its headers.
void respondFrame(const JPEGFrame& frame, Connection& connection);
}  // namespace Router

}  // namespace kelo
