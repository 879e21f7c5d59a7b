// A 1920x1080 stream of the virtual desktop with a window moving across it, at 30 and 60
// pictures per second, through the real capture stream, stream loop and software encoder,
// into a sink that only measures; then the same over published pictures, without capture.
// Prints the pictures delivered per second, the time from capture to the part written (p50,
// p99) beside the time a bare pipeline takes from a captured picture to its encoded unit (copy
// into the encoder's picture, convert, encode, paced at the same rate), and the process CPU
// time per picture beside the CPU time of encoding comparable pictures with a bare encoder.
//
// usage: kelo_bench_stream [seconds per run, default 10]

#include "base/Clock.h"
#include "base/Log.h"
#include "platform/Platform.h"
#include "platform/virtual/VirtualDesktop.h"
#include "server/video/capture/CaptureParams.h"
#include "server/video/capture/ExternalDisplays.h"
#include "server/video/capture/FrameStream.h"
#include "server/video/encode/SoftwareVideoEncoderBackend.h"
#include "server/video/flow/StreamTuning.h"
#include "server/video/encode/VideoEncoder.h"
#include "server/video/stream/VideoStreamLoop.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

class MeasuringSink : public VideoStreamSink {
 public:
  explicit MeasuringSink(double seconds) : end_(Clock::real().now() + seconds) {}
  std::optional<VideoSinkSent> sendPicture(const VideoAccessUnit& unit, VideoPictureKind,
                                           std::optional<double> publishedAt) override {
    seq_ += 1;
    if (publishedAt) latenciesMs.push_back(static_cast<double>(Clock::real().wallMillis()) - *publishedAt);
    pictures += 1;
    return VideoSinkSent{seq_, static_cast<int64_t>(unit.data.size())};
  }
  std::optional<int64_t> sendCursor(const ClientCursor&, const std::optional<ClientCursorShape>&) override { return 0; }
  bool isClosed() override { return Clock::real().now() >= end_; }

  std::vector<double> latenciesMs;
  int pictures = 0;

 private:
  double end_;
  uint64_t seq_ = 0;
};

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(q * static_cast<double>(values.size())))];
}

std::vector<platform::VirtualWindow> movingWindow(int step) {
  platform::VirtualWindow window;
  window.entry.pid = 4242;
  window.entry.id = 77;
  window.entry.bounds = {static_cast<double>((step * 24) % 1500), static_cast<double>((step * 9) % 700), 400, 300};
  window.rgb = 0x30A050 + static_cast<uint32_t>(step % 64);
  return {window};
}

struct Run {
  double picturesPerSecond;
  double p50, p99;
  double cpuMsPerPicture;
};

Run streamRun(platform::VirtualDesktop& desktop, int fps, double seconds) {
  std::atomic<bool> moving = true;
  std::thread mover([&] {
    for (int step = 0; moving; ++step) {
      desktop.virtualWindows().setWindows(movingWindow(step));
      std::this_thread::sleep_for(std::chrono::microseconds(1'000'000 / fps));
    }
  });
  CaptureParams params;
  params.display = 1;
  params.maxWidth = 1920;
  FrameStream stream(params, fps, true);
  stream.start(fps);
  stream.firstFrame(1.5);
  VideoStreamOptions options;
  options.label = "bench";
  options.interval = 1.0 / fps;
  options.tuning = StreamTuning::defaults();
  options.tuning.startKbps = 8000;
  MeasuringSink sink(seconds);
  double cpuStart = cpuSeconds();
  double start = Clock::real().now();
  Router::videoStreamLoop(stream, sink, options);
  double elapsed = Clock::real().now() - start;
  double cpu = cpuSeconds() - cpuStart;
  stream.stop();
  moving = false;
  mover.join();
  return {sink.pictures / elapsed, quantile(sink.latenciesMs, 0.5), quantile(sink.latenciesMs, 0.99),
          sink.pictures ? cpu * 1000 / sink.pictures : 0};
}

// The loop alone: an in-process display fed with pre-made pictures (publishing swaps a
// reference), so what is not encoding is the loop, the copy into the encoder's picture and the
// sink.
Run externalRun(int fps, double seconds) {
  auto display = std::make_shared<ExternalDisplay>(9000, std::nullopt, "bench", 1);
  ExternalDisplays::shared().add(display);
  std::vector<platform::BGRAPicture> pictures;
  for (int i = 0; i < 8; ++i) {
    auto picture = platform::BGRAPicture::make(1920, 1080);
    for (int y = 0; y < 1080; ++y) {
      for (int x = 0; x < 1920; ++x) {
        bool inBlock = x >= i * 24 && x < i * 24 + 400 && y >= i * 9 && y < i * 9 + 300;
        uint8_t* p = picture.row(y) + x * 4;
        p[0] = inBlock ? 0x50 : 0x5F;
        p[1] = inBlock ? 0xA0 : 0x3A;
        p[2] = inBlock ? 0x30 : 0x1E;
        p[3] = 255;
      }
    }
    pictures.push_back(picture);
  }
  display->publish(pictures[0]);
  std::atomic<bool> feeding = true;
  std::thread producer([&] {
    for (int step = 1; feeding; ++step) {
      std::this_thread::sleep_for(std::chrono::microseconds(1'000'000 / fps));
      display->publish(pictures[step % pictures.size()]);
    }
  });
  auto source = display->source(1920);
  VideoStreamOptions options;
  options.label = "bench";
  options.interval = 1.0 / fps;
  options.tuning = StreamTuning::defaults();
  options.tuning.startKbps = 8000;
  MeasuringSink sink(seconds);
  double cpuStart = cpuSeconds();
  double start = Clock::real().now();
  Router::videoStreamLoop(*source, sink, options);
  double elapsed = Clock::real().now() - start;
  double cpu = cpuSeconds() - cpuStart;
  feeding = false;
  producer.join();
  source.reset();
  ExternalDisplays::shared().remove(9000);
  return {sink.pictures / elapsed, quantile(sink.latenciesMs, 0.5), quantile(sink.latenciesMs, 0.99),
          sink.pictures ? cpu * 1000 / sink.pictures : 0};
}

