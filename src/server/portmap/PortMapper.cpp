#include "server/portmap/PortMapper.h"

#include "base/async/Clock.h"
#include "base/Log.h"
#include "server/portmap/UnicodeText.h"

#include <algorithm>
#include <condition_variable>
#include <random>
#include <thread>

namespace kelo {
namespace {

constexpr uint16_t routerPort = 5351;
// Never destroyed: a mapper's queue may still be asking while the process exits.
const std::vector<double>& tries = *new std::vector<double>{0.25, 0.5, 1.0};
constexpr size_t descriptionMax = 64;

double systemRandom() {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

void queueSchedule(double delay, const std::shared_ptr<SerialQueue>& queue, std::function<void()> work) {
  std::weak_ptr<SerialQueue> weakQueue = queue;
  Clock::real().schedule(Clock::real().now() + delay, [weakQueue, work = std::move(work)] {
    if (auto queue = weakQueue.lock()) queue->async(work);
  });
}

// Signalled once; waited on with a deadline.
struct Signal {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;

  void set() {
    std::lock_guard lock(mutex);
    done = true;
    cv.notify_all();
  }
  void waitUntil(double deadline) {
    std::unique_lock lock(mutex);
    Clock::real().waitUntil(lock, cv, deadline, [&] { return done; });
  }
};

}  // namespace

struct PortMapper::Discovered {
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  std::optional<std::vector<PortMap::WanService>> services;

  void store(std::vector<PortMap::WanService> found) {
    std::lock_guard lock(mutex);
    services = std::move(found);
    finished = true;
    cv.notify_all();
  }
  std::vector<PortMap::WanService> wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return finished; });
    return services.value_or(std::vector<PortMap::WanService>{});
  }
};

std::string_view PortMapper::methodText(Method method) {
  switch (method) {
    case Method::pcp: return "pcp";
    case Method::natpmp: return "natpmp";
    case Method::upnp: return "upnp";
  }
  return "";
}

std::optional<PortMapper::Method> PortMapper::methodFromText(std::string_view text) {
  for (Method method : {Method::pcp, Method::natpmp, Method::upnp}) {
    if (methodText(method) == text) return method;
  }
  return std::nullopt;
}

std::string_view PortMapper::statusWord(const State& state) {
  static constexpr std::string_view words[] = {"mapped", "unreachable", "failed", "idle", "probing", "unsupported"};
  return words[state.index()];
}

PortMapper::PortMapper(uint16_t internalPort, PortMap::Proto proto, std::optional<uint16_t> externalPort,
                       const std::string& description, std::string logPrefix, uint32_t lifetime,
                       std::vector<Method> methods, std::shared_ptr<PortMapNetwork> network, Random random,
                       Schedule schedule)
    : proto_(proto),
      internalPort_(internalPort),
      preferredPort_(externalPort.value_or(internalPort)),
      description_(PortMap::firstGraphemes(description, descriptionMax)),
      logPrefix_(std::move(logPrefix)),
      lifetime_(lifetime),
      methods_(std::move(methods)),
      net_(std::move(network)),
      schedule_(schedule ? std::move(schedule) : Schedule(queueSchedule)),
      random_(random ? std::move(random) : Random(systemRandom)),
      nonce_(newNonce()),
      queue_(std::make_shared<SerialQueue>("kelo-desk.portmap")) {}

PortMapper::~PortMapper() {
  // The last holder may be the mapper's own queued work: its thread cannot join itself, so
  // another thread ends the queue once that work has returned.
  if (queue_->isCurrent()) std::thread([queue = std::move(queue_)] {}).detach();
}

PortMap::Bytes PortMapper::newNonce() {
  std::random_device source;
  PortMap::Bytes nonce(12);
  for (auto& byte : nonce) byte = static_cast<uint8_t>(source());
  return nonce;
}

// Queued work holds the mapper, so a mapper that its owner stops and drops at once still
// sends its deletion; timers hold it weakly and die with it.
void PortMapper::start() {
  {
    std::lock_guard lock(abandonLock_);
    if (abandon_->abandoned()) abandon_ = std::make_shared<PortMapAbandon>();
  }
  queue_->async([this, self = shared_from_this()] {
    if (running_) return;
    running_ = true;
    attempt();
  });
}

