#include "WavTone.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

namespace kelo::audiocheck {

namespace {

uint32_t le(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

}  // namespace

std::optional<Wav> readWav(const std::string& b, std::string* why) {
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) {
    *why = "not a WAV file";
    return std::nullopt;
  }
  int format = 0, channels = 0, bits = 0, rate = 0;
  size_t at = 12;
  while (at + 8 <= b.size()) {
    std::string id = b.substr(at, 4);
    uint32_t size = le(b, at + 4, 4);
    size_t data = at + 8;
    if (id == "fmt " && size >= 16 && data + 16 <= b.size()) {
      format = static_cast<int>(le(b, data, 2));
      channels = static_cast<int>(le(b, data + 2, 2));
      rate = static_cast<int>(le(b, data + 4, 4));
      bits = static_cast<int>(le(b, data + 14, 2));
      if (format == 0xFFFE && size >= 40) format = static_cast<int>(le(b, data + 24, 2));
    } else if (id == "data") {
      if (channels < 1 || rate < 1 || !((format == 1 && bits == 16) || (format == 3 && bits == 32))) {
        *why = "not 16-bit PCM or 32-bit float";
        return std::nullopt;
      }
      size_t bytes = std::min<size_t>(size, b.size() - data);
      size_t frame = static_cast<size_t>(channels) * (bits / 8);
      Wav wav;
      wav.rate = rate;
      wav.channels.resize(static_cast<size_t>(channels));
      for (size_t f = 0; f + frame <= bytes; f += frame) {
        for (int c = 0; c < channels; ++c) {
          size_t p = data + f + static_cast<size_t>(c) * (bits / 8);
          float v;
          if (bits == 16) {
            v = static_cast<float>(static_cast<int16_t>(le(b, p, 2))) / 32768.0f;
          } else {
            uint32_t raw = le(b, p, 4);
            std::memcpy(&v, &raw, 4);
          }
          wav.channels[static_cast<size_t>(c)].push_back(v);
        }
      }
      return wav;
    }
    at = data + size + (size & 1);
  }
  *why = "no data chunk";
  return std::nullopt;
}

double toneDBFS(const std::vector<float>& samples, int rate, double hz) {
  // The middle half: the decoder's start and a cut end stay out. The sine is measured in
  // blocks of 20 ms, each on its own, and the median block speaks for the whole: silence the
  // capture filled in while its tap stalled, and the tone's phase jump after it, are the
  // stream's own and leave the level alone.
  size_t from = samples.size() / 4, to = samples.size() * 3 / 4;
  size_t block = static_cast<size_t>(rate) / 50;
  if (block == 0 || to <= from || to - from < block) return -300;
  std::vector<double> amplitudes;
  for (size_t start = from; start + block <= to; start += block) {
    double re = 0, im = 0;
    for (size_t n = start; n < start + block; ++n) {
      double phase = 2 * std::numbers::pi * hz * static_cast<double>(n) / rate;
      re += samples[n] * std::cos(phase);
      im -= samples[n] * std::sin(phase);
    }
    amplitudes.push_back(2 * std::hypot(re, im) / static_cast<double>(block));
  }
  auto middle = amplitudes.begin() + static_cast<std::ptrdiff_t>(amplitudes.size() / 2);
  std::nth_element(amplitudes.begin(), middle, amplitudes.end());
  double amplitude = *middle;
  return amplitude > 0 ? 20 * std::log10(amplitude) : -300;
}

}  // namespace kelo::audiocheck
