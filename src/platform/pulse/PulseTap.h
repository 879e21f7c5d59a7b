#pragma once

#include "platform/AudioSystem.h"
#include "platform/pulse/PulseConnection.h"
#include "platform/pulse/PulseStreamClock.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelo::platform {

// A recording of a sink's monitor as float32 48 kHz stereo in 10 ms fragments, each block
// dated by its place in the stream (PulseStreamClock). With a player (a sink input) it hears
// only that player, wherever it plays. Otherwise it hears the server's default output and
// follows it: when the default changes (headphones plugged in, a choice in the sound
// settings) the stream moves to the new default's monitor, or is opened anew there when the
// server refuses the move, and the move is logged once.
class PulseTap final : public AudioTap {
 public:
  struct Output {
    std::string name;
    std::string description;
    std::string monitor;
  };

  static constexpr uint32_t rate = 48000;
  static constexpr uint32_t channels = 2;

  PulseTap(std::unique_ptr<PulseConnection> connection, Output output, std::optional<uint32_t> sinkInput);
  ~PulseTap() override;

  AudioTapFormat format() override { return AudioTapFormat{rate, channels, true, 32, false}; }
  void start(AudioIOCallback callback) override;
  void stop() override;

 private:
  // All below with the loop's lock held (the loop's own callbacks hold it).
  pa_stream* open(const std::string& monitor);
  void release();
  void releaseStream();
  void track(pa_operation* operation);
  void checkDefault();
  void moved(bool success);

  static void onRead(pa_stream* stream, size_t, void* raw);
  static void onEvent(pa_context*, pa_subscription_event_type_t type, uint32_t, void* raw);

  std::unique_ptr<PulseConnection> connection_;
  Output output_;
  std::optional<uint32_t> sinkInput_;
  pa_stream* stream_ = nullptr;
  AudioIOCallback callback_;
  PulseStreamClock clock_{rate};
  std::vector<float> zeros_;
  std::vector<pa_operation*> operations_;
};

}  // namespace kelo::platform
