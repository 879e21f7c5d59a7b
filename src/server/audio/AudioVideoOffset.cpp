#include "server/audio/AudioVideoOffset.h"

#include <cmath>
#include <cstdio>

namespace kelo {

double roundTo(double value, int decimals) {
  double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

double AudioOutputLatencyText::milliseconds(const platform::AudioOutputLatency& output) {
  if (!(output.sampleRate > 0)) return AudioVideoOffset::defaultTapToSpeakerMs;
  uint32_t frames = output.latencyFrames + output.safetyFrames + output.streamFrames;
  return static_cast<double>(frames) / output.sampleRate * 1000;
}

std::string AudioOutputLatencyText::line(const platform::AudioOutputLatency& output) {
  char text[200];
  std::snprintf(text, sizeof text, "%.1f ms (latency %u + safety %u + stream %u frames at %.0f Hz)",
                milliseconds(output), output.latencyFrames, output.safetyFrames, output.streamFrames,
                output.sampleRate);
  return "\"" + output.device + "\" " + text;
}

int64_t AudioVideoOffset::totalMs() const {
  return static_cast<int64_t>(std::llround(tapToSpeakerMs + captureLatencyMs));
}

Json AudioVideoOffset::json() const {
  return Json{{"tapToSpeakerMs", roundTo(tapToSpeakerMs, 1)},
              {"captureLatencyMs", roundTo(captureLatencyMs, 1)},
              {"totalMs", totalMs()}};
}

AudioVideoOffset AudioVideoOffset::current(const std::optional<platform::AudioOutputLatency>& output,
                                           const VideoCaptureLatency& latency) {
  AudioVideoOffset offset;
  if (output) offset.tapToSpeakerMs = AudioOutputLatencyText::milliseconds(*output);
  offset.captureLatencyMs = latency.reading().median.value_or(defaultCaptureLatencyMs);
  return offset;
}

std::string AudioVideoOffset::line(const std::optional<platform::AudioOutputLatency>& output,
                                   const VideoCaptureLatency::Reading& reading) {
  AudioVideoOffset offset;
  if (output) offset.tapToSpeakerMs = AudioOutputLatencyText::milliseconds(*output);
  if (reading.median) offset.captureLatencyMs = *reading.median;
  char text[200];
  std::string out = "audio: A/V offset " + std::to_string(offset.totalMs()) + " ms = tap→speaker ";
  if (output) {
    out += AudioOutputLatencyText::line(*output);
  } else {
    std::snprintf(text, sizeof text, "%.0f ms (default: the output device's latency is unreadable)",
                  defaultTapToSpeakerMs);
    out += text;
  }
  out += " + capture ";
  if (reading.median) {
    std::snprintf(text, sizeof text, "%.1f ms (median of %d frames)", *reading.median, static_cast<int>(reading.count));
  } else {
    std::snprintf(text, sizeof text, "%.0f ms (default: no real display captured yet)", defaultCaptureLatencyMs);
  }
  return out + text;
}

}  // namespace kelo
