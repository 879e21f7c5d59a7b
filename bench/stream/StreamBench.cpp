// A 1920x1080 H.264 stream at 30 and 60 pictures per second, from the picture's delivery to its
// multipart part written into a local socket, beside a bare pipeline doing what the stream
// cannot avoid on the same pictures at the same rate, in alternating rounds (medians):
// - "virtual capture": the virtual desktop's capture with a window moving across it, through a
//   FrameStream, the stream loop and an HTTPVideoSink, beside the same capture started
//   directly, each picture converted and encoded on the capture's own thread the moment it is
//   delivered;
// - "published pictures": pre-made pictures published to an external display (its source
//   copies each into the encoder's picture), beside the same copy, convert and encode of the
//   same pictures paced at the same rate.
// Both sides use the same encoder, settings and bitrate, and the allocator setting of the
// service. Prints the time from delivery to written (p50, p99), the process CPU time per
// picture (capture and mover included on both sides) and their ratios.
//
// usage: kelo_bench_stream [seconds per run, default 2] [--load: the same again beside CPU hogs on
// every core]

#include "base/async/Clock.h"
#include "base/Log.h"
#include "base/system/Memory.h"
#include "platform/Platform.h"
#include "platform/virtual/VirtualDesktop.h"
#include "server/host/http/Connection.h"
#include "server/host/http/FDTransport.h"
#include "server/video/capture/CaptureParams.h"
#include "server/video/capture/ExternalDisplays.h"
#include "server/video/capture/FrameStream.h"
#include "server/video/encode/SoftwareVideoEncoderBackend.h"
#include "server/video/encode/VideoEncoder.h"
#include "server/video/flow/StreamTuning.h"
#include "server/video/stream/HTTPVideoSink.h"
#include "server/video/stream/VideoStreamLoop.h"
#include "support/BareEncode.h"
#include "support/BlockPictures.h"
#include "support/CPULoad.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace kelo;

namespace {

constexpr int kbps = 8000;

double wallMs() { return Clock::real().wallMillisPrecise(); }

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(q * static_cast<double>(values.size())))];
}

double median(std::vector<double> values) { return quantile(std::move(values), 0.5); }

struct Run {
  double picturesPerSecond = 0;
  double p50 = 0, p99 = 0;
  double cpuMsPerPicture = 0;
};

Run summary(const std::vector<double>& latencies, double elapsed, double cpu) {
  Run run;
  const auto count = static_cast<double>(latencies.size());
  run.picturesPerSecond = count / elapsed;
  run.p50 = quantile(latencies, 0.5);
  run.p99 = quantile(latencies, 0.99);
  run.cpuMsPerPicture = count > 0 ? cpu * 1000 / count : 0;
  return run;
}

// A local GET /stream's connection: parts go through an HTTPVideoSink into one end of a socket
// pair, a reader drains the other; the time is taken when the part's write returned.
class SocketSink : public VideoStreamSink {
 public:
  explicit SocketSink(double seconds) : end_(Clock::real().now() + seconds) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    peer_ = fds[1];
    connection_ = std::make_unique<Connection>(std::make_shared<FDTransport>(fds[0]));
    sink_ = std::make_unique<HTTPVideoSink>(*connection_, VideoCodec::h264);
    reader_ = std::thread([this] {
      std::vector<char> buffer(1 << 20);
      while (::read(peer_, buffer.data(), buffer.size()) > 0) {
      }
    });
  }
  ~SocketSink() override {
    ::shutdown(peer_, SHUT_RDWR);
    reader_.join();
    ::close(peer_);
  }

  std::optional<VideoSinkSent> sendPicture(const VideoAccessUnit& unit, VideoPictureKind kind,
                                           std::optional<double> publishedAt) override {
    auto sent = sink_->sendPicture(unit, kind, publishedAt);
    if (sent && publishedAt) latencies.push_back(wallMs() - *publishedAt);
    return sent;
  }
  std::optional<int64_t> sendCursor(const ClientCursor& cursor, const std::optional<ClientCursorShape>& shape) override {
    return sink_->sendCursor(cursor, shape);
  }
  bool isClosed() override { return sink_->isClosed() || Clock::real().now() >= end_; }

  std::vector<double> latencies;

 private:
  double end_;
  int peer_ = -1;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<HTTPVideoSink> sink_;
  std::thread reader_;
};

