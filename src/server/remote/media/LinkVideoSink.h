#pragma once

#include "base/async/Clock.h"
#include "server/host/state/StreamStatusFeed.h"
#include "server/remote/media/LinkMediaSession.h"
#include "server/remote/media/LinkRecoveryBook.h"
#include "server/remote/media/LinkReports.h"
#include "server/video/encode/VideoCodec.h"
#include "server/video/stream/VideoStreamSink.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelo {

// One video stream of a link session: writes the loop's pictures and cursor updates to the
// session and paces the loop by the session's send gate, the link's rate and the phone's
// repair needs.
class LinkTrace;

class LinkVideoSink final : public VideoStreamSink, public VideoStreamPacing {
 public:
  using Token = std::shared_ptr<VideoLTRToken>;
  using OnStatus = std::function<void(const ScreenDisplayState&, const std::optional<ConsoleState>&)>;
  using OnShape = std::function<void(const ClientCursorShape&)>;

  // `encoderBps`: the session's last encoder rate, so the first picture already uses it.
  LinkVideoSink(std::shared_ptr<LinkMediaSession> session, uint8_t stream, std::optional<uint64_t> encoderBps,
                Clock& clock = Clock::real());

  uint8_t stream() const { return stream_; }
  // Set up before the loop runs.
  void setCodec(VideoCodec codec) { codec_ = codec; }
  void setWake(std::function<void()> wake);
  void setStatusFeed(std::shared_ptr<StreamStatusFeed> feed);
  void setStatusCallback(OnStatus onStatus);
  void setShapeCallback(OnShape onShape);
  void setReports(std::shared_ptr<LinkReports> reports);
  // The session's trace, which the stream's capture and loop write into; none: not traced.
  void setTrace(std::shared_ptr<LinkTrace> trace) { trace_ = std::move(trace); }
  const std::shared_ptr<LinkTrace>& trace() const { return trace_; }

  // VideoStreamSink
  std::optional<VideoSinkSent> sendPicture(const VideoAccessUnit& unit, VideoPictureKind kind,
                                           std::optional<double> publishedAt) override;
  std::optional<int64_t> sendCursor(const ClientCursor& cursor,
                                    const std::optional<ClientCursorShape>& newShape) override;
  bool isClosed() override;

  // VideoStreamPacing
  std::optional<int> takePendingBitrate() override;
  bool wantsRefresh(double at) override;
  bool mayWrite() override;
  std::optional<double> opensIn() override;
  std::optional<Json> takeClosedGate() override;
  std::pair<bool, VideoEncodeOptions> encodeOptions(double at) override;
  std::optional<std::string> statsTail() override;

  // The first reason wins; every call wakes the loop.
  void close(const std::string& reason);
  std::optional<std::string> closeReason();

  // The peer's media events and the phone's "keyframe".
  void targetBitrate(uint64_t encoderBps);
  void frameDelivered(uint32_t frame);
  void recoveryNeeded(std::optional<uint32_t> lastDelivered);
  void keyframeNeeded();

  // For tests: a copy of the book.
  LinkRecoveryBook<Token> book();

 private:
  const std::shared_ptr<LinkMediaSession> session_;
  const uint8_t stream_;
  Clock& clock_;
  VideoCodec codec_ = VideoCodec::h264;
  std::shared_ptr<LinkTrace> trace_;

  std::mutex lock_;
  LinkRecoveryBook<Token> book_;
  std::optional<int> pendingBitrate_;
  std::optional<uint64_t> targetBps_;
  bool closed_ = false;
  std::optional<std::string> closeReason_;
  int keys_ = 0;
  int recoveries_ = 0;
  int sendFailures_ = 0;
  std::optional<double> opensIn_;  // of the last refusal
  std::function<void()> wake_;
  std::shared_ptr<StreamStatusFeed> status_;
  OnStatus onStatus_;
  OnShape onShape_;
  std::shared_ptr<LinkReports> reports_;

  void wake();
};

}  // namespace kelo