void PortMapper::refresh() {
  queue_->async([this, self = shared_from_this()] {
    if (!running_) return;
    services_.reset();
    attempt();
  });
}

void PortMapper::stop(std::function<void()> done) {
  {
    // A probe under way gives up at once; the release below still waits for its answers.
    std::lock_guard lock(abandonLock_);
    abandon_->abandon();
  }
  queue_->async([this, self = shared_from_this(), done = std::move(done)] {
    running_ = false;
    ++generation_;
    release();
    setState(Idle{});
    if (done) done();
  });
}

void PortMapper::stopAndWait(double timeout) { stopAllAndWait({shared_from_this()}, timeout); }

void PortMapper::stopAllAndWait(const std::vector<std::shared_ptr<PortMapper>>& mappers, double timeout) {
  double deadline = Clock::real().now() + timeout;
  std::vector<std::shared_ptr<Signal>> signals;
  for (const auto& mapper : mappers) {
    auto signal = std::make_shared<Signal>();
    signals.push_back(signal);
    mapper->stop([signal] { signal->set(); });
  }
  for (const auto& signal : signals) signal->waitUntil(deadline);
}

PortMapper::State PortMapper::state() const {
  std::lock_guard lock(stateLock_);
  return state_;
}

void PortMapper::onChange(std::function<void(const State&)> callback) {
  std::lock_guard lock(stateLock_);
  onChange_ = std::move(callback);
}

void PortMapper::setState(const State& state) {
  std::function<void(const State&)> callback;
  {
    std::lock_guard lock(stateLock_);
    if (state_ == state) return;
    state_ = state;
    callback = onChange_;
  }
  if (callback) callback(state);
}

void PortMapper::log(const std::string& message) const { kelo::log(logPrefix_ + ": " + message); }

void PortMapper::later(double delay) {
  uint64_t generation = ++generation_;
  std::weak_ptr<PortMapper> weak = weak_from_this();
  schedule_(delay, queue_, [weak, generation] {
    auto mapper = weak.lock();
    if (!mapper || !mapper->running_ || mapper->generation_ != generation) return;
    mapper->attempt();
  });
}

