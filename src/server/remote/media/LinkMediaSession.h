#pragma once

#include "link/facade/KeloLink.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace kelo {

// The media calls a session's streams make, narrowed so that tests can refuse a frame on an
// open session or hold the send gate closed. Calls may throw kk_link_ffi::LinkError.
class LinkMediaSession {
 public:
  virtual ~LinkMediaSession() = default;
  virtual bool isClosed() = 0;
  virtual void openVideo(uint8_t stream) = 0;
  virtual void closeVideo(uint8_t stream) = 0;
  virtual uint32_t sendFrame(uint8_t stream, const kk_link_ffi::FrameMeta& meta, const kk_link_ffi::Bytes& au) = 0;
  virtual bool canSendFrame(uint8_t stream) = 0;
  virtual std::optional<kk_link_ffi::SendGate> sendGate(uint8_t stream) = 0;
  virtual void sendCursor(uint8_t stream, const kk_link_ffi::Bytes& json) = 0;
  virtual void openAudio(uint8_t stream) = 0;
  virtual void closeAudio(uint8_t stream) = 0;
  virtual uint32_t sendAudio(uint8_t stream, uint64_t timeUs, const kk_link_ffi::Bytes& opus) = 0;
  virtual kk_link_ffi::LinkStats stats() = 0;

  // The facade's own session.
  static std::shared_ptr<LinkMediaSession> of(std::shared_ptr<kk_link_ffi::LinkSession> session);
};

}  // namespace kelo
