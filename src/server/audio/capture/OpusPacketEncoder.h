#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct OpusEncoder;
struct soxr;

namespace kelo {

// Turns blocks of up to 960 stereo float frames at the tap's rate into 20 ms Opus packets
// (48 kHz, stereo, 960 frames each). A rate other than 48 kHz is resampled first, so one
// block may give no packet or several.
class OpusPacketEncoder {
 public:
  static constexpr int packetFrames = 960;
  static constexpr int maxPacketBytes = 1500;

  // None when libopus (or the resampler for `inputRate`) cannot be set up.
  static std::unique_ptr<OpusPacketEncoder> make(double inputRate, int bitRate);
  ~OpusPacketEncoder();

  std::vector<std::string> encode(const float* left, const float* right, size_t frames);

  // An RFC 7845 identification header ("OpusHead", version 1, 2 channels, the pre-skip of
  // `primingFrames`, the input rate, gain 0, mapping family 0): what an Ogg Opus file or a
  // decoder needs to play the packets.
  const std::optional<std::string>& cookie() const { return cookie_; }
  // Frames the decoder's output lags its input (the encoder's look-ahead at 48 kHz).
  int primingFrames() const { return primingFrames_; }

 private:
  OpusPacketEncoder() = default;
  void emitReady(std::vector<std::string>& packets);

  OpusEncoder* opus_ = nullptr;
  soxr* resampler_ = nullptr;
  std::optional<std::string> cookie_;
  int primingFrames_ = 0;
  // Interleaved 48 kHz frames waiting for a whole packet; reserved once.
  std::vector<float> pending_;
  std::vector<float> interleaved_;
  std::vector<float> resampled_;
  std::string packet_;
};

}  // namespace kelo