void PortMapper::attempt() {
  if (!running_) return;
  std::shared_ptr<PortMapAbandon> abandon;
  {
    std::lock_guard lock(abandonLock_);
    abandon = abandon_;
  }
  probe_ = abandon.get();
  struct ProbeEnds {
    const PortMapAbandon*& slot;
    ~ProbeEnds() { slot = nullptr; }
  } probeEnds{probe_};
  ++generation_;
  if (std::holds_alternative<Idle>(state())) setState(Probing{});

  std::optional<std::string> gateway = net_->gateway();
  std::optional<std::string> local;
  if (gateway) local = net_->localAddress(*gateway);

  if (current_ && (current_->gateway != gateway || (local && *local != current_->mapping.internalAddress))) {
    release();
  }

  auto discovered = std::make_shared<Discovered>();
  bool wantsUPnP = std::find(methods_.begin(), methods_.end(), Method::upnp) != methods_.end();
  if (wantsUPnP && !services_) {
    // The search listens for about 2 s; PCP and NAT-PMP go on meanwhile.
    std::thread([discovered, net = net_, gateway, local, abandon] {
      discovered->store(discover(*net, gateway, local, abandon.get()));
    }).detach();
  }

  std::vector<Method> order;
  if (current_) order.push_back(current_->mapping.method);
  for (Method method : methods_) {
    if (std::find(order.begin(), order.end(), method) == order.end()) order.push_back(method);
  }

  std::vector<Outcome> outcomes;
  for (Method method : order) {
    Outcome outcome = OutNone{};
    if (method == Method::upnp) {
      if (!services_) services_ = discovered->wait();
      outcome = tryUPnP(gateway, local);
    } else if (gateway && local) {
      outcome = method == Method::pcp ? tryPCP(*gateway, *local) : tryPMP(*gateway, *local);
    }
    outcomes.push_back(outcome);
    if (std::holds_alternative<OutMapped>(outcome) || std::holds_alternative<OutUnreachable>(outcome)) break;
  }
  // Stopped meanwhile: what the abandoned waits came back with says nothing of the router.
  if (abandon->abandoned() && (outcomes.empty() || !std::holds_alternative<OutMapped>(outcomes.back()))) return;

  if (!outcomes.empty()) {
    if (auto* mapped = std::get_if<OutMapped>(&outcomes.back())) {
      const Mapping& m = mapped->mapping;
      if (current_ && current_->mapping.method != m.method) release();
      bool isNew = !current_ || current_->mapping.externalPort != m.externalPort ||
                   current_->mapping.externalAddress != m.externalAddress;
      current_ = Current{m, gateway, mapped->service};
      failures_ = 0;
      preferredPort_ = m.externalPort;
      if (isNew) {
        std::string lease = m.lifetime == 0 ? "permanent" : "lease " + std::to_string(m.lifetime) + " s";
        log("port mapping " + std::string(methodText(m.method)) + " " + m.externalAddress + ":" +
            std::to_string(m.externalPort) + " \u2192 " + m.internalAddress + ":" + std::to_string(internalPort_) +
            " (" + lease + ")");
      }
      setState(Mapped{m});
      later(m.lifetime == 0 ? 1200.0 : std::max(1.0, m.lifetime / 2.0));
      return;
    }
  }

  release();
  ++failures_;
  for (const Outcome& outcome : outcomes) {
    if (const auto* unreachable = std::get_if<OutUnreachable>(&outcome)) {
      if (statusWord(state()) != "unreachable") {
        log("port mapping: the router's external address " +
            (unreachable->address.empty() ? std::string("(none)") : unreachable->address) + " is " +
            unreachable->reason + ": not reachable from the internet");
      }
      setState(Unreachable{unreachable->method, unreachable->address, unreachable->reason});
      later(1800);
      return;
    }
  }
  for (const Outcome& outcome : outcomes) {
    if (const auto* failed = std::get_if<OutFailed>(&outcome)) {
      log("port mapping " + std::string(methodText(failed->method)) + " failed: " + failed->text);
      setState(Failed{failed->method, failed->text});
      double delay = 60.0 * static_cast<double>(1 << std::min(failures_ - 1, 5));
      later(std::clamp(delay, 1.0, 1800.0));
      return;
    }
  }
  if (!std::holds_alternative<Unsupported>(state())) log("port mapping: no PCP / NAT-PMP / UPnP router answered");
  setState(Unsupported{});
  later(300);
}

std::optional<PortMapper::OutUnreachable> PortMapper::reachability(Method method, const std::string& address) const {
  auto addressClass = PortMap::classify(address);
  if (addressClass == PortMap::AddressClass::publicAddress) return std::nullopt;
  std::string reason = addressClass ? std::string(PortMap::classWord(*addressClass)) : "unknown";
  return OutUnreachable{method, address, reason};
}

std::optional<PortMap::Bytes> PortMapper::exchange(const std::string& gateway, const PortMap::Bytes& request,
                                                   const std::function<bool(const PortMap::Bytes&)>& accept) {
  return net_->udp(gateway, routerPort, request, tries, accept, probe_);
}

PortMap::Bytes PortMapper::pcpRequest(uint32_t lifetime, const std::string& client, uint16_t port,
                                      const std::string& suggestedAddress) const {
  return PortMap::pcpMapRequest(lifetime, client, nonce_, proto_, internalPort_, port, suggestedAddress);
}

bool PortMapper::acceptPcp(const PortMap::Bytes& data, const PortMap::Bytes& nonce) const {
  auto response = PortMap::parsePcp(data);
  return response && (response->version == 0 || (response->opcode == 1 && response->nonce == nonce));
}

