#include "server/remote/LinkServer.h"

#include "base/async/Completion.h"
#include "base/text/Encoding.h"
#include "base/system/Environment.h"
#include "base/Log.h"
#include "server/portmap/SystemPortMapNetwork.h"
#include "server/remote/LinkStatus.h"

#include <atomic>
#include <thread>

namespace kelo {

using namespace kk_link_ffi;

namespace {

std::mutex currentLock;
std::weak_ptr<LinkServer> currentServer;

std::string relayList(const std::vector<std::string>& relays) {
  if (relays.empty()) return "none";
  std::string out;
  for (auto& relay : relays) out += (out.empty() ? "" : " ") + relayForDisplay(relay);
  return out;
}

// Closes on a thread of its own, so accepting never waits for the close; counted among the
// goodbyes a stop lets finish.
void closeLater(Goodbyes& goodbyes, std::shared_ptr<LinkSession> session, LinkCloseCode code, std::string reason) {
  auto said = goodbyes.begin();
  session->close(raw(code), reason, [session, said] { said(); });
}

// A session from the listener, counted until it is a peer or has its goodbye under way.
class Accepting {
 public:
  explicit Accepting(Goodbyes& goodbyes) : end_(goodbyes.begin()) {}
  ~Accepting() { end_(); }
  Accepting(const Accepting&) = delete;
  Accepting& operator=(const Accepting&) = delete;

