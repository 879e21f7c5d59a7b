#include "server/audio/capture/AudioCapture.h"

#include "base/Log.h"
#include "base/async/SerialQueue.h"
#include "platform/Platform.h"
#include "server/audio/HostClock.h"
#include "server/audio/watch/AudioDeafWatchdog.h"
#include "server/audio/watch/AudioTapCheck.h"
#include "server/host/http/HTTPError.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

namespace kelo {

platform::AudioSystem& AudioContext::audio() const {
  if (system) return system();
  return platform::Platform::current()->audio();
}

uint64_t AudioContext::hostNow() const { return static_cast<uint64_t>(std::llround(clock->now() * 1e9)); }

namespace {

HTTPError unavailable(std::string message) { return HTTPError(503, std::move(message)); }

HTTPError tapFailure(const platform::AudioTapError& error) {
  using Step = platform::AudioTapError::Step;
  switch (error.step) {
    case Step::createTap: return unavailable("cannot create the audio tap (" + error.detail + ")");
    case Step::readFormat: return unavailable("cannot read the tap's format (" + error.detail + ")");
    case Step::createDevice: return unavailable("cannot create the tap's aggregate device (" + error.detail + ")");
    case Step::registerIO: return unavailable("AudioDeviceCreateIOProcID failed (" + error.detail + ")");
    case Step::start: break;
  }
  return unavailable("AudioDeviceStart failed (" + error.detail + ")");
}

std::string fixed(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

std::string AudioCapture::describe(const platform::AudioTapFormat& format) {
  std::string out = std::to_string(static_cast<int64_t>(format.sampleRate)) + " Hz " + std::to_string(format.channels) +
                    " ch " + (format.isFloat ? "float" : "int") + std::to_string(format.bitsPerChannel);
  if (!format.nonInterleaved) out += " interleaved";
  return out;
}

bool AudioCapture::acceptable(const platform::AudioTapFormat& format) {
  return format.isFloat && format.bitsPerChannel == 32 && format.sampleRate > 0 && format.channels != 0;
}

double AudioCapture::dBFS(float peak) {
  if (!(peak > 0)) return -160;
  return std::max(20 * std::log10(static_cast<double>(peak)), -160.0);
}

int64_t AudioCapture::packetTimeMs(double originMs, int64_t index, int primingFrames) {
  return static_cast<int64_t>(
      std::llround(originMs + static_cast<double>(index * OpusPacketEncoder::packetFrames - primingFrames) / 48000 * 1000));
}

AudioCapture::AudioCapture(const AudioContext& context) : context_(context) {
  startedAtMs_ = context_.clock->wallMillis();
  startedUptime_ = context_.clock->now();
  windowStartMs_ = static_cast<double>(startedAtMs_);
}

std::shared_ptr<AudioCapture> AudioCapture::create(const AudioContext& context) {
  std::shared_ptr<AudioCapture> capture(new AudioCapture(context));
  auto& self = *capture;
  platform::AudioTapFormat format;
  try {
    platform::AudioTapTarget target;
    target.excluded.push_back(::getpid());
    target.name = "Kelo Desk audio";
    self.tap_ = context.audio().openTap(target);
    format = self.tap_->format();
  } catch (const platform::AudioTapError& error) {
    self.release();
    throw tapFailure(error);
  } catch (const std::exception& error) {
    self.release();
    throw unavailable(std::string("cannot create the audio tap (") + error.what() + ")");
  }
  if (!acceptable(format)) {
    self.release();
    throw unavailable("unsupported tap format " + describe(format));
  }
  self.encoder_ = OpusPacketEncoder::make(format.sampleRate, bitRate);
  if (!self.encoder_) {
    self.release();
    throw unavailable("no Opus encoder for " + describe(format));
  }
  self.inputRate_ = format.sampleRate;
  self.ring_ = std::make_unique<AudioRing>(static_cast<int>(format.sampleRate), format.sampleRate);
  self.ring_->wake = &self.wake_;
  try {
    AudioContext ctx = context;
    self.tap_->start([ring = self.ring_.get(), ctx](std::span<const platform::AudioBuffer> buffers,
                                                     std::optional<uint64_t> hostTime) {
      audioIOProc(ring, buffers, hostTime, ctx.hostNow());
    });
    self.tapStarted_ = true;
  } catch (const platform::AudioTapError& error) {
    self.release();
    throw tapFailure(error);
  }
  self.tapFormat_ = describe(format);
  try {
    self.output_ = context.audio().outputLatency();
  } catch (const std::exception&) {
    self.output_.reset();
  }
  log("audio: capture started (tap " + self.tapFormat_ + ", Opus " + std::to_string(bitRate / 1000) +
      " kbit/s, priming " + std::to_string(self.encoder_->primingFrames()) + ")");
  log(AudioVideoOffset::line(self.output_, VideoCaptureLatency::shared().reading()));
  if (context.tapChecks) context.tapChecks->clear();
  if (context.watchdog) {
    std::weak_ptr<AudioCapture> weak = capture;
    context.watchdog->start(capture.get(), [weak]() -> std::optional<double> {
      auto capture = weak.lock();
      if (!capture) return std::nullopt;
      return capture->zeroSince();
    });
  }
  if (context.encodeThread) {
    std::thread([capture] {
      setThreadName("kelo-audio-encode");
      capture->encodeLoop();
    }).detach();
  }
  return capture;
}

AudioCapture::~AudioCapture() { release(); }

void AudioCapture::release() {
  // The tap's callbacks write into the ring: they end before the ring goes.
  if (tap_) {
    tap_->stop();
    tap_.reset();
  }
}

bool AudioCapture::running() const {
  std::lock_guard guard(lock_);
  return running_;
}

double AudioCapture::zeroSince() const {
  std::lock_guard guard(lock_);
  return std::max(stats_.lastSoundUptime.value_or(0), startedUptime_);
}

void AudioCapture::encodeLoop() {
  Clock& clock = *context_.clock;
  for (;;) {
    wake_.waitUntil(clock, clock.now() + 0.01);
    if (!pass()) return;
  }
}

std::optional<AudioCapture::ClockPair> AudioCapture::readClocks() const {
  // A thread stalled between its two readings would see the wall clock run ahead of the host
  // clock by the stall, and move the origin for nothing (and back at the next anchor): the
  // wall reading counts only when host readings just before and after it lie close together.
  auto base = HostClock::timebase();
  double ticksPerMs = 1e6 / (static_cast<double>(base.numer) / base.denom);
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint64_t before = context_.hostNow();
    auto wallMs = static_cast<double>(context_.clock->wallMillis());
    uint64_t after = context_.hostNow();
    if (static_cast<double>(after - before) <= clockPairSpreadMs * ticksPerMs) {
      return ClockPair{(static_cast<double>(before) + static_cast<double>(after)) / 2, wallMs};
    }
  }
  return std::nullopt;
}

bool AudioCapture::pass() {
  Clock& clock = *context_.clock;
  if (!running()) return false;
  ring_->fillSilence(context_.hostNow(), 0.1, 0.025);
  auto anchor = ring_->takeAnchor();
  std::optional<ClockPair> pair;
  if (anchor) pair = readClocks();
  if (anchor && pair) {
    auto base = HostClock::timebase();
    double ratio = static_cast<double>(base.numer) / base.denom;
    double candidate = pair->wallMs - (pair->host * ratio - static_cast<double>(anchor->hostTime) * ratio) / 1e6 -
                       static_cast<double>(anchor->frame) / inputRate_ * 1000;
    if (!originMs_) {
      originMs_ = candidate;
    } else if (movesOrigin(*originMs_, candidate)) {
      ++reanchorCount_;
      {
        std::lock_guard guard(lock_);
        stats_.reanchors = reanchorCount_;
      }
      originMs_ = candidate;
    }
  }
  if (!firstIOLogged_ && ring_->callbacks() >= 1) {
    firstIOLogged_ = true;
    int64_t now = clock.wallMillis();
    {
      std::lock_guard guard(lock_);
      stats_.firstIOAtMs = now;
    }
    auto layout = ring_->layout();
    log("audio: first IO after " + fixed("%.2f", static_cast<double>(now - startedAtMs_) / 1000) + " s (" +
        std::to_string(layout.buffers) + " buffer(s) × " + std::to_string(layout.channels) + " ch)");
  }
  constexpr int frames = OpusPacketEncoder::packetFrames;
  while (ring_->read(left_.data(), right_.data(), frames)) {
    float peak = 0;
    for (int k = 0; k < frames; ++k) peak = std::max({peak, std::fabs(left_[k]), std::fabs(right_[k])});
    for (auto& bytes : encoder_->encode(left_.data(), right_.data(), frames)) {
      if (!originMs_) continue;
      AudioPacket packet;
      packet.index = index_;
      packet.timeMs = packetTimeMs(*originMs_, index_, encoder_->primingFrames());
      packet.data = std::move(bytes);
      packet.silent = peak == 0;
      ++index_;
      deliver(std::move(packet), peak);
    }
  }
  auto nowMs = static_cast<double>(clock.wallMillis());
  if (!firstIOLogged_ && !noIOLogged_ && nowMs - static_cast<double>(startedAtMs_) > 5000) {
    noIOLogged_ = true;
    log("audio: no samples from the tap 5 s after start; sending silence meanwhile");
  }
  if (nowMs - windowStartMs_ >= 10000) {
    logWindow((nowMs - windowStartMs_) / 1000);
    windowStartMs_ = nowMs;
  }
  return true;
}

void AudioCapture::deliver(AudioPacket packet, float peak) {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard guard(lock_);
    stats_.packets += 1;
    stats_.windowPackets += 1;
    stats_.bytes += static_cast<int64_t>(packet.data.size());
    stats_.windowBytes += static_cast<int64_t>(packet.data.size());
    if (packet.silent) stats_.silentPackets += 1;
    stats_.peak = std::max(stats_.peak, peak);
    stats_.peakWindow = std::max(stats_.peakWindow, peak);
    if (peak > 0) {
      stats_.lastSoundUptime = context_.clock->now();
      if (!stats_.firstSoundAtMs) {
        stats_.firstSoundAtMs = context_.clock->wallMillis();
        log("audio: first sound " + fixed("%.2f", static_cast<double>(*stats_.firstSoundAtMs - startedAtMs_) / 1000) +
            " s after start");
      }
    }
    clients = clients_;
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    if (i + 1 == clients.size()) {
      clients[i]->queue->push(std::move(packet));
    } else {
      clients[i]->queue->push(packet);
    }
  }
}

void AudioCapture::logWindow(double seconds) {
  size_t n;
  int64_t drops, packets, bytes;
  float peak;
  {
    std::lock_guard guard(lock_);
    n = clients_.size();
    drops = stats_.leftDrops;
    for (const auto& client : clients_) drops += client->queue->dropped();
    packets = std::exchange(stats_.windowPackets, 0);
    bytes = std::exchange(stats_.windowBytes, 0);
    peak = std::exchange(stats_.peakWindow, 0.0f);
  }
  if (n < 1) return;
  log("audio: " + std::to_string(n) + " client" + (n == 1 ? "" : "s") + ", " + std::to_string(packets) + " packets in " +
      std::to_string(std::llround(seconds)) + " s (" + fixed("%.1f", static_cast<double>(bytes) * 8 / seconds / 1000) +
      " kbit/s), " + std::to_string(drops) + " dropped, peak " + fixed("%.1f", dBFS(peak)) + " dBFS, ring overflow " +
      std::to_string(ring_->skipped()) + " frames");
}

void AudioCapture::stop() {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard guard(lock_);
    bool was = running_;
    running_ = false;
    clients.swap(clients_);
    if (!was) return;
  }
  if (context_.watchdog) context_.watchdog->stop(this);
  wake_.signal();
  release();
  for (const auto& client : clients) client->queue->close();
  log("audio: capture stopped after " +
      std::to_string(static_cast<int64_t>(static_cast<double>(context_.clock->wallMillis() - startedAtMs_) / 1000)) + " s");
}

