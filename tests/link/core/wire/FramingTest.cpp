#include <gtest/gtest.h>

#include "../MemoryStream.h"
#include "../Run.h"
#include "link/core/wire/Framing.h"
#include "link/core/LinkError.h"

using namespace kk_link;
using error::ErrorKind;
using error::LinkError;
using test::MemoryRecv;
using test::MemorySend;

namespace {

std::string be32(uint32_t n) { return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }

std::optional<kelo::Json> readFrom(std::string bytes, uint64_t limit = 262144, size_t chunk = 1 << 20) {
  MemoryRecv recv(std::move(bytes), chunk);
  return test::run(framing::read_frame(recv, limit));
}

template <class F>
LinkError failure(F f) {
  try {
    f();
  } catch (const LinkError& e) {
    return e;
  }
  ADD_FAILURE() << "no failure";
  return LinkError(ErrorKind::Io, "none");
}

}  // namespace

TEST(Framing, EncodeSortsKeysWithoutWhiteSpace) {
  kelo::Json j = kelo::Json::object();
  j["v"] = 1;
  j["t"] = "hello";
  std::string f = framing::encode(j, 100);
  EXPECT_EQ(f, be32(19) + "{\"t\":\"hello\",\"v\":1}");
  auto e = failure([] { framing::encode(kelo::Json::array(), 100); });
  EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(e.message(), "a frame is a JSON object");
}

TEST(Framing, LimitIsInclusiveOnBothSides) {
  kelo::Json j = {{"t", "x"}};  // {"t":"x"} is 9 bytes
  EXPECT_EQ(framing::encode(j, 9).size(), 13u);
  auto e = failure([&] { framing::encode(j, 8); });
  EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(e.message(), "frame of 9 bytes is over 8");

  EXPECT_EQ(*readFrom(be32(9) + "{\"t\":\"x\"}", 9), j);
  auto r = failure([&] { readFrom(be32(9) + "{\"t\":\"x\"}", 8); });
  EXPECT_EQ(r.kind(), ErrorKind::Protocol);
  EXPECT_EQ(r.message(), "frame of 9 bytes is over 8");
}

TEST(Framing, OverLimitLengthIsRefusedBeforeReadingTheText) {
  MemoryRecv recv(be32(0xFFFFFFFF) + "{}");
  EXPECT_THROW(test::run(framing::read_frame(recv, 262144)), LinkError);
  EXPECT_EQ(recv.position(), 4u);
}

TEST(Framing, StreamEnds) {
  EXPECT_FALSE(readFrom("").has_value());
  for (int n = 1; n <= 3; ++n) {
    auto e = failure([&] { readFrom(be32(5).substr(0, n)); });
    EXPECT_EQ(e.kind(), ErrorKind::Closed) << n;
  }
  auto e = failure([&] { readFrom(be32(10) + "{\"t\""); });
  EXPECT_EQ(e.kind(), ErrorKind::Closed);
}

TEST(Framing, MalformedTexts) {
  struct Case {
    std::string json;
    std::string prefix;
  } cases[] = {
      {"", "frame is not JSON: "},
      {"{\"t\":\"bye\"}{\"t\":\"bye\"}", "frame is not JSON: "},
      {"{\"t\":", "frame is not JSON: "},
      {"[]", "frame is not a JSON object"},
      {"\"hello\"", "frame is not a JSON object"},
      {"5", "frame is not a JSON object"},
      {"null", "frame is not a JSON object"},
  };
  for (auto& c : cases) {
    auto e = failure([&] { readFrom(be32(uint32_t(c.json.size())) + c.json); });
    EXPECT_EQ(e.kind(), ErrorKind::Protocol) << c.json;
    EXPECT_EQ(e.message().rfind(c.prefix, 0), 0u) << e.message();
  }
}

TEST(Framing, ReadsAcceptWhiteSpaceDuplicatesAndSplitReads) {
  std::string text = "{\"t\":\"bye\"} \n";
  EXPECT_EQ(*readFrom(be32(uint32_t(text.size())) + text), kelo::Json({{"t", "bye"}}));
  std::string dup = "{\"t\":\"a\",\"t\":\"b\"}";
  EXPECT_EQ(*readFrom(be32(uint32_t(dup.size())) + dup), kelo::Json({{"t", "b"}}));
  // One byte per read: the reader must assemble the length and the text.
  std::string two = framing::encode({{"a", 1}}, 100) + framing::encode({{"b", 2}}, 100);
  MemoryRecv recv(two, 1);
  EXPECT_EQ(*test::run(framing::read_frame(recv, 100)), kelo::Json({{"a", 1}}));
  EXPECT_EQ(*test::run(framing::read_frame(recv, 100)), kelo::Json({{"b", 2}}));
  EXPECT_FALSE(test::run(framing::read_frame(recv, 100)).has_value());
}

TEST(Framing, WriteFrameIsOneWriteAndNothingOnFailure) {
  MemorySend send;
  test::run(framing::write_frame(send, {{"t", "bye"}}, 100));
  EXPECT_EQ(send.writes, 1);
  EXPECT_EQ(send.written, framing::encode({{"t", "bye"}}, 100));
  EXPECT_THROW(test::run(framing::write_frame(send, {{"t", std::string(200, 'x')}}, 100)), LinkError);
  EXPECT_EQ(send.writes, 1);
}
