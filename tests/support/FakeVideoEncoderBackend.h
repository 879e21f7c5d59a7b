#pragma once

#include "server/video/encode/VideoEncoderBackend.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelo::testing {

// A scripted encoder backend: each encode call takes the next step of `steps` (an immediate
// key unit when the script has run out), and everything the encoder asked of it is recorded.
// Sessions share the backend's state, so a test can inspect it after the encoder let go.
class FakeVideoEncoderBackend : public VideoEncoderBackend {
 public:
  enum class Delivery {
    immediately,  // the handler runs inside encode()
    onFlush,      // the handler runs inside completeFrames()
    never,        // the handler is kept and never called
  };

  struct Step {
    int submitStatus = 0;
    Delivery delivery = Delivery::immediately;
    VideoSessionOutput output = keyUnit();
  };

  struct Submitted {
    int64_t ptsMicros = 0;
    std::optional<VideoFrameProperties> properties;
    int width = 0;
    int height = 0;
  };

  struct State {
    std::mutex mutex;
    // Script.
    std::deque<int> createStatuses;  // 0 when empty
    int prepareStatus = 0;
    std::optional<bool> ltrReadBack;
    std::optional<std::string> encoderID;
    std::optional<bool> usingHardware;
    std::optional<std::vector<VideoEncoderListEntry>> encoderList;
    bool hasPool = true;
    std::deque<Step> steps;
    // Record.
    std::vector<VideoSessionRequest> created;
    std::vector<int> appliedBitrates;
    std::vector<Submitted> submitted;
    std::vector<std::optional<int64_t>> completions;
    int invalidations = 0;
    int liveSessions = 0;
    int buffersMade = 0;
  };

  FakeVideoEncoderBackend() : state_(std::make_shared<State>()) {}

  State& state() { return *state_; }

  Created createSession(const VideoSessionRequest& request) override;
  std::optional<std::vector<VideoEncoderListEntry>> encoderList() override;

  // A sample of length-prefixed NAL units (4-byte lengths) for the given payloads.
  static std::string lengthPrefixed(const std::vector<std::string>& nals, int lengthSize = 4);
  static VideoSessionOutput keyUnit(std::vector<std::string> nals = {std::string("\x65\x88", 2)},
                                    std::vector<std::string> parameterSets = {
                                        std::string("\x67\x42", 2), std::string("\x68\xCE", 2)});
  static VideoSessionOutput deltaUnit(std::vector<std::string> nals = {std::string("\x41\x9A", 2)});
  static VideoSessionOutput droppedOutput();
  static VideoSessionOutput failedOutput(int status = -12902);
  // A BGRA picture of the given size.
  static VideoPixelBuffer picture(int width, int height);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelo::testing
