#include <gtest/gtest.h>

#include <future>

#include "kit/LinkAdapters.h"
#include "link/facade/Loopback.h"

namespace kelo {
namespace {

using namespace kk_link_ffi;
using kk_link_ffi::test::Loopback;

// A fetch the test answers by hand, one outstanding call at a time.
struct HandFetch {
  std::mutex mutex;
  std::vector<std::function<void(LinkSequence<int>::Step)>> pending;
  LinkSequence<int>::Fetch fetch() {
    return [this](std::function<void(LinkSequence<int>::Step)> step) {
      std::lock_guard lock(mutex);
      pending.push_back(std::move(step));
    };
  }
  size_t outstanding() {
    std::lock_guard lock(mutex);
    return pending.size();
  }
  void answer(LinkSequence<int>::Step step) {
    std::function<void(LinkSequence<int>::Step)> f;
    {
      std::lock_guard lock(mutex);
      f = std::move(pending.front());
      pending.erase(pending.begin());
    }
    f(std::move(step));
  }
};

TEST(LinkSequenceTest, AFullBufferHoldsThePumpUntilTheConsumerTakesOne) {
  HandFetch hand;
  LinkSequence<int> sequence(hand.fetch(), 2);
  ASSERT_EQ(hand.outstanding(), 1u);
  hand.answer(std::optional<int>(1));
  hand.answer(std::optional<int>(2));
  EXPECT_EQ(hand.outstanding(), 0u) << "two items wait: no further call";
  EXPECT_EQ(sequence.next(), 1);
  EXPECT_EQ(hand.outstanding(), 1u);
  hand.answer(std::optional<int>());
  EXPECT_EQ(sequence.next(), 2);
  EXPECT_EQ(sequence.next(), std::nullopt);
  EXPECT_EQ(hand.outstanding(), 0u);
}

TEST(LinkSequenceTest, AFailureComesAfterTheItemsBeforeIt) {
  HandFetch hand;
  LinkSequence<int> sequence(hand.fetch());
  hand.answer(std::optional<int>(1));
  hand.answer(LinkError(ErrorKind::Closed, "stream reset"));
  EXPECT_EQ(sequence.next(), 1);
  EXPECT_THROW(sequence.next(), LinkError);
  EXPECT_EQ(sequence.next(), std::nullopt);
}

TEST(LinkSequenceTest, ItemsTakenAfterTheConsumerLeftReachNobody) {
  HandFetch hand;
  {
    LinkSequence<int> sequence(hand.fetch());
    sequence.cancel();
    EXPECT_EQ(sequence.next(), std::nullopt);
  }
  hand.answer(std::optional<int>(5));
  EXPECT_EQ(hand.outstanding(), 0u) << "a cancelled pump asks no more";
}

TEST(LinkSequenceTest, AFedSequenceDropsPushesAfterItIsGone) {
  auto [sequence, push] = LinkSequence<int>::fed();
  push(4);
  EXPECT_EQ(sequence.next(), 4);
  sequence.cancel();
  push(5);
  EXPECT_EQ(sequence.next(), std::nullopt);
}

using LinkAdaptersTest = Loopback;

TEST_F(LinkAdaptersTest, ControlMessagesSkipTextsThatMakeNoMessage) {
  auto [phone, mac] = pair();
  phone->sendControl(R"({"t":"a"})");
  phone->sendControl(R"({"t":"b","id":2})");
  auto messages = controlMessages(mac);
  auto a = messages.next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, "a");
  auto b = messages.next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->object()["id"], 2);
  phone->close(0, "done");
  // The core's own farewell may still come through; then the sequence ends.
  int more = 0;
  while (messages.next()) ++more;
  EXPECT_LE(more, 1);
}

TEST_F(LinkAdaptersTest, SendWritesCompactJsonAndRefusesWhatJsonCannotHold) {
  auto [phone, mac] = pair();
  send(*mac, Json{{"t", "video.closed"}, {"reason", "x/y"}, {"id", 1}});
  EXPECT_EQ(phone->recvControl(), R"({"id":1,"reason":"x/y","t":"video.closed"})");
  EXPECT_THROW(send(*mac, Json{{"t", "x"}, {"bad", std::string("\xff\xfe")}}), LinkError);
  send(*mac, Json{{"t", "after"}});
  EXPECT_EQ(phone->recvControl(), R"({"t":"after"})") << "the refused message left nothing behind";
}

