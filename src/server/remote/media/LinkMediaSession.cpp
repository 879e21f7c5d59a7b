#include "server/remote/media/LinkMediaSession.h"

namespace kelo {

using namespace kk_link_ffi;

namespace {

class FacadeMediaSession final : public LinkMediaSession {
 public:
  explicit FacadeMediaSession(std::shared_ptr<LinkSession> session) : session_(std::move(session)) {}
  bool isClosed() override { return session_->isClosed(); }
  void openVideo(uint8_t stream) override { session_->openVideo(stream); }
  void closeVideo(uint8_t stream) override { session_->closeVideo(stream); }
  uint32_t sendFrame(uint8_t stream, const FrameMeta& meta, const Bytes& au) override {
    return session_->sendFrame(stream, meta, au);
  }
  bool canSendFrame(uint8_t stream) override { return session_->canSendFrame(stream); }
  std::optional<SendGate> sendGate(uint8_t stream) override { return session_->sendGate(stream); }
  void sendCursor(uint8_t stream, const Bytes& json) override { session_->sendCursor(stream, json); }
  void openAudio(uint8_t stream) override { session_->openAudio(stream); }
  void closeAudio(uint8_t stream) override { session_->closeAudio(stream); }
  uint32_t sendAudio(uint8_t stream, uint64_t timeUs, const Bytes& opus) override {
    return session_->sendAudio(stream, timeUs, opus);
  }
  LinkStats stats() override { return session_->stats(); }

 private:
  const std::shared_ptr<LinkSession> session_;
};

}  // namespace

std::shared_ptr<LinkMediaSession> LinkMediaSession::of(std::shared_ptr<LinkSession> session) {
  return std::make_shared<FacadeMediaSession>(std::move(session));
}

}  // namespace kelo
