#include "server/audio/capture/OpusPacketEncoder.h"
#include "server/audio/OpusDecoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace kelo {
namespace {

// A 1 kHz sine at 0.1 (−20 dBFS peak, −23 dBFS RMS) at `rate`, from frame `first`.
std::vector<float> tone(double rate, size_t frames, size_t first = 0) {
  std::vector<float> out(frames);
  for (size_t k = 0; k < frames; ++k) {
    out[k] = 0.1f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(first + k) / rate));
  }
  return out;
}

TEST(OpusPacketEncoder, CookieIsAnOpusHeadWithThePrimingFrames) {
  auto encoder = OpusPacketEncoder::make(48000, 96000);
  ASSERT_TRUE(encoder);
  EXPECT_EQ(encoder->primingFrames(), 312);
  ASSERT_TRUE(encoder->cookie());
  const std::string& head = *encoder->cookie();
  ASSERT_EQ(head.size(), 19u);
  EXPECT_EQ(head.substr(0, 8), "OpusHead");
  EXPECT_EQ(head[8], 1);   // version
  EXPECT_EQ(head[9], 2);   // channels
  EXPECT_EQ(static_cast<uint8_t>(head[10]) | static_cast<uint8_t>(head[11]) << 8, 312);
  EXPECT_EQ(head.substr(12, 4), std::string("\x80\xbb\x00\x00", 4));  // 48000
  EXPECT_EQ(head.substr(16, 3), std::string(3, '\0'));
}

TEST(OpusPacketEncoder, OnePacketPer960FramesThatADecoderPlaysBack) {
  auto encoder = OpusPacketEncoder::make(48000, 96000);
  ASSERT_TRUE(encoder);
  testing::OpusDecoding decoder;
  ASSERT_TRUE(decoder.ready()) << "libavcodec has no Opus decoder";
  for (int block = 0; block < 50; ++block) {
    auto left = tone(48000, 960, static_cast<size_t>(block) * 960);
    auto packets = encoder->encode(left.data(), left.data(), 960);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_LE(packets[0].size(), 1500u);
    ASSERT_TRUE(decoder.decode(packets[0]));
  }
  EXPECT_EQ(decoder.samples.size(), 50u * 960 * 2);
  EXPECT_NEAR(decoder.rmsDBFS(0, 4800), -23.0, 1.0);
  EXPECT_NEAR(decoder.rmsDBFS(1, 4800), -23.0, 1.0);
}

TEST(OpusPacketEncoder, ShortBlocksAndOtherRates) {
  auto encoder = OpusPacketEncoder::make(48000, 96000);
  std::vector<float> left(960, 0.0f), right(500, 0.0f);
  EXPECT_TRUE(encoder->encode(left.data(), right.data(), std::min(left.size(), right.size())).empty());  // 500 frames
  EXPECT_EQ(encoder->encode(left.data(), right.data(), 460).size(), 1u);  // the rest of one packet

  auto resampling = OpusPacketEncoder::make(44100, 96000);
  ASSERT_TRUE(resampling);
  size_t packets = 0;
  for (int block = 0; block < 100; ++block) {
    auto samples = tone(44100, 960, static_cast<size_t>(block) * 960);
    packets += resampling->encode(samples.data(), samples.data(), 960).size();
  }
  // 96 000 frames at 44.1 kHz are about 104 500 at 48 kHz, less the resampler's delay.
  EXPECT_GE(packets, 100u);
  EXPECT_LE(packets, 109u);
  EXPECT_FALSE(OpusPacketEncoder::make(0, 96000));
}

}  // namespace
}  // namespace kelo
