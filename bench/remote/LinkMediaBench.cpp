// One link video stream of published 1280x720 pictures (a block moving on a plain ground, 60
// a second) through the stream loop, the software encoder and the link sink into a session
// that only counts, beside the same loop into the local route's kind of sink (no pacing):
// CPU per picture of each and their ratio. Then the send gate held shut for 100 ms: how many
// pictures went out while it was held, how soon after it opened the first one went, and
// whether that one was the newest picture.
//
// usage: kelo_bench_link_media [seconds per run, default 5]

#include "base/async/Clock.h"
#include "base/Log.h"
#include "platform/Platform.h"
#include "platform/virtual/VirtualDesktop.h"
#include "server/remote/media/LinkVideoSink.h"
#include "server/video/capture/ExternalDisplays.h"
#include "server/video/flow/StreamTuning.h"
#include "server/video/stream/VideoStreamLoop.h"
#include "support/BlockPictures.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

using namespace kelo;

namespace {

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A session that takes every frame while its gate is open and notes when each came.
class CountingSession final : public LinkMediaSession {
 public:
  std::atomic<bool> gateOpen{true};
  std::atomic<bool> closed{false};
  std::mutex lock;
  std::vector<std::pair<double, uint64_t>> sent;  // (uptime, capture µs)

  bool isClosed() override { return closed; }
  void openVideo(uint8_t) override {}
  void closeVideo(uint8_t) override {}
  uint32_t sendFrame(uint8_t, const kk_link_ffi::FrameMeta& meta, const kk_link_ffi::Bytes&) override {
    std::lock_guard guard(lock);
    sent.emplace_back(Clock::real().now(), meta.captureUs);
    return static_cast<uint32_t>(sent.size());
  }
  bool canSendFrame(uint8_t) override { return gateOpen; }
  // The sink asks the gate itself, not only whether it is open.
  std::optional<kk_link_ffi::SendGate> sendGate(uint8_t) override {
    kk_link_ffi::SendGate gate;
    gate.open = gateOpen;
    return gate;
  }
  void sendCursor(uint8_t, const kk_link_ffi::Bytes&) override {}
  void openAudio(uint8_t) override {}
  void closeAudio(uint8_t) override {}
  uint32_t sendAudio(uint8_t, uint64_t, const kk_link_ffi::Bytes&) override { return 0; }
  kk_link_ffi::LinkStats stats() override { return {}; }
};

// The local route's side of the comparison: writes nothing, paces nothing.
class PlainSink final : public VideoStreamSink {
 public:
  explicit PlainSink(double seconds) : end_(Clock::real().now() + seconds) {}
  std::optional<VideoSinkSent> sendPicture(const VideoAccessUnit& unit, VideoPictureKind,
                                           std::optional<double>) override {
    pictures += 1;
    return VideoSinkSent{static_cast<uint64_t>(pictures), static_cast<int64_t>(unit.data.size())};
  }
  std::optional<int64_t> sendCursor(const ClientCursor&, const std::optional<ClientCursorShape>&) override { return 0; }
  bool isClosed() override { return Clock::real().now() >= end_; }
  int pictures = 0;

 private:
  double end_;
};

// Publishes a moving block 60 times a second and remembers when it last published.
struct Scene {
  std::shared_ptr<ExternalDisplay> display = std::make_shared<ExternalDisplay>(9100, std::nullopt, "bench", 1);
  std::vector<platform::BGRAPicture> pictures = blockPictures(1280, 720, 300, 200);
  std::atomic<bool> feeding{true};
  std::atomic<int64_t> lastPublishedMs{0};
  std::thread producer;

