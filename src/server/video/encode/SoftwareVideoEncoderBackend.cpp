#include "server/video/encode/SoftwareVideoEncoderBackend.h"

#include "server/video/encode/X264Session.h"
#include "server/video/encode/X265Session.h"

namespace kelo {

namespace {

// The status of a session the library refused to open.
constexpr int openFailed = -1;

}  // namespace

std::shared_ptr<VideoEncoderBackend> SoftwareVideoEncoderBackend::shared() {
  static const auto backend = std::make_shared<SoftwareVideoEncoderBackend>();
  return backend;
}

VideoEncoderBackend::Created SoftwareVideoEncoderBackend::createSession(
    const VideoSessionRequest& request) {
  std::unique_ptr<VideoEncoderSession> session;
  if (request.codec == VideoCodec::h264) {
    session = X264Session::open(request);
  } else {
    session = X265Session::open(request);
  }
  if (!session) return {openFailed, nullptr};
  return {0, std::move(session)};
}

std::optional<std::vector<VideoEncoderListEntry>> SoftwareVideoEncoderBackend::encoderList() {
  return std::vector<VideoEncoderListEntry>{{X264Session::identifier, false},
                                            {X265Session::identifier, false}};
}

}  // namespace kelo
