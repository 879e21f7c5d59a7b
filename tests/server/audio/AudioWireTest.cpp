#include "server/audio/stream/AudioWire.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

TEST(AudioWire, KeloAudioSwitchesAudioOff) {
  struct Case {
    const char* value;
    bool on;
  };
  for (auto c : {Case{"Off", false}, Case{" no ", false}, Case{"0", false}, Case{"false", false},
                 Case{"\tOFF\t", false}, Case{"off\n", true}, Case{"disabled", true}, Case{"1", true},
                 Case{"", true}}) {
    EXPECT_EQ(AudioWire::enabled({{"KELO_AUDIO", c.value}}), c.on) << "\"" << c.value << "\"";
  }
  EXPECT_TRUE(AudioWire::enabled({}));
  EXPECT_TRUE(AudioWire::enabled({{"OTHER", "off"}}));
}

TEST(AudioWire, HeadersInOrder) {
  StreamWire wire;
  Connection::Headers expected = {
      {"Content-Type", "application/vnd.kelo-desk.audio; boundary=frame"},
      {"Cache-Control", "no-cache"},
      {"X-Audio-Codec", "opus"},
      {"X-Audio-Rate", "48000"},
      {"X-Audio-Channels", "2"},
      {"X-Audio-Frames", "960"},
      {"X-Audio-Cookie", "T3B1c0hlYWQ="},
      {"X-Audio-Video-Offset", "32"},
  };
  EXPECT_EQ(AudioWire::responseHeaders(std::string("OpusHead"), 32, wire), expected);
  expected.erase(expected.begin() + 6);
  EXPECT_EQ(AudioWire::responseHeaders(std::string(), 32, wire), expected);  // an empty cookie is left out
  expected.pop_back();
  EXPECT_EQ(AudioWire::responseHeaders(std::nullopt, std::nullopt, wire), expected);
}

TEST(AudioWire, OnePartPerPacket) {
  EXPECT_EQ(AudioWire::part(std::string("ab\0c", 4), 7, -5, "frame"),
            std::string("--frame\r\nContent-Type: audio/opus\r\nContent-Length: 4\r\nX-Audio-Seq: 7\r\n"
                        "X-Audio-Time: -5\r\n\r\nab\0c\r\n",
                        96));
}

}  // namespace
}  // namespace kelo
