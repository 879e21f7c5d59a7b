// The client commands: dial the server, do one thing, print what came back.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "Args.h"
#include "Signal.h"
#include "base/text/Json.h"
#include "base/Log.h"
#include "base/system/PrivateFile.h"
#include "link/facade/KeloLink.h"
#include "server/remote/access/PairingLink.h"
#include "server/remote/calls/FacadeCall.h"
#include "server/terminal/TerminalConsole.h"

using namespace kk_link_ffi;

namespace {

struct Dialled {
  std::shared_ptr<LinkEndpoint> endpoint;
  std::shared_ptr<LinkSession> session;
};

Dialled dialFrom(const Args& a) {
  EndpointConfig c;
  c.role = Role::client;
  c.secretKey = a.has("--key") ? loadOrCreateLinkKey(a.get("--key")) : generateLinkKey();
  // As a phone's dial: the unspecified addresses, so any address the computer has is reachable.
  if (a.has("--bind")) c.bindIps = {a.get("--bind")};
  // The relays are the client's own as well as where it looks for the computer: a relayed peer
  // is reached through a relay both sides are connected to.
  c.relays = a.all("--relay");
  if (a.has("--relay-ca")) c.relayCa = a.get("--relay-ca");
  DialTarget target{a.get("--id"), a.all("--relay"), {}};
  if (a.has("--addr")) target.direct = {a.get("--addr")};
  // A loopback socket reaches loopback alone: another address is dialled from any address.
  if (a.has("--addr") && a.get("--addr").rfind("127.", 0) != 0 && a.get("--addr").rfind("[::1]", 0) != 0)
    c.bindIps.clear();
  std::string credential = a.get("--credential");
  if (a.has("--link")) {
    auto link = kelo::PairingLink::parse(a.get("--link"));
    if (!link) throw UsageError("--link takes a kelodesk://pair link");
    // The binding must be the computer's own: signed by the identity the fingerprint names.
    Binding binding{link->linkId, kelo::PairingLink::fromBase64Url(link->linkKey),
                    kelo::PairingLink::fromBase64Url(link->linkSig)};
    if (verifyBinding(binding, link->fingerprint) != link->linkId)
      throw std::runtime_error("the link's binding does not name its endpoint");
    target.id = link->linkId;
    if (!a.has("--addr") && link->port)
      for (const auto& address : link->addresses) target.direct.push_back(address + ":" + std::to_string(*link->port));
    if (!a.has("--credential")) credential = "pair " + link->code;
  }
  Hello hello{credential, {"kelo-link-client", "Phone"}, {"kelo-link-client", linkVersion()}, {}};
  const auto& device = a.all("--device");
  if (device.size() >= 2) hello.device = {device[device.size() - 2], device.back()};
  std::optional<uint64_t> connectMs;
  if (a.has("--connect-ms")) connectMs = a.number("--connect-ms", 0);
  Dialled d;
  d.endpoint = bindEndpoint(c);
  d.session = d.endpoint->dial(target, hello, connectMs);
  return d;
}

// Ends the session in order and prints how it ended.
void closeAndSay(const Dialled& d, uint64_t code, const std::string& reason) {
  d.session->close(code, reason);
  say(d.session->closed().description);
}

std::string welcomeJson(const Welcome& w) {
  kelo::Json principal = kelo::parseJson(w.principalJson);
  return kelo::JsonWriter::compact({{"features", w.features},
                                    {"maxDatagram", w.maxDatagram},
                                    {"principal", principal},
                                    {"server", {{"id", w.server.id}, {"name", w.server.name}, {"platform", w.server.platform}}}});
}

void call(const Dialled& d, const Args& a) {
  if (a.words.size() != 2) throw UsageError("call takes METHOD PATH");
  Headers headers;
  for (const auto& h : a.all("--header")) {
    size_t colon = h.find(':');
    if (colon == std::string::npos) throw UsageError("--header takes K:V");
    headers[h.substr(0, colon)] = h.substr(colon + 1);
  }
  Bytes body = a.has("--body") ? kelo::readFile(a.get("--body")) : Bytes();
  auto r = d.session->request({a.words[0], a.words[1], headers, false}, body);
  say(std::to_string(r->status()) + " " + r->readAll(64 << 20));
}

void duplex(const Dialled& d, const Args& a) {
  if (a.words.size() != 1) throw UsageError("duplex takes PATH");
  auto r = d.session->requestDuplex({"GET", a.words[0], {}, true});
  auto stream = r->duplex();
  if (!stream) {
    say(std::to_string(r->status()) + " " + r->readAll(1 << 20));
    return;
  }
  std::thread reader([stream] {
    try {
      while (auto m = stream->recv()) {
        if (auto* t = std::get_if<DuplexMessage::Text>(&m->value)) say("text " + t->text);
        else if (auto* b = std::get_if<DuplexMessage::Binary>(&m->value)) say("binary " + std::to_string(b->data.size()));
        else say("close " + std::to_string(std::get<DuplexMessage::Close>(m->value).code));
      }
    } catch (const LinkError& e) {
      say(e.what());
    }
  });
  struct Join {
    std::thread& t;
    std::shared_ptr<LinkDuplex> s;
    ~Join() {
      if (t.joinable()) {
        s->cancel();
        t.join();
      }
    }
  } join{reader, stream};
  std::string line;
  while (std::getline(std::cin, line)) stream->send({DuplexMessage::Text{line}});
  stream->finish();
  reader.join();
}

// GET /term of an open or an attach, from the options.
std::string termTarget(const Args& a) {
  std::vector<std::pair<std::string, std::string>> query;
  if (a.has("--session")) query.push_back({"session", a.get("--session")});
  if (a.has("--since")) query.push_back({"since", std::to_string(a.number("--since", 0))});
  if (a.has("--cols")) query.push_back({"cols", std::to_string(a.number("--cols", 0))});
  if (a.has("--rows")) query.push_back({"rows", std::to_string(a.number("--rows", 0))});
  if (a.has("--cwd")) query.push_back({"cwd", a.get("--cwd")});
  return "/term" + (query.empty() ? std::string() : "?" + kelo::PairingLink::query(query));
}

// A phone's terminal: what it types goes as binary messages, the output comes back.
int term(const Dialled& d, const Args& a) {
  auto r = d.session->requestDuplex({"GET", termTarget(a), {}, true});
  auto stream = r->duplex();
  if (!stream) {
    say(std::to_string(r->status()) + " " + r->readAll(1 << 20));
    return 1;
  }
  return kelo::TerminalConsole::run(kelo::facadeDuplex(stream), {-1, a.has("--leave")});
}

void media(const Dialled& d, const Args& a) {
  uint64_t seconds = a.number("--seconds", 5);
  auto s = d.session;
  s->openVideo(1);
  s->openAudio(1);
  struct Counts {
    std::atomic<uint64_t> frames{0}, withMeta{0}, audio{0}, cursor{0}, acked{0};
  };
  auto counts = std::make_shared<Counts>();
  std::thread events([s, counts] {
    while (auto e = s->nextClientEvent()) {
      if (auto* f = std::get_if<FrameEvent>(&*e)) {
        counts->frames++;
        if (f->frame.meta.width > 0 && f->frame.meta.height > 0 && f->frame.meta.auLen == f->frame.au.size()) counts->withMeta++;
        s->frameDecoded(f->frame.stream, f->frame.frame, true);
      } else if (std::holds_alternative<AudioEvent>(*e)) {
        counts->audio++;
      } else if (std::holds_alternative<CursorEvent>(*e)) {
        counts->cursor++;
      } else if (auto* k = std::get_if<InputAckedEvent>(&*e)) {
        counts->acked = std::max<uint64_t>(counts->acked, k->through);
      }
    }
  });
  auto start = std::chrono::steady_clock::now();
  uint32_t last = 0;
  uint64_t sent = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds) && !s->isClosed()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    try {
      last = s->sendInput(InputKind::discrete, "{\"type\":\"key\",\"key\":\"a\"}");
      ++sent;
    } catch (const LinkError& e) {
      say(e.what());
    }
  }
  // The last inputs' acknowledgements are still on their way.
  for (int i = 0; i < 100 && counts->acked < last; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  LinkStats st = s->stats();
  say(kelo::JsonWriter::compact({{"frames", counts->frames.load()},
                                 {"framesWithMetadata", counts->withMeta.load()},
                                 {"audio", counts->audio.load()},
                                 {"cursor", counts->cursor.load()},
                                 {"inputsSent", sent},
                                 {"inputsAcked", last != 0 && counts->acked >= last},
                                 {"stats", st.line}}));
  closeAndSay(d, 0, "media done");
  events.join();
}

}  // namespace

