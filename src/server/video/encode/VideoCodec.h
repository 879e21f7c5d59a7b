#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

enum class VideoCodec { h264, hevc };

inline constexpr std::array<VideoCodec, 2> allVideoCodecs{VideoCodec::h264, VideoCodec::hevc};

inline std::string rawValue(VideoCodec codec) { return codec == VideoCodec::h264 ? "h264" : "hevc"; }

inline std::string contentType(VideoCodec codec) { return "video/" + rawValue(codec); }

// Exactly the two raw values, case-sensitive.
inline std::optional<VideoCodec> videoCodecNamed(std::string_view raw) {
  if (raw == "h264") return VideoCodec::h264;
  if (raw == "hevc") return VideoCodec::hevc;
  return std::nullopt;
}

}  // namespace kelo
