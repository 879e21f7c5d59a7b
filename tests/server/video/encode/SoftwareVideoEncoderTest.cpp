#include "../AccessUnitDecoder.h"
#include "base/Log.h"
#include "server/video/encode/SoftwareVideoEncoderBackend.h"
#include "server/video/encode/VideoEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#if defined(KELO_SANITIZE)
// libx265 loses a little memory in every encoder it opens and closes (it does so in a bare
// open-encode-close program too); it is not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265\n"; }
#endif

namespace kelo {
namespace {

using testing::AccessUnitDecoder;
using testing::nalTypes;
using Kind = VideoEncodeResult::Kind;

struct Colour {
  uint8_t r, g, b;
};

void fill(VideoPixelBuffer& buffer, int x0, int y0, int w, int h, Colour c) {
  for (int y = std::max(0, y0); y < std::min(buffer.height, y0 + h); ++y) {
    uint8_t* row = buffer.pixels->data() + y * buffer.bytesPerRow;
    for (int x = std::max(0, x0); x < std::min(buffer.width, x0 + w); ++x) {
      row[4 * x] = c.b;
      row[4 * x + 1] = c.g;
      row[4 * x + 2] = c.r;
      row[4 * x + 3] = 0x5A;  // X11 leaves this byte undefined
    }
  }
}

// A light desktop with a window and a square that moves from one picture to the next.
void paintScene(VideoPixelBuffer& buffer, int index) {
  fill(buffer, 0, 0, buffer.width, buffer.height, {236, 236, 240});
  fill(buffer, buffer.width / 8, buffer.height / 8, buffer.width / 2, buffer.height / 2, {40, 90, 160});
  fill(buffer, (index * 7) % std::max(1, buffer.width - 16), buffer.height / 2, 16, 16, {220, 40, 30});
}

void paintNoise(VideoPixelBuffer& buffer, std::mt19937& random) {
  for (auto& byte : *buffer.pixels) byte = static_cast<uint8_t>(random());
}

// The NAL types that mark parameter sets and instantaneous refreshes in each codec.
bool isParameterSet(VideoCodec codec, int type) {
  return codec == VideoCodec::h264 ? (type == 7 || type == 8) : (type >= 32 && type <= 34);
}
bool isIDR(VideoCodec codec, int type) {
  return codec == VideoCodec::h264 ? type == 5 : (type == 19 || type == 20);
}
std::vector<int> parameterSetTypes(VideoCodec codec) {
  return codec == VideoCodec::h264 ? std::vector<int>{7, 8} : std::vector<int>{32, 33, 34};
}

class SoftwareEncoder : public ::testing::TestWithParam<VideoCodec> {
 protected:
  SoftwareEncoder() {
    Log::setSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~SoftwareEncoder() override { Log::setSink({}); }

  VideoCodec codec() const { return GetParam(); }

  VideoAccessUnit encodeScene(VideoEncoder& encoder, int width, int height, int index,
                              bool forceKey = false) {
    auto buffer = encoder.makeInputBuffer(width, height);
    EXPECT_TRUE(buffer);
    if (!buffer) return {};
    paintScene(*buffer, index);
    auto result = encoder.encodeFrame(*buffer, index / 30.0, forceKey);
    EXPECT_EQ(result.kind, Kind::unit) << index;
    return result.unit.value_or(VideoAccessUnit{});
  }

  // A key unit starts with the codec's parameter sets and refreshes; a delta unit has neither.
  void expectKeyShape(const VideoAccessUnit& unit, bool key) {
    auto types = nalTypes(codec(), unit.data);
    ASSERT_FALSE(types.empty());
    auto sets = parameterSetTypes(codec());
    bool hasSets = std::any_of(types.begin(), types.end(), [&](int t) { return isParameterSet(codec(), t); });
    bool hasIDR = std::any_of(types.begin(), types.end(), [&](int t) { return isIDR(codec(), t); });
    EXPECT_EQ(unit.isKey, key);
    if (key) {
      ASSERT_GE(types.size(), sets.size() + 1);
      EXPECT_TRUE(std::equal(sets.begin(), sets.end(), types.begin()));
      EXPECT_TRUE(hasIDR);
    } else {
      EXPECT_FALSE(hasSets);
      EXPECT_FALSE(hasIDR);
    }
    EXPECT_EQ(unit.data.compare(0, 4, std::string("\0\0\0\1", 4)), 0);
  }

  std::vector<std::string> lines;
};

TEST_P(SoftwareEncoder, EveryPictureBecomesOneDecodableUnit) {
  VideoEncoder encoder(SoftwareVideoEncoderBackend::shared(), codec(), 2'000'000, 30);
  AccessUnitDecoder decoder(codec());
  for (int i = 0; i < 8; ++i) {
    auto unit = encodeScene(encoder, 320, 240, i);
    expectKeyShape(unit, i == 0);
    EXPECT_EQ(unit.width, 320);
    EXPECT_EQ(unit.height, 240);
    auto picture = decoder.decode(unit.data);
    ASSERT_TRUE(picture) << "unit " << i << " held back or refused";
    EXPECT_EQ(picture->width, 320);
    EXPECT_EQ(picture->height, 240);
    EXPECT_EQ(picture->key, i == 0);
  }
  EXPECT_EQ(encoder.sessionsCreated(), 1);
  EXPECT_EQ(encoder.encoderID(), codec() == VideoCodec::h264 ? "x264.sw" : "x265.sw");
  EXPECT_EQ(encoder.isHardware(), false);
  EXPECT_EQ(encoder.flushes(), 0);
  EXPECT_TRUE(lines.empty());
}

TEST_P(SoftwareEncoder, AForcedKeyPictureStandsAlone) {
  VideoEncoder encoder(SoftwareVideoEncoderBackend::shared(), codec(), 2'000'000, 30);
  std::vector<VideoAccessUnit> units;
  for (int i = 0; i < 6; ++i) units.push_back(encodeScene(encoder, 256, 144, i, i == 3));
  for (int i = 0; i < 6; ++i) expectKeyShape(units[i], i == 0 || i == 3);
  // A client that joins at the forced key decodes from there on.
  AccessUnitDecoder late(codec());
  for (int i = 3; i < 6; ++i) {
    auto picture = late.decode(units[i].data);
    ASSERT_TRUE(picture) << i;
    EXPECT_EQ(picture->key, i == 3);
  }
}

TEST_P(SoftwareEncoder, DecodedColoursAreTheSourceColours) {
  VideoEncoder encoder(SoftwareVideoEncoderBackend::shared(), codec(), 8'000'000, 30);
  auto buffer = encoder.makeInputBuffer(256, 128);
  ASSERT_TRUE(buffer);
  const Colour quadrants[4] = {{220, 30, 30}, {30, 200, 60}, {40, 40, 230}, {128, 128, 128}};
  for (int q = 0; q < 4; ++q) fill(*buffer, (q % 2) * 128, (q / 2) * 64, 128, 64, quadrants[q]);
  auto unit = encoder.encode(*buffer, 0, true);
  ASSERT_TRUE(unit);
  AccessUnitDecoder decoder(codec());
  auto picture = decoder.decode(unit->data);
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture->width, 256);
  for (int q = 0; q < 4; ++q) {
    int cx = (q % 2) * 128 + 64, cy = (q / 2) * 64 + 32;
    const auto& c = quadrants[q];
    // BT.709 limited range.
    double y = 16 + (0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b) * 219 / 255;
    double cb = 128 + (c.b - (0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b)) / 1.8556 * 224 / 255;
    double cr = 128 + (c.r - (0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b)) / 1.5748 * 224 / 255;
    EXPECT_NEAR(picture->y(cx, cy), y, 4) << q;
    EXPECT_NEAR(picture->u(cx / 2, cy / 2), cb, 4) << q;
    EXPECT_NEAR(picture->v(cx / 2, cy / 2), cr, 4) << q;
  }
}

TEST_P(SoftwareEncoder, OddAndSmallSizesAreCodedOnePixelLarger) {
  // HEVC codes nothing smaller than one 32-pixel tree unit.
  auto coded = [&](int side) { return std::max((side + 1) & ~1, codec() == VideoCodec::hevc ? 32 : 0); };
  for (auto [w, h] : std::vector<std::pair<int, int>>{{16, 16}, {17, 19}, {33, 18}, {641, 361}}) {
    VideoEncoder encoder(SoftwareVideoEncoderBackend::shared(), codec(), 1'000'000, 30);
    AccessUnitDecoder decoder(codec());
    for (int i = 0; i < 2; ++i) {
      auto unit = encodeScene(encoder, w, h, i);
      EXPECT_EQ(unit.width, w);
      EXPECT_EQ(unit.height, h);
      auto picture = decoder.decode(unit.data);
      ASSERT_TRUE(picture) << w << "x" << h << " unit " << i;
      EXPECT_EQ(picture->width, coded(w)) << w << "x" << h;
      EXPECT_EQ(picture->height, coded(h)) << w << "x" << h;
    }
  }
}

TEST_P(SoftwareEncoder, ALowerBitrateShrinksTheUnits) {
  VideoEncoder encoder(SoftwareVideoEncoderBackend::shared(), codec(), 3'000'000, 30);
  AccessUnitDecoder decoder(codec());
  std::mt19937 random(3);
  auto second = [&](int from) {
    size_t bytes = 0;
    int keys = 0;
    for (int i = from; i < from + 30; ++i) {
      auto buffer = encoder.makeInputBuffer(192, 128);
      paintNoise(*buffer, random);
      auto unit = encoder.encode(*buffer, i / 30.0, false);
      EXPECT_TRUE(unit);
      if (!unit) continue;
      EXPECT_TRUE(decoder.decode(unit->data)) << i;
      bytes += unit->data.size();
      keys += unit->isKey && i > from ? 1 : 0;
    }
    EXPECT_EQ(keys, 0);
    return bytes;
  };
  size_t before = second(0);
  second(30);
  encoder.setBitrate(300'000);
  size_t first = second(60);
  size_t after = second(90);
  // Noise needs far more than either rate, so each second is held near its rate: the first
  // second after the change already far below the old rate, the next one at the new rate.
  EXPECT_LT(first, before / 4);
  EXPECT_LT(after, before / 4);
  EXPECT_LT(after * 8, 300'000u * 3 / 2);
  EXPECT_EQ(encoder.sessionsCreated(), 1);
}

TEST_P(SoftwareEncoder, ARateChangeCostsAKeyPictureOnlyWithHEVC) {
  // A size the encoders pad internally, which a reopened encoder must not take for the source.
  constexpr int width = 330, height = 202;
  VideoEncoder encoder(SoftwareVideoEncoderBackend::shared(), codec(), 2'000'000, 30);
  AccessUnitDecoder decoder(codec());
  auto expectDecoded = [&](const VideoAccessUnit& unit) {
    auto picture = decoder.decode(unit.data);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, width);
    EXPECT_EQ(picture->height, height);
  };
  int index = 0;
  for (; index < 3; ++index) expectDecoded(encodeScene(encoder, width, height, index));
  encoder.setBitrate(2'000'000);  // unchanged
  auto same = encodeScene(encoder, width, height, index++);
  EXPECT_FALSE(same.isKey);
  encoder.setBitrate(500'000);
  auto changed = encodeScene(encoder, width, height, index++);
  expectKeyShape(changed, codec() == VideoCodec::hevc);
  expectDecoded(changed);
  encoder.setBitrate(700'000);
  for (int i = 0; i < 2; ++i) {
    auto next = encodeScene(encoder, width, height, index++);
    expectKeyShape(next, i == 0 && codec() == VideoCodec::hevc);
    expectDecoded(next);
  }
  EXPECT_EQ(encoder.sessionsCreated(), 1);
}

TEST_P(SoftwareEncoder, AnEncoderOutlivesAnotherAndOneOpenedAfterBothEndedEncodes) {
  // The encoders share tables that the library frees when the last one goes.
  auto decodes = [&](VideoEncoder& encoder, int index) {
    AccessUnitDecoder decoder(codec());
    auto picture = decoder.decode(encodeScene(encoder, 320, 240, index, true).data);
    EXPECT_TRUE(picture) << index;
  };
  auto first = std::make_unique<VideoEncoder>(SoftwareVideoEncoderBackend::shared(), codec(), 2'000'000, 30);
  decodes(*first, 0);
  {
    VideoEncoder second(SoftwareVideoEncoderBackend::shared(), codec(), 900'000, 30);
    decodes(second, 1);
    first.reset();
    decodes(second, 2);
  }
  VideoEncoder third(SoftwareVideoEncoderBackend::shared(), codec(), 2'000'000, 30);
  decodes(third, 3);
}

INSTANTIATE_TEST_SUITE_P(BothCodecs, SoftwareEncoder,
                         ::testing::Values(VideoCodec::h264, VideoCodec::hevc),
                         [](const auto& info) { return rawValue(info.param); });

}  // namespace
}  // namespace kelo
