#include "FakeVideoEncoderBackend.h"

#include <utility>

namespace kelo::testing {

namespace {

class FakeSession : public VideoEncoderSession {
 public:
  explicit FakeSession(std::shared_ptr<FakeVideoEncoderBackend::State> state)
      : state_(std::move(state)) {
    std::lock_guard guard(state_->mutex);
    state_->liveSessions += 1;
  }
  ~FakeSession() override {
    std::lock_guard guard(state_->mutex);
    state_->liveSessions -= 1;
  }

  int prepare() override {
    std::lock_guard guard(state_->mutex);
    return state_->prepareStatus;
  }
  void applyBitrate(int bitsPerSecond) override {
    std::lock_guard guard(state_->mutex);
    state_->appliedBitrates.push_back(bitsPerSecond);
  }
  std::optional<bool> ltrEnabled() override {
    std::lock_guard guard(state_->mutex);
    return state_->ltrReadBack;
  }
  std::optional<std::string> encoderID() override {
    std::lock_guard guard(state_->mutex);
    return state_->encoderID;
  }
  std::optional<bool> usingHardware() override {
    std::lock_guard guard(state_->mutex);
    return state_->usingHardware;
  }
  std::optional<VideoPixelBuffer> makeBuffer() override {
    std::lock_guard guard(state_->mutex);
    if (!state_->hasPool) return std::nullopt;
    ++state_->buffersMade;
    const auto& request = state_->created.back();
    return FakeVideoEncoderBackend::picture(request.width, request.height);
  }
  int encode(const VideoPixelBuffer& picture, int64_t ptsMicros,
             const std::optional<VideoFrameProperties>& properties, Handler done) override {
    FakeVideoEncoderBackend::Step step;
    {
      std::lock_guard guard(state_->mutex);
      state_->submitted.push_back({ptsMicros, properties, picture.width, picture.height});
      if (!state_->steps.empty()) {
        step = std::move(state_->steps.front());
        state_->steps.pop_front();
      }
    }
    if (step.submitStatus != 0) return step.submitStatus;
    switch (step.delivery) {
      case FakeVideoEncoderBackend::Delivery::immediately:
        done(std::move(step.output));
        break;
      case FakeVideoEncoderBackend::Delivery::onFlush:
        waiting_.emplace_back(std::move(done), std::move(step.output));
        break;
      case FakeVideoEncoderBackend::Delivery::never:
        kept_.push_back(std::move(done));
        break;
    }
    return 0;
  }
  void completeFrames(std::optional<int64_t> ptsMicros) override {
    {
      std::lock_guard guard(state_->mutex);
      state_->completions.push_back(ptsMicros);
    }
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& [done, output] : waiting) done(std::move(output));
  }
  void invalidate() override {
    std::lock_guard guard(state_->mutex);
    state_->invalidations += 1;
  }

 private:
  std::shared_ptr<FakeVideoEncoderBackend::State> state_;
  std::vector<std::pair<Handler, VideoSessionOutput>> waiting_;
  std::vector<Handler> kept_;
};

}  // namespace

VideoEncoderBackend::Created FakeVideoEncoderBackend::createSession(
    const VideoSessionRequest& request) {
  int status = 0;
  {
    std::lock_guard guard(state_->mutex);
    state_->created.push_back(request);
    if (!state_->createStatuses.empty()) {
      status = state_->createStatuses.front();
      state_->createStatuses.pop_front();
    }
  }
  if (status != 0) return {status, nullptr};
  return {0, std::make_unique<FakeSession>(state_)};
}

std::optional<std::vector<VideoEncoderListEntry>> FakeVideoEncoderBackend::encoderList() {
  std::lock_guard guard(state_->mutex);
  return state_->encoderList;
}

std::string FakeVideoEncoderBackend::lengthPrefixed(const std::vector<std::string>& nals,
                                                    int lengthSize) {
  std::string out;
  for (const auto& nal : nals) {
    for (int i = lengthSize - 1; i >= 0; --i) {
      out.push_back(static_cast<char>((nal.size() >> (8 * i)) & 0xFF));
    }
    out += nal;
  }
  return out;
}

VideoSessionOutput FakeVideoEncoderBackend::keyUnit(std::vector<std::string> nals,
                                                    std::vector<std::string> parameterSets) {
  VideoEncodedSample sample;
  sample.data = lengthPrefixed(nals);
  sample.format = VideoParameterSets{std::move(parameterSets), 4};
  sample.notSync = false;
  return {0, false, std::move(sample)};
}

VideoSessionOutput FakeVideoEncoderBackend::deltaUnit(std::vector<std::string> nals) {
  VideoSessionOutput out = keyUnit(std::move(nals));
  out.sample->notSync = true;
  return out;
}

VideoSessionOutput FakeVideoEncoderBackend::droppedOutput() { return {0, true, std::nullopt}; }

VideoSessionOutput FakeVideoEncoderBackend::failedOutput(int status) {
  return {status, false, std::nullopt};
}

VideoPixelBuffer FakeVideoEncoderBackend::picture(int width, int height) {
  VideoPixelBuffer buffer;
  buffer.width = width;
  buffer.height = height;
  buffer.bytesPerRow = static_cast<size_t>(width > 0 ? width : 0) * 4;
  buffer.pixels = std::make_shared<std::vector<uint8_t>>(
      buffer.bytesPerRow * static_cast<size_t>(height > 0 ? height : 0), 0);
  return buffer;
}

}  // namespace kelo::testing
