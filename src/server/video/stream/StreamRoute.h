#pragma once

#include "server/host/http/Connection.h"
#include "server/host/http/HTTPRequest.h"
#include "server/video/capture/CaptureParams.h"
#include "server/video/capture/FrameStream.h"
#include "server/video/stream/StreamRequestOptions.h"
#include "server/video/flow/StreamTuning.h"
#include "server/video/encode/VideoCodec.h"

#include <optional>
#include <string>

namespace kelo::Router {

struct CaptureSetup {
  CaptureParams params;
  StreamRequestOptions options;
  VideoCodec codec = VideoCodec::h264;
  int fps = 2;
};

CaptureSetup captureSetup(const HTTPRequest& request);
std::string setupLine(const CaptureSetup& setup, const FrameStream& stream);
void serveCapture(const HTTPRequest& request, Connection& connection, FrameStream& stream, const CaptureSetup& setup,
                  bool status);

// 1600, or KELO_VIDEO_MAX_WIDTH clamped to 320...3840; read once.
int videoMaxWidth();
bool videoMaxWidthIsDefault();
// The same rules over a given environment.
int videoMaxWidth(const Environment& environment);

// The "fps" query item: absent 2, below 2 gives 1, at most the tuning's maximum.
int streamFPS(const HTTPRequest& request);
// The tuning lowered to a client's "maxKbps".
StreamTuning tuningFor(std::optional<int> maxKbps);
// The codec a stream request gets; 503 when none qualifies.
VideoCodec chooseCodec(const StreamRequestOptions& options);

}  // namespace kelo::Router
