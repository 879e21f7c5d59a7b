#include "server/video/flow/StreamCodecs.h"

#include "server/host/http/HTTPError.h"

#include <algorithm>
#include <string_view>

namespace kelo {

namespace {

// A tab or a Unicode space separator (Zs), as UTF-8; line breaks are not trimmed.
size_t spaceAt(std::string_view text, size_t i) {
  static constexpr std::string_view separators[] = {
      "\t", " ", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
      "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (auto s : separators) {
    if (text.substr(i, s.size()) == s) return s.size();
  }
  return 0;
}

size_t spaceEndingAt(std::string_view text, size_t end) {
  for (size_t width = 1; width <= 3 && width <= end; ++width) {
    if (spaceAt(text, end - width) == width) return width;
  }
  return 0;
}

std::string trimmedLower(std::string_view piece) {
  size_t begin = 0;
  while (begin < piece.size()) {
    size_t width = spaceAt(piece, begin);
    if (width == 0) break;
    begin += width;
  }
  size_t end = piece.size();
  while (end > begin) {
    size_t width = spaceEndingAt(piece, end);
    if (width == 0) break;
    end -= width;
  }
  std::string out(piece.substr(begin, end - begin));
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return out;
}

std::vector<std::string> pieces(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    if (comma > start) out.push_back(trimmedLower(list.substr(start, comma - start)));
    start = comma + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> StreamCodecs::parse(const std::optional<std::string>& list) {
  std::vector<std::string> out;
  if (!list) return out;
  for (auto& name : pieces(*list)) {
    if ((name == "hevc" || name == "h264") &&
        std::find(out.begin(), out.end(), name) == out.end()) {
      out.push_back(name);
    }
  }
  return out;
}

std::set<VideoCodec> StreamCodecs::serverAllowed(const Environment& environment) {
  std::set<VideoCodec> out;
  if (auto list = environmentValue(environment, "KELO_VIDEO_CODECS")) {
    for (auto& name : pieces(*list)) {
      if (auto codec = videoCodecNamed(name)) out.insert(*codec);
    }
  }
  if (out.empty()) out = {VideoCodec::h264, VideoCodec::hevc};
  return out;
}

VideoCodec StreamCodecs::choose(const std::vector<std::string>& client,
                                const std::set<VideoCodec>& allowed,
                                const std::function<bool(VideoCodec)>& available) {
  std::vector<VideoCodec> candidates;
  for (const auto& name : client) {
    if (auto codec = videoCodecNamed(name)) candidates.push_back(*codec);
  }
  candidates.push_back(VideoCodec::h264);
  candidates.push_back(VideoCodec::hevc);
  for (auto codec : candidates) {
    if (allowed.count(codec) && available(codec)) return codec;
  }
  throw HTTPError(503, "this computer can't encode h264 or hevc video");
}

}  // namespace kelo
