// GET /status three ways in one run: over a paired phone's link session to the service's
// listener (the bridge: allow-list, device check, Router::handle through the call transport),
// as a bare facade call answered by a handler with the same answer, and over the Unix socket.
// Prints p50, p99 and calls per second of each and the link's ratio to the bare call. Then
// pointer moves at 120 a second, as input datagrams on the link and as POST /input on the
// socket: the time from sending to the event posted on the virtual desktop (p50, p99).
//
// usage: kelo_bench_link_calls [calls, default 2000]

#include "base/async/Clock.h"
#include "base/Log.h"
#include "platform/Platform.h"
#include "platform/virtual/VirtualDesktop.h"
#include "server/accounts/RemoteControl.h"
#include "server/accounts/RemoteDevices.h"
#include "server/accounts/RemoteIdentity.h"
#include "server/host/http/HTTPServer.h"
#include "server/host/routes/Router.h"
#include "server/remote/LinkServer.h"
#include "support/UnixHTTP.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <condition_variable>
#include <cmath>
#include <functional>
#include <optional>
#include <mutex>
#include <thread>
#include <vector>

using namespace kelo;
using namespace kk_link_ffi;

namespace {

using Steady = std::chrono::steady_clock;

struct Figures {
  double p50 = 0, p99 = 0, perSecond = 0;
};

Figures measure(int calls, const std::function<void()>& call) {
  std::vector<double> us;
  us.reserve(calls);
  auto start = Steady::now();
  for (int i = 0; i < calls; ++i) {
    auto a = Steady::now();
    call();
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - a).count());
  }
  double seconds = std::chrono::duration<double>(Steady::now() - start).count();
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))]; };
  return {at(0.5), at(0.99), calls / seconds};
}

class AcceptAll : public Authenticator {
 public:
  void authenticate(AuthRequest, std::shared_ptr<AuthReply> reply) override { reply->accept("null"); }
};

// Answers every call with the service's own GET /status body, made once: in one reply, or
// as the service's call bridge writes it (head, body, finish, each waited for on a thread of
// the call's own).
class SameAnswer : public RpcHandler {
 public:
  SameAnswer(std::string body, bool streamed) : body_(std::move(body)), streamed_(streamed) {}
  void handle(std::shared_ptr<LinkSession>, RpcRequest, Bytes, std::shared_ptr<RpcResponder> r) override {
    if (!streamed_) {
      r->respond(200, {{"content-type", "application/json"}}, body_, [r](Result<void>) {});
      return;
    }
    std::thread([r, body = body_] {
      try {
        r->head(200, {{"content-type", "application/json"}});
        r->write(body);
        r->finish();
      } catch (const LinkError&) {
      }
    }).detach();
  }

 private:
  const std::string body_;
  const bool streamed_;
};

EndpointConfig loopback(Role role) {
  EndpointConfig c;
  c.role = role;
  c.secretKey = generateLinkKey();
  c.bindIps = {"127.0.0.1"};
  return c;
}

// When each posted pointer move arrived, by the move's number (read back from its x).
struct Arrivals {
  std::mutex lock;
  std::condition_variable changed;
  double width = 1;  // of the main display, in points
  std::vector<std::optional<Steady::time_point>> at = std::vector<std::optional<Steady::time_point>>(1000);
  size_t seen = 0;
  void add(platform::GlobalPoint point) {
    std::lock_guard guard(lock);
    long i = std::lround((point.x / width - 0.1) / 0.0008);
    if (i < 0 || i >= static_cast<long>(at.size()) || at[static_cast<size_t>(i)]) return;
    at[static_cast<size_t>(i)] = Steady::now();
    ++seen;
    changed.notify_all();
  }
  void reset() {
    std::lock_guard guard(lock);
    at.assign(at.size(), std::nullopt);
    seen = 0;
  }
};

// Every move lands on its own pixel, so its arrival names it.
std::string moveJSON(int i) {
  return R"({"type":"move","x":)" + std::to_string(0.1 + 0.0008 * i) + R"(,"y":0.5,"seq":)" + std::to_string(i + 1) + "}";
}

// Sends `count` moves 1/120 s apart with `send(i)`; the latency of each from its send to its
// arrival; `perSecond` holds how many arrived.
Figures moves(Arrivals& arrivals, int count, const std::function<void(int)>& send) {
  arrivals.reset();
  std::vector<Steady::time_point> sent;
  auto next = Steady::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(next);
    sent.push_back(Steady::now());
    send(i);
    next += std::chrono::microseconds(8333);
  }
  std::unique_lock guard(arrivals.lock);
  arrivals.changed.wait_for(guard, std::chrono::seconds(5), [&] { return arrivals.seen >= sent.size(); });
  std::vector<double> us;
  for (size_t i = 0; i < sent.size(); ++i)
    if (arrivals.at[i]) us.push_back(std::chrono::duration<double, std::micro>(*arrivals.at[i] - sent[i]).count());
  if (us.empty()) return {};
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))]; };
  return {at(0.5), at(0.99), static_cast<double>(us.size())};
}

