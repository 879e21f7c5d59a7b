// serve: a facade server that prints what it admits, receives and how each session ends.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "Args.h"
#include "Signal.h"
#include "base/text/Encoding.h"
#include "base/text/Json.h"
#include "base/system/PrivateFile.h"
#include "link/facade/KeloLink.h"
#include "server/accounts/RemoteDevices.h"
#include "server/accounts/RemoteIdentity.h"
#include "server/remote/LinkAdmission.h"
#include "server/remote/RemoteAccess.h"
#include "server/remote/calls/FacadeCall.h"

using namespace kk_link_ffi;

namespace {

class Credentials : public Authenticator {
 public:
  Credentials(std::vector<std::string> accepted, bool drop) : accepted_(std::move(accepted)), drop_(drop) {}
  void authenticate(AuthRequest r, std::shared_ptr<AuthReply> reply) override {
    if (drop_) return;  // released unanswered
    if (!accepted_.empty() && std::find(accepted_.begin(), accepted_.end(), r.hello.credential) == accepted_.end()) {
      reply->deny(DenyCode::unauthorized, "unknown credential");
      return;
    }
    reply->accept(kelo::JsonWriter::compact({{"device", r.hello.device.id}, {"name", r.hello.device.name}}));
  }

 private:
  std::vector<std::string> accepted_;
  bool drop_;
};

// Admits by the paired-devices registry of a home folder, as the service's listener does:
// "pair CODE" pairs the device (its principal carries the new bearer token), "bearer TOKEN"
// admits a paired device from the link key it paired with, and "ticket TICKET" is redeemed by
// the folder's account membership (kept in step with its account server) and admits the
// phone with its account grant.
class HomeRegistry : public Authenticator {
 public:
  HomeRegistry(std::shared_ptr<kelo::RemoteAccess> access, const kelo::RemoteIdentity& identity)
      : access_(std::move(access)),
        admission_(std::make_shared<kelo::LinkAdmission>(
            *access_->devices(), kelo::LinkServerIdentity{identity.fingerprint.substr(7, 32), "kelo-link-client",
                                                          identity.signingKey})) {
    std::weak_ptr<kelo::RemoteAccess> weak = access_;
    admission_->membership = [weak]() -> std::shared_ptr<kelo::LinkMembership> {
      auto access = weak.lock();
      return access ? access->linkMembership() : nullptr;
    };
  }

  kelo::RemoteDevices& devices() { return *access_->devices(); }

  void authenticate(AuthRequest r, std::shared_ptr<AuthReply> reply) override {
    const std::string& credential = r.hello.credential;
    if (credential.rfind("pair ", 0) == 0) {
      try {
        std::string token = devices().pair(credential.substr(5), r.hello.device.id, r.hello.device.name, r.clientKey);
        reply->accept(kelo::JsonWriter::compact({{"device", device(r.hello.device.id)}, {"token", token}}));
      } catch (const kelo::RemoteDevices::PairError& e) {
        reply->deny(DenyCode::unauthorized, e.kind() == kelo::RemoteDevices::PairError::Kind::badDevice ? e.what() : e.name());
      }
    } else if (credential.rfind("bearer ", 0) == 0) {
      auto check = devices().authenticateLink(credential.substr(7), r.clientKey);
      if (check.outcome == kelo::RemoteDevices::LinkCheck::Outcome::accepted && check.device) {
        reply->accept(kelo::JsonWriter::compact({{"device", {{"id", check.device->id}, {"name", check.device->name}}}}));
      } else {
        reply->deny(DenyCode::unauthorized, check.name());
      }
    } else if (credential.rfind("ticket ", 0) == 0) {
      // Redeeming may ask the account server: never on the link's thread.
      std::thread([admission = admission_, r, reply] {
        auto source = kelo::LinkAdmission::sourceLabel(r);
        auto decision = admission->ticket(r.hello.credential.substr(7), r, source);
        say(decision.accepted ? "admitted by ticket " + decision.principalJSON
                              : "ticket refused: " + decision.message);
        if (decision.accepted)
          reply->accept(decision.principalJSON);
        else
          reply->deny(decision.code, decision.message);
      }).detach();
    } else {
      reply->deny(DenyCode::unauthorized, "unknown credential");
    }
  }

 private:
  kelo::Json device(const std::string& id) {
    for (const auto& d : devices().list())
      if (d.id == id) return {{"id", d.id}, {"name", d.name}};
    return {{"id", id}};
  }
  const std::shared_ptr<kelo::RemoteAccess> access_;
  const std::shared_ptr<kelo::LinkAdmission> admission_;
};

class Routes : public RpcHandler {
 public:
  Routes(const std::vector<std::string>& routes, std::string duplexPath, bool echo, bool terminals)
      : duplexPath_(std::move(duplexPath)), echo_(echo), terminals_(terminals) {
    for (const auto& r : routes) {
      size_t eq = r.find('=');
      if (eq == std::string::npos || eq == 0) throw UsageError("--route takes PATH=BODY");
      bodies_[r.substr(0, eq)] = r.substr(eq + 1);
    }
  }

