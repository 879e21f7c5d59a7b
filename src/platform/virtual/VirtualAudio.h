#pragma once

#include "base/async/Clock.h"
#include "base/text/Json.h"
#include "platform/AudioSystem.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::platform {

// Another program that plays sound on the virtual desktop.
struct VirtualAudioPlayer {
  pid_t pid = 0;
  uid_t uid = 0;
  std::string bundleID;
  bool playing = true;
};

// The scene's "audio" member, for example
//   {"silence": false, "format": {"rate": 48000, "channels": 2, "float": true, "bits": 32,
//                                 "interleaved": true},
//    "players": [{"pid": 4242, "uid": 1000, "bundleId": "org.example.player"}],
//    "deaf": true, "selfTest": "deaf", "restartAfter": 5,
//    "output": {"device": "Speakers", "rate": 48000, "latency": 480, "safety": 96, "stream": 0}}
// "silence" is nothing playing: the tap hands over no buffers; "deaf" makes it read zeros
// while others play; "selfTest" is what the probe of a test sound
// hears: "hears", "deaf" or "never" (the player never shows as playing); "restartAfter" is the
// audio server's restart, in seconds after a restart watch begins.
struct VirtualAudioScene {
  bool silence = false;
  AudioTapFormat format{48000, 2, true, 32, false};
  std::vector<VirtualAudioPlayer> players;
  bool deaf = false;
  std::string selfTest = "hears";
  std::optional<double> restartAfter;
  std::optional<AudioOutputLatency> output;

  // Throws PlatformError naming `origin` and what is wrong.
  static VirtualAudioScene parse(const Json& value, std::string_view origin);
};

// The virtual desktop's sound: every tap delivers 10 ms buffers on the clock, a 1 kHz tone at
// −20 dBFS (none at all in silence); a probe of the test sound hears it at −90.5 dBFS.
class VirtualAudio final : public AudioSystem {
 public:
  static constexpr double toneHz = 1000;
  static constexpr float toneLevel = 0.1f;     // −20 dBFS
  static constexpr float probeLevel = 0.00003f;  // the test sound's own level

  VirtualAudio();

  std::unique_ptr<AudioTap> openTap(const AudioTapTarget& target) override;
  std::optional<AudioOutputLatency> outputLatency() override;
  std::vector<AudioClientProcess> clientProcesses() override;
  std::unique_ptr<AudioPlayer> play(const std::string& path) override;
  std::string playerName() const override { return "paplay"; }
  Subscription watchRestarts(std::function<void()> onRestart) override;
  std::optional<uid_t> effectiveUid(pid_t pid) override;

  void setScene(const VirtualAudioScene& scene);
  VirtualAudioScene scene() const;
  // The clock that paces the buffers; the real one unless a test sets its own.
  void setClock(Clock& clock);
  // Taps open now (probes included).
  int openTaps() const;
  // Test-sound players started so far and the paths they were given.
  std::vector<std::string> played() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelo::platform