  Scene() {
    ExternalDisplays::shared().add(display);
    display->publish(pictures[0]);
    producer = std::thread([this] {
      for (int step = 1; feeding; ++step) {
        std::this_thread::sleep_for(std::chrono::microseconds(1'000'000 / 60));
        display->publish(pictures[step % pictures.size()]);
        lastPublishedMs = Clock::real().wallMillis();
      }
    });
  }
  ~Scene() {
    feeding = false;
    producer.join();
    ExternalDisplays::shared().remove(9100);
  }
};

VideoStreamOptions options(bool link) {
  VideoStreamOptions o;
  o.label = "bench";
  o.interval = 1.0 / 60;
  o.tuning = StreamTuning::defaults();
  o.tuning.startKbps = 4000;
  o.ltr = link;
  return o;
}

double plainCpuMsPerPicture(Scene& scene, double seconds, int& pictures) {
  auto source = scene.display->source(1280);
  PlainSink sink(seconds);
  double cpu = cpuSeconds();
  Router::videoStreamLoop(*source, sink, options(false));
  pictures = sink.pictures;
  return sink.pictures ? (cpuSeconds() - cpu) * 1000 / sink.pictures : 0;
}

double linkCpuMsPerPicture(Scene& scene, double seconds, int& pictures) {
  auto session = std::make_shared<CountingSession>();
  auto source = scene.display->source(1280);
  LinkVideoSink sink(session, 1, std::nullopt);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    session->closed = true;
  });
  double cpu = cpuSeconds();
  Router::videoStreamLoop(*source, sink, options(true));
  double used = cpuSeconds() - cpu;
  stopper.join();
  pictures = static_cast<int>(session->sent.size());
  return pictures ? used * 1000 / pictures : 0;
}

struct HeldGate {
  size_t sentWhileHeld = 0;
  double firstAfterMs = -1;
  bool newest = false;
};

HeldGate heldGate(Scene& scene) {
  auto session = std::make_shared<CountingSession>();
  auto source = scene.display->source(1280);
  LinkVideoSink sink(session, 1, std::nullopt);
  HeldGate result;
  std::thread driver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    size_t before;
    {
      std::lock_guard guard(session->lock);
      before = session->sent.size();
    }
    session->gateOpen = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    size_t during;
    {
      std::lock_guard guard(session->lock);
      during = session->sent.size();
    }
    // A loop turn that had passed the gate when it shut may still be sending its picture.
    result.sentWhileHeld = during > before + 1 ? during - before - 1 : 0;
    const int64_t newestMs = scene.lastPublishedMs;
    const double opened = Clock::real().now();
    session->gateOpen = true;
    for (int i = 0; i < 1000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard guard(session->lock);
      if (session->sent.size() > during) {
        result.firstAfterMs = (session->sent[during].first - opened) * 1000;
        result.newest = static_cast<int64_t>(session->sent[during].second / 1000) + 1 >= newestMs;
        break;
      }
    }
    session->closed = true;
  });
  Router::videoStreamLoop(*source, sink, options(true));
  driver.join();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5;
  if (!(seconds > 0)) seconds = 5;
  Log::setSink([](std::string_view) {});
  platform::Platform::setCurrent(std::make_shared<platform::VirtualDesktop>());
  Scene scene;
  std::printf("link video stream of published 1280x720 pictures at 60/s, h264 (software), %.0f s per run\n", seconds);
  int plainPictures = 0, linkPictures = 0;
  double plain = plainCpuMsPerPicture(scene, seconds, plainPictures);
  double link = linkCpuMsPerPicture(scene, seconds, linkPictures);
  std::printf("CPU per picture: link sink %.2f ms (%d pictures), local loop %.2f ms (%d pictures), ratio %.2f\n",
              link, linkPictures, plain, plainPictures, plain > 0 ? link / plain : 0);
  for (int run = 0; run < 3; ++run) {
    HeldGate held = heldGate(scene);
    std::printf("gate held 100 ms: %zu pictures sent while held; first after opening %.2f ms (encode included), "
                "newest picture: %s\n",
                held.sentWhileHeld, held.firstAfterMs, held.newest ? "yes" : "no");
  }
  platform::Platform::setCurrent(nullptr);
  return 0;
}
