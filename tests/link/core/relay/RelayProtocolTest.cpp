#include <gtest/gtest.h>

#include "link/core/LinkError.h"
#include "link/core/endpoint/Binding.h"
#include "link/core/relay/RelayProtocol.h"

using namespace kk_link;
using namespace kk_link::relay;

namespace {

const std::string kId(32, '\x11');
const std::string kSig(64, '\x22');

std::string header(uint8_t type, uint32_t n) {
  return std::string{char(type), char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
}

std::string protocolError(const std::string& bytes) {
  FrameReader r;
  r.feed(bytes);
  try {
    while (r.next()) {
    }
  } catch (const error::LinkError& e) {
    EXPECT_EQ(e.kind(), error::ErrorKind::Protocol);
    return e.message();
  }
  return "";
}

}  // namespace

// Every frame comes back as it went, however the stream is cut.
TEST(RelayFrames, RoundTripWhateverTheChunking) {
  std::vector<Frame> frames = {challenge(std::string(32, 'n')), hello(kId, kSig, "tok"),   hello(kId, kSig, ""),
                               welcome(),                       refused("unauthorized"), send(kId, "quic packet"),
                               recv(kId, std::string(kMaxPacket, 'p')), peer_gone(kId), keep_alive()};
  std::string stream;
  for (const auto& f : frames) stream += encode(f);
  for (size_t chunk : {size_t(1), size_t(7), size_t(4096), stream.size()}) {
    FrameReader r;
    std::vector<Frame> got;
    for (size_t i = 0; i < stream.size(); i += chunk) {
      r.feed(std::string_view(stream).substr(i, chunk));
      while (auto f = r.next()) got.push_back(*f);
    }
    EXPECT_EQ(got, frames) << "chunk " << chunk;
    EXPECT_EQ(r.buffered(), 0u);
  }
}

// The frames of one feed are taken one after another and used together (a client hands a
// whole read's packets on at once): none moves while more are taken, however far the reader
// has got into its buffer, and a frame cut by the feed completes with the next.
TEST(RelayFrames, FramesOfOneFeedStayValidTogether) {
  std::vector<std::string> encoded;
  std::string stream;
  for (int i = 0; i < 120; ++i) {
    encoded.push_back(encode(recv(kId, std::string(1200, char('a' + i % 26)))));
    stream += encoded.back();
  }
  FrameReader r;
  size_t cut = stream.size() - 100;
  for (auto part : {std::string_view(stream).substr(0, cut), std::string_view(stream).substr(cut)}) {
    r.feed(part);
    std::vector<std::string_view> taken;
    while (auto f = r.next_encoded()) {
      EXPECT_EQ(f->first, FrameType::recv);
      taken.push_back(f->second);
    }
    size_t base = part.data() == stream.data() ? 0 : encoded.size() - 1;
    ASSERT_EQ(taken.size(), part.data() == stream.data() ? encoded.size() - 1 : 1u);
    for (size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i], encoded[base + i]) << i;
  }
  EXPECT_EQ(r.buffered(), 0u);
}

// Faults are typed, named, and found from the header alone where the header tells.
TEST(RelayFrames, FaultsAreProtocolErrors) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {header(0, 0), "relay frame: unknown type 0"},
      {header(9, 0), "relay frame: unknown type 9"},
      {header(5, 0xFFFFFFFF), "relay frame: length 4294967295 over 65567"},
      {header(5, kMaxPayload + 1), "relay frame: length 65568 over 65567"},
      {header(5, 32) + kId, "relay frame: send without a packet"},
      {header(6, 3) + "abc", "relay frame: recv without a packet"},
      {header(1, 33) + char(2) + std::string(32, 'n'), "relay frame: unsupported version 2"},
      {header(1, 3) + "abc", "relay frame: challenge is not 33 bytes"},
      {header(2, 95) + std::string(95, 'x'), "relay frame: hello too short"},
      {header(7, 31) + std::string(31, 'x'), "relay frame: peer-gone is not 32 bytes"},
      {header(3, 1) + "x", "relay frame: welcome with a payload"},
      {header(8, 1) + "x", "relay frame: keep-alive with a payload"},
  };
  for (const auto& c : cases) EXPECT_EQ(protocolError(c.bytes), c.text);
}

TEST(RelayFrames, EncodeRefusesFieldsOfTheWrongSize) {
  EXPECT_THROW(encode(send("short", "p")), error::LinkError);
  EXPECT_THROW(encode(send(kId, "")), error::LinkError);
  EXPECT_THROW(encode(send(kId, std::string(kMaxPacket + 1, 'p'))), error::LinkError);
  EXPECT_THROW(encode(hello(kId, "sig", "")), error::LinkError);
  EXPECT_THROW(encode(challenge("nonce")), error::LinkError);
}

// A proof holds only for its own nonce, exporter and key.
TEST(RelayAuth, ProofBindsNonceExporterAndKey) {
  std::string key = binding::generate_link_key();
  std::string id = binding::link_public_key(key);
  std::string nonce(32, 'n'), exporter(32, 'e');
  std::string sig = sign_auth(key, nonce, exporter);
  EXPECT_TRUE(verify_auth(id, sig, nonce, exporter));
  EXPECT_FALSE(verify_auth(id, sig, std::string(32, 'm'), exporter));
  EXPECT_FALSE(verify_auth(id, sig, nonce, std::string(32, 'f')));
  EXPECT_FALSE(verify_auth(binding::link_public_key(binding::generate_link_key()), sig, nonce, exporter));
  EXPECT_FALSE(verify_auth(std::string(32, '\xff'), sig, nonce, exporter));
  EXPECT_FALSE(verify_auth(id, sig.substr(1), nonce, exporter));
  EXPECT_EQ(short_id(id).size(), 8u);
}
