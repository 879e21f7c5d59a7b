#include "platform/virtual/VirtualAudio.h"

#include "platform/Platform.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kelo::platform {

struct VirtualAudio::State {
  mutable std::mutex lock;
  VirtualAudioScene scene;
  Clock* clock = &Clock::real();
  int openTaps = 0;
  struct Player {
    pid_t pid;
    bool running;
  };
  std::vector<Player> players;
  std::vector<std::string> played;
  pid_t nextPid = 3'900'000;  // above any pid the kernel hands out by default
};

namespace {

[[noreturn]] void fail(std::string_view origin, const std::string& what) {
  throw PlatformError("virtual scene " + std::string(origin) + ": \"audio\"" + what);
}

void onlyKnown(const Json& object, std::initializer_list<const char*> known, std::string_view origin,
               const std::string& where) {
  for (const auto& item : object.items()) {
    const std::string& key = item.key();
    if (std::find_if(known.begin(), known.end(), [&](const char* k) { return key == k; }) == known.end()) {
      fail(origin, where + " has an unknown member \"" + key + "\"");
    }
  }
}

uint64_t unsignedMember(const Json& object, const char* key, uint64_t fallback, uint64_t max,
                        std::string_view origin, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (!it->is_number_unsigned() || it->get<uint64_t>() > max) {
    fail(origin, where + ": \"" + key + "\" must be an integer from 0 to " + std::to_string(max));
  }
  return it->get<uint64_t>();
}

bool flagMember(const Json& object, const char* key, bool fallback, std::string_view origin,
                const std::string& where) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (!it->is_boolean()) fail(origin, where + ": \"" + key + "\" must be true or false");
  return it->get<bool>();
}

// One tap's buffers on the clock, shared with the scheduled calls that may outlive the tap.
struct TapRun {
  std::mutex lock;
  bool stopped = false;
  AudioIOCallback callback;
  Clock* clock = nullptr;
  TimerId timer = 0;
  AudioTapFormat format;
  std::shared_ptr<VirtualAudio::State> state;
  bool probe = false;
  uint64_t frame = 0;
  std::vector<float> samples;
};

void scheduleNext(const std::shared_ptr<TapRun>& run, double deadline);

void deliver(const std::shared_ptr<TapRun>& run, double deadline) {
  std::lock_guard guard(run->lock);
  if (run->stopped) return;
  float level;
  bool quiet;
  {
    std::lock_guard lock(run->state->lock);
    const auto& scene = run->state->scene;
    quiet = !run->probe && scene.silence;
    if (run->probe) {
      level = scene.selfTest == "hears" ? VirtualAudio::probeLevel : 0.0f;
    } else {
      level = scene.deaf ? 0.0f : VirtualAudio::toneLevel;
    }
  }
  if (quiet) {
    // A tap hands over nothing while nothing plays.
    scheduleNext(run, deadline + 0.01);
    return;
  }
  const auto& format = run->format;
  uint32_t channels = std::max<uint32_t>(format.channels, 1);
  auto frames = static_cast<size_t>(format.sampleRate / 100);
  run->samples.assign(frames * channels, 0.0f);
  for (size_t k = 0; k < frames && level != 0; ++k) {
    double phase = 2 * std::numbers::pi * VirtualAudio::toneHz * static_cast<double>(run->frame + k) / format.sampleRate;
    float value = static_cast<float>(std::sin(phase)) * level;
    for (uint32_t c = 0; c < channels; ++c) run->samples[k * channels + c] = value;
  }
  run->frame += frames;
  AudioBuffer buffer{run->samples.data(), static_cast<uint32_t>(run->samples.size() * sizeof(float)), channels};
  run->callback(std::span<const AudioBuffer>(&buffer, 1), static_cast<uint64_t>(std::llround(deadline * 1e9)));
  scheduleNext(run, deadline + 0.01);
}

void scheduleNext(const std::shared_ptr<TapRun>& run, double deadline) {
  std::weak_ptr<TapRun> weak = run;
  run->timer = run->clock->schedule(deadline, [weak, deadline] {
    if (auto run = weak.lock()) deliver(run, deadline);
  });
}

class VirtualTap final : public AudioTap {
 public:
  VirtualTap(std::shared_ptr<VirtualAudio::State> state, AudioTapFormat format, bool probe)
      : state_(std::move(state)), format_(format), probe_(probe) {
    std::lock_guard lock(state_->lock);
    ++state_->openTaps;
  }
  ~VirtualTap() override {
    stop();
    std::lock_guard lock(state_->lock);
    --state_->openTaps;
  }

