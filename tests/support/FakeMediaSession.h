#pragma once

#include "server/remote/media/LinkMediaSession.h"
#include "TimeScale.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kelo {

// A session that records what the streams send and refuses on demand.
class FakeMediaSession final : public LinkMediaSession {
 public:
  struct Frame {
    uint8_t stream;
    kk_link_ffi::FrameMeta meta;
    std::string au;
    uint32_t number;
  };
  struct Audio {
    uint8_t stream;
    uint64_t timeUs;
    std::string opus;
  };

  std::mutex lock;
  std::condition_variable changed;
  bool closed = false;
  bool refuseFrames = false;
  bool gateOpen = true;
  std::optional<uint64_t> gateOpensInUs;  // told by a shut gate
  uint32_t nextFrame = 1;
  std::vector<Frame> frames;
  std::vector<Audio> audio;
  std::vector<std::string> cursors;
  std::vector<std::string> calls;  // "openVideo 1", "closeAudio 2", …
  kk_link_ffi::LinkStats linkStats;

  bool isClosed() override {
    std::lock_guard guard(lock);
    return closed;
  }
  void close() {
    std::lock_guard guard(lock);
    closed = true;
    changed.notify_all();
  }
  void openVideo(uint8_t stream) override { call("openVideo", stream); }
  void closeVideo(uint8_t stream) override { call("closeVideo", stream); }
  void openAudio(uint8_t stream) override { call("openAudio", stream); }
  void closeAudio(uint8_t stream) override { call("closeAudio", stream); }
  uint32_t sendFrame(uint8_t stream, const kk_link_ffi::FrameMeta& meta, const kk_link_ffi::Bytes& au) override {
    std::lock_guard guard(lock);
    if (closed) throw kk_link_ffi::LinkError(kk_link_ffi::ErrorKind::Closed, "session closed");
    if (refuseFrames) throw kk_link_ffi::LinkError(kk_link_ffi::ErrorKind::Media, "queue full");
    frames.push_back({stream, meta, au, nextFrame});
    changed.notify_all();
    return nextFrame++;
  }
  bool canSendFrame(uint8_t) override {
    std::lock_guard guard(lock);
    return gateOpen && !closed;
  }
  std::optional<kk_link_ffi::SendGate> sendGate(uint8_t) override {
    std::lock_guard guard(lock);
    kk_link_ffi::SendGate gate;
    gate.open = gateOpen && !closed;
    if (!gate.open) gate.opensInUs = gateOpensInUs;
    return gate;
  }
  void sendCursor(uint8_t, const kk_link_ffi::Bytes& json) override {
    std::lock_guard guard(lock);
    if (closed) throw kk_link_ffi::LinkError(kk_link_ffi::ErrorKind::Closed, "session closed");
    cursors.push_back(json);
    changed.notify_all();
  }
  uint32_t sendAudio(uint8_t stream, uint64_t timeUs, const kk_link_ffi::Bytes& opus) override {
    std::lock_guard guard(lock);
    audio.push_back({stream, timeUs, opus});
    changed.notify_all();
    return static_cast<uint32_t>(audio.size());
  }
  kk_link_ffi::LinkStats stats() override {
    std::lock_guard guard(lock);
    return linkStats;
  }
  // Waits (at most 10 s) until `done` holds; it runs under the lock.
  bool waitUntil(const std::function<bool()>& done) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, testing::scaled(std::chrono::seconds(10)), done);
  }
  std::vector<std::string> callsMade() {
    std::lock_guard guard(lock);
    return calls;
  }

 private:
  void call(const char* name, uint8_t stream) {
    std::lock_guard guard(lock);
    calls.push_back(std::string(name) + " " + std::to_string(stream));
    changed.notify_all();
  }
};

}  // namespace kelo
