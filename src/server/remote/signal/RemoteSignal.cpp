#include "server/remote/signal/RemoteSignal.h"

#include "base/Crypto.h"
#include "base/text/Encoding.h"
#include "base/Log.h"
#include "base/text/Unicode.h"

#include <arpa/inet.h>

#include <cmath>
#include <thread>

namespace kelo {

struct RemoteSignal::Connection {
  std::shared_ptr<SignalConnection> socket;
};

namespace {

using crypto::p256PublicKeySize;

constexpr const char* helloPrefix = "kelodesk-relay-v1:";

std::string trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool loopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr address{};
  if (::inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

std::string rtcError(const std::string& id, int status, const std::string& message) {
  return JsonWriter::serialized(Json{{"id", id}, {"message", message}, {"status", status}, {"type", "rtc-error"}});
}

}  // namespace

std::optional<std::variant<RemoteSignal::Base, RemoteSignal::Refused>> RemoteSignal::baseURL(
    const Environment& environment) {
  auto value = environmentValue(environment, "KELO_SIGNAL_URL");
  if (!value) return std::nullopt;
  std::string text = trimmed(*value);
  if (text.empty() || text == "off") return std::nullopt;
  return parseBase(text);
}

std::variant<RemoteSignal::Base, RemoteSignal::Refused> RemoteSignal::parseBase(const std::string& text) {
  size_t scheme = text.find("://");
  if (scheme == std::string::npos) return Refused{"not a URL"};
  std::string name = text.substr(0, scheme);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name != "wss" && name != "ws") return Refused{"not a WebSocket URL"};
  std::string rest = text.substr(scheme + 3);
  if (rest.find_first_of("?#") != std::string::npos) return Refused{"a query or fragment is not allowed"};
  if (rest.find_first_of(" \t\r\n\\") != std::string::npos) return Refused{"not a URL"};
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  if (authority.find('@') != std::string::npos) return Refused{"credentials in the URL are not allowed"};

  Base base;
  base.endpoint.secure = name == "wss";
  base.endpoint.port = base.endpoint.secure ? 443 : 80;
  std::string portText;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return Refused{"not a URL"};
    base.endpoint.host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Refused{"not a URL"};
      portText = after.substr(1);
      if (portText.empty()) return Refused{"not a URL"};
    }
  } else {
    size_t colon = authority.find(':');
    base.endpoint.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      portText = authority.substr(colon + 1);
      if (portText.empty()) return Refused{"not a URL"};
    }
  }
  if (base.endpoint.host.empty()) return Refused{"no host"};
  if (!portText.empty()) {
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) return Refused{"bad port"};
    int port = std::stoi(portText);
    if (port < 1 || port > 65535) return Refused{"bad port"};
    base.endpoint.port = static_cast<uint16_t>(port);
  }
  if (!base.endpoint.secure && !loopbackHost(base.endpoint.host))
    return Refused{"ws:// only to a loopback address; use wss://"};
  while (!path.empty() && path.back() == '/') path.pop_back();
  base.endpoint.target = path;
  return base;
}

RemoteSignal::RemoteSignal(std::string key, Base base, Clock& clock, SignalConnect connect)
    : key_(std::move(key)), base_(std::move(base)), room_(roomOf(key_.substr(0, p256PublicKeySize))), clock_(clock),
      connect_(std::move(connect)), lastPong_(clock.now()) {}

RemoteSignal::~RemoteSignal() {
  // Timers are cancelled before the queue they run on goes away.
  queue_.sync([this] {
    pinger_.cancel();
    retry_.cancel();
    offerTimers_.clear();
    if (control_) control_->socket->close(1001);
    control_.reset();
  });
}

SignalEndpoint RemoteSignal::endpoint() const {
  SignalEndpoint out = base_.endpoint;
  out.target += "/v1/mac/" + room_;
  return out;
}

std::string RemoteSignal::roomOf(const std::string& publicKey) { return crypto::sha256Hex(publicKey); }

std::string RemoteSignal::hello(const std::string& nonce, const std::string& key) {
  std::string signature = crypto::p256Sign(key, helloPrefix + nonce);
  Json message = Json::object();
  message["key"] = base64Encode(key.substr(0, p256PublicKeySize));
  message["sig"] = base64Encode(signature);
  message["type"] = "hello";
  message["v"] = 1;
  return JsonWriter::serialized(message);
}