  AudioTapFormat format() override { return format_; }

  void start(AudioIOCallback callback) override {
    if (run_) throw AudioTapError(AudioTapError::Step::start, "already started");
    auto run = std::make_shared<TapRun>();
    run->callback = std::move(callback);
    {
      std::lock_guard lock(state_->lock);
      run->clock = state_->clock;
    }
    run->format = format_;
    run->state = state_;
    run->probe = probe_;
    run_ = run;
    // The first buffer comes at once, as from a server that was already playing; later ones
    // every 10 ms on the clock.
    deliver(run, run->clock->now());
  }

  void stop() override {
    if (!run_) return;
    {
      std::lock_guard guard(run_->lock);
      run_->stopped = true;
      run_->clock->cancel(run_->timer);
    }
    run_.reset();
  }

 private:
  std::shared_ptr<VirtualAudio::State> state_;
  AudioTapFormat format_;
  bool probe_;
  std::shared_ptr<TapRun> run_;
};

class VirtualPlayerProcess final : public AudioPlayer {
 public:
  VirtualPlayerProcess(std::shared_ptr<VirtualAudio::State> state, pid_t pid) : state_(std::move(state)), pid_(pid) {}
  ~VirtualPlayerProcess() override { terminate(); }
  pid_t pid() const override { return pid_; }
  bool running() override {
    std::lock_guard lock(state_->lock);
    for (const auto& p : state_->players) {
      if (p.pid == pid_) return p.running;
    }
    return false;
  }
  void terminate() override {
    std::lock_guard lock(state_->lock);
    std::erase_if(state_->players, [&](const auto& p) { return p.pid == pid_; });
  }

 private:
  std::shared_ptr<VirtualAudio::State> state_;
  pid_t pid_;
};

}  // namespace

VirtualAudioScene VirtualAudioScene::parse(const Json& value, std::string_view origin) {
  VirtualAudioScene scene;
  if (!value.is_object()) fail(origin, " must be an object");
  onlyKnown(value, {"silence", "format", "players", "deaf", "selfTest", "restartAfter", "output"}, origin, "");
  scene.silence = flagMember(value, "silence", false, origin, "");
  scene.deaf = flagMember(value, "deaf", false, origin, "");
  if (auto format = value.find("format"); format != value.end()) {
    if (!format->is_object()) fail(origin, ": \"format\" must be an object");
    onlyKnown(*format, {"rate", "channels", "float", "bits", "interleaved"}, origin, ": \"format\"");
    scene.format.sampleRate = static_cast<double>(unsignedMember(*format, "rate", 48000, 384000, origin, ": \"format\""));
    scene.format.channels = static_cast<uint32_t>(unsignedMember(*format, "channels", 2, 64, origin, ": \"format\""));
    scene.format.isFloat = flagMember(*format, "float", true, origin, ": \"format\"");
    scene.format.bitsPerChannel = static_cast<uint32_t>(unsignedMember(*format, "bits", 32, 64, origin, ": \"format\""));
    scene.format.nonInterleaved = !flagMember(*format, "interleaved", true, origin, ": \"format\"");
  }
  if (auto players = value.find("players"); players != value.end()) {
    if (!players->is_array()) fail(origin, ": \"players\" must be an array");
    for (const auto& entry : *players) {
      if (!entry.is_object()) fail(origin, ": every player must be an object");
      onlyKnown(entry, {"pid", "uid", "bundleId", "playing"}, origin, ": a player");
      VirtualAudioPlayer player;
      player.pid = static_cast<pid_t>(unsignedMember(entry, "pid", 0, INT32_MAX, origin, ": a player"));
      if (player.pid <= 0) fail(origin, ": a player needs a positive \"pid\"");
      player.uid = static_cast<uid_t>(unsignedMember(entry, "uid", ::getuid(), UINT32_MAX - 1, origin, ": a player"));
      if (auto id = entry.find("bundleId"); id != entry.end()) {
        if (!id->is_string()) fail(origin, ": a player's \"bundleId\" must be a text");
        player.bundleID = id->get<std::string>();
      }
      player.playing = flagMember(entry, "playing", true, origin, ": a player");
      scene.players.push_back(player);
    }
  }
  if (auto test = value.find("selfTest"); test != value.end()) {
    if (*test != "hears" && *test != "deaf" && *test != "never") {
      fail(origin, ": \"selfTest\" must be \"hears\", \"deaf\" or \"never\"");
    }
    scene.selfTest = test->get<std::string>();
  }
  if (auto after = value.find("restartAfter"); after != value.end()) {
    if (!after->is_number() || !std::isfinite(after->get<double>()) || after->get<double>() < 0) {
      fail(origin, ": \"restartAfter\" must be a number of seconds");
    }
    scene.restartAfter = after->get<double>();
  }
  if (auto output = value.find("output"); output != value.end()) {
    if (!output->is_object()) fail(origin, ": \"output\" must be an object");
    onlyKnown(*output, {"device", "rate", "latency", "safety", "stream"}, origin, ": \"output\"");
    AudioOutputLatency latency;
    latency.device = output->value("device", std::string("Virtual Speakers"));
    latency.sampleRate = static_cast<double>(unsignedMember(*output, "rate", 48000, 384000, origin, ": \"output\""));
    latency.latencyFrames = static_cast<uint32_t>(unsignedMember(*output, "latency", 0, UINT32_MAX, origin, ": \"output\""));
    latency.safetyFrames = static_cast<uint32_t>(unsignedMember(*output, "safety", 0, UINT32_MAX, origin, ": \"output\""));
    latency.streamFrames = static_cast<uint32_t>(unsignedMember(*output, "stream", 0, UINT32_MAX, origin, ": \"output\""));
    scene.output = latency;
  }
  return scene;
}

