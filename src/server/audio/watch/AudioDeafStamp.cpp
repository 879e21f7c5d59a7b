#include "server/audio/watch/AudioDeafStamp.h"

#include "base/system/PrivateFile.h"
#include "server/audio/watch/AudioRuntimeFolder.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace kelo {

std::optional<std::string> AudioDeafStamp::path() {
  auto folder = AudioRuntimeFolder::path();
  if (!folder) return std::nullopt;
  return *folder + "/kelo-audio-deaf-" + std::to_string(::getuid());
}

std::optional<double> AudioDeafStamp::parse(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<double> AudioDeafStamp::read(const std::string& path) {
  try {
    // No stamp is that long.
    return parse(readPrivateFile(path, 4096));
  } catch (const PrivateFileError&) {
    return std::nullopt;
  }
}

std::string AudioDeafStamp::format(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f\n", seconds);
  return text;
}

void AudioDeafStamp::write(double seconds, const std::string& path) {
  try {
    writePrivateFileAtomically(path, format(seconds));
  } catch (const std::exception&) {
  }
}

}  // namespace kelo