void row(const char* what, const Figures& f) {
  std::printf("%-26s p50 %8.1f µs  p99 %8.1f µs  %8.0f calls/s\n", what, f.p50, f.p99, f.perSecond);
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (calls < 10) calls = 2000;
  Log::setSink([](std::string_view) {});
  auto desktop = std::make_shared<platform::VirtualDesktop>();
  Arrivals arrivals;
  desktop->virtualInput().setPointerMoved([&arrivals](platform::GlobalPoint p) { arrivals.add(p); });
  platform::Platform::setCurrent(desktop);
  std::string pattern = (std::filesystem::temp_directory_path() / "kelo-bench-link-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const std::string folder = pattern;

  HTTPServer socketServer(folder + "/s.sock", Router::handle);
  socketServer.start();

  ManualClock clock;
  RemoteDevices devices(folder + "/devices.json", clock);
  RemoteIdentity identity = RemoteIdentity::loadOrCreate(folder);
  LinkOptions options;
  options.port = 0;
  options.rtc = false;
  options.bindAddresses = {"127.0.0.1"};
  auto server = std::make_shared<LinkServer>(options, LinkServer::Mode{&devices, nullptr},
                                             LinkServerIdentity{"bench", "Bench Mac", identity.signingKey}, folder, clock);
  server->start();
  std::optional<Json> status;
  for (auto until = Steady::now() + std::chrono::seconds(10); Steady::now() < until;) {
    status = server->statusJSON();
    if (status && status->value("port", 0) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!status || status->value("port", 0) == 0) {
    std::fprintf(stderr, "the link listener did not start\n");
    return 1;
  }
  auto phone = bindEndpoint(loopback(Role::client));
  DialTarget target{(*status)["id"], {}, {"127.0.0.1:" + std::to_string((*status)["port"].get<int>())}};
  auto linked = phone->dial(target, Hello{"pair " + devices.startPairing().code, {"bench-phone-01", "Bench"}, {"b", "1"}, {}},
                            5000);

  // The listener stores the session's peer right after accepting it.
  for (auto until = Steady::now() + std::chrono::seconds(5); !server->peer(linked->id()) && Steady::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string body = linked->request({"GET", "/status", {}, false}, "")->readAll(1 << 20);
  struct Bare {
    std::shared_ptr<LinkEndpoint> server, phone;
    std::shared_ptr<LinkListener> listener;
    std::shared_ptr<LinkSession> session, accepted;
    Bare(const std::string& body, bool streamed) {
      server = bindEndpoint(loopback(Role::server));
      listener = server->listen({{server->id(), "bench", "linux"}, {}, std::nullopt, std::nullopt, false, std::nullopt, false},
                                std::make_shared<AcceptAll>(), std::make_shared<SameAnswer>(body, streamed));
      phone = bindEndpoint(loopback(Role::client));
      session = phone->dial({server->id(), {}, {"127.0.0.1:" + std::to_string(server->port())}},
                            Hello{"bench", {"bench-phone-02", "Bench"}, {"b", "1"}, {}}, 5000);
      accepted = listener->accept();
    }
    ~Bare() {
      session->close(0, "");
      phone->close();
      server->close();
    }
  };
  Bare bareOne(body, false), bareStreamed(body, true);
  auto& bare = bareOne.session;

  std::printf("GET /status (%zu-byte answer), %d calls each, one after another\n", body.size(), calls);
  Figures link = measure(calls, [&] { linked->request({"GET", "/status", {}, false}, "")->readAll(1 << 20); });
  Figures plain = measure(calls, [&] { bare->request({"GET", "/status", {}, false}, "")->readAll(1 << 20); });
  Figures streamed =
      measure(calls, [&] { bareStreamed.session->request({"GET", "/status", {}, false}, "")->readAll(1 << 20); });
  Figures socket = measure(calls, [&] { unixHTTP(folder + "/s.sock", "GET", "/status"); });
  row("over the link", link);
  row("bare facade call", plain);
  row("bare, head/body/finish", streamed);
  row("Unix socket", socket);
  std::printf("link / bare: p50 %.2f, p99 %.2f, calls/s %.2f\n", link.p50 / plain.p50, link.p99 / plain.p99,
              link.perSecond / plain.perSecond);

  linked->sendControl(R"({"t":"control.take"})");
  while (auto text = linked->recvControl()) {
    Json m = parseJson(*text);
    if (m.is_object() && m.value("t", "") == "control" && m.value("granted", false)) break;
  }
  {
    auto displays = desktop->displays().active();
    std::lock_guard guard(arrivals.lock);
    for (const auto& d : displays)
      if (d.main) arrivals.width = d.width;
  }
  const int count = 600;
  Figures overLink = moves(arrivals, count, [&](int i) { linked->sendInput(InputKind::move, moveJSON(i)); });
  RemoteControl::shared().releaseAny("bench");
  // POST /input answers once the event is posted: its round trip is the socket's figure.
  std::vector<double> socketUs;
  auto next = Steady::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(next);
    auto a = Steady::now();
    unixHTTP(folder + "/s.sock", "POST", "/input", moveJSON(i));
    socketUs.push_back(std::chrono::duration<double, std::micro>(Steady::now() - a).count());
    next += std::chrono::microseconds(8333);
  }
  std::sort(socketUs.begin(), socketUs.end());
  Figures overSocket{socketUs[socketUs.size() / 2], socketUs[socketUs.size() * 99 / 100], static_cast<double>(count)};
  std::printf("pointer moves at 120/s, send to posted (%d each):\n", count);
  std::printf("%-26s p50 %8.1f µs  p99 %8.1f µs  (%0.f posted)\n", "input datagrams", overLink.p50, overLink.p99,
              overLink.perSecond);
  std::printf("%-26s p50 %8.1f µs  p99 %8.1f µs  (%0.f answered)\n", "POST /input", overSocket.p50, overSocket.p99,
              overSocket.perSecond);

  linked->close(0, "");
  server->stop();
  phone->close();
  socketServer.stop();
  std::filesystem::remove_all(folder);
  platform::Platform::setCurrent(nullptr);
  return 0;
}
