#include "server/video/encode/SoftwareVideoSession.h"

#include <algorithm>

namespace kelo {

namespace {

// Enough for the picture being encoded, the one the source is filling and one in flight.
constexpr size_t poolCapacity = 4;

}  // namespace

SoftwareVideoSession::SoftwareVideoSession(const VideoSessionRequest& request, std::string encoderID,
                                           int minimumSide)
    : request_(request),
      converted_(request.width, request.height, minimumSide),
      encoderID_(std::move(encoderID)),
      pool_(request.width, request.height, poolCapacity) {}

int SoftwareVideoSession::kilobits(int bitsPerSecond) {
  return std::max(1, (bitsPerSecond + 500) / 1000);
}

void SoftwareVideoSession::addParameterSet(const uint8_t* payload, size_t size) {
  if (size <= 4) return;
  parameterSets_.emplace_back(reinterpret_cast<const char*>(payload) + 4, size - 4);
}

bool SoftwareVideoSession::convert(const VideoPixelBuffer& picture) {
  if (picture.width != request_.width || picture.height != request_.height || !picture.pixels)
    return false;
  size_t rowBytes = static_cast<size_t>(picture.width) * 4;
  if (picture.bytesPerRow < rowBytes) return false;
  size_t needed = picture.bytesPerRow * static_cast<size_t>(picture.height - 1) + rowBytes;
  if (picture.pixels->size() < needed) return false;
  converted_.fill(picture.pixels->data(), picture.bytesPerRow);
  return true;
}

}  // namespace kelo
