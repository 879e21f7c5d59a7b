#include "server/audio/AudioRig.h"
#include "server/audio/capture/AudioRegistry.h"
#include "server/host/routes/Routes.h"
#include "support/CapturingTransport.h"

#include <atomic>
#include <future>

namespace kelo {
namespace {

class AudioRouteTest : public testing::AudioRig {
 protected:
  void SetUp() override { AudioRegistry::setShared(registry); }
  void TearDown() override { AudioRegistry::setShared(nullptr); }

  // Runs GET /audio on its own thread.
  std::future<void> open(const std::shared_ptr<CapturingTransport>& transport) {
    return std::async(std::launch::async, [this, transport] {
      Connection connection(transport);
      HTTPRequest request;
      request.method = "GET";
      request.path = "/audio";
      Router::audio(request, connection);
      endedAt = clock.now();
    });
  }
  // Moves the clock (and the capture) until the stream has ended.
  void untilEnded(std::future<void>& stream) {
    for (int i = 0; i < 1000 && stream.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready; ++i) {
      clock.advance(0.01);
    }
    stream.get();
  }

  std::shared_ptr<AudioRegistry> registry = std::make_shared<AudioRegistry>(context(), false);
  // The clock when the route returned: the test's loop may move it on before it sees the end.
  std::atomic<double> endedAt{-1};
};

TEST_F(AudioRouteTest, AnIdleHangUpIsNoticedAndTheSubscriptionLeft) {
  auto transport = std::make_shared<CapturingTransport>();
  auto stream = open(transport);
  ASSERT_TRUE(transport->waitForWritten("Connection: close\r\n\r\n"));
  EXPECT_EQ(transport->status(), 200);
  transport->hangUp();  // no packet flows: the capture's passes are not run
  double before = clock.now();
  untilEnded(stream);
  EXPECT_LE(endedAt - before, 0.6);
  EXPECT_EQ(registry->statsJSON()["capture"]["clients"], 0);
  EXPECT_EQ(count("audio: client left (0 now"), 1);
}

TEST_F(AudioRouteTest, ATornDownCaptureEndsTheStreamAfterItsQueuedPackets) {
  auto transport = std::make_shared<CapturingTransport>();
  auto stream = open(transport);
  ASSERT_TRUE(transport->waitForWritten("Connection: close\r\n\r\n"));
  auto capture = registry->current();
  ASSERT_TRUE(capture);
  for (int i = 0; i < 10; ++i) {
    clock.advance(0.01);
    capture->pass();
  }
  registry->tearDown("a test");
  untilEnded(stream);
  std::string written = transport->written();
  EXPECT_NE(written.find("X-Audio-Seq: 1\r\n"), std::string::npos);
  EXPECT_NE(written.find("X-Audio-Seq: 4\r\n"), std::string::npos);
  EXPECT_EQ(written.find("--frame--"), std::string::npos);  // no closing boundary
}

}  // namespace
}  // namespace kelo