  void handle(std::shared_ptr<LinkSession> session, RpcRequest req, Bytes body,
              std::shared_ptr<RpcResponder> responder) override {
    std::string path = req.path.substr(0, req.path.find('?'));
    say("call " + req.method + " " + kelo::escapeForLog(req.path) + " (" + std::to_string(body.size()) + " bytes)");
    if (terminals_ && (path == "/term" || path.rfind("/term/", 0) == 0)) {
      // The terminal routes hold their thread for the channel's life: never a link thread.
      kelo::RemoteDevice device;
      device.id = session->hello().device.id;
      device.name = session->hello().device.name;
      std::thread([req, body, responder, device] {
        kelo::serveTerminalCall(req.method, req.path, req.duplex, body, responder, device);
      }).detach();
      return;
    }
    if (req.duplex && path == duplexPath_) {
      responder->acceptDuplex({}, [responder](Result<std::shared_ptr<LinkDuplex>> d) {
        if (d.ok()) std::thread(echo, d.value()).detach();
      });
      return;
    }
    if (echo_ && req.method == "POST" && path == "/echo") {
      responder->respond(200, {{"content-type", "application/octet-stream"}}, body, [responder](Result<void>) {});
      return;
    }
    auto it = bodies_.find(path);
    Headers json{{"content-type", "application/json"}};
    if (it == bodies_.end()) {
      responder->respond(404, json, kelo::JsonWriter::compact({{"error", "no such endpoint " + path}}),
                         [responder](Result<void>) {});
      return;
    }
    responder->respond(200, json, it->second, [responder](Result<void>) {});
  }

