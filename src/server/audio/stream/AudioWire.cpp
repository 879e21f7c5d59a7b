#include "server/audio/stream/AudioWire.h"

#include "base/text/Encoding.h"

#include <algorithm>
#include <cctype>

namespace kelo {

bool AudioWire::enabledValue(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return !(lower == "off" || lower == "0" || lower == "false" || lower == "no");
}

bool AudioWire::enabled(const Environment& environment) {
  auto value = environmentValue(environment, "KELO_AUDIO");
  if (!value) return true;
  return enabledValue(*value);
}

Connection::Headers AudioWire::responseHeaders(const std::optional<std::string>& cookie,
                                               std::optional<int64_t> videoOffsetMs, const StreamWire& wire) {
  Connection::Headers headers = {
      {"Content-Type", wire.audio},   {"Cache-Control", "no-cache"}, {"X-Audio-Codec", "opus"},
      {"X-Audio-Rate", "48000"},      {"X-Audio-Channels", "2"},     {"X-Audio-Frames", "960"},
  };
  if (cookie && !cookie->empty()) headers.emplace_back("X-Audio-Cookie", base64Encode(*cookie));
  if (videoOffsetMs) headers.emplace_back("X-Audio-Video-Offset", std::to_string(*videoOffsetMs));
  return headers;
}

std::string AudioWire::part(std::string_view packet, uint64_t seq, int64_t timeMs, std::string_view boundary) {
  std::string out;
  out.reserve(packet.size() + 128);
  out += "--";
  out += boundary;
  out += "\r\nContent-Type: audio/opus\r\nContent-Length: ";
  out += std::to_string(packet.size());
  out += "\r\nX-Audio-Seq: ";
  out += std::to_string(seq);
  out += "\r\nX-Audio-Time: ";
  out += std::to_string(timeMs);
  out += "\r\n\r\n";
  out += packet;
  out += "\r\n";
  return out;
}

bool Router::audioEnabled() {
  static const bool on = AudioWire::enabled(processEnvironment());
  return on;
}

}  // namespace kelo
