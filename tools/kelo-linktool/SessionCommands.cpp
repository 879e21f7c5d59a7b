// kelo-linktool session subcommands:
//
//   serve      --key FILE --credential TEXT [--bind IP] [--port N] [--route PATH=BODY]...
//              [--media SECONDS] [--no-loopback-exemption]
//   call       --key FILE --id ID --addr IP:PORT --credential TEXT [--method M] [--path P]
//   media-test --key FILE --id ID --addr IP:PORT --credential TEXT [--seconds N]
//   probe      --key FILE --id ID --addr IP:PORT --credential TEXT [--ms N]
//
// The client subcommands also take [--connect-ms N] (how long the dial may take; a blocked
// source gets no answer at all, so only this ends its wait).

#include "SessionCommands.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "base/text/Encoding.h"
#include "base/system/PrivateFile.h"
#include "link/core/async/ClockWait.h"
#include "link/core/server/Listener.h"
#include "link/core/Log.h"
#include "link/core/session/Probe.h"
#include "link/core/session/Rpc.h"
#include "link/core/async/Runtime.h"

using namespace kk_link;

namespace {

struct Args {
  std::map<std::string, std::string> one;
  std::vector<std::string> routes;
  bool has(const std::string& k) const { return one.count(k) != 0; }
  std::string get(const std::string& k, const std::string& def = "") const { return has(k) ? one.at(k) : def; }
};

Args parse(int argc, char** argv) {
  static const std::set<std::string> valued = {"--key",    "--credential", "--bind",   "--port", "--route",
                                               "--media",  "--id",         "--addr",   "--method", "--path",
                                               "--seconds", "--ms",        "--connect-ms", "--relay", "--relay-ca"};
  Args a;
  for (int i = 2; i < argc; ++i) {
    std::string k = argv[i];
    if (k == "--no-loopback-exemption") {
      a.one[k] = "1";
    } else if (valued.count(k) && i + 1 < argc) {
      if (k == "--route") a.routes.push_back(argv[++i]);
      else a.one[k] = argv[++i];
    } else {
      throw std::invalid_argument("unexpected argument " + k);
    }
  }
  return a;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string readKey(const std::string& path) {
  std::string key = kelo::readFile(path);
  if (key.size() != 32) throw error::LinkError(error::ErrorKind::Io, path + ": not a 32-byte link key");
  return key;
}

template <class T>
T runTask(asio::awaitable<T> task) {
  return asio::co_spawn(runtime::runtime().executor(), std::move(task), asio::use_future).get();
}

void installLogSink() {
  log::set_log_sink(std::make_shared<const log::LogSink>([](log::LogLevel level, std::string_view text) {
    if (level < log::LogLevel::info) return;
    std::printf("[%s] %.*s\n", log::level_name(level), int(text.size()), text.data());
    std::fflush(stdout);
  }));
}

class CredentialCheck : public server::Authenticator {
 public:
  explicit CredentialCheck(std::string c) : credential_(std::move(c)) {}
  asio::awaitable<server::AuthDecision> authenticate(server::AuthRequest r) override {
    if (r.hello.credential == credential_) co_return server::AuthAccept{kelo::Json(r.hello.device.name), std::nullopt};
    co_return server::AuthDeny{error::DenyCode::unauthorized, "wrong credential"};
  }

 private:
  std::string credential_;
};

class RouteTable : public rpc::RpcHandler {
 public:
  explicit RouteTable(const std::vector<std::string>& routes) {
    for (const auto& r : routes) {
      size_t eq = r.find('=');
      if (eq == std::string::npos) throw std::invalid_argument("--route takes PATH=BODY");
      bodies_[r.substr(0, eq)] = r.substr(eq + 1);
    }
  }
  asio::awaitable<void> handle(session::Session, rpc::RpcRequest req, std::string,
                               std::unique_ptr<rpc::RpcResponder> responder) override {
    std::string path = req.path.substr(0, req.path.find('?'));
    auto it = bodies_.find(path);
    if (it == bodies_.end()) {
      std::string message = "no route " + path;
      co_await rpc::respond_error(*responder, 404, message);
      co_return;
    }
    rpc::Headers headers;
    headers["content-type"] = "application/json";
    co_await responder->respond(200, headers, it->second);
  }

 private:
  std::map<std::string, std::string> bodies_;
};

// Streams synthetic video, audio and cursor updates for `seconds`, printing what arrives.
asio::awaitable<void> streamMedia(session::Session s, double seconds) {
  s.media().open_video(1);
  s.media().open_audio(2);
  // Shared with the reader, which can outlive this task. A receiver that lost a picture asks
  // for a key (or a recovery) picture: the next one is a key, as a real encoder's would be.
  struct Heard {
    std::atomic<uint64_t> inputs{0};
    std::atomic<bool> keyWanted{false};
  };
  auto heard = std::make_shared<Heard>();
  asio::co_spawn(
      runtime::runtime().executor(),
      [](session::Session s, std::shared_ptr<Heard> heard) -> asio::awaitable<void> {
        while (auto e = co_await s.next_server_event()) {
          if (std::holds_alternative<kk_link_media::server::InputReceived>(*e)) heard->inputs.fetch_add(1);
          if (std::holds_alternative<kk_link_media::server::KeyframeNeeded>(*e) ||
              std::holds_alternative<kk_link_media::server::RecoveryNeeded>(*e))
            heard->keyWanted = true;
        }
      }(s, heard),
      asio::detached);
  double start = runtime::clock().now(), nextPrint = start + 1;
  uint64_t frames = 0, tick = 0;
  std::string au(60'000, '\0');
  while (!s.is_closed() && runtime::clock().now() - start < seconds) {
    co_await runtime::sleep_for(1.0 / 60);
    ++tick;
    auto gate = s.send_gate(1);
    if (gate && gate->open) {
      kk_link_media::wire::FrameMeta meta;
      bool key = frames % 120 == 0 || heard->keyWanted.exchange(false);
      meta.kind = key ? kk_link_media::wire::FrameKind::key : kk_link_media::wire::FrameKind::delta;
      meta.width = 1280;
      meta.height = 720;
      meta.captureUs = uint64_t(runtime::clock().wallMillis()) * 1000;
      size_t size = std::clamp<size_t>(gate->targetBps / 8 / 60, 1'000, au.size());
      try {
        s.media().send_frame(1, meta, std::string_view(au.data(), size));
        ++frames;
      } catch (const std::exception&) {
      }
    }
    s.media().send_audio(2, s.media_now_us(), std::string(120, 'a'));
    if (tick % 6 == 0) s.media().send_cursor(3, R"({"x":10,"y":20})");
    if (runtime::clock().now() >= nextPrint) {
      nextPrint += 1;
      say("server: frames " + std::to_string(frames) + ", inputs " + std::to_string(heard->inputs.load()) + " | " + s.stats().line());
    }
  }
  say("server: sent " + std::to_string(frames) + " frames, received " + std::to_string(heard->inputs.load()) + " inputs");
  std::string reason = "media test done";
  co_await s.close(session::CloseCode::normal, reason);
}

void relayOptions(const Args& a, endpoint::EndpointConfig& c) {
  if (a.has("--relay")) c.relays = {a.get("--relay")};
  if (a.has("--relay-ca")) c.relayCa = a.get("--relay-ca");
}

// Prints each address record as "addr {json}", the first one too, while the watch lasts.
void printRecords(sync::Watch<endpoint::AddrInfo>::Receiver receiver) {
  asio::co_spawn(runtime::runtime().executor(), [](auto watch) -> asio::awaitable<void> {
    say("addr " + watch.borrow().to_json().dump());
    while (co_await watch.changed()) say("addr " + watch.borrow().to_json().dump());
  }(std::move(receiver)), asio::detached);
}

int serve(const Args& a) {
  installLogSink();
  endpoint::EndpointConfig c;
  c.role = endpoint::Role::server;
  c.secretKey = readKey(a.get("--key"));
  if (a.has("--port")) c.port = uint16_t(std::stoi(a.get("--port")));
  c.bindIps = {asio::ip::make_address(a.get("--bind", "127.0.0.1"))};
  c.guard.exemptLoopback = !a.has("--no-loopback-exemption");
  relayOptions(a, c);
  auto ep = runTask(endpoint::Endpoint::bind(c));
  auto o = server::ServerOptions::make({ep->id(), "linktool", "linux"}, std::make_shared<CredentialCheck>(a.get("--credential")));
  o.rpcHandler = std::make_shared<RouteTable>(a.routes);
  double media = a.has("--media") ? std::stod(a.get("--media")) : 0;
  auto listener = server::listen(ep, std::move(o));
  auto info = ep->addr_info();
  say("listening " + info.id + " " + (info.direct.empty() ? "" : info.direct.front()));
  printRecords(ep->watch_addr_info());
  std::vector<session::Session> sessions;  // kept so their calls are served
  runTask([&]() -> asio::awaitable<void> {
    while (auto s = co_await listener.next()) {
      say("session " + kelo::escapeForLog(s->hello().device.name));
      sessions.push_back(*s);
      if (media > 0) asio::co_spawn(runtime::runtime().executor(), streamMedia(*s, media), asio::detached);
    }
  }());
  ep->close();
  return 0;
}

session::Hello helloFrom(const Args& a) {
  session::Hello h;
  h.credential = a.get("--credential");
  h.device = {"linktool-client", "linktool"};
  h.app = {"kelo-linktool", "1"};
  return h;
}

// Binds a client endpoint, dials and runs `body`; prints the error and answers 1 on failure.
template <class Body>
int withSession(const Args& a, Body body) {
  endpoint::EndpointConfig c;
  c.role = endpoint::Role::client;
  c.secretKey = readKey(a.get("--key"));
  c.bindIps = {asio::ip::make_address(a.get("--bind", "127.0.0.1"))};
  relayOptions(a, c);
  auto ep = runTask(endpoint::Endpoint::bind(c));
  endpoint::AddrInfo target{a.get("--id"), c.relays, {}};
  if (a.has("--addr")) target.direct.push_back(a.get("--addr"));
  int status = 0;
  try {
    runTask([&]() -> asio::awaitable<void> {
      session::Hello hello = helloFrom(a);  // named: GCC 12 may destroy co_await temporaries twice
      client::DialOptions options;
      if (a.has("--connect-ms")) options.connectTimeout = double(std::stoull(a.get("--connect-ms"))) / 1000.0;
      session::Session s = co_await client::dial(ep, target, hello, options);
      co_await body(s);
      std::string reason = "done";
      co_await s.close(session::CloseCode::normal, reason);
      session::CloseInfo info = co_await s.wait_closed();
      say("closed: " + info.describe());
    }());
  } catch (const std::exception& e) {
    say(std::string("error: ") + e.what());
    status = 1;
  }
  ep->close();
  return status;
}

int call(const Args& a) {
  return withSession(a, [&](session::Session s) -> asio::awaitable<void> {
    rpc::RpcRequest req{a.get("--method", "GET"), a.get("--path", "/status"), {}, false};
    std::string none;
    auto r = co_await rpc::request(s, req, none);
    std::string body = co_await r.body.read_all(1 << 20);
    say("status " + std::to_string(r.status));
    say(body);
  });
}

int mediaTest(const Args& a) {
  installLogSink();
  double seconds = a.has("--seconds") ? std::stod(a.get("--seconds")) : 5;
  return withSession(a, [&](session::Session s) -> asio::awaitable<void> {
    s.media().open_video(1);
    s.media().open_audio(2);
    struct Counts {
      std::atomic<uint64_t> frames{0}, audio{0}, cursor{0};
    };
    auto counts = std::make_shared<Counts>();
    asio::co_spawn(
        runtime::runtime().executor(),
        [](session::Session s, std::shared_ptr<Counts> c) -> asio::awaitable<void> {
          while (auto e = co_await s.next_client_event()) {
            if (auto* f = std::get_if<kk_link_media::client::VideoFrame>(&*e)) {
              c->frames.fetch_add(1);
              s.media().frame_decoded(f->stream, f->frame, true);
            } else if (std::holds_alternative<kk_link_media::client::AudioPacket>(*e)) {
              c->audio.fetch_add(1);
            } else if (std::holds_alternative<kk_link_media::client::CursorUpdate>(*e)) {
              c->cursor.fetch_add(1);
            }
          }
        }(s, counts),
        asio::detached);
    double start = runtime::clock().now(), nextPrint = start + 1;
    uint64_t inputs = 0;
    while (!s.is_closed() && runtime::clock().now() - start < seconds) {
      co_await runtime::sleep_for(0.05);
      try {
        s.media().send_input(0, R"({"k":"a"})");
        ++inputs;
      } catch (const std::exception&) {
      }
      if (runtime::clock().now() >= nextPrint) {
        nextPrint += 1;
        say("client: frames " + std::to_string(counts->frames.load()) + ", audio " + std::to_string(counts->audio.load()) +
            ", cursor " + std::to_string(counts->cursor.load()) + ", inputs sent " + std::to_string(inputs) + " | " +
            s.stats().line());
      }
    }
    say("client: received " + std::to_string(counts->frames.load()) + " frames, " + std::to_string(counts->audio.load()) +
        " audio packets, " + std::to_string(counts->cursor.load()) + " cursor updates; sent " + std::to_string(inputs) +
        " inputs");
  });
}

int probeCommand(const Args& a) {
  uint64_t ms = a.has("--ms") ? std::stoull(a.get("--ms")) : 3000;
  return withSession(a, [&](session::Session s) -> asio::awaitable<void> {
    probe::ProbeReport r = co_await probe::run(s, ms);
    say(kelo::JsonWriter::compact(r.to_json()));
  });
}

}  // namespace

// Binds a server endpoint and prints its address records for `--seconds`.
int addrCommand(const Args& a) {
  endpoint::EndpointConfig c;
  c.role = endpoint::Role::server;
  c.secretKey = readKey(a.get("--key"));
  if (a.has("--port")) c.port = uint16_t(std::stoi(a.get("--port")));
  if (a.has("--bind")) c.bindIps = {asio::ip::make_address(a.get("--bind"))};
  relayOptions(a, c);
  double seconds = std::stod(a.get("--seconds", "0"));
  auto ep = runTask(endpoint::Endpoint::bind(c));
  printRecords(ep->watch_addr_info());
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  ep->close();
  return 0;
}

int sessionCommand(const std::string& cmd, int argc, char** argv) {
  if (cmd != "serve" && cmd != "call" && cmd != "media-test" && cmd != "probe" && cmd != "addr") return -1;
  Args a = parse(argc, argv);
  if (!a.has("--key")) throw std::invalid_argument("--key FILE is needed");
  if (cmd == "serve") return serve(a);
  if (cmd == "addr") return addrCommand(a);
  if (!a.has("--id") || (!a.has("--addr") && !a.has("--relay")))
    throw std::invalid_argument("--id ID and --addr IP:PORT or --relay URL are needed");
  if (cmd == "call") return call(a);
  if (cmd == "media-test") return mediaTest(a);
  return probeCommand(a);
}