std::shared_ptr<AudioCapture::Client> AudioCapture::add(const VideoCaptureLatency& latency) {
  auto client = std::make_shared<Client>();
  client->cookie = encoder_->cookie();
  client->videoOffset = AudioVideoOffset::current(output_, latency);
  size_t n;
  {
    std::lock_guard guard(lock_);
    clients_.push_back(client);
    n = clients_.size();
  }
  log("audio: client connected (" + std::to_string(n) + " now)");
  return client;
}

int AudioCapture::remove(const std::shared_ptr<Client>& client) {
  size_t n;
  int dropped = client->queue->dropped();
  {
    std::lock_guard guard(lock_);
    std::erase(clients_, client);
    stats_.leftDrops += dropped;
    n = clients_.size();
  }
  log("audio: client left (" + std::to_string(n) + " now; it lost " + std::to_string(dropped) + " packets)");
  return static_cast<int>(n);
}

int AudioCapture::clientCount() const {
  std::lock_guard guard(lock_);
  return static_cast<int>(clients_.size());
}

double AudioCapture::tapToSpeakerMs() const {
  return output_ ? AudioOutputLatencyText::milliseconds(*output_) : AudioVideoOffset::defaultTapToSpeakerMs;
}

Json AudioCapture::statsJSON() const {
  std::lock_guard guard(lock_);
  Clock& clock = *context_.clock;
  double uptime = static_cast<double>(clock.wallMillis() - startedAtMs_) / 1000;
  int64_t drops = stats_.leftDrops;
  Json queued = Json::array();
  for (const auto& client : clients_) {
    drops += client->queue->dropped();
    queued.push_back(client->queue->pending());
  }
  auto seconds = [&](const std::optional<int64_t>& at) -> Json {
    if (!at) return nullptr;
    return static_cast<double>(*at - startedAtMs_) / 1000;
  };
  Json out = {
      {"clients", clients_.size()},
      {"packets", stats_.packets},
      {"bytes", stats_.bytes},
      {"silentPackets", stats_.silentPackets},
      {"drops", drops},
      {"queued", queued},
      {"peakDBFS", dBFS(stats_.peak)},
      {"peakLast10sDBFS", dBFS(stats_.peakWindow)},
      {"uptimeSeconds", uptime},
      {"firstIOSeconds", seconds(stats_.firstIOAtMs)},
      {"firstSoundSeconds", seconds(stats_.firstSoundAtMs)},
      {"reanchors", stats_.reanchors},
      {"ringOverflowFrames", ring_->skipped()},
      {"ioCallbacks", ring_->callbacks()},
      {"silenceFrames", ring_->silenceFrames()},
      {"tapFormat", tapFormat_},
      {"primingFrames", encoder_->primingFrames()},
      {"bitRate", bitRate},
      {"zeroSeconds", roundTo(clock.now() - std::max(stats_.lastSoundUptime.value_or(0), startedUptime_), 1)},
      {"outputDevice", output_ ? Json(output_->device) : Json(nullptr)},
  };
  if (uptime > 0) {
    out["kbps"] = static_cast<double>(stats_.bytes) * 8 / uptime / 1000;
  } else {
    out["kbps"] = 0;
  }
  return out;
}

}  // namespace kelo
