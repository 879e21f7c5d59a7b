#include "server/remote/LinkRtcSignaling.h"

#include "server/accounts/RemoteDevice.h"
#include "support/RouteCall.h"

#include <gtest/gtest.h>

#include <thread>

namespace kelo {
namespace {

struct LinkRtcSignalingTest : ::testing::Test {
  void TearDown() override { LinkRtcSignaling::setAnswer(nullptr); }

  std::shared_ptr<CapturingTransport> post(std::string body, bool overLink = false) {
    HTTPRequest request;
    request.method = "POST";
    request.path = "/link/rtc";
    request.body = std::move(body);
    if (overLink) {
      auto device = std::make_shared<RemoteDevice>();
      device->id = "device-1";
      request.remote = device;
    }
    return callRoute(request);
  }
};

TEST_F(LinkRtcSignalingTest, WithoutAListenerTheRouteSaysWebRtcIsNotRunning) {
  auto reply = post("{}");
  EXPECT_EQ(reply->status(), 404);
  EXPECT_EQ(reply->json(), Json({{"error", "kk Link's WebRTC is not running"}}));
}

TEST_F(LinkRtcSignalingTest, OverTheLinkTheRouteDoesNotExist) {
  LinkRtcSignaling::setAnswer([](auto&, auto&, LinkRtcSignaling::Done done) { done("{}", nullptr); });
  auto reply = post("{}", true);
  EXPECT_EQ(reply->status(), 404);
  EXPECT_EQ(reply->json(), Json({{"error", "no such endpoint /link/rtc"}}));
}

TEST_F(LinkRtcSignalingTest, TheAnswerIsTheReplyAndFailuresKeepTheirStatus) {
  std::string seenOffer;
  LinkRtcSignaling::setAnswer([&](const std::string& offer, const std::optional<std::string>& ip,
                                  LinkRtcSignaling::Done done) {
    seenOffer = offer;
    EXPECT_FALSE(ip);
    if (offer == "bad")
      done(std::nullopt, std::make_exception_ptr(LinkRtcSignaling::Failure(400, "invalid offer")));
    else
      done(R"({"sdp":"answer"})", nullptr);
  });
  auto reply = post("{\"sdp\":\"o\xFF\"}");
  EXPECT_EQ(reply->status(), 200);
  EXPECT_EQ(reply->body(), R"({"sdp":"answer"})");
  EXPECT_EQ(seenOffer, "{\"sdp\":\"o\xEF\xBF\xBD\"}") << "the body is read as UTF-8, bad bytes replaced";
  auto refused = post("bad");
  EXPECT_EQ(refused->status(), 400);
  EXPECT_EQ(refused->json(), Json({{"error", "invalid offer"}}));
}

TEST_F(LinkRtcSignalingTest, ALateAnswerIsDroppedAfterTheTimeout) {
  ManualClock clock;
  LinkRtcSignaling::Done held;
  std::mutex lock;
  LinkRtcSignaling::setAnswer([&](auto&, auto&, LinkRtcSignaling::Done done) {
    std::lock_guard guard(lock);
    held = std::move(done);
  });
  std::optional<int> status;
  std::thread caller([&] {
    try {
      LinkRtcSignaling::answerBlocking("offer", std::nullopt, clock);
    } catch (const LinkRtcSignaling::Failure& f) {
      EXPECT_EQ(f.message, "no answer");
      status = f.status;
    }
  });
  // The caller's wait is the only thing the manual clock can wake; step until it gave up.
  while (true) {
    {
      std::lock_guard guard(lock);
      if (held) break;
    }
    std::this_thread::yield();
  }
  clock.advance(14.9);
  clock.advance(0.2);
  caller.join();
  EXPECT_EQ(status, 504);
  held("late", nullptr);  // reaches nobody
}

}  // namespace
}  // namespace kelo