 private:
  static void echo(std::shared_ptr<LinkDuplex> d) {
    try {
      while (auto m = d->recv()) d->send(*m);
      d->finish();
    } catch (const LinkError& e) {
      say(std::string("duplex: ") + e.what());
    }
  }
  std::map<std::string, std::string> bodies_;
  std::string duplexPath_;
  bool echo_;
  bool terminals_;
};

std::string hexBytes(const Bytes& b) {
  std::string out;
  for (unsigned char c : b) {
    char two[4];
    std::snprintf(two, sizeof two, out.empty() ? "%02x" : " %02x", c);
    out += two;
  }
  return out;
}

// Application datagrams of channels 6 to 15, each printed as the bytes that came (and, when
// echoing, sent back as they came).
void watchChannel(std::shared_ptr<LinkSession> s, uint8_t channel, bool echo) {
  s->recvDatagram(channel, [s, channel, echo](Result<std::optional<Bytes>> r) {
    if (!r.ok() || !r.value()) return;
    say("channel " + std::to_string(channel) + ": " + hexBytes(*r.value()));
    if (echo) {
      try {
        s->sendDatagramRaw(*r.value());
      } catch (const LinkError& e) {
        say(std::string("datagram echo: ") + e.what());
      }
    }
    watchChannel(s, channel, echo);
  });
}

// Synthetic video, audio and cursor updates for `seconds`, while counting the inputs that come.
void streamMedia(std::shared_ptr<LinkSession> s, double seconds) {
  s->openVideo(1);
  s->openAudio(1);
  auto inputs = std::make_shared<std::atomic<uint64_t>>(0);
  std::thread([s, inputs] {
    while (auto e = s->nextServerEvent())
      if (std::holds_alternative<InputReceivedEvent>(*e)) inputs->fetch_add(1);
  }).detach();
  auto start = std::chrono::steady_clock::now();
  auto next = start;
  uint64_t frames = 0, tick = 0;
  const Bytes au(200'000, 'v');
  while (!s->isClosed() && std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
    next += std::chrono::microseconds(16'667);
    std::this_thread::sleep_until(next);
    ++tick;
    try {
      if (auto gate = s->sendGate(1); gate && gate->open) {
        FrameMeta meta{Codec::h264, frames % 120 == 0 ? FrameKind::key : FrameKind::delta, 1280, 720,
                       uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count()),
                       0, 0};
        size_t size = std::clamp<size_t>(gate->targetBps / 8 / 60, 1'000, au.size());
        s->sendFrame(1, meta, au.substr(0, size));
        ++frames;
      }
      s->sendAudio(1, s->mediaNowUs(), Bytes(120, 'a'));
      if (tick % 6 == 0) s->sendCursor(1, "{\"x\":" + std::to_string(tick % 1000) + ",\"y\":20}");
    } catch (const LinkError& e) {
      say(std::string("media: ") + e.what());
    }
  }
  say("media: sent " + std::to_string(frames) + " frames, received " + std::to_string(inputs->load()) + " inputs | " +
      s->stats().line);
}

void serveSession(std::shared_ptr<LinkSession> s, double mediaSeconds, bool echo) {
  say("session " + std::to_string(s->id()) + " " + kelo::escapeForLog(s->hello().device.name) + " " +
      s->welcome().principalJson);
  for (uint8_t ch = 6; ch <= 15; ++ch) watchChannel(s, ch, echo);
  if (mediaSeconds > 0) std::thread(streamMedia, s, mediaSeconds).detach();
  while (auto m = s->recvControl()) say("control " + *m);
  say("closed: " + kelo::escapeForLog(s->closed().description));
}

// Link log lines from `least` up, on standard output with the tool's other lines.
class PrintedLog : public LogSink {
 public:
  explicit PrintedLog(LogLevel least) : least_(least) {}
  void log(LogLevel level, const std::string& message) override {
    if (uint8_t(level) >= uint8_t(least_)) say(kelo::escapeForLog(message, 2000));
  }

 private:
  LogLevel least_;
};

LogLevel logLevel(const std::string& name) {
  static const std::pair<const char*, LogLevel> levels[] = {
      {"debug", LogLevel::debug}, {"info", LogLevel::info}, {"warn", LogLevel::warn}, {"error", LogLevel::error}};
  for (const auto& [text, level] : levels)
    if (name == text) return level;
  throw UsageError("--log takes debug, info, warn or error");
}

// The signalling answer of one offer: the signed answer, or the link error with its status.
SignalAnswer answerOffer(LinkListener& listener, const std::string& body, const std::string& sourceIp) {
  try {
    return {200, listener.acceptRtcOffer(body, sourceIp)};
  } catch (const LinkError& e) {
    int status = e.kind() == ErrorKind::InvalidArgument ? 400
                 : e.kind() == ErrorKind::Denied        ? 403
                 : e.kind() == ErrorKind::Closed        ? 503
                                                        : 500;
    return {status, kelo::JsonWriter::compact({{"error", e.what()}})};
  }
}

}  // namespace

int serveCommand(const Args& a) {
  if (a.has("--log")) setLogSink(std::make_shared<PrintedLog>(logLevel(a.get("--log"))));
  bool rtc = a.has("--signal");
  if (rtc != a.has("--identity") || ((a.has("--rtc-port") || a.has("--rtc-external")) && !rtc))
    throw UsageError("serve takes --identity FILE, --rtc-port N and --signal IP:PORT together");
  std::string home = a.get("--home");
  std::shared_ptr<Authenticator> authenticator;
  std::shared_ptr<kelo::RemoteAccess> access;
  if (!home.empty()) {
    // The home folder's identity first: a key file that cannot be used ends serve, naming it.
    auto identity = kelo::RemoteIdentity::loadOrCreate(home);
    access = std::make_shared<kelo::RemoteAccess>(home);
    access->startMembership();
    auto registry = std::make_shared<HomeRegistry>(access, identity);
    say("fingerprint " + identity.fingerprint);
    say("pairing code " + registry->devices().startPairing().code);
    authenticator = registry;
  } else {
    authenticator = std::make_shared<Credentials>(a.all("--credential"), a.has("--drop-replies"));
  }
  if (a.has("--terminals")) {
    // The terminal routes answer while remote access and its terminal switch are on.
    if (!access) access = std::make_shared<kelo::RemoteAccess>();
    {
      std::lock_guard lock(access->lock);
      access->settings.enabled = access->settings.terminal = true;
    }
    kelo::RemoteAccess::setCurrent(access);
  }
  EndpointConfig c;
  c.role = Role::server;
  c.secretKey = loadOrCreateLinkKey(home.empty() ? a.get("--key") : a.get("--key", home + "/link-key"));
  c.port = uint16_t(std::min<uint64_t>(a.number("--port", 0), 65535));
  c.bindIps = {a.get("--bind", "127.0.0.1")};
  c.relays = a.all("--relay");
  if (a.has("--relay-ca")) c.relayCa = a.get("--relay-ca");
  double media = a.has("--media") ? double(a.number("--media", 0)) : 0;
  std::optional<Bytes> identity;
  if (rtc) {
    identity = kelo::readFile(a.get("--identity"));
    c.rtcPort = uint16_t(std::min<uint64_t>(a.number("--rtc-port", 0), 65535));
    c.rtcStunServers = a.all("--stun");
  }
  auto routes = std::make_shared<Routes>(a.all("--route"), a.get("--duplex-echo"), rtc, a.has("--terminals"));
  auto ep = bindEndpoint(c);
  ServerSettings settings{{ep->id(), "kelo-link-client", "linux"}, {}, std::nullopt, std::nullopt, false, identity,
                          a.has("--duplex-echo") || a.has("--terminals")};
  auto listener = ep->listen(settings, authenticator, routes);
  std::unique_ptr<SignalServer> signal;
  if (rtc) {
    signal = std::make_unique<SignalServer>(a.get("--signal"), [listener](const std::string& body, const std::string& ip) {
      return answerOffer(*listener, body, ip);
    });
    // A port the router forwards to the hub: offered as a host candidate, so peers reach it directly.
    for (const auto& external : a.all("--rtc-external"))
      if (!ep->addRtcExternalAddr(external)) throw UsageError("--rtc-external " + external + ": no WebRTC hub is bound");
    say("fingerprint " + identityFingerprint(*identity));
    say("rtc " + std::to_string(ep->rtcPort().value_or(0)) + " signal " + std::to_string(signal->port()));
  }
  say("listening " + ep->id() + " " + std::to_string(ep->port()));
  while (auto s = listener->accept()) std::thread(serveSession, s, media, rtc).detach();
  ep->close();
  return 0;
}