VideoStreamOptions streamOptions(int fps) {
  VideoStreamOptions options;
  options.label = "bench";
  options.interval = 1.0 / fps;
  options.tuning = StreamTuning::defaults();
  options.tuning.startKbps = kbps;
  return options;
}

std::vector<platform::VirtualWindow> movingWindow(int step) {
  platform::VirtualWindow window;
  window.entry.pid = 4242;
  window.entry.id = 77;
  window.entry.bounds = {static_cast<double>((step * 24) % 1500), static_cast<double>((step * 9) % 700), 400, 300};
  window.rgb = 0x30A050 + static_cast<uint32_t>(step % 64);
  return {window};
}

// Moves the window once per frame interval while it lives.
class Mover {
 public:
  Mover(platform::VirtualDesktop& desktop, int fps) {
    thread_ = std::thread([this, &desktop, fps] {
      for (int step = 0; moving_; ++step) {
        desktop.virtualWindows().setWindows(movingWindow(step));
        std::this_thread::sleep_for(std::chrono::microseconds(1'000'000 / fps));
      }
    });
  }
  ~Mover() {
    moving_ = false;
    thread_.join();
  }

 private:
  std::atomic<bool> moving_ = true;
  std::thread thread_;
};

CaptureParams captureParams() {
  CaptureParams params;
  params.display = 1;
  params.maxWidth = 1920;
  return params;
}

Run streamCaptureRun(platform::VirtualDesktop& desktop, int fps, double seconds) {
  Mover mover(desktop, fps);
  FrameStream stream(captureParams(), fps, true);
  stream.start(fps);
  stream.firstFrame(1.5);
  SocketSink sink(seconds);
  double cpuStart = processCPUSeconds();
  double start = Clock::real().now();
  Router::videoStreamLoop(stream, sink, streamOptions(fps));
  double elapsed = Clock::real().now() - start;
  double cpu = processCPUSeconds() - cpuStart;
  stream.stop();
  return summary(sink.latencies, elapsed, cpu);
}

// The same capture, each picture converted and encoded on the capture's thread as delivered.
Run bareCaptureRun(platform::VirtualDesktop& desktop, int fps, double seconds) {
  Mover mover(desktop, fps);
  auto run = bareCaptureEncode(platform::Platform::current()->capture(), captureParams().maxWidth, fps, kbps, seconds);
  return summary(run.latencies, run.elapsed, run.cpuSeconds);
}

// An in-process display fed with pre-made pictures (publishing swaps a reference): what is not
// encoding is the loop, the copy into the encoder's picture and the part.
Run streamPublishedRun(const std::vector<platform::BGRAPicture>& pictures, int fps, double seconds) {
  auto display = std::make_shared<ExternalDisplay>(9000, std::nullopt, "bench", 1);
  ExternalDisplays::shared().add(display);
  display->publish(pictures[0]);
  std::atomic<bool> feeding = true;
  std::thread producer([&] {
    auto next = std::chrono::steady_clock::now();
    for (int step = 1; feeding; ++step) {
      next += std::chrono::microseconds(1'000'000 / fps);
      std::this_thread::sleep_until(next);
      display->publish(pictures[static_cast<size_t>(step) % pictures.size()]);
    }
  });
  auto source = display->source(1920);
  SocketSink sink(seconds);
  double cpuStart = processCPUSeconds();
  double start = Clock::real().now();
  Router::videoStreamLoop(*source, sink, streamOptions(fps));
  double elapsed = Clock::real().now() - start;
  double cpu = processCPUSeconds() - cpuStart;
  feeding = false;
  producer.join();
  source.reset();
  ExternalDisplays::shared().remove(9000);
  return summary(sink.latencies, elapsed, cpu);
}

