// A browser's WebRTC offer answered through the signalling server, beside the same offer by
// POST /link/rtc: the service's listener and signalling client in this process, registered at
// kelo-fake-signal on loopback. Through the server, an offer goes in on the fake's standard
// input and is timed until the fake prints the service's "rtc-answer"; the route is called
// through the route table in memory. Offers are made by the link facade's WebRTC dial, one
// per round, each sent once by either path, the two paths alternating; each dial then runs to
// its refusal at the hello.
#include "base/text/Encoding.h"
#include "base/text/Json.h"
#include "base/Log.h"
#include "base/Random.h"
#include "link/facade/KeloLink.h"
#include "platform/virtual/VirtualDesktop.h"
#include "server/host/routes/Router.h"
#include "server/remote/RemoteAccess.h"
#include "server/terminal/TerminalStore.h"
#include "support/FakeSignal.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <utility>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kelo;
using SteadyClock = std::chrono::steady_clock;

const std::string fakeSignal = KELO_BINARY_DIR "/tools/kelo-fake-signal/kelo-fake-signal";
constexpr int rounds = 40;

// Hands the offer of a dial to the bench and waits for the answer the bench got for it, so
// that every offer's handshake runs on and ends (refused at the hello: its credential is no
// pairing code), freeing its place among the listener's unauthenticated offers.
class OfferTaker final : public kk_link_ffi::RtcSignaler {
 public:
  void signal(std::string offerJson, std::shared_ptr<kk_link_ffi::SignalReply> reply) override {
    std::lock_guard guard(lock);
    offer = std::move(offerJson);
    pending = std::move(reply);
    changed.notify_all();
  }
  // The next offer; empty when none came within 10 s.
  std::string take() {
    std::unique_lock guard(lock);
    changed.wait_for(guard, std::chrono::seconds(10), [this] { return pending != nullptr; });
    return pending ? offer : "";
  }
  void answer(const std::optional<std::string>& answer) {
    std::shared_ptr<kk_link_ffi::SignalReply> reply;
    {
      std::lock_guard guard(lock);
      reply = std::exchange(pending, nullptr);
    }
    if (!reply) return;
    if (answer)
      reply->answer(*answer);
    else
      reply->fail("no answer");
  }

 private:
  std::mutex lock;
  std::condition_variable changed;
  std::string offer;
  std::shared_ptr<kk_link_ffi::SignalReply> pending;
};

