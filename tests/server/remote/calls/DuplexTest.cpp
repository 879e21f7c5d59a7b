#include "server/remote/calls/DuplexWire.h"
#include "server/remote/calls/MemoryDuplex.h"
#include "server/remote/calls/StreamCall.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

namespace kelo {
namespace {

TEST(DuplexWire, EncodesTypeLengthAndPayload) {
  struct Case {
    DuplexMessage message;
    std::string wire;
  } cases[] = {
      {DuplexMessage::text("hi"), std::string("\x01\x00\x00\x00\x02hi", 7)},
      {DuplexMessage::binary(""), std::string("\x02\x00\x00\x00\x00", 5)},
      {DuplexMessage::close(1000, "bye"), std::string("\x08\x00\x00\x00\x05\x03\xe8" "bye", 10)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DuplexWire::encode(c.message), c.wire);
    auto decoded = DuplexWire::decode(c.wire + "next");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->message, c.message);
    EXPECT_EQ(decoded->consumed, c.wire.size());
    EXPECT_FALSE(DuplexWire::decode(c.wire.substr(0, c.wire.size() - 1)));
  }
}

TEST(DuplexWire, RefusesWhatNoPeerMaySend) {
  struct Case {
    std::string wire, error;
  } cases[] = {
      {std::string("\x02\x00\x10\x00\x01", 5), "duplex message of 1048577 bytes is over 1048576"},
      {std::string("\x03\x00\x00\x00\x00", 5), "unknown duplex message type 3"},
      {std::string("\x08\x00\x00\x00\x01x", 6), "close message without a code"},
  };
  for (const auto& c : cases) {
    try {
      DuplexWire::decode(c.wire);
      ADD_FAILURE() << c.error;
    } catch (const LinkCallError& error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
  }
}

// Both implementations keep the link's promises.
class DuplexPair : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      std::tie(a, b) = MemoryDuplex::pair();
    } else {
      int fds[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      a = std::make_shared<StreamCall::StreamDuplex>(std::make_shared<StreamCall::Socket>(fds[0]));
      b = std::make_shared<StreamCall::StreamDuplex>(std::make_shared<StreamCall::Socket>(fds[1]));
    }
  }
  std::shared_ptr<LinkDuplex> a, b;
};

TEST_P(DuplexPair, DeliversInOrderThenTheEnd) {
  // A socket holds less than the largest message, so the sender needs its own thread.
  std::thread sender([&] {
    a->send(DuplexMessage::text("one"));
    a->send(DuplexMessage::binary(std::string(kDuplexMessageLimit, 'x')));
    a->finish();
  });
  EXPECT_EQ(b->recv(), DuplexMessage::text("one"));
  EXPECT_EQ(b->recv(), DuplexMessage::binary(std::string(kDuplexMessageLimit, 'x')));
  EXPECT_EQ(b->recv(), std::nullopt);
  sender.join();
  try {
    a->send(DuplexMessage::text("late"));
    ADD_FAILURE();
  } catch (const LinkCallError& error) {
    EXPECT_STREQ(error.what(), "duplex stream finished");
  }
}

TEST_P(DuplexPair, RefusesToSendOverTheLimit) {
  try {
    a->send(DuplexMessage::binary(std::string(kDuplexMessageLimit + 1, 'x')));
    ADD_FAILURE();
  } catch (const LinkCallError& error) {
    EXPECT_STREQ(error.what(), "message of 1048577 bytes is over 1048576");
  }
}

TEST_P(DuplexPair, CancelWakesAWaitingRecv) {
  std::thread waiter([&] { EXPECT_EQ(b->recv(), std::nullopt); });
  b->cancel();
  waiter.join();
  EXPECT_EQ(b->recv(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(InMemoryAndStream, DuplexPair, ::testing::Bool());

TEST(StreamCall, CarriesOneCallAndItsAnswer) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto service = std::make_shared<StreamCall::Socket>(fds[0]);
  std::thread server([service] {
    StreamCall::serve(service, [](const RpcRequest& request, const std::string& body, RpcResponder& responder) {
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.path, "/term/kill?x=1");
      EXPECT_FALSE(request.duplex);
      EXPECT_THROW(responder.acceptDuplex({}), LinkCallError);
      responder.respond(200, {{"content-type", "application/json"}}, "echo:" + body);
    });
  });
  auto reply = StreamCall::call(std::make_shared<StreamCall::Socket>(fds[1]), {"POST", "/term/kill?x=1", false}, "{}");
  server.join();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers, (RpcResponder::Headers{{"content-type", "application/json"}}));
  EXPECT_EQ(reply.body, "echo:{}");
  EXPECT_FALSE(reply.duplex);
}

TEST(StreamCall, AnswersAMalformedHead400) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto service = std::make_shared<StreamCall::Socket>(fds[0]);
  std::thread server([service] { StreamCall::serve(service, [](auto&, auto&, auto&) { ADD_FAILURE(); }); });
  ASSERT_EQ(write(fds[1], "[1]\n", 4), 4);
  auto line = StreamCall::readLine(fds[1], StreamCall::kHeadLimit);
  server.join();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"headers":{"content-type":"application\/json"},"length":31,"status":400})");
  close(fds[1]);
}

}  // namespace
}  // namespace kelo
