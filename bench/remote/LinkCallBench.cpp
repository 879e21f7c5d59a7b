// GET /status three ways in one run: over a paired phone's link session to the service's
// listener (the bridge: allow-list, device check, Router::handle through the call transport),
// as a bare facade call answered by a handler with the same answer, and over the Unix socket.
// Prints p50, p99 and calls per second of each and the link's ratio to the bare call.
//
// usage: kelo_bench_link_calls [calls, default 2000]

#include "base/Clock.h"
#include "base/Log.h"
#include "platform/Platform.h"
#include "platform/virtual/VirtualDesktop.h"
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
#include <functional>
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

void row(const char* what, const Figures& f) {
  std::printf("%-26s p50 %8.1f µs  p99 %8.1f µs  %8.0f calls/s\n", what, f.p50, f.p99, f.perSecond);
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (calls < 10) calls = 2000;
  Log::setSink([](std::string_view) {});
  platform::Platform::setCurrent(std::make_shared<platform::VirtualDesktop>());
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

  linked->close(0, "");
  server->stop();
  phone->close();
  socketServer.stop();
  std::filesystem::remove_all(folder);
  platform::Platform::setCurrent(nullptr);
  return 0;
}