TEST_F(LinkAdaptersTest, PrincipalAcceptsFragments) {
  auth->decide = [](const AuthRequest&, std::shared_ptr<AuthReply> reply) { reply->accept("\"just-a-string\""); };
  auto [phone, mac] = pair();
  EXPECT_EQ(principal(*phone), Json("just-a-string"));
  EXPECT_EQ(principal(*mac), Json("just-a-string"));
}

TEST_F(LinkAdaptersTest, ListenAnswersThroughTheDecisionAndIgnoresASecondAnswer) {
  std::promise<void> secondDone;
  listener = kelo::listen(*server, settings, [&](const AuthRequest& request, LinkAuthenticator::Answer answer) {
    if (request.hello.credential == "pair 000000") {
      answer(LinkAuthDecision::deny(DenyCode::unauthorized, "wrong code"));
      return;
    }
    answer(LinkAuthDecision::accept(R"({"device":{"id":"phone-1"}})"));
    answer(LinkAuthDecision::deny(DenyCode::busy, "too late"));
    secondDone.set_value();
  });
  auto phone = dial();
  secondDone.get_future().wait();
  EXPECT_EQ(principal(*phone), parseJson(R"({"device":{"id":"phone-1"}})"));
  try {
    dial(test::phoneHello("pair 000000"));
    FAIL() << "a denied hello gives no session";
  } catch (const LinkError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Denied);
    EXPECT_NE(std::string(e.what()).find("wrong code"), std::string::npos) << e.what();
  }
}

TEST_F(LinkAdaptersTest, SessionsEndWhenTheListenerStops) {
  listen();
  auto accepted = sessions(listener);
  auto phone = dial();
  auto s = accepted.next();
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->remoteId(), client->id());
  server->close();
  EXPECT_EQ(accepted.next(), std::nullopt);
}

TEST_F(LinkAdaptersTest, CallsRunOffTheLinkThreadAndBodiesEndWithAReset) {
  std::promise<void> released;
  listener = kelo::listen(
      *server, settings,
      [](const AuthRequest&, LinkAuthenticator::Answer answer) { answer(LinkAuthDecision::accept("{}")); },
      [&](std::shared_ptr<LinkSession>, RpcRequest request, Bytes, std::shared_ptr<RpcResponder> responder) {
        // The waiting forms are allowed here: the adapter gave the call its own thread.
        responder->head(200, {});
        responder->write("part-one");
        if (request.path == "/whole") responder->finish();
        responder.reset();
        released.set_value();
      });
  auto phone = dial();
  auto whole = body(phone->request(RpcRequest{"GET", "/whole", {}, false}, ""));
  std::string text;
  while (auto piece = whole.next()) text += *piece;
  EXPECT_EQ(text, "part-one");
  released.get_future().wait();

  std::promise<void> released2;
  released = std::move(released2);
  text.clear();
  bool failed = false;
  // The reset may overtake the head: then the request itself fails.
  try {
    auto cut = body(phone->request(RpcRequest{"GET", "/cut", {}, false}, ""));
    while (auto piece = cut.next()) text += *piece;
  } catch (const LinkError&) {
    failed = true;
  }
  EXPECT_TRUE(failed) << "a reset body ends with the facade's error";
}

TEST_F(LinkAdaptersTest, DatagramsEndQuietlyWithTheSession) {
  auto [phone, mac] = pair();
  // The media engine keeps the input channel for itself; an application channel reaches us.
  auto input = datagrams(mac, 6);
  phone->sendDatagram(6, "tap");
  auto first = input.next();
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("tap"), std::string::npos);
  phone->close(0, "bye");
  EXPECT_EQ(input.next(), std::nullopt);
}

TEST_F(LinkAdaptersTest, LogHandlerCanBeSetAndRemoved) {
  std::atomic<int> lines{0};
  LinkLog::setHandler([&](LogLevel, const std::string&) { ++lines; });
  auto [phone, mac] = pair();
  phone->close(0, "bye");
  LinkLog::setHandler(nullptr);
  int seen = lines.load();
  auto again = pair();
  EXPECT_EQ(lines.load(), seen) << "a removed handler hears nothing";
}

}  // namespace
}  // namespace kelo
