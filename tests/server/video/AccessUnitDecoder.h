#pragma once

#include "server/video/encode/VideoCodec.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace kelo::testing {

// Decodes Annex B access units with libavcodec, one picture per unit and nothing held back,
// so a test sees exactly what a client would.
class AccessUnitDecoder {
 public:
  struct Picture {
    int width = 0;
    int height = 0;
    bool key = false;
    std::vector<uint8_t> luma;  // width x height, tightly packed
    std::vector<uint8_t> cb;    // (width / 2) x (height / 2)
    std::vector<uint8_t> cr;

    uint8_t y(int x, int row) const { return luma[static_cast<size_t>(row) * width + x]; }
    uint8_t u(int x, int row) const { return cb[static_cast<size_t>(row) * (width / 2) + x]; }
    uint8_t v(int x, int row) const { return cr[static_cast<size_t>(row) * (width / 2) + x]; }
  };

  explicit AccessUnitDecoder(VideoCodec codec);
  ~AccessUnitDecoder();
  AccessUnitDecoder(const AccessUnitDecoder&) = delete;
  AccessUnitDecoder& operator=(const AccessUnitDecoder&) = delete;

  // The picture of this unit; none when the decoder refused it or held it back.
  std::optional<Picture> decode(const std::string& unit);

 private:
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

// The NAL unit types of an Annex B access unit, in order.
std::vector<int> nalTypes(VideoCodec codec, const std::string& unit);

}  // namespace kelo::testing
