#include "server/remote/media/LinkVideoStream.h"

#include "base/text/Encoding.h"
#include "base/Log.h"
#include "base/system/Memory.h"
#include "server/host/http/HTTPError.h"
#include "server/host/routes/Router.h"
#include "server/host/state/ScreenStateTracker.h"
#include "server/input/PointerHolds.h"
#include "server/remote/trace/LinkTrace.h"
#include "server/video/capture/Displays.h"
#include "server/video/capture/ExternalDisplays.h"
#include "server/video/cursor/DisplayPointerTracker.h"
#include "server/video/cursor/SystemPointer.h"
#include "server/video/stream/StreamRoute.h"

#include <cmath>
#include <exception>

namespace kelo {

namespace {

constexpr double firstFrameWithin = 1.5;
constexpr double pointerPoll = 1.0 / 60;
constexpr int pointerShapeEvery = 12;

std::string firstFrameText(uint32_t display) {
  return "display " + std::to_string(display) + ": no captured frame in 1500 ms";
}

// The sink wakes the picture source from other threads; the source lives on the stream's
// stack, so the wake goes through this holder, emptied before the source goes.
struct WakeTarget {
  std::mutex lock;
  VideoPictureSource* source = nullptr;
  void set(VideoPictureSource* s) {
    std::lock_guard guard(lock);
    source = s;
  }
  void wake() {
    std::lock_guard guard(lock);
    if (source) source->wake();
  }
};

struct WakeScope {
  LinkVideoSink& sink;
  std::shared_ptr<WakeTarget> target = std::make_shared<WakeTarget>();
  WakeScope(LinkVideoSink& s, VideoPictureSource& source) : sink(s) {
    target->set(&source);
    std::weak_ptr<WakeTarget> weak = target;
    sink.setWake([weak] {
      if (auto t = weak.lock()) t->wake();
    });
  }
  ~WakeScope() { target->set(nullptr); }
};

double thousandths(double value) { return std::round(value * 1000) / 1000; }

VideoStreamOptions linkOptions(VideoStreamOptions options, const std::string& label,
                               const std::shared_ptr<LinkTrace>& trace) {
  options.label = label;
  options.streamID.reset();
  options.onStats = nullptr;
  options.ltr = true;
  options.trace = nullptr;
  if (trace) {
    options.trace = [trace](const std::string& kind, const Json& members) { trace->write(kind, members); };
  }
  return options;
}

}  // namespace

void Router::linkStream(const HTTPRequest& request, LinkVideoSink& sink, const std::string& label,
                        const LinkStreamOpened& opened, const VideoStreamRuntime& runtime) {
  // Runs last, once the stream's pictures and encoder are gone: else each phone's stream
  // leaves some 2 MB of freed heap in the process.
  Memory::ReturnFreedAtEnd trimmed;
  // A stream is the service's largest state: it starts without the code that ran before it
  // (a pairing, a handshake, other requests), and faults in what it runs.
  Memory::releaseCodePages();
  PointerHolds::OpenStream counted(PointerHolds::shared());

  auto requestOptions = StreamRequestOptions::parse(request);
  auto number = request.integer("display");
  if (auto external = ExternalDisplays::shared().find(number)) {
    auto stream = externalStream(request, external, label);
    if (statusRequested(request)) {
      sink.setStatusFeed(std::make_shared<StreamStatusFeed>(StreamStatusFeed::ready(external->id())));
    }
    std::map<std::string, std::string> headers(stream.headers.begin(), stream.headers.end());
    int maxWidth = 1280;
    if (auto item = request.integer("maxWidth")) maxWidth = static_cast<int>(std::clamp<int64_t>(*item, 160, 3840));
    auto size = external->pixelSize();
    auto [w, h] = size ? ExternalDisplay::targetSize(size->first, size->second, maxWidth) : std::pair{0, 0};
    sink.setCodec(stream.options.codec);
    WakeScope wake(sink, *stream.source);
    opened(headers, w, h, stream.options.codec);
    videoStreamLoop(*stream.source, sink, linkOptions(stream.options, label, sink.trace()), runtime);
    return;
  }

  chooseCodec(requestOptions);
  const bool status = statusRequested(request);
  auto setup = captureSetup(request);
  const uint32_t display = setup.params.display;

  FrameStream stream(setup.params, setup.fps, !setup.options.cursorClient);
  if (auto trace = sink.trace()) {
    stream.onTrace = [trace](int status, bool gated, int seq, std::optional<double> latencyMs) {
      trace->write("cap", {{"st", status},
                           {"gated", gated},
                           {"seq", seq},
                           {"latMs", latencyMs ? Json(thousandths(*latencyMs)) : Json()}});
    };
  }
  struct Stopper {
    FrameStream& stream;
    ~Stopper() { stream.stop(); }
  } stopper{stream};
  stream.start(setup.fps);
  switch (stream.firstFrame(firstFrameWithin)) {
    case FirstFrame::inTime:
      break;
    case FirstFrame::late:
      log(firstFrameText(display) + "; keeping the capture");
      break;
    case FirstFrame::streamStopped:
      throw HTTPError(503, firstFrameText(display));
  }
  log("display " + std::to_string(display) + ": " + label + " open (" + setupLine(setup, stream) + ")");

  VideoStreamOptions options;
  options.codec = setup.codec;
  options.interval = 1.0 / setup.fps;
  options.tuning = tuningFor(setup.options.maxKbps);
  options.statsInterval = 10.0;
  options = linkOptions(std::move(options), label, sink.trace());

  std::shared_ptr<DisplayPointerTracker> pointer;
  struct PointerStop {
    std::shared_ptr<DisplayPointerTracker>& pointer;
    ~PointerStop() {
      if (pointer) pointer->stop();
    }
  } pointerStop{pointer};
  if (!stream.showsCursor) {
    pointer = std::make_shared<DisplayPointerTracker>(display, nullptr, SystemPointer::shared(), pointerPoll,
                                                      pointerShapeEvery);
    pointer->start();
    stream.pointer = pointer;
  }
  if (status) {
    if (auto tracker = ScreenStateTracker::current()) {
      sink.setStatusFeed(std::make_shared<StreamStatusFeed>(tracker, display));
      tracker->refresh();
    }
  }
  std::map<std::string, std::string> headers = {{"X-Display", std::to_string(display)},
                                                {"X-Stream-Codec", rawValue(setup.codec)}};
  if (setup.options.streamID) headers["X-Stream-Id"] = *setup.options.streamID;
  auto [width, height] = Displays::targetSize(display, setup.params.maxWidth);
  sink.setCodec(setup.codec);
  WakeScope wake(sink, stream);
  opened(headers, width, height, setup.codec);
  videoStreamLoop(stream, sink, options, runtime);
}

HTTPRequest LinkVideoStream::requestFor(const Json& message, std::shared_ptr<const RemoteDevice> origin) {
  HTTPRequest request;
  request.method = "GET";
  request.path = "/stream";
  if (message.is_object()) {
    auto query = message.find("query");
    if (query != message.end() && query->is_string()) request.query = Router::queryItems(query->get<std::string>());
  }
  request.remote = std::move(origin);
  return request;
}

Json LinkVideoStream::statusMessage(uint8_t stream, const ScreenDisplayState& state,
                                    const std::optional<ConsoleState>& console) {
  Json json = state.json();
  json["console"] = console ? Json{{"locked", console->locked}} : Json(nullptr);
  return {{"t", "video.status"}, {"id", stream}, {"json", json}};
}

Json LinkVideoStream::shapeMessage(uint8_t stream, const ClientCursorShape& shape) {
  Json body = {{"id", shape.id},       {"png", base64Encode(shape.png)}, {"hotX", shape.hotX},
               {"hotY", shape.hotY},   {"width", shape.width},           {"height", shape.height}};
  return {{"t", "cursor.shape"}, {"id", stream}, {"shapeId", shape.id}, {"shape", body}};
}

void LinkVideoStream::run() {
  const uint8_t id = sink->stream();
  std::string reason;
  try {
    Router::linkStream(request, *sink, label,
                       [this, id](const std::map<std::string, std::string>& headers, int width, int height,
                                  VideoCodec codec) {
                         try {
                           session->openVideo(id);
                         } catch (const std::exception&) {
                           // A closed session ends the loop at its first test.
                         }
                         send({{"t", "video.opened"},
                               {"id", id},
                               {"codec", codec == VideoCodec::hevc ? "hevc" : "h264"},
                               {"width", width},
                               {"height", height},
                               {"headers", headers}});
                       },
                       runtime);
    if (auto recorded = sink->closeReason())
      reason = *recorded;
    else
      reason = session->isClosed() ? "the session ended" : "the capture stopped";
  } catch (const HTTPError& error) {
    send({{"t", "video.error"}, {"id", id}, {"status", error.status}, {"message", error.message}});
    reason = error.message;
  } catch (const std::exception& error) {
    send({{"t", "video.error"}, {"id", id}, {"status", 500}, {"message", error.what()}});
    reason = error.what();
  }
  try {
    session->closeVideo(id);
  } catch (const std::exception&) {
  }
  if (removed) removed();
  send({{"t", "video.closed"}, {"id", id}, {"reason", reason}});
}

}  // namespace kelo
