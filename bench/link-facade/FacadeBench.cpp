// The link facade beside the bare link core, over one loopback session each, in one run: call
// round trip and calls per second, an 8 MB request body, the media calls' own cost at 60 fps
// and 4 MB/s with the transport congested, and handshakes per second.

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "link/core/Log.h"
#include "link/core/async/Runtime.h"
#include "link/core/endpoint/Binding.h"
#include "link/core/server/Listener.h"
#include "link/core/session/Rpc.h"
#include "link/facade/KeloLink.h"

namespace core = kk_link;
namespace ffi = kk_link_ffi;
using Clock = std::chrono::steady_clock;

namespace {

template <class T>
T runTask(asio::awaitable<T> task) {
  return asio::co_spawn(core::runtime::runtime().executor(), std::move(task), asio::use_future).get();
}

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Figures {
  std::vector<double> v;
  double pct(double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
  }
};

// ---- the bare core
class CoreAccept : public core::server::Authenticator {
 public:
  asio::awaitable<core::server::AuthDecision> authenticate(core::server::AuthRequest) override {
    co_return core::server::AuthAccept{};
  }
};
class CoreStatus : public core::rpc::RpcHandler {
 public:
  asio::awaitable<void> handle(core::session::Session, core::rpc::RpcRequest, std::string body,
                               std::unique_ptr<core::rpc::RpcResponder> r) override {
    core::rpc::Headers none;
    std::string answer = body.empty() ? R"({"ok":true})" : std::to_string(body.size());
    co_await r->respond(200, none, answer);
  }
};

std::shared_ptr<core::endpoint::Endpoint> coreBind(core::endpoint::Role role) {
  core::endpoint::EndpointConfig c;
  c.role = role;
  c.secretKey = core::binding::generate_link_key();
  c.bindIps = {asio::ip::make_address("127.0.0.1")};
  return runTask(core::endpoint::Endpoint::bind(c));
}

// ---- the facade
class Accept : public ffi::Authenticator {
 public:
  void authenticate(ffi::AuthRequest, std::shared_ptr<ffi::AuthReply> reply) override { reply->accept("null"); }
};
class Status : public ffi::RpcHandler {
 public:
  void handle(std::shared_ptr<ffi::LinkSession>, ffi::RpcRequest, ffi::Bytes body,
              std::shared_ptr<ffi::RpcResponder> r) override {
    std::string answer = body.empty() ? R"({"ok":true})" : std::to_string(body.size());
    r->respond(200, {}, answer, [r](ffi::Result<void>) {});
  }
};

ffi::EndpointConfig ffiConfig(ffi::Role role) {
  ffi::EndpointConfig c;
  c.role = role;
  c.secretKey = ffi::generateLinkKey();
  c.bindIps = {"127.0.0.1"};
  return c;
}

const ffi::Hello kHello{"bench", {"bench-phone", "Bench"}, {"bench", "1"}, {}};

void row(const char* what, double facade, double bare, const char* unit) {
  std::printf("%-34s facade %10.1f %-8s core %10.1f %-8s ratio %.2f\n", what, facade, unit, bare, unit,
              bare > 0 ? facade / bare : 0);
}

}  // namespace