int clientCommand(const std::string& cmd, const Args& a) {
  // Arguments are checked before anything is dialled.
  if (cmd == "hello" && !a.words.empty()) throw UsageError("hello takes no words");
  if (cmd == "control" && a.words.size() != 1) throw UsageError("control takes JSON");
  if (cmd == "datagram" && (a.words.size() != 2 || a.words[0].find_first_not_of("0123456789") != std::string::npos ||
                            a.words[0].empty() || a.words[0].size() > 3 || std::stoul(a.words[0]) > 255))
    throw UsageError("datagram takes CHANNEL TEXT");
  if (cmd == "close" && (a.words.size() != 2 || a.words[0].empty() ||
                         a.words[0].find_first_not_of("0123456789") != std::string::npos || a.words[0].size() > 19))
    throw UsageError("close takes CODE REASON");
  if ((cmd == "media" || cmd == "probe" || cmd == "session" || cmd == "term") && !a.words.empty())
    throw UsageError(cmd + " takes options only");
  if (cmd == "term") {
    if (a.has("--since") && !a.has("--session")) throw UsageError("--since goes with --session");
    if (a.has("--cwd") && a.has("--session")) throw UsageError("--cwd is for a new terminal, not --session");
    termTarget(a);
  }
  std::string script;
  if (cmd == "session") {
    if (a.has("--script")) {
      script = kelo::readFile(a.get("--script"));
    } else {
      std::ostringstream all;
      all << std::cin.rdbuf();
      script = all.str();
    }
    checkSessionScript(script);
  }
  Dialled d = dialFrom(a);
  // A command that failed still ends its session in order, so the server sees it go.
  struct End {
    Dialled& d;
    ~End() {
      if (!d.session->isClosed()) d.session->close(0, "");
      d.endpoint->close();
    }
  } end{d};
  if (cmd == "hello") {
    say(welcomeJson(d.session->welcome()));
    closeAndSay(d, 0, "");
  } else if (cmd == "call") {
    call(d, a);
    closeAndSay(d, 0, "");
  } else if (cmd == "duplex") {
    duplex(d, a);
    closeAndSay(d, 0, "");
  } else if (cmd == "control") {
    d.session->sendControl(a.words[0]);
    closeAndSay(d, 0, "");
  } else if (cmd == "datagram") {
    d.session->sendDatagram(uint8_t(std::stoul(a.words[0])), a.words[1]);
    // A datagram races the close; give it the head start a phone's next frame would.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    closeAndSay(d, 0, "");
  } else if (cmd == "media") {
    media(d, a);
  } else if (cmd == "probe") {
    say(d.session->probe(a.number("--ms", 3000)).json);
    closeAndSay(d, 0, "");
  } else if (cmd == "session") {
    return runSessionScript(d.session, script);
  } else if (cmd == "term") {
    // Standard output is the terminal's alone.
    return term(d, a);
  } else if (cmd == "close") {
    closeAndSay(d, std::stoull(a.words[0]), a.words[1]);
  }
  return 0;
}

