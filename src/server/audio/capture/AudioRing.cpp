#include "server/audio/capture/AudioRing.h"

#include "server/audio/HostClock.h"

#include <algorithm>
#include <cmath>

namespace kelo {

namespace {

double hostTicksPerSecond() {
  auto base = HostClock::timebase();
  return 1'000'000'000.0 / (static_cast<double>(base.numer) / base.denom);
}

}  // namespace

AudioRing::AudioRing(int capacityFrames, double sampleRate)
    : capacity_(std::max(capacityFrames, 1)),
      ticksPerSecond_(hostTicksPerSecond()),
      ticksPerFrame_(ticksPerSecond_ / sampleRate),
      left_(new float[static_cast<size_t>(capacity_)]()),
      right_(new float[static_cast<size_t>(capacity_)]()) {}

void AudioRing::copyIn(const float* left, size_t leftStride, const float* right, size_t rightStride, int frames) {
  auto at = static_cast<size_t>(written_ % capacity_);
  for (int k = 0; k < frames; ++k) {
    left_[at] = left ? left[static_cast<size_t>(k) * leftStride] : 0.0f;
    right_[at] = right ? right[static_cast<size_t>(k) * rightStride] : 0.0f;
    if (++at == static_cast<size_t>(capacity_)) at = 0;
  }
}

void AudioRing::write(std::span<const platform::AudioBuffer> buffers, uint64_t hostTime,
                      std::optional<uint64_t> cameAt) {
  if (buffers.empty()) return;
  const auto& first = buffers[0];
  uint32_t c = first.channels;
  size_t stride = c >= 2 ? c : 1;
  if (first.bytes < 4 * stride || first.data == nullptr) return;
  int frames = static_cast<int>(first.bytes / (4 * stride));
  const auto* data = static_cast<const float*>(first.data);
  const float* right = data;
  size_t rightStride = stride;
  if (c >= 2) {
    right = data + 1;
  } else if (buffers.size() >= 2 && buffers[1].data && buffers[1].bytes / 4 >= static_cast<uint32_t>(frames)) {
    right = static_cast<const float*>(buffers[1].data);
    rightStride = 1;
  }
  std::lock_guard guard(lock_);
  ++callbacks_;
  layout_ = {static_cast<int>(buffers.size()), static_cast<int>(stride)};
  // Whether the tap is idle goes by when it last delivered, which a date long past is not.
  lastIOHost_ = cameAt.value_or(hostTime);
  if (cameAt) {
    auto meeting = meet(hostTime);
    if (meeting.late >= frames) return;  // all of it was given out as silence already
    data += static_cast<size_t>(meeting.late) * stride;
    right += static_cast<size_t>(meeting.late) * rightStride;
    frames -= static_cast<int>(meeting.late);
    hostTime = meeting.at;
  }
  silenceTail_ = 0;
  int64_t from = written_;
  copyIn(data, stride, right, rightStride, frames);
  appended(frames, from, hostTime);
}

AudioRing::Meeting AudioRing::meet(uint64_t hostTime) {
  if (!endHost_) return {0, hostTime};
  if (hostTime < *endHost_) {
    int64_t overlap = std::llround(static_cast<double>(*endHost_ - hostTime) / ticksPerFrame_);
    // Sound after sound is never cut: a block dated into the one before goes on from it (a
    // tap's dates move a little when it finds it read a block late; the count of frames is
    // the stream's own).
    if (silenceTail_ == 0) return {0, *endHost_};
    // Silence stood in for time the block says it covers: what of it is still unread goes.
    // Where the reader took it already (a tap that stalled for longer than the idle time), the
    // listener has had that time as silence, and the block's start that it stood for goes.
    // The silence now ends where the cut began, also when the whole block goes: the blocks
    // after it (a stalled tap's backlog, all dated, in one burst) meet it there, so the frame
    // that the cut left first is the tap's own frame of that time.
    int64_t cut = std::min({overlap, silenceTail_, written_ - readPos_});
    written_ -= cut;
    silenceFrames_ -= cut;
    silenceTail_ -= cut;
    *endHost_ -= static_cast<uint64_t>(std::llround(static_cast<double>(cut) * ticksPerFrame_));
    int64_t late = overlap - cut;
    return {late, hostTime + static_cast<uint64_t>(static_cast<double>(late) * ticksPerFrame_)};
  }
  // Time the tap lost: zeros keep the frames after it in place. After sound a gap of a few
  // milliseconds is the dates' own unevenness, not a loss, and the block goes on from the one
  // before; after silence the stand-in is made to end exactly where the block begins. A gap
  // of more than half the ring is a pause that the block's own date tells the reader.
  int64_t gap = std::llround(static_cast<double>(hostTime - *endHost_) / ticksPerFrame_);
  int64_t least = silenceTail_ > 0 ? 1 : std::llround(minGapSeconds * ticksPerSecond_ / ticksPerFrame_);
  if (gap > capacity_ / 2) return {0, hostTime};
  if (gap < least) return {0, silenceTail_ > 0 ? hostTime : *endHost_};
  int64_t from = written_;
  copyIn(nullptr, 0, nullptr, 0, static_cast<int>(gap));
  silenceFrames_ += gap;
  appended(static_cast<int>(gap), from, *endHost_);
  return {0, hostTime};
}

void AudioRing::appended(int count, int64_t from, uint64_t hostTime) {
  written_ += count;
  if (written_ - readPos_ > capacity_) {
    int64_t excess = written_ - readPos_ - capacity_;
    readPos_ += excess;
    skipped_ += excess;
  }
  anchor_ = Anchor{from - skipped_, hostTime};
  endHost_ = hostTime + static_cast<uint64_t>(ticksPerFrame_ * count);
}

bool AudioRing::read(float* left, float* right, int frames) {
  std::lock_guard guard(lock_);
  if (written_ - readPos_ < frames) return false;
  auto at = static_cast<size_t>(readPos_ % capacity_);
  for (int k = 0; k < frames; ++k) {
    left[k] = left_[at];
    right[k] = right_[at];
    if (++at == static_cast<size_t>(capacity_)) at = 0;
  }
  readPos_ += frames;
  return true;
}

int AudioRing::fillSilence(uint64_t nowHost, double idle, double trail) {
  std::lock_guard guard(lock_);
  if (callbacks_ > 0 && nowHost < lastIOHost_ + static_cast<uint64_t>(idle * ticksPerSecond_)) return 0;
  auto trailTicks = static_cast<uint64_t>(trail * ticksPerSecond_);
  auto stepTicks = static_cast<uint64_t>(0.02 * ticksPerSecond_);
  if (trailTicks + stepTicks >= nowHost) return 0;
  uint64_t target = nowHost - trailTicks;
  uint64_t start = endHost_ ? *endHost_ : target - stepTicks;
  if (target <= start) return 0;
  if (static_cast<double>(target - start) / ticksPerFrame_ > capacity_ / 2.0) start = target - stepTicks;
  auto frames = static_cast<int64_t>(static_cast<double>(target - start) / ticksPerFrame_);
  if (frames < 1) return 0;
  // More than the ring holds would only overwrite itself.
  int count = static_cast<int>(std::min<int64_t>(frames, capacity_));
  int64_t from = written_;
  copyIn(nullptr, 0, nullptr, 0, count);
  silenceFrames_ += count;
  silenceTail_ += count;
  appended(count, from, start);
  return count;
}

std::optional<AudioRing::Anchor> AudioRing::takeAnchor() {
  std::lock_guard guard(lock_);
  return std::exchange(anchor_, std::nullopt);
}

int AudioRing::callbacks() const {
  std::lock_guard guard(lock_);
  return callbacks_;
}

int64_t AudioRing::silenceFrames() const {
  std::lock_guard guard(lock_);
  return silenceFrames_;
}

AudioRing::Layout AudioRing::layout() const {
  std::lock_guard guard(lock_);
  return layout_;
}

int64_t AudioRing::skipped() const {
  std::lock_guard guard(lock_);
  return skipped_;
}

void audioIOProc(AudioRing* ring, std::span<const platform::AudioBuffer> buffers,
                 std::optional<uint64_t> hostTime, uint64_t nowHost) {
  if (!ring) return;
  if (hostTime) {
    ring->write(buffers, *hostTime, nowHost);
  } else {
    ring->write(buffers, nowHost);
  }
  if (ring->wake) ring->wake->signal();
}

}  // namespace kelo
