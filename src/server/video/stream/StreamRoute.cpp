#include "server/video/stream/StreamRoute.h"

#include "base/Log.h"
#include "base/system/Memory.h"
#include "server/host/routes/Routes.h"
#include "server/host/state/ScreenStateTracker.h"
#include "server/host/state/StreamStatusFeed.h"
#include "server/input/PointerHolds.h"
#include "server/video/cursor/DisplayPointerTracker.h"
#include "server/video/capture/Displays.h"
#include "server/video/capture/ExternalDisplays.h"
#include "server/video/stream/HTTPVideoSink.h"
#include "server/video/flow/StreamCodecs.h"
#include "server/video/cursor/SystemPointer.h"
#include "server/video/encode/VideoEncoderBackends.h"
#include "server/video/stream/VideoStreamLoop.h"

#include <algorithm>
#include <cmath>

namespace kelo {

namespace {

constexpr double firstFrameWithin = 1.5;
constexpr double pointerPoll = 1.0 / 120;
constexpr int pointerShapeEvery = 12;

int evenAtOrBelow(int64_t value) { return static_cast<int>(value - (value % 2)); }

std::string firstFrameText(uint32_t display) {
  return "display " + std::to_string(display) + ": no captured frame in 1500 ms";
}

// The first even width up to the limit whose picture of the display is larger than 1080p;
// `width` unchanged when there is none.
int64_t widthAbove1080p(uint32_t display, int64_t width, int64_t requested) {
  auto info = Displays::info(display);
  if (!info) return width;
  const int64_t limit = requested > 2048 ? 2048 : requested;
  if (requested > 2048 && width > 2048) return width;
  if (width < 16 && limit < 16) return width;
  const int64_t pixelWidth = static_cast<int64_t>(std::llround(info->width * info->scale));
  for (int64_t t = width < 16 ? 16 : width - width % 2; t <= limit; t += 2) {
    int64_t w = std::max<int64_t>(std::min(pixelWidth, t), 2);
    w -= w % 2;
    auto h = static_cast<int64_t>(std::llround(info->height * static_cast<double>(w) / std::max(info->width, 1.0)));
    h = h < 2 ? 2 : h - h % 2;
    if (w < t) return width;
    if (w * h > 1920 * 1080) return w;
  }
  return width;
}

}  // namespace

int Router::videoMaxWidth(const Environment& environment) {
  auto text = environmentValue(environment, "KELO_VIDEO_MAX_WIDTH");
  if (!text || text->empty()) return 1600;
  auto value = parseDecimal(*text);
  if (!value) return 1600;
  return static_cast<int>(std::clamp<int64_t>(*value, 320, 3840));
}

int Router::videoMaxWidth() {
  static const int width = videoMaxWidth(processEnvironment());
  return width;
}

bool Router::videoMaxWidthIsDefault() {
  static const bool isDefault = !environmentValue("KELO_VIDEO_MAX_WIDTH");
  return isDefault;
}

int Router::streamFPS(const HTTPRequest& request) {
  auto fps = request.integer("fps");
  if (!fps) return 2;
  if (*fps < 2) return 1;
  return static_cast<int>(std::min<int64_t>(*fps, StreamTuning::defaults().maxFPS));
}

StreamTuning Router::tuningFor(std::optional<int> maxKbps) {
  StreamTuning tuning = StreamTuning::current();
  if (maxKbps) {
    tuning.maxKbps = std::min(*maxKbps, tuning.maxKbps);
    tuning.minKbps = std::min(tuning.minKbps, tuning.maxKbps);
    tuning.startKbps = std::min(std::max(tuning.startKbps, tuning.minKbps), tuning.maxKbps);
    tuning.requestMaxKbps = *maxKbps;
  }
  return tuning;
}

VideoCodec Router::chooseCodec(const StreamRequestOptions& options) {
  return StreamCodecs::choose(options.codecs, StreamCodecs::serverAllowed(processEnvironment()),
                              VideoEncoderBackends::isAvailable);
}

Router::CaptureSetup Router::captureSetup(const HTTPRequest& request) {
  CaptureSetup setup;
  setup.params = CaptureParams::from(request);
  setup.options = StreamRequestOptions::parse(request);
  setup.codec = chooseCodec(setup.options);
  const int64_t requested = setup.params.maxWidth;
  if (videoMaxWidthIsDefault()) {
    const int native = Displays::targetSize(setup.params.display, 100'000).first;
    const int64_t cap = std::max<int64_t>(videoMaxWidth(), (2 * int64_t{native}) / 3);
    int64_t width = std::min<int64_t>(requested, evenAtOrBelow(std::min<int64_t>({native, cap, 2560})));
    if (VideoEncoderBackends::prefersAbove1080p(setup.codec)) width = widthAbove1080p(setup.params.display, width, requested);
    setup.params.maxWidth = width;
  } else {
    setup.params.maxWidth = std::min<int64_t>(videoMaxWidth(), requested);
  }
  setup.fps = streamFPS(request);
  return setup;
}

std::string Router::setupLine(const CaptureSetup& setup, const FrameStream& stream) {
  std::string line = rawValue(setup.codec) + " @" + std::to_string(setup.fps) + " fps";
  if (setup.options.streamID) line += " stream " + *setup.options.streamID;
  if (!stream.showsCursor) line += ", cursor client";
  if (setup.options.maxKbps) line += ", maxKbps " + std::to_string(*setup.options.maxKbps);
  return line;
}

void Router::serveCapture(const HTTPRequest&, Connection& connection, FrameStream& stream, const CaptureSetup& setup,
                          bool status) {
  const uint32_t display = setup.params.display;
  Connection::Headers headers = {
      {"Content-Type", connection.wire.stream},
      {"Cache-Control", "no-store"},
      {"X-Display", std::to_string(display)},
      {"X-Stream-Codec", rawValue(setup.codec)},
  };
  if (setup.options.streamID) headers.emplace_back("X-Stream-Id", *setup.options.streamID);
  if (!connection.writeHead(200, headers, false)) return;

  if (status) {
    if (auto tracker = ScreenStateTracker::current()) {
      if (!startStatus(std::make_shared<StreamStatusFeed>(tracker, display), connection)) return;
    }
  }

  VideoStreamOptions options;
  options.codec = setup.codec;
  options.label = "video: display stream";
  if (setup.options.streamID) options.label += " " + *setup.options.streamID;
  options.streamID = setup.options.streamID;
  options.interval = 1.0 / setup.fps;
  options.tuning = tuningFor(setup.options.maxKbps);
  options.statsInterval = 10.0;

  std::shared_ptr<DisplayPointerTracker> pointer;
  if (!stream.showsCursor) {
    pointer = std::make_shared<DisplayPointerTracker>(display, nullptr, SystemPointer::shared(), pointerPoll,
                                                      pointerShapeEvery);
    pointer->start();
    stream.pointer = pointer;
  }
  HTTPVideoSink sink(connection, setup.codec);
  videoStreamLoop(stream, sink, options);
  if (pointer) {
    pointer->stop();
    size_t shapes = pointer->systemShapeCount();
    log("display " + std::to_string(display) + ": stream" +
        (setup.options.streamID ? " " + *setup.options.streamID : std::string()) + " pointer: " +
        (shapes == 0 ? std::string("built-in arrow") : std::to_string(shapes) + " system cursor shape(s)"));
  }
}

void Router::stream(const HTTPRequest& request, Connection& connection) {
  // Runs last, once the stream's pictures and encoder are gone.
  Memory::ReturnFreedAtEnd trimmed;
  // A stream is the service's largest state: it starts without the code that ran before it
  // (a pairing, a handshake, other requests), and faults in what it runs.
  Memory::releaseCodePages();
  auto number = request.integer("display");
  if (auto external = ExternalDisplays::shared().find(number)) {
    streamExternal(request, connection, external);
    return;
  }
  PointerHolds::OpenStream counted(PointerHolds::shared());

  auto options = StreamRequestOptions::parse(request);
  chooseCodec(options);
  const bool status = statusRequested(request);
  auto setup = captureSetup(request);

  FrameStream stream(setup.params, setup.fps, !setup.options.cursorClient);
  struct Stopper {
    FrameStream& stream;
    ~Stopper() { stream.stop(); }
  } stopper{stream};
  stream.start(setup.fps);

  const uint32_t display = setup.params.display;
  switch (stream.firstFrame(firstFrameWithin)) {
    case FirstFrame::inTime:
      break;
    case FirstFrame::late:
      log(firstFrameText(display) + "; keeping the capture");
      break;
    case FirstFrame::streamStopped:
      throw HTTPError(503, firstFrameText(display));
  }
  log("display " + std::to_string(display) + ": stream open (" + setupLine(setup, stream) + ")");
  serveCapture(request, connection, stream, setup, status);
}

}  // namespace kelo
