#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelo::audiocheck {

// The channels of a PCM WAV file (16-bit integers or 32-bit floats) as floats.
struct Wav {
  int rate = 0;
  std::vector<std::vector<float>> channels;
};
std::optional<Wav> readWav(const std::string& bytes, std::string* why);

// The level of a sine of `hz` in `samples` (its amplitude in dBFS): the median of its level
// in 20 ms blocks over the middle half of the signal.
double toneDBFS(const std::vector<float>& samples, int rate, double hz);

}  // namespace kelo::audiocheck
