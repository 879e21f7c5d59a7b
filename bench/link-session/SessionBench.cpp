// Link sessions on loopback: calls per second and call round trip, media frames delivered at
// 20 Mbit/s and 60 fps with the input round trip, and the speed probe's measured rate.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

#include "link/core/endpoint/Binding.h"
#include "link/core/async/ClockWait.h"
#include "link/core/server/Listener.h"
#include "link/core/Log.h"
#include "link/core/session/Probe.h"
#include "link/core/async/Runtime.h"

using namespace kk_link;
using Clock = std::chrono::steady_clock;

namespace {

template <class T>
T runTask(asio::awaitable<T> task) {
  return asio::co_spawn(runtime::runtime().executor(), std::move(task), asio::use_future).get();
}

class Accept : public server::Authenticator {
 public:
  asio::awaitable<server::AuthDecision> authenticate(server::AuthRequest) override { co_return server::AuthAccept{}; }
};

class Status : public rpc::RpcHandler {
 public:
  asio::awaitable<void> handle(session::Session, rpc::RpcRequest, std::string, std::unique_ptr<rpc::RpcResponder> r) override {
    rpc::Headers none;
    std::string body = R"({"ok":true})";
    co_await r->respond(200, none, body);
  }
};

double pct(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

std::shared_ptr<endpoint::Endpoint> bindOn(endpoint::Role role) {
  endpoint::EndpointConfig c;
  c.role = role;
  c.secretKey = binding::generate_link_key();
  c.bindIps = {asio::ip::make_address("127.0.0.1")};
  return runTask(endpoint::Endpoint::bind(c));
}

asio::awaitable<void> calls(session::Session c) {
  std::vector<double> ms;
  auto start = Clock::now();
  const int n = 2000;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    rpc::RpcRequest req{"GET", "/status", {}, false};
    std::string none;
    auto r = co_await rpc::request(c, req, none);
    co_await r.body.read_all(1 << 16);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("calls: %d in %.2f s = %.0f calls/s, round trip p50 %.3f ms p99 %.3f ms\n", n, secs, n / secs, pct(ms, 0.5),
              pct(ms, 0.99));
}

asio::awaitable<void> mediaRun(session::Session c, session::Session s) {
  s.media().open_video(1);
  c.media().open_video(1);
  auto frames = std::make_shared<std::atomic<uint64_t>>(0);
  auto lastFrameAt = std::make_shared<std::atomic<Clock::time_point>>(Clock::now());
  auto sentAt = std::make_shared<std::map<uint32_t, Clock::time_point>>();
  auto inputMs = std::make_shared<std::vector<double>>();
  auto mutex = std::make_shared<std::mutex>();
  asio::co_spawn(runtime::runtime().executor(),
                 [](session::Session c, auto frames, auto lastFrameAt, auto sentAt, auto inputMs,
                    auto mutex) -> asio::awaitable<void> {
                   while (auto e = co_await c.next_client_event()) {
                     if (auto* f = std::get_if<kk_link_media::client::VideoFrame>(&*e)) {
                       frames->fetch_add(1);
                       lastFrameAt->store(Clock::now());
                       c.media().frame_decoded(f->stream, f->frame, true);
                     } else if (auto* a = std::get_if<kk_link_media::client::InputAcked>(&*e)) {
                       std::lock_guard lock(*mutex);
                       for (auto it = sentAt->begin(); it != sentAt->end() && it->first <= a->through;) {
                         inputMs->push_back(std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
                         it = sentAt->erase(it);
                       }
                     }
                   }
                 }(c, frames, lastFrameAt, sentAt, inputMs, mutex),
                 asio::detached);
  std::string au(20'000'000 / 8 / 60, 'v');
  auto start = Clock::now();
  uint64_t sent = 0;
  for (int i = 0; i < 60 * 5; ++i) {
    // Paced on the schedule, so time spent sending does not slow the rate down.
    double ahead = std::chrono::duration<double>(start + std::chrono::microseconds(i * 1'000'000 / 60) - Clock::now()).count();
    if (ahead > 0) co_await runtime::sleep_for(ahead);
    kk_link_media::wire::FrameMeta meta;
    meta.kind = i % 120 == 0 ? kk_link_media::wire::FrameKind::key : kk_link_media::wire::FrameKind::delta;
    try {
      s.media().send_frame(1, meta, au);
      ++sent;
    } catch (const std::exception&) {
    }
    if (i % 3 == 0) {
      uint32_t seq = c.media().send_input(0, R"({"k":"a"})");
      std::lock_guard lock(*mutex);
      (*sentAt)[seq] = Clock::now();
    }
  }
  co_await runtime::sleep_for(0.5);
  // Delivered per second from the first send to the last delivery.
  double secs = std::chrono::duration<double>(lastFrameAt->load() - start).count();
  std::lock_guard lock(*mutex);
  std::printf("media: %llu frames of %zu bytes sent, %llu delivered = %.1f frames/s; input round trip p50 %.3f ms p99 %.3f ms (%zu)\n",
              (unsigned long long)sent, au.size(), (unsigned long long)frames->load(), double(frames->load()) / secs,
              pct(*inputMs, 0.5), pct(*inputMs, 0.99), inputMs->size());
  s.media().close_video(1);
  c.media().close_video(1);
}

asio::awaitable<void> probeRun(session::Session c) {
  probe::ProbeReport r = co_await probe::run(c, 3000);
  std::printf("probe: %s\n", kelo::JsonWriter::compact(r.to_json()).c_str());
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  log::set_log_sink(std::make_shared<const log::LogSink>([](log::LogLevel, std::string_view) {}));
  auto server = bindOn(endpoint::Role::server);
  auto client = bindOn(endpoint::Role::client);
  auto o = server::ServerOptions::make({server->id(), "bench", "linux"}, std::make_shared<Accept>());
  o.rpcHandler = std::make_shared<Status>();
  auto listener = server::listen(server, std::move(o));
  session::Session c = runTask(client::dial(client, server->addr_info(), session::Hello{}, client::DialOptions{}));
  session::Session s = *runTask(listener.next());
  runTask(calls(c));
  runTask(mediaRun(c, s));
  runTask(probeRun(c));
  std::string reason = "bench done";
  runTask(c.close(session::CloseCode::normal, reason));
  runTask(s.wait_closed());
  client->close();
  server->close();
  kk_link::runtime::shutdown();
  return 0;
}
