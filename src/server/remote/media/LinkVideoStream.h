#pragma once

#include "server/host/http/HTTPRequest.h"
#include "server/remote/media/LinkVideoSink.h"
#include "server/video/stream/VideoStreamLoop.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace kelo {

namespace Router {

using LinkStreamOpened =
    std::function<void(const std::map<std::string, std::string>& headers, int width, int height, VideoCodec codec)>;

// Sets up the capture of a "video.open" request for a link sink, calls `opened` just before
// the first turn, runs the stream loop to its end and releases everything. Throws (HTTPError
// or another error) only before `opened`.
void linkStream(const HTTPRequest& request, LinkVideoSink& sink, const std::string& label,
                const LinkStreamOpened& opened, const VideoStreamRuntime& runtime = {});

}  // namespace Router

// The life of one link video stream after its open was accepted, on the calling thread:
// set-up and loop, then the session's stream closed, `removed` called and "video.closed" sent.
struct LinkVideoStream {
  std::shared_ptr<LinkMediaSession> session;
  std::shared_ptr<LinkVideoSink> sink;
  HTTPRequest request;
  std::string label;
  std::function<void(const Json&)> send;
  std::function<void()> removed;
  VideoStreamRuntime runtime;

  void run();
  // The request a "video.open" message makes; `origin` is the phone's paired device.
  static HTTPRequest requestFor(const Json& message, std::shared_ptr<const RemoteDevice> origin);
  // The sink's "video.status" and "cursor.shape" messages.
  static Json statusMessage(uint8_t stream, const ScreenDisplayState& state, const std::optional<ConsoleState>& console);
  static Json shapeMessage(uint8_t stream, const ClientCursorShape& shape);
};

}  // namespace kelo
