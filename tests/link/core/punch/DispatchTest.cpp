#include <gtest/gtest.h>

#include <mutex>

#include "link/core/endpoint/Binding.h"
#include "link/core/endpoint/Endpoint.h"
#include "link/core/punch/Discovery.h"
#include "link/core/punch/PunchPacket.h"
#include "link/core/quic/QuicEngine.h"

using namespace kk_link;
using transport::quic::Engine;

namespace {

// A listening engine whose hooks record what the socket dispatch handed them.
struct Dispatch : ::testing::Test {
  std::shared_ptr<Engine> engine;
  std::mutex mutex;
  std::vector<std::string> seen;
  rtc::TransactionId ours{};

  void SetUp() override {
    Engine::Config config;
    config.secretKey = binding::generate_link_key();
    config.server = true;
    config.sockets.push_back({asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), true});
    config.transport = endpoint::transport_config(endpoint::Role::server, cc::TargetBitrate::make(3'500'000));
    engine = Engine::start(std::move(config));
    ours.fill(7);
    transport::quic::RelayHooks hooks;
    hooks.stun = [this](size_t, const asio::ip::udp::endpoint&, std::string_view packet) {
      auto answer = punch::read_binding_response(rtc::view(std::string(packet)));
      if (!answer || answer->first != ours) return false;
      std::lock_guard lock(mutex);
      seen.push_back("stun");
      return true;
    };
    hooks.punch = [this](size_t socket, const asio::ip::udp::endpoint&, std::string_view) {
      std::lock_guard lock(mutex);
      seen.push_back(socket == transport::quic::kRelayed ? "relayed punch" : "punch");
    };
    engine->set_relay_hooks(std::move(hooks));
  }
  void TearDown() override { engine->shutdown(); }

  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(seen, {});
  }
};

const asio::ip::udp::endpoint kFrom(asio::ip::make_address("203.0.113.5"), 40000);

std::string answerFor(const rtc::TransactionId& tx) {
  auto a = punch::binding_answer(punch::binding_request(tx), kFrom);
  return std::string(a->begin(), a->end());
}

}  // namespace

// Discovery answers to our own transactions and punch packets each reach their hook; other
// STUN and garbage reach neither (nor start a connection).
TEST_F(Dispatch, EachKindReachesItsHook) {
  rtc::TransactionId other{};
  other.fill(9);
  std::string punchPacket = std::string(punch::kMagic) + "whatever";
  engine->inject_packet(0, kFrom, answerFor(ours));
  engine->inject_packet(0, kFrom, answerFor(other));
  engine->inject_packet(0, kFrom, punchPacket);
  engine->inject_packet(0, kFrom, "\x01\x01garbage");
  EXPECT_EQ(take(), (std::vector<std::string>{"stun", "punch"}));
}

TEST(Discovery, AnswerNamesTheSourceTheRelaySaw) {
  rtc::TransactionId tx{};
  tx.fill(3);
  for (auto from : {kFrom, asio::ip::udp::endpoint(asio::ip::make_address("2001:db8::7"), 1)}) {
    auto answer = punch::binding_answer(punch::binding_request(tx), from);
    ASSERT_TRUE(answer);
    auto read = punch::read_binding_response(*answer);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->first, tx);
    EXPECT_EQ(read->second, from);
  }
}

// The relay answers nothing but a well-formed Binding request: no reflection of garbage, of
// its own answers or of other methods.
TEST(Discovery, MalformedRequestsGetNoAnswer) {
  rtc::TransactionId tx{};
  auto request = punch::binding_request(tx);
  auto answer = *punch::binding_answer(request, kFrom);
  rtc::Bytes cut(request.begin(), request.end() - 1);
  rtc::Bytes badFingerprint = request;
  badFingerprint.back() ^= 1;
  rtc::Bytes otherMethod = request;
  otherMethod[1] = 0x03;
  for (const auto& bytes : {rtc::Bytes{}, rtc::Bytes{1, 2, 3}, cut, badFingerprint, otherMethod, answer})
    EXPECT_FALSE(punch::binding_answer(bytes, kFrom));
  EXPECT_FALSE(punch::read_binding_response(request));
}
