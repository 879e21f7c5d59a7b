#include "server/audio/capture/AudioRegistry.h"

#include "base/Log.h"
#include "server/host/http/HTTPError.h"
#include "server/host/state/ScreenHost.h"

namespace kelo {

namespace {

std::mutex& sharedLock() {
  static auto* lock = new std::mutex();
  return *lock;
}

std::shared_ptr<AudioRegistry>& sharedSlot() {
  static auto* slot = new std::shared_ptr<AudioRegistry>();  // used by threads during exit
  return *slot;
}

}  // namespace

AudioRegistry::AudioRegistry(AudioContext context, bool watchdogTimer) : context_(std::move(context)) {
  tapCheck_ = std::make_unique<AudioTapCheck>(AudioTapCheck::Context{context_.clock, context_.system, ""});
  tapChecks_ = std::make_unique<AudioTapCheckCache>(*context_.clock, [this] { return tapCheck_->run(); });
  AudioDeafWatchdog::Context watch;
  watch.clock = context_.clock;
  watch.system = context_.system;
  watch.checks = tapChecks_.get();
  watch.tapCheck = tapCheck_.get();
  watch.tearDown = [this](const std::string& reason) { tearDown(reason); };
  watch.timer = watchdogTimer;
  watchdog_ = std::make_unique<AudioDeafWatchdog>(std::move(watch));
  context_.watchdog = watchdog_.get();
  context_.tapChecks = tapChecks_.get();
}

AudioRegistry::~AudioRegistry() {
  restartWatch_.reset();
  std::shared_ptr<AudioCapture> capture;
  {
    std::lock_guard guard(registry_);
    capture = std::move(current_);
    if (pendingStop_) context_.clock->cancel(pendingStop_->timer);
    pendingStop_.reset();
  }
  if (capture) capture->stop();
  stopQueue_.sync([] {});
}

std::shared_ptr<AudioRegistry> AudioRegistry::shared() {
  std::lock_guard guard(sharedLock());
  auto& slot = sharedSlot();
  if (!slot) slot = std::make_shared<AudioRegistry>(AudioContext{});
  return slot;
}

void AudioRegistry::setShared(std::shared_ptr<AudioRegistry> registry) {
  std::shared_ptr<AudioRegistry> old;
  {
    std::lock_guard guard(sharedLock());
    old = std::exchange(sharedSlot(), std::move(registry));
  }
}

std::shared_ptr<AudioCapture::Client> AudioRegistry::subscribe() {
  Clock& clock = *context_.clock;
  std::optional<double> hold;
  {
    std::lock_guard guard(registry_);
    hold = holdUntil_;
  }
  if (hold && *hold > clock.now()) clock.sleepUntil(*hold);
  std::lock_guard guard(registry_);
  if (pendingStop_) {
    clock.cancel(pendingStop_->timer);
    pendingStop_.reset();
  }
  if (!current_) {
    try {
      current_ = AudioCapture::create(context_);
    } catch (const HTTPError& error) {
      failures_ += 1;
      lastError_ = error.message;
      log("audio: cannot start: " + error.message);
      throw;
    }
    starts_ += 1;
    lastError_.reset();
    installServiceWatch();
    lastTapToSpeakerMs_ = current_->tapToSpeakerMs();
  }
  return current_->add(VideoCaptureLatency::shared());
}

void AudioRegistry::unsubscribe(const std::shared_ptr<AudioCapture::Client>& client) {
  if (!client) return;
  std::lock_guard guard(registry_);
  client->queue->close();
  if (!current_) return;
  if (current_->remove(client) != 0) return;
  uint64_t token = nextToken_++;
  std::weak_ptr<AudioCapture> target = current_;
  Clock& clock = *context_.clock;
  TimerId timer = clock.schedule(clock.now() + 3, [this, token, target] {
    stopQueue_.async([this, token, target] {
      std::shared_ptr<AudioCapture> capture;
      {
        std::lock_guard guard(registry_);
        if (!pendingStop_ || pendingStop_->token != token) return;
        auto wanted = target.lock();
        if (!wanted || current_ != wanted || wanted->clientCount() != 0) return;
        capture = std::move(current_);
        pendingStop_.reset();
      }
      capture->stop();
      Json stats = capture->statsJSON();
      std::lock_guard guard(registry_);
      lastStats_ = std::move(stats);
    });
  });
  pendingStop_ = PendingStop{timer, token};
}

void AudioRegistry::tearDown(const std::string& reason) {
  std::shared_ptr<AudioCapture> capture;
  {
    std::lock_guard guard(registry_);
    capture = std::move(current_);
    if (pendingStop_) context_.clock->cancel(pendingStop_->timer);
    pendingStop_.reset();
    holdUntil_ = context_.clock->now() + 1;
  }
  if (!capture) return;
  int n = capture->clientCount();
  capture->stop();
  Json stats = capture->statsJSON();
  {
    std::lock_guard guard(registry_);
    lastStats_ = std::move(stats);
  }
  log("audio: capture torn down after " + reason + " (" + std::to_string(n) + " client" + (n == 1 ? "" : "s") +
      " will reopen)");
}

Json AudioRegistry::statsJSON() {
  std::shared_ptr<AudioCapture> capture;
  Json out;
  std::optional<Json> last;
  {
    std::lock_guard guard(registry_);
    capture = current_;
    last = lastStats_;
    out["running"] = static_cast<bool>(capture);
    out["starts"] = starts_;
    out["failures"] = failures_;
    out["lastError"] = lastError_ ? Json(*lastError_) : Json(nullptr);
  }
  if (capture) {
    out["capture"] = capture->statsJSON();
  } else if (last) {
    out["last"] = *last;
  }
  out["serviceRestarts"] = serviceRestarts();
  out["watchdog"] = watchdog_->statsJSON();
  AudioVideoOffset offset;
  {
    std::lock_guard guard(registry_);
    offset.tapToSpeakerMs = capture ? capture->tapToSpeakerMs()
                                    : lastTapToSpeakerMs_.value_or(AudioVideoOffset::defaultTapToSpeakerMs);
  }
  offset.captureLatencyMs =
      VideoCaptureLatency::shared().reading().median.value_or(AudioVideoOffset::defaultCaptureLatencyMs);
  out["videoOffset"] = offset.json();
  return out;
}

std::shared_ptr<AudioCapture> AudioRegistry::current() const {
  std::lock_guard guard(registry_);
  return current_;
}

int AudioRegistry::serviceRestarts() const {
  std::lock_guard guard(watchLock_);
  return restarts_;
}

void AudioRegistry::settle() { stopQueue_.sync([] {}); }

void AudioRegistry::installServiceWatch() {
  std::lock_guard guard(watchLock_);
  if (watchInstalled_) return;
  try {
    restartWatch_ = context_.audio().watchRestarts([this] { serviceRestarted(); });
    watchInstalled_ = true;
  } catch (const std::exception& error) {
    log(std::string("audio: cannot watch for sound server restarts (") + error.what() + ")");
  }
}

void AudioRegistry::serviceRestarted() {
  auto hook = ScreenHost::onAudioServiceRestart();
  {
    std::lock_guard guard(watchLock_);
    restarts_ += 1;
  }
  if (hook) {
    log("audio: the sound server restarted; this process's taps would read silence from now on, handing over to the host");
    hook();
    return;
  }
  log("audio: the sound server restarted; rebuilding the capture");
  tearDown("a sound server restart");
}

}  // namespace kelo