double percentile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(q * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main() {
  if (!std::filesystem::exists(fakeSignal)) {
    std::fprintf(stderr, "kelo-fake-signal is not built\n");
    return 1;
  }
  Log::setSink([](std::string_view line) { if (std::getenv("KELO_BENCH_LOG")) std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); });
  auto folder = std::filesystem::temp_directory_path() / ("kelo-bench-signal-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  platform::Platform::setCurrent(std::make_shared<platform::VirtualDesktop>());

  FakeSignal server(fakeSignal, {"--plain"});
  auto listening = server.next("listening");
  if (!listening) {
    std::fprintf(stderr, "kelo-fake-signal did not start\n");
    return 1;
  }
  auto terminals = TerminalStore::make();
  auto access = std::make_shared<RemoteAccess>(
      folder.string(), Clock::real(), RemoteControl::shared(),
      Environment{{"KELO_PORTMAP", "off"},
                  {"KELO_SIGNAL_URL", "ws://127.0.0.1:" + std::to_string((*listening)["port"].get<int>())}});
  access->setTerminals(*terminals);
  LinkOptions options;
  options.port = 0;
  options.rtc = true;
  options.rtcPort = 0;
  options.bindAddresses = {"127.0.0.1"};
  access->setLinkOptions(options);
  access->start();
  // A paired device keeps the listener up whatever the refused hellos do to pairing.
  auto code = access->devices()->startPairing();
  access->devices()->pair(code.code, "bench-paired", "Bench Paired", std::nullopt);
  access->startPairing();
  if (!server.next("hello")) {
    std::fprintf(stderr, "the signalling client did not say hello\n");
    return 1;
  }
  for (int i = 0; i < 1000 && !access->json()["signal"]["connected"].get<bool>(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Json status = access->json();
  if (!status["signal"]["connected"].get<bool>() || !status["link"].is_object() || !status["link"].contains("rtc")) {
    std::fprintf(stderr, "no registered listener with WebRTC: %s\n", status.dump().c_str());
    return 1;
  }
  const std::string fingerprint = status["fingerprint"];

  kk_link_ffi::EndpointConfig config;
  config.role = kk_link_ffi::Role::client;
  config.secretKey = kk_link_ffi::generateLinkKey();
  config.bindIps = {"127.0.0.1"};
  config.rtcPort = 0;
  auto phone = kk_link_ffi::bindEndpoint(config);
  auto taker = std::make_shared<OfferTaker>();
  std::vector<double> bySignal, byRoute;
  int routeFailures = 0, signalFailures = 0;
  for (int round = 0; round < 2 * rounds + 4; ++round) {
    std::thread dial([&] {
      try {
        phone->dialRtc(taker, fingerprint,
                       kk_link_ffi::Hello{"pair 000000", {"bench-phone", "Bench Phone"}, {"t", "1"}, {}}, 5000);
      } catch (const std::exception&) {
        // Refused at the hello, as meant.
      }
    });
    std::string offer = taker->take();
    const bool warmUp = round < 4;
    std::optional<std::string> answer;
    if (offer.empty()) {
      ++(round % 2 == 0 ? routeFailures : signalFailures);
    } else if (round % 2 == 0) {
      HTTPRequest request;
      request.method = "POST";
      request.path = "/link/rtc";
      request.body = offer;
      auto start = SteadyClock::now();
      auto [code, headers, body] = Router::call(request);
      double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
      if (code == 200)
        answer = body;
      else if (routeFailures++ == 0)
        std::fprintf(stderr, "POST /link/rtc: %d %s\n", code, body.c_str());
      if (!warmUp) byRoute.push_back(ms);
    } else {
      std::string id = hexEncode(randomBytes(16));
      std::string message = JsonWriter::compact(
          Json{{"type", "rtc"}, {"id", id}, {"offer", parseJson(offer)}, {"from", "127.0.0.1"}});
      auto start = SteadyClock::now();
      server.send(message);
      std::optional<Json> reply;
      while ((reply = server.next("received"))) {
        const Json& json = (*reply)["json"];
        if (json.is_object() && json.value("id", "") == id) break;
      }
      double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
      if (reply && (*reply)["json"].value("type", "") == "rtc-answer")
        answer = JsonWriter::compact((*reply)["json"]["answer"]);
      else if (signalFailures++ == 0)
        std::fprintf(stderr, "through the server: %s\n", reply ? reply->dump().c_str() : "no reply");
      if (!warmUp) bySignal.push_back(ms);
    }
    taker->answer(answer);
    dial.join();
  }
  phone->close();
  access->stop();

  double signalP50 = percentile(bySignal, 0.5), signalP99 = percentile(bySignal, 0.99);
  double routeP50 = percentile(byRoute, 0.5), routeP99 = percentile(byRoute, 0.99);
  std::printf("offer through the signalling server (to its rtc-answer): p50 %.2f ms, p99 %.2f ms (%zu offers)\n",
              signalP50, signalP99, bySignal.size());
  std::printf("the same by POST /link/rtc:                             p50 %.2f ms, p99 %.2f ms (%zu offers)\n",
              routeP50, routeP99, byRoute.size());
  std::printf("signalling beyond the route: p50 %+.2f ms, p99 %+.2f ms; ratio p50 %.2f\n", signalP50 - routeP50,
              signalP99 - routeP99, signalP50 / routeP50);
  const int failures = routeFailures + signalFailures;
  if (failures) std::printf("%d offers by the route and %d through the server were not answered\n", routeFailures, signalFailures);
  std::filesystem::remove_all(folder);
  return failures ? 1 : 0;
}
