#include "server/remote/media/LinkVideoSink.h"

#include "base/Log.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace kelo {

using namespace kk_link_ffi;

namespace {

int cappedInt(uint64_t bps) {
  return static_cast<int>(std::min<uint64_t>(bps, static_cast<uint64_t>(std::numeric_limits<int>::max())));
}

FrameKind sessionKind(LinkFrameKind::Kind kind) {
  switch (kind) {
    case LinkFrameKind::Kind::key: return FrameKind::key;
    case LinkFrameKind::Kind::refine: return FrameKind::refine;
    case LinkFrameKind::Kind::keepalive: return FrameKind::keepalive;
    case LinkFrameKind::Kind::recovery: return FrameKind::recovery;
    case LinkFrameKind::Kind::delta: break;
  }
  return FrameKind::delta;
}

}  // namespace

LinkVideoSink::LinkVideoSink(std::shared_ptr<LinkMediaSession> session, uint8_t stream,
                             std::optional<uint64_t> encoderBps, Clock& clock)
    : session_(std::move(session)), stream_(stream), clock_(clock) {
  if (encoderBps) {
    pendingBitrate_ = cappedInt(*encoderBps);
    targetBps_ = *encoderBps;
  }
}

void LinkVideoSink::setWake(std::function<void()> wake) {
  std::lock_guard guard(lock_);
  wake_ = std::move(wake);
}

void LinkVideoSink::setStatusFeed(std::shared_ptr<StreamStatusFeed> feed) {
  std::lock_guard guard(lock_);
  status_ = std::move(feed);
}

void LinkVideoSink::setStatusCallback(OnStatus onStatus) {
  std::lock_guard guard(lock_);
  onStatus_ = std::move(onStatus);
}

void LinkVideoSink::setShapeCallback(OnShape onShape) {
  std::lock_guard guard(lock_);
  onShape_ = std::move(onShape);
}

void LinkVideoSink::setReports(std::shared_ptr<LinkReports> reports) {
  std::lock_guard guard(lock_);
  reports_ = std::move(reports);
}

void LinkVideoSink::wake() {
  std::function<void()> wake;
  {
    std::lock_guard guard(lock_);
    wake = wake_;
  }
  if (wake) wake();
}

std::optional<VideoSinkSent> LinkVideoSink::sendPicture(const VideoAccessUnit& unit, VideoPictureKind kind,
                                                        std::optional<double> publishedAt) {
  LinkFrameKind sent;
  {
    std::lock_guard guard(lock_);
    if (unit.isKey)
      sent.kind = LinkFrameKind::Kind::key;
    else if (book_.refreshing)
      sent = LinkFrameKind::recovery(*book_.refreshing);
    else if (kind == VideoPictureKind::refine)
      sent.kind = LinkFrameKind::Kind::refine;
    else if (kind == VideoPictureKind::keepalive)
      sent.kind = LinkFrameKind::Kind::keepalive;
  }
  FrameMeta meta;
  meta.codec = codec_ == VideoCodec::hevc ? Codec::hevc : Codec::h264;
  meta.kind = sessionKind(sent.kind);
  meta.width = static_cast<uint16_t>(std::clamp(unit.width, 0, 65535));
  meta.height = static_cast<uint16_t>(std::clamp(unit.height, 0, 65535));
  const double capturedMs = publishedAt ? *publishedAt : static_cast<double>(clock_.wallMillis());
  meta.captureUs = capturedMs > 0 ? static_cast<uint64_t>(capturedMs * 1000) : 0;
  meta.recoveryBase = sent.kind == LinkFrameKind::Kind::recovery ? sent.base : 0;
  meta.auLen = static_cast<uint32_t>(std::min<size_t>(unit.data.size(), std::numeric_limits<uint32_t>::max()));
  uint32_t frame = 0;
  try {
    frame = session_->sendFrame(stream_, meta, unit.data);
  } catch (const std::exception& error) {
    if (session_->isClosed()) return std::nullopt;
    {
      std::lock_guard guard(lock_);
      sendFailures_ += 1;
      book_.recoveryWanted = true;
    }
    log("video: link stream " + std::to_string(stream_) + ": frame not sent (" + error.what() + "); recovering");
    return VideoSinkSent{0, 0};
  }
  {
    std::lock_guard guard(lock_);
    std::optional<Token> token;
    if (unit.ltrToken) token = unit.ltrToken;
    book_.sent(frame, sent, token, clock_.now());
    if (sent.kind == LinkFrameKind::Kind::key) keys_ += 1;
    if (sent.kind == LinkFrameKind::Kind::recovery) recoveries_ += 1;
  }
  return VideoSinkSent{frame, static_cast<int64_t>(unit.data.size())};
}

