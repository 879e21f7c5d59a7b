#pragma once

#include "platform/AudioSystem.h"

#include <memory>

namespace kelo::platform {

// The sound of a PulseAudio server (KELO_AUDIO_BACKEND=pulse, the X11 desktop's default):
// taps record the default sink's monitor (PulseTap) and follow the default when it changes,
// the players are the sink inputs (playing, to the deaf check, only on the default sink: what
// the tap hears), the test sound plays through paplay, and a restart is the server connection
// lost after it was ready. A sink's monitor hears every player, the service's own sound
// included.
class PulseAudio final : public AudioSystem {
 public:
  static constexpr const char* playerPath = "/usr/bin/paplay";

  PulseAudio();
  ~PulseAudio() override;

  std::unique_ptr<AudioTap> openTap(const AudioTapTarget& target) override;
  std::optional<AudioOutputLatency> outputLatency() override;
  std::vector<AudioClientProcess> clientProcesses() override;
  std::unique_ptr<AudioPlayer> play(const std::string& path) override;
  std::string playerName() const override { return "paplay"; }
  Subscription watchRestarts(std::function<void()> onRestart) override;
  std::optional<uid_t> effectiveUid(pid_t pid) override { return procEffectiveUid(pid); }

  // Whether the restart watch holds a ready connection now.
  bool watching() const;

  // Makes the audio backend "pulse" choosable.
  static void registerBackend();

  struct Watch;

 private:
  std::shared_ptr<Watch> watch_;
};

}  // namespace kelo::platform