std::optional<std::string> RemoteSignal::linkMessage(std::optional<Json> link) {
  if (!link || !link->is_object()) return std::nullopt;
  (*link)["type"] = "link";
  try {
    return link->dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string RemoteSignal::closeDetail(uint16_t code, const std::string& reason) {
  if (code == 0) return "";
  std::string out = ", closed " + std::to_string(code);
  if (!reason.empty() && Unicode::isValidUTF8(reason)) out += " " + reason;
  return out;
}

bool RemoteSignal::validOfferId(const Json& id) {
  if (!id.is_string()) return false;
  const std::string& text = id.get_ref<const std::string&>();
  return text.size() == 32 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

void RemoteSignal::rtcReply(const std::string& id, const std::optional<Json>& offer,
                            const std::optional<std::string>& from, const LinkRtcSignaling::Answer& answerer,
                            std::function<void(std::string)> done) {
  if (!offer || !offer->is_object()) return done(rtcError(id, 400, "offer must be a JSON object"));
  if (!answerer) return done(rtcError(id, 404, "kk Link's WebRTC is not running"));
  std::string text;
  try {
    text = offer->dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception&) {
    return done(rtcError(id, 400, "offer must be a JSON object"));
  }
  auto once = std::make_shared<std::once_flag>();
  auto reply = [id, done, once](std::optional<std::string> answer, std::exception_ptr failure) {
    std::call_once(*once, [&] {
      if (!failure && !answer) failure = std::make_exception_ptr(std::runtime_error("no answer"));
      if (failure) {
        try {
          std::rethrow_exception(failure);
        } catch (const LinkRtcSignaling::Failure& error) {
          return done(rtcError(id, error.status, error.message));
        } catch (const std::exception& error) {
          return done(rtcError(id, 503, error.what()));
        } catch (...) {
          return done(rtcError(id, 503, "unknown error"));
        }
      }
      Json parsed = parseJson(*answer);
      if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array()))
        return done(rtcError(id, 500, "answer is not JSON"));
      done(JsonWriter::serialized(Json{{"answer", parsed}, {"id", id}, {"type", "rtc-answer"}}));
    });
  };
  try {
    answerer(text, from, reply);
  } catch (...) {
    reply(std::nullopt, std::current_exception());
  }
}

void RemoteSignal::start() {
  std::weak_ptr<RemoteSignal> weak = weak_from_this();
  queue_.async([weak] {
    auto self = weak.lock();
    if (!self || self->running_ || self->stopped_) return;
    self->running_ = true;
    self->connect();
  });
}

void RemoteSignal::stop(std::function<void()> closed) {
  queue_.sync([this, &closed] {
    running_ = false;
    stopped_ = true;
    pinger_.cancel();
    retry_.cancel();
    offerTimers_.clear();
    if (control_)
      control_->socket->close(1001, std::move(closed));
    else if (closed)
      closed();
    control_.reset();
    setRegistered(false);
  });
}

void RemoteSignal::flush() {
  queue_.sync([] {});
}

void RemoteSignal::setLink(std::optional<Json> link) {
  std::weak_ptr<RemoteSignal> weak = weak_from_this();
  queue_.async([weak, link = std::move(link)] {
    auto self = weak.lock();
    if (!self) return;
    auto before = linkMessage(self->link_);
    auto after = linkMessage(link);
    if (before == after) return;
    self->link_ = link;
    bool isRegistered;
    {
      std::lock_guard guard(self->registeredLock_);
      isRegistered = self->registered_;
    }
    if (isRegistered && self->control_ && after) self->control_->socket->send(*after);
  });
}

bool RemoteSignal::registered() const {
  std::lock_guard guard(registeredLock_);
  return registered_;
}

void RemoteSignal::setRegistered(bool on) {
  bool was;
  {
    std::lock_guard guard(registeredLock_);
    was = registered_;
    registered_ = on;
  }
  if (was != on && onChange) onChange();
}

std::string RemoteSignal::hostForLog() const {
  return base_.endpoint.host.empty() ? "?" : base_.endpoint.host;
}

void RemoteSignal::connect() {
  if (!running_ || control_) return;
  auto connection = std::make_shared<Connection>();
  std::weak_ptr<RemoteSignal> weak = weak_from_this();
  std::weak_ptr<Connection> weakConnection = connection;
  SignalEvents events;
  events.text = [weak, weakConnection](std::string text) {
    auto self = weak.lock();
    if (!self) return;
    self->queue_.async([weak, weakConnection, text = std::move(text)] {
      auto self = weak.lock();
      auto connection = weakConnection.lock();
      if (self && connection) self->received(connection, text);
    });
  };
  events.failed = [weak, weakConnection](std::string reason, uint16_t code, std::string closeReason) {
    auto self = weak.lock();
    if (!self) return;
    self->queue_.async([weak, weakConnection, reason = std::move(reason), code, closeReason = std::move(closeReason)] {
      auto self = weak.lock();
      auto connection = weakConnection.lock();
      if (self && connection) self->dropped(connection, reason, code, closeReason);
    });
  };
  control_ = connection;
  connection->socket = connect_(endpoint(), std::move(events));
}

std::optional<RemoteSignal::Message> RemoteSignal::parseMessage(const std::string& text) {
  if (text == "pong") return Message{Message::Kind::pong, {}, {}, {}, {}};
  Json message = parseJson(text);
  if (message.is_discarded() || !message.is_object() || !message.contains("type") || !message["type"].is_string())
    return std::nullopt;
  const std::string& type = message["type"].get_ref<const std::string&>();
  Message out{Message::Kind::ready, {}, {}, {}, {}};
  if (type == "ready") return out;
  if (type == "challenge") {
    out.kind = Message::Kind::challenge;
    if (message.contains("nonce") && message["nonce"].is_string()) out.nonce = message["nonce"].get<std::string>();
    return out;
  }
  if (type != "rtc" || !message.contains("id") || !validOfferId(message["id"])) return std::nullopt;
  out.kind = Message::Kind::rtc;
  out.id = message["id"].get<std::string>();
  if (message.contains("offer")) out.offer = message["offer"];
  if (message.contains("from") && message["from"].is_string()) out.from = message["from"].get<std::string>();
  return out;
}

void RemoteSignal::received(const std::shared_ptr<Connection>& connection, const std::string& text) {
  if (connection != control_) return;
  auto message = parseMessage(text);
  if (!message) return;
  switch (message->kind) {
    case Message::Kind::pong:
      lastPong_ = clock_.now();
      break;
    case Message::Kind::challenge: {
      std::optional<std::string> reply;
      if (message->nonce) {
        try {
          reply = hello(*message->nonce, key_);
        } catch (const std::exception&) {
        }
      }
      if (!reply) return dropped(connection, "a challenge it can't answer", 0, "");
      connection->socket->send(*reply);
      break;
    }
    case Message::Kind::ready:
      ready();
      break;
    case Message::Kind::rtc:
      offer(*message);
      break;
  }
}

void RemoteSignal::ready() {
  backoff_ = 1.0;
  lastPong_ = clock_.now();
  setRegistered(true);
  startPinger();
  if (auto text = linkMessage(link_)) control_->socket->send(*text);
  log("remote: signal: registered (" + hostForLog() + ")");
}

void RemoteSignal::startPinger() {
  pinger_.cancel();
  std::weak_ptr<RemoteSignal> weak = weak_from_this();
  std::weak_ptr<Connection> weakConnection = control_;
  pinger_ = Timer::repeating(clock_, queue_, clock_.now() + pingInterval, pingInterval, 0, [weak, weakConnection] {
    auto self = weak.lock();
    auto connection = weakConnection.lock();
    if (!self || !connection || connection != self->control_) return;
    if (self->clock_.now() - self->lastPong_ > pongTimeout) return self->dropped(connection, "no pong", 0, "");
    connection->socket->send("ping");
  });
}

void RemoteSignal::offer(const Message& message) {
  std::string id = message.id;
  std::optional<Json> offer = message.offer;
  std::optional<std::string> from = message.from;

  uint64_t serial = ++offerSerial_;
  auto once = std::make_shared<std::once_flag>();
  std::weak_ptr<RemoteSignal> weak = weak_from_this();
  std::weak_ptr<Connection> weakConnection = control_;
  auto finish = [weak, weakConnection, once, serial](std::string reply) {
    std::call_once(*once, [&] {
      auto self = weak.lock();
      if (!self) return;
      self->queue_.async([weak, weakConnection, serial, reply = std::move(reply)] {
        auto self = weak.lock();
        if (!self) return;
        self->offerTimers_.erase(serial);
        // A reply for a connection that has since dropped is not sent on its successor.
        auto connection = weakConnection.lock();
        if (connection && connection == self->control_) connection->socket->send(reply);
      });
    });
  };
  offerTimers_[serial] = Timer::once(clock_, queue_, clock_.now() + LinkRtcSignaling::answerTimeout,
                                     [finish, id] { finish(rtcError(id, 504, "no answer")); });
  // The listener does its work off this queue; an answer function that blocks must not
  // hold up pings and other offers.
  LinkRtcSignaling::Answer answerer = LinkRtcSignaling::answer();
  std::thread([id, offer, from, answerer, finish] { rtcReply(id, offer, from, answerer, finish); }).detach();
}

void RemoteSignal::dropped(const std::shared_ptr<Connection>& connection, const std::string& reason, uint16_t code,
                           const std::string& closeReason) {
  if (connection != control_) return;
  control_.reset();
  pinger_.cancel();
  connection->socket->close(1001);
  bool wasRegistered = registered();
  if (wasRegistered || backoff_ == 1.0)
    log("remote: signal: disconnected from " + hostForLog() + " (" + reason + closeDetail(code, closeReason) +
        "); again in " + std::to_string(static_cast<long>(std::lround(backoff_))) + " s");
  setRegistered(false);
  if (!running_) return;
  double delay = backoff_;
  backoff_ = std::min(backoff_ * 2, maxBackoff);
  std::weak_ptr<RemoteSignal> weak = weak_from_this();
  retry_ = Timer::once(clock_, queue_, clock_.now() + delay, [weak] {
    if (auto self = weak.lock()) self->connect();
  });
}

}  // namespace kelo