std::vector<VideoPixelBuffer> blockPictures(VideoEncoder& encoder) {
  std::vector<VideoPixelBuffer> pictures;
  for (int i = 0; i < 8; ++i) {
    auto made = encoder.makeInputBuffer(1920, 1080);
    if (!made) {
      made = VideoPixelBuffer{1920, 1080, 1920 * 4, std::make_shared<std::vector<uint8_t>>(1920 * 4 * 1080)};
    }
    auto* buffer = &*made;
    auto& px = *buffer->pixels;
    for (int y = 0; y < 1080; ++y) {
      for (int x = 0; x < 1920; ++x) {
        bool inBlock = x >= i * 24 && x < i * 24 + 400 && y >= i * 9 && y < i * 9 + 300;
        uint8_t* p = px.data() + buffer->bytesPerRow * y + x * 4;
        p[0] = inBlock ? 0x50 : 0x5F;
        p[1] = inBlock ? 0xA0 : 0x3A;
        p[2] = inBlock ? 0x30 : 0x1E;
        p[3] = 255;
      }
    }
    pictures.push_back(*buffer);
  }
  return pictures;
}

struct Latency {
  double p50, p99;
};

// The bare pipeline's time per picture at `fps`: a captured picture copied into the
// encoder's own picture, converted and encoded.
Latency bareLatency(int fps, int count) {
  VideoEncoder encoder(SoftwareVideoEncoderBackend::shared(), VideoCodec::h264, 8'000'000, fps);
  auto captured = blockPictures(encoder);
  std::vector<double> ms;
  auto next = std::chrono::steady_clock::now();
  double t = 0;
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(next);
    next += std::chrono::microseconds(1'000'000 / fps);
    double start = Clock::real().now();
    const auto& from = captured[static_cast<size_t>(i) % captured.size()];
    auto into = encoder.makeInputBuffer(from.width, from.height);
    VideoPixelBuffer picture = into ? *into : from;
    if (into) std::copy(from.pixels->begin(), from.pixels->end(), into->pixels->begin());
    encoder.encodeFrame(picture, t, i == 0);
    ms.push_back((Clock::real().now() - start) * 1000);
    t += 1.0 / fps;
  }
  return {quantile(ms, 0.5), quantile(ms, 0.99)};
}

// The same kind of pictures (a moving block on a plain ground) encoded back to back.
double bareEncodeCpuMs(int fps, int count) {
  VideoEncoder encoder(SoftwareVideoEncoderBackend::shared(), VideoCodec::h264, 8'000'000, fps);
  auto pictures = blockPictures(encoder);
  double cpuStart = cpuSeconds();
  double t = 0;
  for (int i = 0; i < count; ++i) {
    encoder.encodeFrame(pictures[i % pictures.size()], t, i == 0);
    t += 1.0 / fps;
  }
  return (cpuSeconds() - cpuStart) * 1000 / count;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  if (!(seconds > 0)) seconds = 10;
  Log::setSink([](std::string_view) {});
  auto desktop = std::make_shared<platform::VirtualDesktop>();
  platform::Platform::setCurrent(desktop);
  std::printf("stream of the virtual desktop, 1920x1080 h264 (software), %.0f s per run\n", seconds);
  for (int fps : {30, 60}) {
    for (bool capture : {true, false}) {
      Run run = capture ? streamRun(*desktop, fps, seconds) : externalRun(fps, seconds);
      int count = std::max(30, static_cast<int>(run.picturesPerSecond * std::min(seconds, 10.0)));
      double bare = bareEncodeCpuMs(fps, count);
      double overhead = bare > 0 ? (run.cpuMsPerPicture - bare) / bare * 100 : 0;
      Latency pipeline = bareLatency(fps, fps * 3);
      std::printf(
          "%d fps, %s: delivered %.1f pictures/s; capture to part written p50 %.1f ms, p99 %.1f ms "
          "beside bare copy + convert + encode p50 %.1f ms, p99 %.1f ms (ratio %.2f / %.2f); "
          "CPU per picture %.2f ms streaming, %.2f ms bare encode (overhead %+.1f %%)\n",
          fps, capture ? "virtual capture" : "published pictures", run.picturesPerSecond, run.p50, run.p99,
          pipeline.p50, pipeline.p99, run.p50 / pipeline.p50, run.p99 / pipeline.p99, run.cpuMsPerPicture, bare,
          overhead);
    }
  }
  platform::Platform::setCurrent(nullptr);
  return 0;
}