 private:
  std::function<void()> end_;
};

}  // namespace

LinkServer::LinkServer(LinkOptions options, Mode mode, LinkServerIdentity identity, const std::string& keyFolder,
                       Clock& clock, RemoteControl& control)
    : options_(std::move(options)), mode_(std::move(mode)), identity_(std::move(identity)),
      keyPath_(keyFolder + "/link-key"), clock_(clock), control_(control) {
  mapsPort_ = options_.portMapping.value_or(environmentValue("KELO_PORTMAP") != "off");
  portMapNetwork_ = std::make_shared<SystemPortMapNetwork>();
  makePathMonitor_ = &PathMonitor::system;
  queue_ = std::make_unique<SerialQueue>("kelo-desk.link");
  admission_ = mode_.authority ? std::make_shared<LinkAdmission>(mode_.authority, identity_)
                               : std::make_shared<LinkAdmission>(*mode_.devices, identity_);
}

LinkServer::~LinkServer() {
  std::unique_ptr<PathMonitor> monitor;
  std::vector<std::shared_ptr<PortMapper>> mappers;
  {
    std::lock_guard lock(lock_);
    mappers = takeMappersLocked(monitor);
  }
  for (auto& mapper : mappers) mapper->stop();
  if (monitor) monitor->cancel();
}

std::shared_ptr<LinkServer> LinkServer::current() {
  std::lock_guard lock(currentLock);
  return currentServer.lock();
}

void LinkServer::start() {
  static std::once_flag logHandler;
  std::call_once(logHandler, [] {
    LinkLog::setHandler([](LogLevel level, const std::string& message) {
      if (level != LogLevel::debug) log(message);
    });
  });
  {
    std::lock_guard lock(currentLock);
    currentServer = weak_from_this();
  }
  std::weak_ptr<LinkServer> weak = weak_from_this();
  LinkStatus::setCurrent([weak]() -> std::optional<Json> {
    auto server = weak.lock();
    return server ? server->statusJSON() : std::nullopt;
  });
  {
    std::lock_guard lock(lock_);
    running_ = true;
  }
  std::thread([self = shared_from_this()] { self->run(); }).detach();
}

std::shared_ptr<LinkEndpoint> LinkServer::bind(const std::string& linkKey) {
  int failures = 0;
  uint16_t port = options_.port;
  while (true) {
    {
      std::lock_guard lock(lock_);
      if (stopped_) return nullptr;
    }
    EndpointConfig config;
    config.role = Role::server;
    config.secretKey = linkKey;
    config.port = port;
    config.relays = options_.relays;
    config.portmapper = false;
    config.bindIps = options_.bindAddresses;
    if (options_.rtc) config.rtcPort = options_.rtcPort ? *options_.rtcPort : port >= 1 && port <= 65534 ? port + 1 : 0;
    config.rtcStunServers = options_.stunServers;
    try {
      return bindEndpoint(config);
    } catch (const LinkError& error) {
      // A bad address or relay will not bind on a later try either.
      if (error.kind() == ErrorKind::InvalidArgument) {
        log(std::string("link: off: ") + error.what());
        return nullptr;
      }
      // Taken before the line, so a clock that moves right after it still ends this wait.
      double retryAt = clock_.now() + bindRetry;
      ++failures;
      bool any = port == 0 || failures >= 5;
      log("link: cannot bind udp port " + std::to_string(port) + " (" + error.what() + "); trying " +
          (any ? "any port" : "again") + " in 1 s");
      std::unique_lock lock(lock_);
      clock_.waitUntil(lock, wake_, retryAt, [&] { return stopped_; });
      if (stopped_) return nullptr;
      if (failures >= 5) port = 0;
    }
  }
}

void LinkServer::run() {
  runListener();
  std::function<void()> ended;
  {
    std::lock_guard lock(lock_);
    running_ = false;
    ended = std::move(onRunEnd_);
  }
  if (ended) ended();
}

void LinkServer::runListener() {
  std::string linkKey;
  try {
    linkKey = loadOrCreateLinkKey(keyPath_);
  } catch (const std::exception& error) {
    log("link: off: no link key at " + keyPath_ + " (" + error.what() + ")");
    return;
  }
  {
    std::lock_guard lock(lock_);
    if (stopped_) return;
    inBind_ = true;
  }
  auto endpoint = bind(linkKey);
  {
    std::lock_guard lock(lock_);
    inBind_ = false;
  }
  wake_.notify_all();
  if (!endpoint) return;
  std::shared_ptr<LinkListener> listener;
  Binding binding;
  try {
    binding = endpoint->binding(identity_.key);
    ServerSettings settings;
    settings.server = {identity_.serverId, identity_.name, "mac"};
    settings.features = {"video", "audio", "cursor", "input", "control", "rpc", "terminal"};
    settings.maxRequestBody = maxRequestBody;
    settings.recoveryOnNack = true;
    settings.identityKey = identity_.key;
    settings.duplex = true;
    std::weak_ptr<LinkServer> weak = weak_from_this();
    listener = kelo::listen(
        *endpoint, settings,
        [weak](const AuthRequest& request, LinkAuthenticator::Answer answer) {
          auto server = weak.lock();
          if (!server) return answer(LinkAuthDecision::deny(DenyCode::busy, "shutting down"));
          server->admission_->authenticate(request, std::move(answer));
        },
        [weak](std::shared_ptr<LinkSession> session, RpcRequest request, Bytes body,
               std::shared_ptr<RpcResponder> responder) {
          auto server = weak.lock();
          if (!server) {
            try {
              responder->respond(503, {{"content-type", "application/json"}}, R"({"error":"shutting down"})");
            } catch (const LinkError&) {
            }
            return;
          }
          server->call(std::move(session), std::move(request), std::move(body), std::move(responder));
        });
  } catch (const std::exception& error) {
    log(std::string("link: off: ") + error.what());
    endpoint->close();
    return;
  }
  std::optional<uint16_t> rtcPort = endpoint->rtcPort();
  {
    std::unique_lock lock(lock_);
    if (stopped_) {
      lock.unlock();
      endpoint->close();
      return;
    }
    endpoint_ = endpoint;
    listener_ = listener;
    binding_ = binding;
    address_ = endpoint->addrInfo();
    if (rtcPort && current().get() == this) {
      std::weak_ptr<LinkServer> weak = weak_from_this();
      LinkRtcSignaling::setAnswer([weak](const std::string& offer, const std::optional<std::string>& ip,
                                         LinkRtcSignaling::Done done) {
        auto server = weak.lock();
        if (!server)
          return done(std::nullopt, std::make_exception_ptr(LinkRtcSignaling::Failure(404, "kk Link is not running")));
        server->acceptRtcOffer(offer, ip, std::move(done));
      });
    }
  }
  // The mappers exist by the time the listening line is out.
  updateMapping();
  std::string line = "link: listening on udp port " + std::to_string(endpoint->port()) + " (id " +
                     endpoint->id().substr(0, 16) + "…, relays " + relayList(options_.relays) + ")";
  if (rtcPort) line += ", rtc on udp port " + std::to_string(*rtcPort);
  log(line);
  std::weak_ptr<LinkServer> weak = weak_from_this();
  // A notice's addresses may be older than what the listener read since: each one is a reason
  // to read afresh, in order with the mappers' own reads.
  endpoint->watchAddr(std::make_shared<LinkAddrObserver>([weak](AddrInfo) {
    if (auto server = weak.lock()) server->readAddress();
  }));
  changed();
  auto accepted = sessions(listener);
  listener.reset();
  while (auto session = accepted.next()) acceptSession(std::move(*session));
}

void LinkServer::acceptSession(std::shared_ptr<LinkSession> session) {
  Accepting accepting(farewells_);
  if (onAccepting) onAccepting();
  auto principal = kelo::principal(*session);
  std::optional<LinkAuthority::Device> device;
  if (principal && principal->is_object() && principal->contains("device"))
    device = LinkAuthority::Device::from((*principal)["device"]);
  if (!device) return closeLater(farewells_, session, LinkCloseCode::protocol, "no device in the principal");
  std::optional<RemoteDevice> paired;
  if (mode_.devices) {
    paired = pairedDevice(device->id);
    if (!paired) return closeLater(farewells_, session, LinkCloseCode::unauthorized, "the device is no longer paired");
  }
  auto peer = std::make_shared<LinkPeer>(session, weak_from_this(), *device, paired);
  uint64_t id = session->id();
  bool stopped;
  {
    std::lock_guard lock(lock_);
    stopped = stopped_;
    if (!stopped) peers_[id] = peer;
  }
  // Calls that came before the peer wait for it.
  wake_.notify_all();
  // Too late to become a peer: it gets the goodbye the peers got, before the endpoint closes.
  if (stopped) return closeLater(farewells_, session, LinkCloseCode::shuttingDown, "link listener stopped");
  changed();
  std::weak_ptr<LinkServer> weak = weak_from_this();
  peer->start([weak, id] {
    auto server = weak.lock();
    if (!server) return;
    {
      std::lock_guard lock(server->lock_);
      server->peers_.erase(id);
    }
    server->changed();
  });
}

void LinkServer::call(std::shared_ptr<LinkSession> session, RpcRequest request, Bytes body,
                      std::shared_ptr<RpcResponder> responder) {
  if (auto found = awaitPeer(session)) return found->rpc(request, std::move(body), std::move(responder));
  bool stopping;
  {
    std::lock_guard lock(lock_);
    stopping = stopped_;
  }
  try {
    if (stopping)
      responder->respond(503, {{"content-type", "application/json"}}, R"({"error":"shutting down"})");
    else
      responder->respond(401, {{"content-type", "application/json"}}, R"({"error":"unauthorized"})");
  } catch (const LinkError&) {
  }
}

std::shared_ptr<LinkPeer> LinkServer::awaitPeer(const std::shared_ptr<LinkSession>& session) {
  const uint64_t id = session->id();
  auto found = [&]() -> std::shared_ptr<LinkPeer> {
    auto it = peers_.find(id);
    return it == peers_.end() ? nullptr : it->second;
  };
  {
    std::lock_guard lock(lock_);
    if (auto peer = found()) return peer;
    if (stopped_) return nullptr;
  }
  // A session refused on acceptance is closed and never gets a peer: its end ends the wait.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<LinkServer> weak = weak_from_this();
  session->closed([weak, ended](CloseInfo) {
    ended->store(true);
    if (auto server = weak.lock()) {
      std::lock_guard lock(server->lock_);
      server->wake_.notify_all();
    }
  });
  if (onPeerWait) onPeerWait(id, false);
  std::shared_ptr<LinkPeer> peer;
  {
    std::unique_lock lock(lock_);
    clock_.waitUntil(lock, wake_, clock_.now() + peerWait, [&] { return found() || stopped_ || ended->load(); });
    peer = found();
  }
  if (onPeerWait) onPeerWait(id, true);
  return peer;
}

void LinkServer::stop(std::function<void()> stopped) {
  std::shared_ptr<LinkEndpoint> endpoint;
  std::vector<std::shared_ptr<LinkPeer>> peers;
  std::vector<std::shared_ptr<PortMapper>> mappers;
  std::unique_ptr<PathMonitor> monitor;
  {
    std::lock_guard lock(lock_);
    stopped_ = true;
    endpoint = std::move(endpoint_);
    endpoint_.reset();
    listener_.reset();
    for (auto& [id, peer] : peers_) peers.push_back(peer);
    mappers = takeMappersLocked(monitor);
    wake_.notify_all();
  }
  {
    // A bind in progress ends at its next check of stopped_ (at most one bind attempt).
    std::unique_lock lock(lock_);
    wake_.wait(lock, [this] { return !inBind_; });
  }
  const bool closing = endpoint || !peers.empty();
  bool running;
  {
    std::lock_guard lock(lock_);
    running = running_;
  }
  auto finished = afterAll(mappers.size() + (closing ? 1 : 0) + (running ? 1 : 0), std::move(stopped));
  if (running) {
    std::unique_lock lock(lock_);
    if (running_) {
      // A second stop waits for the same end.
      onRunEnd_ = [earlier = std::move(onRunEnd_), finished] {
        if (earlier) earlier();
        finished();
      };
    } else {
      lock.unlock();
      finished();
    }
  }
  for (auto& mapper : mappers) mapper->stop(finished);
  if (monitor) monitor->cancel();
  bool wasCurrent = false;
  {
    std::lock_guard lock(currentLock);
    if (currentServer.lock().get() == this) {
      currentServer.reset();
      wasCurrent = true;
    }
  }
  if (wasCurrent) {
    LinkStatus::setCurrent(nullptr);
    LinkRtcSignaling::setAnswer(nullptr);
  }
  if (closing) {
    std::thread([peers = std::move(peers), endpoint, finished, farewells = farewells_]() mutable {
      for (auto& peer : peers)
        closeLater(farewells, peer->session(), LinkCloseCode::shuttingDown, "link listener stopped");
      // The endpoint's close would cut every goodbye still on its way. Real time: the bound
      // serves the service's exit deadline.
      auto said = std::make_shared<DoneSignal>();
      farewells.whenDone([said] { said->set(); });
      said->waitFor(goodbyeLimit);
      if (endpoint) endpoint->close();
      finished();
    }).detach();
  }
  if (endpoint) log("link: listener stopped");
  changed();
}


void LinkServer::devicesChanged(const std::set<std::string>& paired) {
  std::vector<std::shared_ptr<LinkSession>> removed;
  {
    std::lock_guard lock(lock_);
    for (auto& [id, peer] : peers_)
      if (!paired.count(peer->device().id)) removed.push_back(peer->session());
  }
  for (auto& session : removed) closeLater(farewells_, session, LinkCloseCode::unauthorized, "the device was removed");
}

std::set<std::string> LinkServer::connectedDevices() const {
  std::lock_guard lock(lock_);
  std::set<std::string> out;
  for (auto& [id, peer] : peers_) out.insert(peer->device().id);
  return out;
}


std::shared_ptr<LinkPeer> LinkServer::peer(uint64_t session) const {
  std::lock_guard lock(lock_);
  auto it = peers_.find(session);
  return it == peers_.end() ? nullptr : it->second;
}

std::optional<RemoteDevice> LinkServer::pairedDevice(const std::string& id) const {
  if (!mode_.devices) return std::nullopt;
  for (auto& device : mode_.devices->list())
    if (device.id == id) return device;
  return std::nullopt;
}

std::optional<Json> LinkServer::statusJSON() const {
  std::lock_guard lock(lock_);
  if (stopped_ || !endpoint_ || !binding_) return std::nullopt;
  Json relays = Json::array();
  for (auto& relay : options_.relays) relays.push_back(relayForDisplay(relay));
  Json direct = Json::array();
  if (address_)
    for (auto& a : address_->direct) direct.push_back(a);
  Json out = {{"id", binding_->id}, {"key", binding_->key}, {"sig", binding_->sig},
              {"port", endpoint_->port()}, {"relays", relays}, {"direct", direct}};
  if (auto rtc = endpoint_->rtcPort()) {
    out["rtc"] = {{"port", *rtc}};
    if (rtcExternal_) out["rtc"]["direct"] = Json::array({*rtcExternal_});
  }
  return out;
}

void LinkServer::acceptRtcOffer(const std::string& offer, const std::optional<std::string>& sourceIp,
                                LinkRtcSignaling::Done done) {
  std::shared_ptr<LinkListener> listener;
  {
    std::lock_guard lock(lock_);
    listener = listener_;
  }
  if (!listener)
    return done(std::nullopt, std::make_exception_ptr(LinkRtcSignaling::Failure(404, "kk Link is not running")));
  listener->acceptRtcOffer(offer, sourceIp, [done](Result<std::string> result) {
    if (result.ok()) return done(std::move(result.value()), nullptr);
    const LinkError& e = *result.error();
    int status = e.kind() == ErrorKind::Denied ? (e.code() == DenyCode::rateLimited ? 429 : 503)
                 : e.kind() == ErrorKind::InvalidArgument ? 400
                                                          : 503;
    std::string message = e.kind() == ErrorKind::Denied || e.kind() == ErrorKind::InvalidArgument ? e.message() : e.what();
    done(std::nullopt, std::make_exception_ptr(LinkRtcSignaling::Failure(status, message)));
  });
}

void LinkServer::changed() {
  if (onChange) onChange();
}

}  // namespace kelo
