// Time per picture of the software encoders on a desktop-like picture: a few windows with
// lines of dark marks as text, one window scrolling two rows per picture and a small block
// moving like a pointer. For 1280x800 and 1920x1080 it prints the 50th and 99th percentile of
// the BGRA to I420 conversion alone and of a whole encodeFrame call (conversion + encode).

#include "base/async/Clock.h"
#include "server/video/encode/I420Picture.h"
#include "server/video/encode/SoftwareVideoEncoderBackend.h"
#include "server/video/encode/VideoEncoder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using kelo::VideoCodec;
using kelo::VideoPixelBuffer;

constexpr int frameRate = 60;
constexpr int bitrate = 8'000'000;

void rect(VideoPixelBuffer& b, int x0, int y0, int w, int h, uint32_t bgra) {
  for (int y = std::max(0, y0); y < std::min(b.height, y0 + h); ++y) {
    auto* row = reinterpret_cast<uint32_t*>(b.pixels->data() + y * b.bytesPerRow);
    std::fill(row + std::max(0, x0), row + std::min(b.width, x0 + w), bgra);
  }
}

// Text-like marks: short dark runs on lines 18 rows apart, `scroll` rows up.
void text(VideoPixelBuffer& b, int x0, int y0, int w, int h, int scroll) {
  for (int y = y0; y < std::min(b.height, y0 + h); ++y) {
    int line = (y - y0 + scroll) % 18;
    if (line < 4 || line > 13) continue;
    auto* row = reinterpret_cast<uint32_t*>(b.pixels->data() + y * b.bytesPerRow);
    uint32_t seed = static_cast<uint32_t>((y - y0 + scroll) / 18) * 2654435761u;
    for (int x = x0 + 8; x < std::min(b.width, x0 + w - 8); ++x) {
      uint32_t h32 = (static_cast<uint32_t>(x / 3) * 0x9E3779B1u) ^ seed ^ (line * 97u);
      if (h32 % 5 < 2) row[x] = 0xFF202020;
    }
  }
}

void paint(VideoPixelBuffer& b, int index) {
  rect(b, 0, 0, b.width, b.height, 0xFF3A6EA5);  // desktop
  rect(b, 0, 0, b.width, 28, 0xFFECECEC);        // menu bar
  int w1 = b.width / 2, h1 = b.height * 2 / 3;
  rect(b, 60, 80, w1, h1, 0xFFFAFAFA);
  rect(b, 60, 80, w1, 30, 0xFFD8D8D8);
  text(b, 60, 120, w1, h1 - 40, 0);
  int x2 = b.width / 2 - 40, y2 = 160, w2 = b.width / 2, h2 = b.height / 2;
  rect(b, x2, y2, w2, h2, 0xFFFFFFFF);
  rect(b, x2, y2, w2, 30, 0xFFD0D0D0);
  text(b, x2, y2 + 40, w2, h2 - 50, index * 2);  // the scrolling window
  rect(b, (index * 9) % (b.width - 16), b.height - 200 + (index % 50), 12, 18, 0xFF000000);
}

struct Percentiles {
  double p50, p99;
};

Percentiles percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  return {at(0.5), at(0.99)};
}

void convertOnly(int width, int height, int pictures) {
  VideoPixelBuffer buffer{width, height, static_cast<size_t>(width) * 4,
                          std::make_shared<std::vector<uint8_t>>(size_t(width) * 4 * height), false};
  paint(buffer, 0);
  kelo::I420Picture picture(width, height);
  kelo::Clock& clock = kelo::Clock::real();
  std::vector<double> ms;
  for (int i = 0; i < pictures; ++i) {
    double start = clock.now();
    picture.fill(buffer.pixels->data(), buffer.bytesPerRow);
    ms.push_back((clock.now() - start) * 1000);
  }
  auto p = percentiles(ms);
  std::printf("convert BGRA->I420 %dx%d: p50 %.2f ms, p99 %.2f ms\n", width, height, p.p50, p.p99);
}

void encode(VideoCodec codec, int width, int height, int pictures) {
  kelo::VideoEncoder encoder(kelo::SoftwareVideoEncoderBackend::shared(), codec, bitrate, frameRate);
  kelo::Clock& clock = kelo::Clock::real();
  std::vector<double> ms;
  size_t bytes = 0;
  int warmUp = 10;
  for (int i = 0; i < pictures + warmUp; ++i) {
    auto buffer = encoder.makeInputBuffer(width, height);
    if (!buffer) {
      std::printf("%s %dx%d: no session\n", kelo::rawValue(codec).c_str(), width, height);
      return;
    }
    paint(*buffer, i);
    double start = clock.now();
    auto result = encoder.encodeFrame(*buffer, i / double(frameRate), false);
    double elapsed = (clock.now() - start) * 1000;
    if (result.kind != kelo::VideoEncodeResult::Kind::unit) {
      std::printf("%s %dx%d: picture %d not encoded\n", kelo::rawValue(codec).c_str(), width, height, i);
      return;
    }
    if (i >= warmUp) {
      ms.push_back(elapsed);
      bytes += result.unit->data.size();
    }
  }
  auto p = percentiles(ms);
  std::printf("%s %dx%d (%s): conversion + encode p50 %.2f ms, p99 %.2f ms; %.0f kbit/s at %d/s\n",
              kelo::rawValue(codec).c_str(), width, height, encoder.encoderID().value_or("?").c_str(),
              p.p50, p.p99, bytes * 8.0 / pictures * frameRate / 1000, frameRate);
}

}  // namespace

int main(int argc, char** argv) {
  int pictures = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
  const std::pair<int, int> sizes[] = {{1280, 800}, {1920, 1080}};
  for (auto [w, h] : sizes) convertOnly(w, h, pictures);
  for (VideoCodec codec : kelo::allVideoCodecs)
    for (auto [w, h] : sizes) encode(codec, w, h, pictures);
  return 0;
}