namespace {

// Posts each offer on its own thread: the signaller is called on a link thread, which must
// not block on the network.
class HttpSignal : public RtcSignaler {
 public:
  HttpSignal(std::string url, int timeoutMs) : url_(std::move(url)), timeoutMs_(timeoutMs) {}
  void signal(std::string offer, std::shared_ptr<SignalReply> reply) override {
    std::thread([url = url_, ms = timeoutMs_, offer = std::move(offer), reply] {
      try {
        SignalAnswer a = postSignal(url, offer, ms);
        if (a.status == 200) {
          reply->answer(a.body);
          return;
        }
        kelo::Json j = kelo::Json::parse(a.body, nullptr, false);
        std::string text = j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>()
                                                                                           : "status " + std::to_string(a.status);
        reply->fail(text);
      } catch (const std::exception& e) {
        reply->fail(e.what());
      }
    }).detach();
  }

 private:
  std::string url_;
  int timeoutMs_;
};

}  // namespace

// Notes the hub's first STUN-learnt public address: the offer lists only the candidates known
// when it is made, and a phone behind a NAT is reachable at that address alone. Other lines go
// to the process log as they would without a sink.
class PublicAddressWatch : public LogSink {
 public:
  void log(LogLevel level, const std::string& message) override {
    static const char* names[] = {"debug", "info", "warn", "error"};
    if (level != LogLevel::debug) kelo::log(std::string("kk_link::log ") + names[uint8_t(level) & 3] + ": " + message);
    if (message.rfind("link: rtc public address ", 0) != 0) return;
    std::lock_guard hold(lock_);
    learnt_ = true;
    changed_.notify_all();
  }
  void wait(std::chrono::milliseconds limit) {
    std::unique_lock hold(lock_);
    changed_.wait_for(hold, limit, [&] { return learnt_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool learnt_ = false;
};

int rtcCallCommand(const Args& a) {
  EndpointConfig c;
  c.role = Role::client;
  c.secretKey = a.has("--key") ? loadOrCreateLinkKey(a.get("--key")) : generateLinkKey();
  c.bindIps = {a.get("--bind", "127.0.0.1")};
  c.rtcPort = 0;
  c.rtcStunServers = a.all("--stun");
  std::shared_ptr<PublicAddressWatch> watch;
  if (!c.rtcStunServers.empty()) {
    watch = std::make_shared<PublicAddressWatch>();
    setLogSink(watch);
  }
  Hello hello{a.get("--credential"), {"kelo-link-client", "Phone"}, {"kelo-link-client", linkVersion()}, {}};
  const auto& device = a.all("--device");
  if (device.size() >= 2) hello.device = {device[device.size() - 2], device.back()};
  uint64_t connectMs = a.number("--connect-ms", 10'000);
  auto ep = bindEndpoint(c);
  if (watch) watch->wait(std::chrono::seconds(2));
  try {
    auto signal = std::make_shared<HttpSignal>(a.get("--signal"), int(connectMs));
    auto session = ep->dialRtc(signal, a.get("--pin"), hello, connectMs);
    std::string method = a.words.empty() ? "GET" : a.words[0];
    std::string path = a.words.empty() ? "/status" : a.words[1];
    auto r = session->request({method, path, {}, false}, {});
    say("status " + std::to_string(r->status()) + " " + r->readAll(64 << 20));
    PathInfo on = session->path();
    say(std::string("path ") + pathKindName(on.kind) + " " + on.remote.value_or("-"));
    session->close(0, "");
    say(session->closed().description);
  } catch (const LinkError& e) {
    say(std::string("error: ") + e.what());
    ep->close();
    return 1;
  }
  ep->close();
  return 0;
}
