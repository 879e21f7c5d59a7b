// Remote access figures, each beside its anchor in the same run:
//  - GET /remote with 32 paired devices, a bound listener and two terminals, beside GET /status
//    of the same service, both through the route table in memory (p50, p99);
//  - a trace line handed over on the caller's thread at 60 records a second, beside serialising
//    the same object alone (p50, p99).
#include "base/text/Json.h"
#include "base/Log.h"
#include "platform/virtual/VirtualDesktop.h"
#include "server/host/routes/Router.h"
#include "server/remote/LinkServer.h"
#include "server/remote/trace/LinkTrace.h"
#include "server/remote/RemoteAccess.h"
#include "server/terminal/TerminalStore.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kelo;
using SteadyClock = std::chrono::steady_clock;

struct Spread {
  double p50, p99;
};

template <class Work>
Spread measure(int rounds, Work work) {
  std::vector<double> took;
  for (int i = 0; i < rounds; ++i) {
    auto start = SteadyClock::now();
    work();
    took.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
  }
  std::sort(took.begin(), took.end());
  return {took[took.size() / 2], took[took.size() * 99 / 100]};
}

HTTPRequest get(const std::string& path) {
  HTTPRequest request;
  request.method = "GET";
  request.path = path;
  return request;
}

}  // namespace

int main() {
  Log::setSink([](std::string_view) {});
  auto folder = std::filesystem::temp_directory_path() / ("kelo-bench-remote-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  platform::Platform::setCurrent(std::make_shared<platform::VirtualDesktop>());

  auto terminals = TerminalStore::make();
  {
    auto access = std::make_shared<RemoteAccess>(folder.string(), Clock::real(), RemoteControl::shared(),
                                                 Environment{{"KELO_PORTMAP", "off"}});
    access->setTerminals(*terminals);
    LinkOptions options;
    options.port = 0;
    options.rtc = false;
    options.bindAddresses = {"127.0.0.1"};
    access->setLinkOptions(options);
    access->start();
    for (int i = 0; i < 32; ++i) {
      auto code = access->devices()->startPairing();
      char id[32];
      std::snprintf(id, sizeof id, "phone-%04d", i);
      access->devices()->pair(code.code, id, "Phone " + std::to_string(i), std::nullopt);
    }
    for (int i = 0; i < 2; ++i)
      terminals->open(80, 24, std::nullopt, std::nullopt, std::vector<std::string>{"/bin/sleep", "60"});
    for (int i = 0; i < 500 && !access->json()["listening"].get<bool>(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));

    auto status = get("/status");
    auto remote = get("/remote");
    for (int i = 0; i < 200; ++i) Router::call(remote), Router::call(status);
    Spread remoteTime = measure(2000, [&] { Router::call(remote); });
    Spread statusTime = measure(2000, [&] { Router::call(status); });
    std::printf("GET /remote (32 devices, listener, 2 terminals): p50 %.1f us, p99 %.1f us\n", remoteTime.p50,
                remoteTime.p99);
    std::printf("GET /status of the same service:                p50 %.1f us, p99 %.1f us\n", statusTime.p50,
                statusTime.p99);
    std::printf("ratio p50 %.2f, p99 %.2f\n", remoteTime.p50 / statusTime.p50, remoteTime.p99 / statusTime.p99);
    access->stop();
    terminals->endAll(TerminalEnd::killed());
  }

  {
    auto trace = LinkTrace::open((folder / "traces").string(), "Bench Phone", Json::object());
    Json record = {{"seq", 1234}, {"frame", 99}, {"kind", "delta"}, {"want", "live"}, {"w", 1920}, {"h", 1080},
                   {"bytes", 48'211}, {"encMs", 5.291}, {"bitrate", 12'000'000}, {"sinceLastMs", 16.667},
                   {"missed", 0}, {"cause", nullptr}, {"heldChecks", 0}, {"heldMs", 0.0}, {"capSleepMs", 11.2},
                   {"sendMs", 0.412}};
    // At 60 records a second, as a video stream's "enc" lines come.
    std::vector<double> handOver, alone;
    auto next = SteadyClock::now();
    for (int i = 0; i < 180; ++i) {
      next += std::chrono::microseconds(16'667);
      std::this_thread::sleep_until(next);
      // The bare serialising goes first, so it is the one that pays for the thread's wake-up.
      auto start = SteadyClock::now();
      Json copy = record;
      copy["t"] = "enc";
      copy["at"] = 1.0;
      std::string line = JsonWriter::compact(copy);
      auto mid = SteadyClock::now();
      trace->write("enc", record);
      auto end = SteadyClock::now();
      alone.push_back(std::chrono::duration<double, std::micro>(mid - start).count());
      handOver.push_back(std::chrono::duration<double, std::micro>(end - mid).count());
    }
    std::sort(handOver.begin(), handOver.end());
    std::sort(alone.begin(), alone.end());
    auto at = [](const std::vector<double>& v, double q) { return v[static_cast<size_t>(q * (v.size() - 1))]; };
    std::printf("trace write at 60/s on the caller's thread: p50 %.2f us, p99 %.2f us\n", at(handOver, 0.5),
                at(handOver, 0.99));
    std::printf("serialising the record alone:               p50 %.2f us, p99 %.2f us\n", at(alone, 0.5),
                at(alone, 0.99));
    std::printf("hand-over beyond serialising: p50 %.2f us, p99 %.2f us\n", at(handOver, 0.5) - at(alone, 0.5),
                at(handOver, 0.99) - at(alone, 0.99));
  }
  std::filesystem::remove_all(folder);
  return 0;
}
