#pragma once

#include "base/async/Clock.h"
#include "base/text/Json.h"
#include "platform/AudioSystem.h"
#include "server/audio/AudioVideoOffset.h"
#include "server/audio/capture/AudioRing.h"
#include "server/audio/capture/AudioSemaphore.h"
#include "server/audio/capture/OpusPacketEncoder.h"
#include "server/audio/stream/AudioClientQueue.h"

#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelo {

class AudioDeafWatchdog;
class AudioTapCheckCache;

// What a capture runs on: the clock (uptime, wall time, waits; host time is its uptime in
// nanoseconds), the audio system, and the watchers told of its start and stop.
struct AudioContext {
  Clock* clock = &Clock::real();
  std::function<platform::AudioSystem&()> system;  // empty: the current platform's
  AudioDeafWatchdog* watchdog = nullptr;
  AudioTapCheckCache* tapChecks = nullptr;
  // False in tests: they run the encode passes themselves.
  bool encodeThread = true;

  platform::AudioSystem& audio() const;
  uint64_t hostNow() const;
};

// Everything the computer plays, but this process's own sound where the system can leave it
// out, as a stream of 20 ms Opus packets stamped with the wall-clock time of their sound.
// The registry (AudioRegistry) makes at most one at a time and hands each subscriber a Client.
class AudioCapture : public std::enable_shared_from_this<AudioCapture> {
 public:
  static constexpr int bitRate = 96'000;

  // One subscription: its queue, and the cookie and offset at the time it came.
  struct Client {
    std::shared_ptr<AudioClientQueue> queue = std::make_shared<AudioClientQueue>();
    std::optional<std::string> cookie;
    AudioVideoOffset videoOffset;
  };

  struct Stats {
    int64_t packets = 0;
    int64_t bytes = 0;
    int64_t silentPackets = 0;
    int64_t leftDrops = 0;
    float peak = 0;
    float peakWindow = 0;
    std::optional<int64_t> firstIOAtMs;
    std::optional<int64_t> firstSoundAtMs;
    std::optional<double> lastSoundUptime;
    int reanchors = 0;
    int64_t windowPackets = 0;
    int64_t windowBytes = 0;
  };

  // Starts the tap and the encode thread; fails with HTTPError 503 naming the failing step,
  // having undone what it made.
  static std::shared_ptr<AudioCapture> create(const AudioContext& context);
  ~AudioCapture();
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;

  // Idempotent: stops the tap, closes every client's queue, ends the encode loop.
  void stop();
  bool running() const;
  Json statsJSON() const;

  // The registry's side (registry lock held).
  std::shared_ptr<Client> add(const VideoCaptureLatency& latency);
  int remove(const std::shared_ptr<Client>& client);
  int clientCount() const;
  double tapToSpeakerMs() const;
  const std::optional<platform::AudioOutputLatency>& output() const { return output_; }
  const OpusPacketEncoder& encoder() const { return *encoder_; }
  const std::string& tapFormat() const { return tapFormat_; }
  // Later of the start and the last sound, in uptime seconds.
  double zeroSince() const;

  // One pass of the encode loop after its wait: silence fill, anchor, blocks, start-up and
  // window lines. False once the capture stopped. Encode thread (or a test) only.
  bool pass();

  // Pure rules of the encode loop.
  static int64_t packetTimeMs(double originMs, int64_t index, int primingFrames);
  static bool movesOrigin(double originMs, double candidateMs) { return std::abs(candidateMs - originMs) > 20; }
  // Host readings further apart than this around a wall reading do not date it.
  static constexpr double clockPairSpreadMs = 2;
  static double dBFS(float peak);
  // "48000 Hz 2 ch float32 interleaved".
  static std::string describe(const platform::AudioTapFormat& format);
  static bool acceptable(const platform::AudioTapFormat& format);

 private:
  explicit AudioCapture(const AudioContext& context);
  // The host clock (ticks) and the wall clock (milliseconds since 1970) read at one moment;
  // nothing when every try was split by a stall.
  struct ClockPair {
    double host;
    double wallMs;
  };
  std::optional<ClockPair> readClocks() const;
  void deliver(AudioPacket packet, float peak);
  void logWindow(double seconds);
  void encodeLoop();
  void release();

  AudioContext context_;
  std::unique_ptr<platform::AudioTap> tap_;
  bool tapStarted_ = false;
  std::unique_ptr<AudioRing> ring_;
  AudioSemaphore wake_;
  std::unique_ptr<OpusPacketEncoder> encoder_;
  double inputRate_ = 0;
  std::string tapFormat_;
  std::optional<platform::AudioOutputLatency> output_;

  mutable std::mutex lock_;
  std::vector<std::shared_ptr<Client>> clients_;
  bool running_ = true;
  Stats stats_;
  int64_t startedAtMs_ = 0;
  double startedUptime_ = 0;

  // The encode loop's own state.
  std::vector<float> left_ = std::vector<float>(OpusPacketEncoder::packetFrames);
  std::vector<float> right_ = std::vector<float>(OpusPacketEncoder::packetFrames);
  double windowStartMs_ = 0;
  std::optional<double> originMs_;
  int reanchorCount_ = 0;
  int64_t index_ = 0;
  bool firstIOLogged_ = false;
  bool noIOLogged_ = false;
};

}  // namespace kelo