PortMapper::Outcome PortMapper::tryPCP(const std::string& gateway, const std::string& local) {
  bool ours = current_ && current_->mapping.method == Method::pcp;
  uint16_t port = ours ? current_->mapping.externalPort : preferredPort_;
  std::string address = ours ? current_->mapping.externalAddress : "";
  PortMap::Bytes nonce = nonce_;
  auto answer = exchange(gateway, pcpRequest(lifetime_, local, port, address),
                         [&](const PortMap::Bytes& data) { return acceptPcp(data, nonce); });
  if (!answer) return OutNone{};
  auto response = PortMap::parsePcp(*answer);
  if (!response || response->version != 2) return OutNone{};
  if (response->result != 0) return OutFailed{Method::pcp, "PCP result " + std::to_string(response->result)};
  Mapping mapping{Method::pcp, response->externalAddress.value_or(""), response->externalPort, local,
                  response->lifetime};
  if (auto unreachable = reachability(Method::pcp, mapping.externalAddress)) {
    current_ = Current{mapping, gateway, std::nullopt};
    release();
    return *unreachable;
  }
  return OutMapped{mapping, std::nullopt};
}

PortMapper::Outcome PortMapper::tryPMP(const std::string& gateway, const std::string& local) {
  auto addressAnswer = exchange(gateway, PortMap::pmpExternalAddressRequest(), [](const PortMap::Bytes& data) {
    return PortMap::parsePmpExternalAddress(data).has_value();
  });
  if (!addressAnswer) return OutNone{};
  auto external = *PortMap::parsePmpExternalAddress(*addressAnswer);
  if (external.result != 0) return OutFailed{Method::natpmp, "NAT-PMP result " + std::to_string(external.result)};
  if (auto unreachable = reachability(Method::natpmp, external.address)) return *unreachable;

  bool ours = current_ && current_->mapping.method == Method::natpmp;
  uint16_t port = ours ? current_->mapping.externalPort : preferredPort_;
  PortMap::Proto proto = proto_;
  auto answer = exchange(gateway, PortMap::pmpMapRequest(proto_, internalPort_, port, lifetime_),
                         [proto](const PortMap::Bytes& data) { return PortMap::parsePmpMap(data, proto).has_value(); });
  if (!answer) return OutFailed{Method::natpmp, "NAT-PMP: no answer to the mapping request"};
  auto map = *PortMap::parsePmpMap(*answer, proto_);
  if (map.result != 0) return OutFailed{Method::natpmp, "NAT-PMP result " + std::to_string(map.result)};
  return OutMapped{Mapping{Method::natpmp, external.address, map.externalPort, local, map.lifetime}, std::nullopt};
}

void PortMapper::release() {
  if (!current_) return;
  const PortMapAbandon* probe = std::exchange(probe_, nullptr);
  struct Restore {
    const PortMapAbandon*& slot;
    const PortMapAbandon* value;
    ~Restore() { slot = value; }
  } restore{probe_, probe};
  Current held = *current_;
  current_.reset();
  const Mapping& m = held.mapping;
  bool deleted = true;
  switch (m.method) {
    case Method::pcp:
      if (held.gateway) {
        PortMap::Bytes nonce = nonce_;
        deleted = exchange(*held.gateway, pcpRequest(0, m.internalAddress, m.externalPort, ""),
                           [&](const PortMap::Bytes& data) { return acceptPcp(data, nonce); })
                      .has_value();
      }
      break;
    case Method::natpmp:
      if (held.gateway) {
        PortMap::Proto proto = proto_;
        deleted = exchange(*held.gateway, PortMap::pmpMapRequest(proto_, internalPort_, 0, 0),
                           [proto](const PortMap::Bytes& data) { return PortMap::parsePmpMap(data, proto).has_value(); })
                      .has_value();
      }
      break;
    case Method::upnp:
      if (held.service) deleted = deleteUPnP(*held.service, m.externalPort);
      break;
  }
  log("port mapping " + std::string(methodText(m.method)) + " " + m.externalAddress + ":" +
      std::to_string(m.externalPort) + " " + (deleted ? "deleted" : "not deleted (the router didn't answer)"));
  nonce_ = newNonce();
}

}  // namespace kelo