// The same pictures at the same rate, each copied into the encoder's picture, converted and
// encoded at once.
Run barePublishedRun(const std::vector<platform::BGRAPicture>& pictures, int fps, double seconds) {
  VideoEncoder encoder(SoftwareVideoEncoderBackend::shared(), VideoCodec::h264, kbps * 1000, fps);
  std::vector<double> latencies;
  double cpuStart = processCPUSeconds();
  double start = Clock::real().now();
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; Clock::real().now() < start + seconds; ++i) {
    next += std::chrono::microseconds(1'000'000 / fps);
    std::this_thread::sleep_until(next);
    double delivered = wallMs();
    const auto& from = pictures[static_cast<size_t>(i) % pictures.size()];
    auto into = encoder.makeInputBuffer(from.width, from.height);
    if (!into) std::abort();
    for (int y = 0; y < from.height; ++y) std::copy_n(from.row(y), from.bytesPerRow, into->pixels->data() + into->bytesPerRow * y);
    auto result = encoder.encodeFrame(*into, Clock::real().now(), i == 0);
    if (result.kind == VideoEncodeResult::Kind::unit) latencies.push_back(wallMs() - delivered);
  }
  double elapsed = Clock::real().now() - start;
  return summary(latencies, elapsed, processCPUSeconds() - cpuStart);
}

struct Rounds {
  std::vector<double> rate, p50, p99, cpu;
  void add(const Run& run) {
    rate.push_back(run.picturesPerSecond);
    p50.push_back(run.p50);
    p99.push_back(run.p99);
    cpu.push_back(run.cpuMsPerPicture);
  }
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2;
  bool load = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--load") load = true;
    else seconds = std::atof(argv[i]);
  }
  if (!(seconds > 0)) seconds = 2;
  constexpr int rounds = 5;
  Log::setSink([](std::string_view) {});
  // As the service runs: large blocks are mappings of their own.
  Memory::fixMmapThreshold();
  auto desktop = std::make_shared<platform::VirtualDesktop>();
  platform::Platform::setCurrent(desktop);
  const auto pictures = blockPictures(1920, 1080, 400, 300);
  auto compare = [&](const std::string& label) {
    std::printf("-- %s\n", label.c_str());
    for (int fps : {30, 60}) {
      for (bool capture : {true, false}) {
        Rounds stream, bare;
        for (int round = 0; round < rounds; ++round) {
          stream.add(capture ? streamCaptureRun(*desktop, fps, seconds) : streamPublishedRun(pictures, fps, seconds));
          bare.add(capture ? bareCaptureRun(*desktop, fps, seconds) : barePublishedRun(pictures, fps, seconds));
        }
        const double p50 = median(stream.p50), p99 = median(stream.p99), cpu = median(stream.cpu);
        const double bareP50 = median(bare.p50), bareP99 = median(bare.p99), bareCpu = median(bare.cpu);
        std::printf(
            "%d fps, %s: %.1f pictures/s (bare %.1f); p50 %.2f ms, p99 %.2f ms beside bare p50 %.2f ms, p99 %.2f ms "
            "(ratio %.2f / %.2f); CPU per picture %.2f ms beside %.2f ms (%.2f)\n",
            fps, capture ? "virtual capture" : "published pictures", median(stream.rate), median(bare.rate), p50, p99,
            bareP50, bareP99, p50 / bareP50, p99 / bareP99, cpu, bareCpu, cpu / bareCpu);
      }
    }
  };
  std::printf("1920x1080 h264 (software, %d kbit/s), delivered to part written, %d alternating rounds of %.1f s, medians\n",
              kbps, rounds, seconds);
  compare("as the machine is (" + loadAverage() + ")");
  if (load) {
    CPULoad hogs;
    compare("beside " + std::to_string(hogs.cores()) + " CPU hogs (" + loadAverage() + ")");
  }
  platform::Platform::setCurrent(nullptr);
  return 0;
}
