#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelo {

// The encoder's acknowledgement token for one unit: opaque, handed back once the receiving
// side has acknowledged that unit.
struct VideoLTRToken {
  std::any value;
};

// One compressed picture in Annex B form: every NAL unit behind 00 00 00 01, the parameter
// sets first on a key frame.
struct VideoAccessUnit {
  std::string data;
  bool isKey = false;
  int width = 0;
  int height = 0;
  std::shared_ptr<VideoLTRToken> ltrToken;
};

struct VideoEncodeResult {
  enum class Kind { unit, dropped, failed };
  Kind kind = Kind::failed;
  std::optional<VideoAccessUnit> unit;

  static VideoEncodeResult of(VideoAccessUnit unit) { return {Kind::unit, std::move(unit)}; }
  static VideoEncodeResult dropped() { return {Kind::dropped, std::nullopt}; }
  static VideoEncodeResult failed() { return {Kind::failed, std::nullopt}; }
};

struct VideoEncodeOptions {
  std::vector<std::shared_ptr<VideoLTRToken>> acknowledgedTokens;
  bool forceLTRRefresh = false;
};

}  // namespace kelo