VirtualAudio::VirtualAudio() : state_(std::make_shared<State>()) {}

std::unique_ptr<AudioTap> VirtualAudio::openTap(const AudioTapTarget& target) {
  AudioTapFormat format;
  {
    std::lock_guard lock(state_->lock);
    format = target.onlyObject ? AudioTapFormat{48000, 2, true, 32, false} : state_->scene.format;
  }
  return std::make_unique<VirtualTap>(state_, format, target.onlyObject.has_value());
}

std::optional<AudioOutputLatency> VirtualAudio::outputLatency() {
  std::lock_guard lock(state_->lock);
  return state_->scene.output;
}

std::vector<AudioClientProcess> VirtualAudio::clientProcesses() {
  std::lock_guard lock(state_->lock);
  std::vector<AudioClientProcess> out;
  for (const auto& p : state_->scene.players) {
    out.push_back({static_cast<uint64_t>(p.pid), p.pid, p.bundleID, p.playing});
  }
  for (const auto& p : state_->players) {
    out.push_back({static_cast<uint64_t>(p.pid), p.pid, "", p.running && state_->scene.selfTest != "never"});
  }
  return out;
}

std::unique_ptr<AudioPlayer> VirtualAudio::play(const std::string& path) {
  std::lock_guard lock(state_->lock);
  pid_t pid = state_->nextPid++;
  state_->players.push_back({pid, true});
  state_->played.push_back(path);
  return std::make_unique<VirtualPlayerProcess>(state_, pid);
}

Subscription VirtualAudio::watchRestarts(std::function<void()> onRestart) {
  Clock* clock;
  std::optional<double> after;
  {
    std::lock_guard lock(state_->lock);
    clock = state_->clock;
    after = state_->scene.restartAfter;
  }
  if (!after) return Subscription([] {});
  TimerId id = clock->schedule(clock->now() + *after, std::move(onRestart));
  return Subscription([clock, id] { clock->cancel(id); });
}

std::optional<uid_t> VirtualAudio::effectiveUid(pid_t pid) {
  {
    std::lock_guard lock(state_->lock);
    for (const auto& p : state_->scene.players) {
      if (p.pid == pid) return p.uid;
    }
    for (const auto& p : state_->players) {
      if (p.pid == pid) return ::getuid();
    }
  }
  return procEffectiveUid(pid);
}

void VirtualAudio::setScene(const VirtualAudioScene& scene) {
  std::lock_guard lock(state_->lock);
  state_->scene = scene;
}

VirtualAudioScene VirtualAudio::scene() const {
  std::lock_guard lock(state_->lock);
  return state_->scene;
}

void VirtualAudio::setClock(Clock& clock) {
  std::lock_guard lock(state_->lock);
  state_->clock = &clock;
}

int VirtualAudio::openTaps() const {
  std::lock_guard lock(state_->lock);
  return state_->openTaps;
}

std::vector<std::string> VirtualAudio::played() const {
  std::lock_guard lock(state_->lock);
  return state_->played;
}

}  // namespace kelo::platform
