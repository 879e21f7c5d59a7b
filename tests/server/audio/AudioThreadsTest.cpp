// The engine and the registry on real threads (the encode thread, the virtual sound's timer
// thread, readers, a statistics reader and a teardown), for the race detector.
#include "platform/virtual/VirtualAudio.h"
#include "server/audio/capture/AudioRegistry.h"
#include "server/host/state/ScreenHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kelo {
namespace {

TEST(AudioThreads, ReadersStatisticsAndATeardownRunTogether) {
  ScreenHost::setLogSink([](std::string_view) {});
  auto audio = std::make_shared<platform::VirtualAudio>();
  AudioContext context;
  context.system = [audio]() -> platform::AudioSystem& { return *audio; };
  auto registry = std::make_unique<AudioRegistry>(context, false);
  Clock& clock = Clock::real();

  std::atomic<int> received = 0;
  auto reader = [&] {
    auto client = registry->subscribe();
    // Until the teardown closes the queue; each wait ends with packets or the deadline.
    for (;;) {
      auto items = client->queue->popAll(clock, clock.now() + 0.5);
      received += static_cast<int>(items.size());
      if (items.empty() && client->queue->closed()) break;
    }
    registry->unsubscribe(client);
  };
  std::thread a(reader), b(reader);
  std::atomic<bool> done = false;
  std::thread stats([&] {
    while (!done) (void)registry->statsJSON();
  });
  // Waits for packets to flow, on the event itself.
  auto probe = registry->subscribe();
  int seen = 0;
  while (seen < 10) seen += static_cast<int>(probe->queue->popAll(clock, clock.now() + 5).size());
  registry->tearDown("a test");
  registry->unsubscribe(probe);
  a.join();
  b.join();
  done = true;
  stats.join();
  EXPECT_GT(received.load(), 0);
  registry.reset();
  EXPECT_EQ(audio->openTaps(), 0);
  ScreenHost::setLogSink(nullptr);
}

}  // namespace
}  // namespace kelo
