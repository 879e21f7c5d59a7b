// The listener's router mappings, network changes and address upkeep: the two port mappers
// (the QUIC and the WebRTC port), the public addresses they yield, a refresh 2 s after the last
// of a burst of network changes from `PathMonitor`, and the release at exit, whose 2 s both
// mappings share.
#include "server/remote/LinkServer.h"

#include "base/Log.h"
#include "server/host/state/ScreenHost.h"

namespace kelo {

using namespace kk_link_ffi;

namespace {

std::optional<std::string> publicAddress(const PortMapper::State& state) {
  auto* mapped = std::get_if<PortMapper::Mapped>(&state);
  if (!mapped) return std::nullopt;
  std::string host = mapped->mapping.externalAddress;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(mapped->mapping.externalPort);
}

}  // namespace

std::shared_ptr<PortMapper> LinkServer::makeMapper(uint16_t port, bool rtc) {
  // Retries wait on the listener's clock, so tests drive them in virtual time. A mapper still
  // finishing its last attempt may outlive the listener, and with it the clock: then it
  // schedules nothing more.
  std::weak_ptr<LinkServer> owner = weak_from_this();
  PortMapper::Schedule schedule = [owner](double delay, const std::shared_ptr<SerialQueue>& queue,
                                          std::function<void()> work) {
    auto server = owner.lock();
    if (!server) return;
    std::weak_ptr<SerialQueue> weakQueue = queue;
    server->clock_.schedule(server->clock_.now() + delay, [weakQueue, work = std::move(work)] {
      if (auto q = weakQueue.lock()) q->async(work);
    });
  };
  auto mapper = std::make_shared<PortMapper>(
      port, PortMap::Proto::udp, port, ScreenHost::appName() + " link" + (rtc ? " rtc" : ""), rtc ? "link rtc" : "link",
      mappingLifetime, std::vector<PortMapper::Method>{PortMapper::Method::pcp, PortMapper::Method::natpmp,
                                                       PortMapper::Method::upnp},
      portMapNetwork_, PortMapper::Random{}, schedule);
  std::weak_ptr<LinkServer> weak = weak_from_this();
  std::weak_ptr<PortMapper> weakMapper = mapper;
  mapper->onChange([weak, weakMapper, rtc](const PortMapper::State& state) {
    auto server = weak.lock();
    auto self = weakMapper.lock();
    if (!server || !self) return;
    {
      // A mapper that was replaced or stopped no longer speaks for the listener.
      std::lock_guard lock(server->lock_);
      if ((rtc ? server->rtcMapper_ : server->mapper_) != self) return;
    }
    server->mappingChanged(state, rtc);
  });
  return mapper;
}

std::vector<std::shared_ptr<PortMapper>> LinkServer::takeMappersLocked(std::unique_ptr<PathMonitor>& monitor) {
  std::vector<std::shared_ptr<PortMapper>> out;
  if (mapper_) out.push_back(std::move(mapper_));
  if (rtcMapper_) out.push_back(std::move(rtcMapper_));
  mapper_.reset();
  rtcMapper_.reset();
  monitor = std::move(pathMonitor_);
  return out;
}

void LinkServer::updateMapping() {
  std::vector<std::pair<std::shared_ptr<PortMapper>, bool>> stopping;
  std::vector<std::shared_ptr<PortMapper>> starting;
  std::unique_ptr<PathMonitor> cancelled;
  {
    std::lock_guard lock(lock_);
    std::optional<uint16_t> port, rtcPort;
    if (!stopped_ && endpoint_) {
      port = endpoint_->port();
      rtcPort = endpoint_->rtcPort();
    }
    auto align = [&](std::shared_ptr<PortMapper>& field, std::optional<uint16_t> bound, bool rtc) {
      bool wanted = mapsPort_ && bound;
      if (field && wanted && field->internalPort() == *bound) return;
      if (field) stopping.emplace_back(std::move(field), rtc);
      field.reset();
      if (wanted) {
        field = makeMapper(*bound, rtc);
        starting.push_back(field);
      }
    };
    align(mapper_, port, false);
    align(rtcMapper_, rtcPort, true);
    if (mapper_ && !pathMonitor_) {
      pathMonitor_ = makePathMonitor_();
      std::weak_ptr<LinkServer> weak = weak_from_this();
      pathMonitor_->start(*queue_, [weak] {
        if (auto server = weak.lock()) server->networkChanged();
      });
    } else if (!mapper_) {
      cancelled = std::move(pathMonitor_);
    }
  }
  if (cancelled) cancelled->cancel();
  for (auto& [mapper, rtc] : stopping) {
    mapper->stop();
    mappingChanged(PortMapper::Idle{}, rtc);
  }
  for (auto& mapper : starting) mapper->start();
}

void LinkServer::mappingChanged(const PortMapper::State& state, bool rtc) {
  std::optional<std::string> old, now;
  std::shared_ptr<LinkEndpoint> endpoint;
  {
    std::lock_guard lock(lock_);
    if (rtc ? rtcMapper_ : mapper_) now = publicAddress(state);
    std::optional<std::string>& field = rtc ? rtcExternal_ : external_;
    old = field;
    field = now;
    endpoint = endpoint_;
  }
  if (old == now || !endpoint) return;
  if (rtc) {
    if (old) endpoint->removeRtcExternalAddr(*old);
    if (now) endpoint->addRtcExternalAddr(*now);
    changed();
    return;
  }
  queue_->async([endpoint, old, now] {
    try {
      if (old) endpoint->removeExternalAddr(*old);
    } catch (const std::exception&) {
    }
    try {
      if (now) endpoint->addExternalAddr(*now);
    } catch (const std::exception&) {
    }
  });
  readAddress();
}

void LinkServer::readAddress() {
  std::shared_ptr<LinkEndpoint> endpoint;
  {
    std::lock_guard lock(lock_);
    if (stopped_ || !endpoint_) return;
    endpoint = endpoint_;
  }
  std::weak_ptr<LinkServer> weak = weak_from_this();
  queue_->async([weak, endpoint] {
    AddrInfo info;
    try {
      info = endpoint->addrInfo();
    } catch (const std::exception&) {
      return;
    }
    if (auto server = weak.lock()) server->addressChanged(std::move(info));
  });
}

void LinkServer::networkChanged() {
  uint64_t generation;
  std::shared_ptr<LinkEndpoint> endpoint;
  {
    std::lock_guard lock(lock_);
    generation = ++pathGeneration_;
    endpoint = endpoint_;
  }
  if (endpoint)
    queue_->async([endpoint] {
      try {
        endpoint->networkChanged(std::nullopt);
      } catch (const std::exception&) {
      }
    });
  std::weak_ptr<LinkServer> weak = weak_from_this();
  clock_.schedule(clock_.now() + refreshDelay, [weak, generation] {
    auto server = weak.lock();
    if (!server) return;
    std::vector<std::shared_ptr<PortMapper>> mappers;
    {
      std::lock_guard lock(server->lock_);
      if (server->pathGeneration_ != generation) return;
      if (server->mapper_) mappers.push_back(server->mapper_);
      if (server->rtcMapper_) mappers.push_back(server->rtcMapper_);
    }
    for (auto& mapper : mappers) mapper->refresh();
  });
}

void LinkServer::addressChanged(AddrInfo info) {
  {
    std::lock_guard lock(lock_);
    if (stopped_ || address_ == info) return;
    address_ = std::move(info);
  }
  changed();
}

Json LinkServer::mappingJSON() const {
  std::shared_ptr<PortMapper> mapper;
  {
    std::lock_guard lock(lock_);
    if (!mapsPort_ || !mapper_) return {{"status", "off"}};
    mapper = mapper_;
  }
  PortMapper::State state = mapper->state();
  std::string_view word = PortMapper::statusWord(state);
  Json out = {{"status", word == "idle" ? "probing" : std::string(word)}};
  if (auto* mapped = std::get_if<PortMapper::Mapped>(&state)) {
    out["address"] = mapped->mapping.externalAddress;
    out["port"] = mapped->mapping.externalPort;
    out["method"] = std::string(PortMapper::methodText(mapped->mapping.method));
  }
  return out;
}

void LinkServer::setMapsPort(bool on) {
  {
    std::lock_guard lock(lock_);
    mapsPort_ = on;
  }
  updateMapping();
}

std::vector<std::shared_ptr<PortMapper>> LinkServer::mappers() const {
  std::lock_guard lock(lock_);
  std::vector<std::shared_ptr<PortMapper>> out;
  if (mapper_) out.push_back(mapper_);
  if (rtcMapper_) out.push_back(rtcMapper_);
  return out;
}

void LinkServer::prepareForExit(double timeout) {
  std::unique_ptr<PathMonitor> monitor;
  std::vector<std::shared_ptr<PortMapper>> mappers;
  {
    std::lock_guard lock(lock_);
    mappers = takeMappersLocked(monitor);
  }
  if (monitor) monitor->cancel();
  PortMapper::stopAllAndWait(mappers, timeout);
}

}  // namespace kelo