std::optional<int64_t> LinkVideoSink::sendCursor(const ClientCursor& cursor,
                                                 const std::optional<ClientCursorShape>& newShape) {
  OnShape onShape;
  {
    std::lock_guard guard(lock_);
    onShape = onShape_;
  }
  if (newShape && onShape) onShape(*newShape);
  std::string json;
  try {
    json = Json{{"x", cursor.x}, {"y", cursor.y}, {"visible", cursor.visible}, {"shapeId", cursor.shapeId}}.dump();
  } catch (const Json::exception&) {
  }
  try {
    session_->sendCursor(stream_, json);
  } catch (const std::exception&) {
    if (session_->isClosed()) return std::nullopt;
  }
  return static_cast<int64_t>(json.size());
}

bool LinkVideoSink::isClosed() {
  std::shared_ptr<StreamStatusFeed> feed;
  OnStatus onStatus;
  {
    std::lock_guard guard(lock_);
    if (closed_) return true;
    feed = status_;
    onStatus = onStatus_;
  }
  if (session_->isClosed()) return true;
  if (!feed || !onStatus) return false;
  bool goesOn = feed->pump(
      [&onStatus](const ScreenDisplayState& state, const std::optional<ConsoleState>& console) {
        onStatus(state, console);
        return true;
      },
      false);
  if (goesOn) return false;
  close("the display is unavailable");
  return true;
}

std::optional<int> LinkVideoSink::takePendingBitrate() {
  std::lock_guard guard(lock_);
  auto taken = pendingBitrate_;
  pendingBitrate_.reset();
  return taken;
}

bool LinkVideoSink::wantsRefresh(double at) {
  std::lock_guard guard(lock_);
  return book_.repairDue(at);
}

bool LinkVideoSink::mayWrite() {
  // The gate's reason, not only its yes/no: a gate that only the frame interval holds tells
  // when it opens, and the loop comes back then instead of polling.
  bool open = false;
  std::optional<double> opensIn;
  try {
    if (auto gate = session_->sendGate(stream_)) {
      open = gate->open;
      if (!open && gate->opensInUs) opensIn = static_cast<double>(*gate->opensInUs) / 1e6;
    }
  } catch (const std::exception&) {
  }
  std::lock_guard guard(lock_);
  opensIn_ = opensIn;
  return open;
}

std::optional<double> LinkVideoSink::opensIn() {
  std::lock_guard guard(lock_);
  return opensIn_;
}

std::optional<Json> LinkVideoSink::takeClosedGate() { return std::nullopt; }

std::pair<bool, VideoEncodeOptions> LinkVideoSink::encodeOptions(double at) {
  std::lock_guard guard(lock_);
  auto [forceKey, refresh] = book_.nextEncode(at);
  VideoEncodeOptions options;
  options.forceLTRRefresh = refresh;
  if (book_.acknowledged) options.acknowledgedTokens.push_back(book_.acknowledged->second);
  return {forceKey, options};
}

std::optional<std::string> LinkVideoSink::statsTail() {
  std::shared_ptr<LinkReports> reports;
  std::string tail;
  {
    std::lock_guard guard(lock_);
    char target[32] = "-";
    if (targetBps_) std::snprintf(target, sizeof target, "%.1f", static_cast<double>(*targetBps_) / 1e6);
    tail = std::string("link target ") + target + " Mbps keys " + std::to_string(keys_) + " recoveries " +
           std::to_string(recoveries_);
    if (sendFailures_ > 0) tail += " unsent " + std::to_string(sendFailures_);
    keys_ = recoveries_ = sendFailures_ = 0;
    reports = reports_;
  }
  if (reports) {
    if (auto phone = reports->takeTail()) tail += "; " + *phone;
  }
  return tail;
}

void LinkVideoSink::close(const std::string& reason) {
  {
    std::lock_guard guard(lock_);
    if (!closed_) {
      closed_ = true;
      closeReason_ = reason;
    }
  }
  wake();
}

std::optional<std::string> LinkVideoSink::closeReason() {
  std::lock_guard guard(lock_);
  return closeReason_;
}

void LinkVideoSink::targetBitrate(uint64_t encoderBps) {
  std::lock_guard guard(lock_);
  pendingBitrate_ = cappedInt(encoderBps);
  targetBps_ = encoderBps;
}

void LinkVideoSink::frameDelivered(uint32_t frame) {
  std::lock_guard guard(lock_);
  book_.delivered(frame);
}

void LinkVideoSink::recoveryNeeded(std::optional<uint32_t> lastDelivered) {
  {
    std::lock_guard guard(lock_);
    if (lastDelivered) book_.delivered(*lastDelivered);
    book_.recoveryWanted = true;
  }
  wake();
}

void LinkVideoSink::keyframeNeeded() {
  {
    std::lock_guard guard(lock_);
    book_.keyWanted = true;
  }
  wake();
}

LinkRecoveryBook<LinkVideoSink::Token> LinkVideoSink::book() {
  std::lock_guard guard(lock_);
  return book_;
}

}  // namespace kelo
