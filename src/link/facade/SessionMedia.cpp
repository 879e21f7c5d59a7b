// The media side of LinkSession: every call runs on the caller's thread and only queues work
// for the session's media driver.

#include "link/facade/LinkSession.h"
#include "link/facade/impl/Convert.h"
#include "link/facade/impl/Handles.h"
#include "link/facade/impl/Run.h"

namespace kk_link_ffi {

void LinkSession::openVideo(uint8_t stream) { impl_->session.media().open_video(stream); }
void LinkSession::closeVideo(uint8_t stream) { impl_->session.media().close_video(stream); }
void LinkSession::openAudio(uint8_t stream) { impl_->session.media().open_audio(stream); }
void LinkSession::closeAudio(uint8_t stream) { impl_->session.media().close_audio(stream); }

uint32_t LinkSession::sendFrame(uint8_t stream, const FrameMeta& meta, const Bytes& au) {
  return impl::now([&] { return impl_->session.media().send_frame(stream, impl::to_core(meta), au); });
}

bool LinkSession::canSendFrame(uint8_t stream) {
  return impl::now([&] { return impl_->session.can_send_frame(stream); });
}

std::optional<SendGate> LinkSession::sendGate(uint8_t stream) {
  return impl::now([&]() -> std::optional<SendGate> {
    auto g = impl_->session.send_gate(stream);
    if (!g) return std::nullopt;
    return impl::from_core(*g);
  });
}

uint32_t LinkSession::sendAudio(uint8_t stream, uint64_t timeUs, const Bytes& opus) {
  return impl::now([&] { return impl_->session.media().send_audio(stream, timeUs, opus); });
}

void LinkSession::sendCursor(uint8_t stream, const Bytes& json) {
  impl::now([&] { impl_->session.media().send_cursor(stream, json); });
}

std::vector<TxTrace> LinkSession::takeTxTraces() {
  return impl::now([&] {
    std::vector<TxTrace> out;
    for (const auto& t : impl_->session.media().take_tx_traces()) out.push_back(impl::from_core(t));
    return out;
  });
}

uint32_t LinkSession::sendInput(InputKind kind, const Bytes& json) {
  return impl::now([&] { return impl_->session.media().send_input(uint8_t(kind), json); });
}

void LinkSession::frameDecoded(uint8_t stream, uint32_t frame, bool ok) {
  impl::now([&] { impl_->session.media().frame_decoded(stream, frame, ok); });
}

std::vector<RxTrace> LinkSession::takeRxTraces() {
  return impl::now([&] {
    std::vector<RxTrace> out;
    for (const auto& t : impl_->session.media().take_rx_traces()) out.push_back(impl::from_core(t));
    return out;
  });
}

void LinkSession::requestKeyframe(uint8_t stream) { impl_->session.media().request_keyframe(stream); }
void LinkSession::setTargetBitrate(uint64_t bps) { impl_->session.inner()->bitrate.set(bps); }
uint64_t LinkSession::targetBitrate() const { return impl_->session.inner()->bitrate.get(); }
uint64_t LinkSession::mediaNowUs() const { return impl_->session.media_now_us(); }
LinkStats LinkSession::stats() const { return impl::from_core(impl_->session.stats()); }

std::optional<LinkStats> LinkSession::peerStats() const {
  auto p = impl_->session.peer_stats();
  if (!p) return std::nullopt;
  return impl::from_core(*p);
}

void LinkSession::setMediaStats(const MediaStats& stats) { impl_->session.set_media_stats(impl::to_core(stats)); }

}  // namespace kk_link_ffi
