#pragma once

#include "base/text/Json.h"
#include "platform/AudioSystem.h"
#include "server/audio/VideoCaptureLatency.h"

#include <optional>
#include <string>

namespace kelo {

// How much later the sound a client gets is than its picture: the output device's latency
// (the tap hears the sound before the speaker plays it) plus the screen capture's latency.
struct AudioVideoOffset {
  static constexpr double defaultTapToSpeakerMs = 18;
  static constexpr double defaultCaptureLatencyMs = 14;

  double tapToSpeakerMs = defaultTapToSpeakerMs;
  double captureLatencyMs = defaultCaptureLatencyMs;

  // The sum to the nearest integer, halves away from zero.
  int64_t totalMs() const;
  Json json() const;

  // The estimate from an output reading (absent: the default) and the latency window.
  static AudioVideoOffset current(const std::optional<platform::AudioOutputLatency>& output,
                                  const VideoCaptureLatency& latency = VideoCaptureLatency::shared());
  // The start-up line, "audio: A/V offset …".
  static std::string line(const std::optional<platform::AudioOutputLatency>& output,
                          const VideoCaptureLatency::Reading& reading);
};

namespace AudioOutputLatencyText {
// The frame counts in milliseconds (their 32-bit sum, wrapping); 18 without a rate.
double milliseconds(const platform::AudioOutputLatency& output);
// "\"<device>\" 12.0 ms (latency 480 + safety 96 + stream 0 frames at 48000 Hz)".
std::string line(const platform::AudioOutputLatency& output);
}  // namespace AudioOutputLatencyText

// Rounds halves away from zero to `decimals` places (× 10^n, round, ÷ 10^n).
double roundTo(double value, int decimals);

}  // namespace kelo