int main() {
  core::log::set_log_sink(std::make_shared<const core::log::LogSink>([](core::log::LogLevel, std::string_view) {}));
  const int calls = 2000;

  // Core session.
  auto cs = coreBind(core::endpoint::Role::server), cc = coreBind(core::endpoint::Role::client);
  auto o = core::server::ServerOptions::make({cs->id(), "bench", "linux"}, std::make_shared<CoreAccept>());
  o.rpcHandler = std::make_shared<CoreStatus>();
  auto coreListener = core::server::listen(cs, std::move(o));
  core::session::Session coreClient = runTask(core::client::dial(cc, cs->addr_info(), {"bench", {"p", "P"}, {"b", "1"}, {}}, {}));
  core::session::Session coreServer = *runTask(coreListener.next());

  // Facade session.
  auto fs = ffi::bindEndpoint(ffiConfig(ffi::Role::server)), fc = ffi::bindEndpoint(ffiConfig(ffi::Role::client));
  auto listener = fs->listen({{fs->id(), "bench", "linux"}, {}, std::nullopt, std::nullopt, false, std::nullopt, false},
                             std::make_shared<Accept>(), std::make_shared<Status>());
  ffi::DialTarget target{fs->id(), {}, {"127.0.0.1:" + std::to_string(fs->port())}};
  auto ffiClient = fc->dial(target, kHello, std::nullopt);
  auto ffiServer = listener->accept();

  // Calls: the core from a task on its runtime, the facade from a service thread.
  Figures coreRt, ffiRt;
  auto t0 = Clock::now();
  runTask([&]() -> asio::awaitable<void> {
    for (int i = 0; i < calls; ++i) {
      auto a = Clock::now();
      core::rpc::RpcRequest req{"GET", "/status", {}, false};
      std::string none;
      auto r = co_await core::rpc::request(coreClient, req, none);
      co_await r.body.read_all(1 << 16);
      coreRt.v.push_back(us(Clock::now() - a));
    }
  }());
  double coreRate = calls / std::chrono::duration<double>(Clock::now() - t0).count();
  t0 = Clock::now();
  for (int i = 0; i < calls; ++i) {
    auto a = Clock::now();
    ffiClient->request({"GET", "/status", {}, false}, "")->readAll(1 << 16);
    ffiRt.v.push_back(us(Clock::now() - a));
  }
  double ffiRate = calls / std::chrono::duration<double>(Clock::now() - t0).count();
  // The core as a service thread would meet it: one blocking hop onto the runtime per call.
  Figures hopRt;
  for (int i = 0; i < calls; ++i) {
    auto a = Clock::now();
    runTask([&]() -> asio::awaitable<void> {
      core::rpc::RpcRequest req{"GET", "/status", {}, false};
      std::string none;
      auto r = co_await core::rpc::request(coreClient, req, none);
      co_await r.body.read_all(1 << 16);
    }());
    hopRt.v.push_back(us(Clock::now() - a));
  }
  row("call round trip p50", ffiRt.pct(0.5), coreRt.pct(0.5), "us");
  row("call p50 vs core from a thread", ffiRt.pct(0.5), hopRt.pct(0.5), "us");
  row("call p99 vs core from a thread", ffiRt.pct(0.99), hopRt.pct(0.99), "us");
  row("call round trip p99", ffiRt.pct(0.99), coreRt.pct(0.99), "us");
  row("calls per second", ffiRate, coreRate, "calls/s");

  // An 8 MB request body.
  std::string body(8'000'000, 'b');
  auto a = Clock::now();
  runTask([&]() -> asio::awaitable<void> {
    core::rpc::RpcRequest req{"POST", "/status", {}, false};
    auto r = co_await core::rpc::request(coreClient, req, body);
    co_await r.body.read_all(1 << 16);
  }());
  double coreBig = us(Clock::now() - a) / 1000;
  a = Clock::now();
  ffiClient->request({"POST", "/status", {}, false}, body)->readAll(1 << 16);
  double ffiBig = us(Clock::now() - a) / 1000;
  row("8 MB request body", ffiBig, coreBig, "ms");

  // Media calls at 60 fps and 4 MB/s (66,667-byte frames against a start rate of 3.5 Mbit/s, so
  // the way is congested), audio every 20 ms, input from the client every frame: 2 s each.
  auto mediaRun = [](std::function<uint32_t(const std::string&)> frame, std::function<uint32_t()> audio,
                     std::function<uint32_t()> input, std::function<bool()> can, Figures* out) {
    std::string au(66'667, 'v');
    auto next = Clock::now();
    for (int tick = 0; tick < 120; ++tick) {
      next += std::chrono::microseconds(16'667);
      std::this_thread::sleep_until(next);
      auto b = Clock::now();
      can();
      out[3].v.push_back(us(Clock::now() - b));
      b = Clock::now();
      frame(au);
      out[0].v.push_back(us(Clock::now() - b));
      if (tick % 1 == 0) {
        b = Clock::now();
        audio();
        out[1].v.push_back(us(Clock::now() - b));
      }
      b = Clock::now();
      input();
      out[2].v.push_back(us(Clock::now() - b));
    }
  };
  Figures coreMedia[4], ffiMedia[4];
  coreServer.media().open_video(1);
  coreServer.media().open_audio(1);
  coreClient.media().open_video(1);
  kk_link_media::wire::FrameMeta meta;
  meta.width = 1280;
  meta.height = 720;
  mediaRun([&](const std::string& au) { return coreServer.media().send_frame(1, meta, au); },
           [&] { return coreServer.media().send_audio(1, coreServer.media_now_us(), std::string(120, 'a')); },
           [&] { return coreClient.media().send_input(1, R"({"type":"move","x":1,"y":2})"); },
           [&] { return coreServer.can_send_frame(1); }, coreMedia);
  ffiServer->openVideo(1);
  ffiServer->openAudio(1);
  ffiClient->openVideo(1);
  ffi::FrameMeta fmeta{ffi::Codec::h264, ffi::FrameKind::delta, 1280, 720, 0, 0, 0};
  mediaRun([&](const std::string& au) { return ffiServer->sendFrame(1, fmeta, au); },
           [&] { return ffiServer->sendAudio(1, ffiServer->mediaNowUs(), std::string(120, 'a')); },
           [&] { return ffiClient->sendInput(ffi::InputKind::move, R"({"type":"move","x":1,"y":2})"); },
           [&] { return ffiServer->canSendFrame(1); }, ffiMedia);
  const char* names[] = {"sendFrame", "sendAudio", "sendInput", "canSendFrame"};
  for (int i = 0; i < 4; ++i) {
    std::string p50 = std::string(names[i]) + " p50", p99 = std::string(names[i]) + " p99";
    row(p50.c_str(), ffiMedia[i].pct(0.5), coreMedia[i].pct(0.5), "us");
    row(p99.c_str(), ffiMedia[i].pct(0.99), coreMedia[i].pct(0.99), "us");
  }
  std::printf("media queue at the end: facade gate %s, core gate %s\n", ffiServer->canSendFrame(1) ? "open" : "closed",
              coreServer.can_send_frame(1) ? "open" : "closed");

  // Handshakes: dial, welcome, close.
  const int dials = 100;
  a = Clock::now();
  for (int i = 0; i < dials; ++i) {
    runTask([&]() -> asio::awaitable<void> {
      // Named: GCC 12 may destroy co_await temporaries twice.
      core::session::Hello hello{"bench", {"p", "P"}, {"b", "1"}, {}};
      core::endpoint::AddrInfo to = cs->addr_info();
      core::client::DialOptions options;
      core::session::Session s = co_await core::client::dial(cc, to, hello, options);
      std::string reason;
      co_await s.close(core::session::CloseCode::normal, reason);
    }());
    runTask(coreListener.next());
  }
  double coreDials = dials / std::chrono::duration<double>(Clock::now() - a).count();
  a = Clock::now();
  for (int i = 0; i < dials; ++i) {
    auto s = fc->dial(target, kHello, std::nullopt);
    s->close(0, "");
    listener->accept();
  }
  double ffiDials = dials / std::chrono::duration<double>(Clock::now() - a).count();
  row("handshakes per second", ffiDials, coreDials, "/s");

  coreClient.inner()->close_now(core::session::CloseCode::normal, "");
  ffiClient->close(0, "");
  fc->close();
  fs->close();
  cc->close();
  cs->close();
  ffi::shutdownLink();
  return 0;
}
