#include "server/remote/RemoteAccess.h"

#include "base/async/Completion.h"
#include "base/system/HostName.h"
#include "base/Log.h"
#include "server/host/http/HTTPError.h"
#include "server/host/state/ScreenStateTracker.h"
#include "server/remote/LinkServer.h"
#include "server/remote/access/PairingLink.h"
#include "server/terminal/TerminalStore.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace kelo {

namespace {

std::mutex currentLock;
std::shared_ptr<RemoteAccess> currentAccess;

bool stringAt(const Json& object, const char* key) { return object.contains(key) && object[key].is_string(); }

// Admission's view of the membership: a refused ticket keeps its code.
class AccountAdmission final : public LinkMembership {
 public:
  explicit AccountAdmission(std::shared_ptr<AccountMembership> membership) : membership_(std::move(membership)) {}
  TicketClaims redeem(const std::string& ticket) override {
    AccountMembership::TicketClaims claims;
    try {
      claims = membership_->redeem(ticket);
    } catch (const AccountMembership::Failure& failure) {
      throw Refused(failure.code());
    }
    return TicketClaims{claims.account, claims.deviceId, claims.deviceName, claims.iat, claims.sx};
  }

 private:
  const std::shared_ptr<AccountMembership> membership_;
};

// Runs a join operation of the membership, its refusal as the route's answer.
template <class Operation>
void asRoute(const std::shared_ptr<AccountMembership>& membership, Operation operation) {
  if (!membership) throw HTTPError(503, "remote access is not running");
  try {
    operation(*membership);
  } catch (const AccountMembership::Failure& failure) {
    if (failure.kind() != AccountMembership::Failure::Kind::join) throw;
    throw HTTPError(static_cast<int>(failure.status()), failure.what());
  }
}

}  // namespace

RemoteAccess::RemoteAccess() : clock_(Clock::real()), control_(RemoteControl::shared()), terminals_(&TerminalStore::shared()) {}

RemoteAccess::RemoteAccess(std::string home, Clock& clock, RemoteControl& control, const Environment& environment)
    : home_(std::move(home)), clock_(clock), control_(control), terminals_(&TerminalStore::shared()),
      mapsPorts_(environmentValue(environment, "KELO_PORTMAP") != "off"),
      devices_(std::make_unique<RemoteDevices>(home_ + "/" + RemoteDevices::fileName, clock)),
      queue_(std::make_unique<SerialQueue>("kelo-desk.remote")) {
  if (auto base = RemoteSignal::baseURL(environment)) {
    if (auto* refused = std::get_if<RemoteSignal::Refused>(&*base))
      log("remote: signal: off (" + refused->why + ")");
    else
      signalURL_ = std::get<RemoteSignal::Base>(*base);
  }
  settings = RemoteSettings::load(settingsPath());
  deviceCount_ = devices_->list().size();
}

template <class Call, class Result>
Result RemoteAccess::throughGate(const std::shared_ptr<AccountGate>& gate, Call call, Result closed) {
  RemoteAccess* access;
  {
    std::lock_guard guard(gate->mutex);
    if (!gate->access) return closed;
    access = gate->access;
    ++gate->inside;
  }
  struct Leave {
    AccountGate& gate;
    ~Leave() {
      std::lock_guard guard(gate.mutex);
      if (--gate.inside == 0) gate.left.notify_all();
    }
  } leave{*gate};
  return call(*access);
}

RemoteAccess::~RemoteAccess() {
  {
    std::unique_lock guard(accountGate_->mutex);
    accountGate_->access = nullptr;
    accountGate_->left.wait(guard, [&] { return accountGate_->inside == 0; });
  }
  std::shared_ptr<LinkServer> link;
  std::shared_ptr<RemoteSignal> signal;
  Timer recheck;
  {
    std::lock_guard guard(lock);
    link = std::move(link_);
    signal = std::move(signal_);
    recheck = std::move(recheck_);
  }
  recheck.cancel();
  if (signal) signal->stop();
  if (link) link->stop();
  std::shared_ptr<AccountMembership> membership;
  {
    std::lock_guard guard(membershipLock_);
    membership = std::move(membership_);
  }
  if (ownHttp_) ownHttp_->stop();
  if (membership) membership->stop();
}

std::shared_ptr<RemoteAccess> RemoteAccess::current() {
  std::lock_guard guard(currentLock);
  return currentAccess;
}

void RemoteAccess::setCurrent(std::shared_ptr<RemoteAccess> access) {
  std::lock_guard guard(currentLock);
  currentAccess = std::move(access);
}

void RemoteAccess::setLinkOptions(std::optional<LinkOptions> options) {
  std::lock_guard guard(lock);
  linkOptions_ = std::move(options);
}

void RemoteAccess::start() {
  if (!devices_) return;
  std::weak_ptr<RemoteAccess> weak = weak_from_this();
  devices_->setOnChange([weak] {
    if (auto self = weak.lock()) self->devicesChanged();
  });
  std::optional<std::string> failure;
  {
    std::lock_guard guard(lock);
    running_ = true;
    try {
      identity_ = RemoteIdentity::loadOrCreate(home_);
      identityError_.reset();
    } catch (const std::exception& error) {
      identity_.reset();
      identityError_ = error.what();
      failure = identityError_;
    }
    settings.save(settingsPath());
  }
  if (failure) log("remote: off: no identity (" + *failure + ")");
  startMembership();
  setCurrent(shared_from_this());
  update();
}

void RemoteAccess::stop(std::function<void()> stopped) {
  Timer recheck;
  {
    std::lock_guard guard(lock);
    if (!running_) {
      goodbyes_.whenDone(std::move(stopped));
      return;
    }
    running_ = false;
    recheck = std::move(recheck_);
  }
  recheck.cancel();
  update(std::move(stopped));
  std::lock_guard guard(currentLock);
  if (currentAccess.get() == this) currentAccess.reset();
}

std::shared_ptr<LinkServer> RemoteAccess::server() const {
  std::lock_guard guard(lock);
  return link_;
}

bool RemoteAccess::needsListenerLocked() {
  {
    std::lock_guard registry(devices_->mutex());
    if (devices_->liveCodeLocked()) return true;
  }
  if (!devices_->isEmpty()) return true;
  // The account's phones arrive with tickets, paired here or not.
  if (auto held = membership(); held && held->joined()) return true;
  return clock_.now() < lingerUntil_;
}

bool RemoteAccess::mapsPortsLocked() const {
  return linkOptions_ && linkOptions_->portMapping ? *linkOptions_->portMapping : mapsPorts_;
}

void RemoteAccess::update(std::function<void()> done) {
  if (!devices_) {
    if (done) done();
    return;
  }
  std::shared_ptr<LinkServer> started;
  std::shared_ptr<LinkServer> stopped;
  std::shared_ptr<RemoteSignal> signalStarted;
  std::shared_ptr<RemoteSignal> signalStopped;
  {
    std::lock_guard guard(lock);
    bool wanted = running_ && settings.enabled && identity_ && needsListenerLocked() && linkOptions_ &&
                  !linkOptions_->authority;
    if (wanted && !link_) {
      LinkOptions options = *linkOptions_;
      options.portMapping = mapsPortsLocked() && settings.direct;
      LinkServerIdentity identity{settings.serverId, localHostName(), identity_->signingKey};
      link_ = std::make_shared<LinkServer>(options, LinkServer::Mode{devices_.get(), nullptr}, std::move(identity),
                                           linkOptions_->keyDirectory.value_or(home_), clock_, control_);
      std::weak_ptr<RemoteAccess> weak = weak_from_this();
      link_->onChange = [weak] {
        if (auto self = weak.lock()) self->linkChanged();
      };
      link_->admission().membership = [weak]() -> std::shared_ptr<LinkMembership> {
        auto self = weak.lock();
        return self ? self->linkMembership() : nullptr;
      };
      started = link_;
      if (signalURL_) signal_ = signalStarted = std::make_shared<RemoteSignal>(identity_->signingKey, *signalURL_, clock_);
    } else if (!wanted && link_) {
      stopped = std::move(link_);
      link_.reset();
      signalStopped = std::move(signal_);
      signal_.reset();
    }
  }
  if (started) started->start();
  if (signalStarted) {
    signalStarted->start();
    linkChanged();
  }
  size_t parts = (signalStopped ? 1 : 0) + (stopped ? 1 : 0);
  auto finished = parts ? afterAll(parts, goodbyes_.begin()) : [] {};
  if (signalStopped) signalStopped->stop(finished);
  if (stopped) {
    stopped->stop(finished);
    log("remote: listener stopped");
  }
  // A listener turned off a moment ago may still be closing its sessions: the caller's wait
  // covers it too.
  goodbyes_.whenDone(std::move(done));
}

void RemoteAccess::devicesChanged() {
  std::set<std::string> ids;
  for (auto& device : devices_->list()) ids.insert(device.id);
  std::shared_ptr<LinkServer> link;
  // A replaced re-check is cancelled after the lock is let go: cancelling waits for a running
  // one, which needs the lock.
  Timer replaced;
  {
    std::lock_guard guard(lock);
    size_t old = deviceCount_;
    deviceCount_ = ids.size();
    if (ids.empty() && link_ && old >= 1) {
      lingerUntil_ = clock_.now() + linger;
      std::weak_ptr<RemoteAccess> weak = weak_from_this();
      replaced = std::move(recheck_);
      recheck_ = Timer::once(clock_, *queue_, clock_.now() + lingerRecheck, [weak] {
        if (auto self = weak.lock()) self->update();
      });
    }
    link = link_;
  }
  replaced.cancel();
  if (link) link->devicesChanged(ids);
  if (auto holder = control_.holder(); holder && !ids.count(holder->id)) control_.deviceRemoved(holder->id);
  update();
}

void RemoteAccess::linkChanged() {
  std::shared_ptr<RemoteSignal> signal;
  std::optional<Json> status;
  {
    std::lock_guard guard(lock);
    signal = signal_;
    if (link_) status = link_->statusJSON();
  }
  if (!signal) return;
  // The port is for phones on the same network; the server gets every other member.
  if (status && status->is_object()) status->erase("port");
  signal->setLink(std::move(status));
}

Json RemoteAccess::json() {
  auto held = membership();
  Json account = held ? held->json() : Json{{"account", nullptr}};
  Settings now;
  std::optional<std::string> fingerprint;
  std::optional<std::string> error;
  std::optional<Json> status;
  std::set<std::string> connected;
  Json mapping = {{"status", "off"}};
  bool haveLink = false;
  bool signalConnected = false;
  {
    std::lock_guard guard(lock);
    signalConnected = signal_ && signal_->registered();
    now = settings;
    if (identity_) fingerprint = identity_->fingerprint;
    error = identityError_;
    if (link_) {
      haveLink = true;
      status = link_->statusJSON();
      connected = link_->connectedDevices();
      mapping = link_->mappingJSON();
    }
  }
  Json direct = haveLink && now.direct ? mapping : Json{{"status", "off"}};
  direct["enabled"] = now.direct;

  Json devices = Json::array();
  if (devices_)
    for (auto& device : devices_->list()) {
      Json entry = device.json();
      entry["connected"] = connected.count(device.id) > 0;
      devices.push_back(std::move(entry));
    }
  Json sessions = Json::array();
  for (auto& session : terminals_->all()) sessions.push_back(parseJson(session->json().dump()));
  Json link = nullptr;
  if (status) {
    link = *status;
    link["mapping"] = mapping;
  }
  std::vector<std::string> addressList = addresses();
  Json out = {{"enabled", now.enabled},
              {"listening", status.has_value()},
              {"serverId", now.serverId},
              {"name", localHostName()},
              {"addresses", addressList},
              {"devices", devices},
              {"control", control_.json()},
              {"signal", {{"connected", signalConnected}}},
              {"direct", direct},
              {"terminal", {{"enabled", now.terminal}, {"sessions", sessions}}},
              {"link", link},
              {"account", account},
              {"pairing", nullptr}};
  if (fingerprint) out["fingerprint"] = *fingerprint;
  if (error) out["error"] = *error;
  if (devices_)
    if (auto code = devices_->pairingCode()) {
      Json pairing = {{"code", code->code}, {"expiresAt", code->expiresAt}};
      // One snapshot: the link shows the listener and addresses this status shows.
      if (status && fingerprint)
        if (auto url = pairingURL(*code, *status, now.serverId, *fingerprint, addressList)) pairing["url"] = *url;
      if (auto url = webPairingURL(*code)) pairing["webUrl"] = *url;
      out["pairing"] = pairing;
    }
  return out;
}

void RemoteAccess::setEnabled(bool on) {
  {
    std::lock_guard guard(lock);
    if (settings.enabled == on) return;
    settings.enabled = on;
    if (devices_) settings.save(settingsPath());
    if (!on) lingerUntil_ = -1e300;
  }
  log(std::string("remote: access turned ") + (on ? "on" : "off"));
  if (!on) {
    terminals_->endAll(TerminalEnd::off());
    if (devices_) devices_->stopPairing();
    control_.releaseAny("remote access turned off");
  }
  update();
}

void RemoteAccess::setDirect(bool on) {
  bool mapsPorts;
  std::shared_ptr<LinkServer> link;
  {
    std::lock_guard guard(lock);
    if (settings.direct == on) return;
    settings.direct = on;
    if (devices_) settings.save(settingsPath());
    mapsPorts = mapsPortsLocked();
    link = link_;
  }
  log(std::string("remote: direct access from the internet turned ") + (on ? "on" : "off"));
  if (link) link->setMapsPort(on && mapsPorts);
}

void RemoteAccess::setTerminal(bool on) {
  {
    std::lock_guard guard(lock);
    if (settings.terminal == on) return;
    settings.terminal = on;
    if (devices_) settings.save(settingsPath());
  }
  log(std::string("remote: terminals turned ") + (on ? "on" : "off"));
  if (!on) terminals_->endAll(TerminalEnd::off());
}

Json RemoteAccess::startPairing() {
  bool enabled;
  {
    std::lock_guard guard(lock);
    enabled = settings.enabled;
  }
  if (!enabled) setEnabled(true);
  if (devices_) devices_->startPairing();
  postPairing(true);
  return json();
}

void RemoteAccess::stopPairing() {
  if (devices_) devices_->stopPairing();
  postPairing(false);
}

std::optional<std::string> RemoteAccess::pairingURL(const RemoteDevices::PairingCode& code, const Json& linkStatus,
                                                    const std::string& serverId, const std::string& fingerprint,
                                                    const std::vector<std::string>& addresses) {
  if (!stringAt(linkStatus, "id") || !stringAt(linkStatus, "key") || !stringAt(linkStatus, "sig")) return std::nullopt;
  PairingLink link;
  link.serverId = serverId;
  link.name = localHostName();
  link.fingerprint = fingerprint;
  link.linkId = linkStatus["id"];
  link.linkKey = PairingLink::toBase64Url(linkStatus["key"].get<std::string>());
  link.linkSig = PairingLink::toBase64Url(linkStatus["sig"].get<std::string>());
  if (linkStatus.contains("port") && linkStatus["port"].is_number_integer())
    link.port = linkStatus["port"].get<uint16_t>();
  link.addresses = addresses;
  link.code = code.code;
  return link.text();
}

std::optional<std::string> RemoteAccess::webPairingURL(const RemoteDevices::PairingCode& code) {
  std::optional<Json> status;
  std::string serverId;
  std::string fingerprint;
  bool signal = false;
  {
    std::lock_guard guard(lock);
    if (!link_ || !identity_) return std::nullopt;
    signal = signal_ != nullptr;
    status = link_->statusJSON();
    serverId = settings.serverId;
    fingerprint = identity_->fingerprint;
  }
  if (!status || !status->contains("rtc") || !signal) return std::nullopt;
  auto base = webAppURL();
  if (!base) return std::nullopt;
  return *base + "pair#" +
         PairingLink::query({{"v", "1"}, {"id", serverId}, {"n", localHostName()}, {"fp", fingerprint}, {"c", code.code}});
}

void RemoteAccess::postPairing(bool open) {
  auto tracker = ScreenStateTracker::current();
  if (!tracker) return;
  tracker->post(JsonWriter::compact(Json{{"open", open}, {"type", "pairing"}}) + "\n");
}

std::optional<std::string> RemoteAccess::webAppURL(const Environment& environment) {
  std::string text = environmentValue(environment, "KELO_WEBAPP_URL").value_or("");
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
  if (text == "off") return std::nullopt;
  if (text.back() != '/') text += '/';
  return text;
}

std::vector<std::string> RemoteAccess::usableAddresses(const std::vector<Interface>& interfaces) {
  std::vector<std::string> out;
  for (auto& interface : interfaces) {
    if (!interface.up || interface.loopback || interface.address.empty()) continue;
    if (interface.address.rfind("169.254.", 0) == 0 || interface.address.rfind("127.", 0) == 0) continue;
    if (std::find(out.begin(), out.end(), interface.address) != out.end()) continue;
    out.push_back(interface.address);
  }
  return out;
}

std::vector<std::string> RemoteAccess::addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<Interface> interfaces;
  for (ifaddrs* at = list; at; at = at->ifa_next) {
    if (!at->ifa_addr || at->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    auto* address = reinterpret_cast<const sockaddr_in*>(at->ifa_addr);
    if (!::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) continue;
    interfaces.push_back({(at->ifa_flags & IFF_UP) != 0, (at->ifa_flags & IFF_LOOPBACK) != 0, text});
  }
  ::freeifaddrs(list);
  return usableAddresses(interfaces);
}

std::shared_ptr<AccountMembership> RemoteAccess::membership() const {
  std::lock_guard guard(membershipLock_);
  return membership_;
}

std::shared_ptr<LinkMembership> RemoteAccess::linkMembership() const {
  auto held = membership();
  return held ? std::make_shared<AccountAdmission>(std::move(held)) : nullptr;
}

void RemoteAccess::startMembership() {
  if (!devices_) return;
  std::string keyFolder;
  {
    std::lock_guard guard(lock);
    keyFolder = linkOptions_ && linkOptions_->keyDirectory ? *linkOptions_->keyDirectory : home_;
  }
  std::lock_guard guard(membershipLock_);
  if (membership_) return;
  std::string keyPath = keyFolder + "/link-key";
  try {
    // The listener's own key: the membership signs as the endpoint the account server knows.
    kk_link_ffi::loadOrCreateLinkKey(keyPath);
  } catch (const std::exception& failure) {
    log("remote: no link key at " + keyPath + " (" + failure.what() + ")");
  }
  {
    std::lock_guard gate(accountGate_->mutex);
    accountGate_->access = this;
  }
  auto gate = accountGate_;
  AccountMembership::Options options;
  options.path = home_ + "/account.json";
  options.linkKeyPath = keyPath;
  options.ns = accountNamespace;
  options.clock = &clock_;
  if (!accountHttp) ownHttp_ = std::make_unique<CurlAccountHttp>();
  options.session = accountHttp ? accountHttp : ownHttp_.get();
  options.selfInfo = [gate]() {
    return throughGate(gate, [](RemoteAccess& access) { return access.accountSelf(); },
                       std::optional<AccountMembership::SelfInfo>());
  };
  membership_ = std::make_shared<AccountMembership>(std::move(options));
  membership_->setOnChange([gate] {
    throughGate(gate, [](RemoteAccess& access) { return (access.accountChanged(), true); }, false);
  });
  membership_->start();
  clock_.schedule(clock_.now() + sweepInterval, [gate] {
    throughGate(gate, [](RemoteAccess& access) { return (access.sweepAccountDevices(), true); }, false);
  });
}

std::optional<AccountMembership::SelfInfo> RemoteAccess::accountSelf() {
  auto held = membership();
  if (!held) return std::nullopt;
  auto key = held->linkKey();
  if (!key) return std::nullopt;
  AccountMembership::SelfInfo me;
  me.linkId = key->linkId;
  me.name = localHostName();
  std::optional<Json> status;
  if (auto listener = server()) status = listener->statusJSON();
  std::optional<RemoteIdentity> identity;
  std::string serverId;
  std::vector<std::string> relays;
  {
    std::lock_guard guard(lock);
    identity = identity_;
    serverId = settings.serverId;
    if (linkOptions_) relays = linkOptions_->relays;
  }
  if (status) {
    for (const auto& relay : (*status)["relays"]) me.relays.push_back(relay.get<std::string>());
    for (const auto& address : (*status)["direct"]) me.direct.push_back(address.get<std::string>());
  } else {
    for (const auto& relay : relays) me.relays.push_back(relay.substr(0, relay.find('?')));
  }
  Json info = {{"id", serverId}, {"platform", "linux"}};
  if (identity) {
    info["fp"] = identity->fingerprint;
    if (auto link = accountBinding(*identity, key->linkId)) {
      if (status && status->contains("port")) (*link)["port"] = (*status)["port"];
      info["link"] = *link;
    }
  }
  me.info = info;
  return me;
}

std::optional<Json> RemoteAccess::accountBinding(const RemoteIdentity& identity, const std::string& linkId) {
  {
    std::lock_guard guard(lock);
    if (accountBinding_ && accountBinding_->linkId == linkId && accountBinding_->fingerprint == identity.fingerprint)
      return accountBinding_->json;
  }
  Json made;
  try {
    // Signed once: a new signature each time would change the self body the sync compares.
    auto binding = kk_link_ffi::signBinding(identity.signingKey, linkId);
    made = {{"id", binding.id}, {"key", binding.key}, {"sig", binding.sig}};
  } catch (const kk_link_ffi::LinkError& failure) {
    log(std::string("remote: cannot sign the link binding (") + failure.what() + ")");
    return std::nullopt;
  }
  std::lock_guard guard(lock);
  accountBinding_ = AccountBinding{linkId, identity.fingerprint, made};
  return made;
}

void RemoteAccess::accountChanged() {
  auto held = membership();
  if (!held || !devices_) return;
  size_t removed = devices_->prune([&held](const AccountGrant& grant) { return held->ticketValid(grant); });
  if (removed > 0) log("remote: " + std::to_string(removed) + " device(s) of the account no longer let in");
  // Joining or leaving may start or stop the listener.
  update();
}

void RemoteAccess::sweepAccountDevices() {
  accountChanged();
  clock_.schedule(clock_.now() + sweepInterval, [gate = accountGate_] {
    throughGate(gate, [](RemoteAccess& access) { return (access.sweepAccountDevices(), true); }, false);
  });
}

void RemoteAccess::joinAccount(const std::string& server, const std::string& key) {
  asRoute(membership(), [&](AccountMembership& m) { m.joinWithKey(server, key); });
}

void RemoteAccess::startJoin(const std::string& server) {
  asRoute(membership(), [&](AccountMembership& m) { m.startJoin(server); });
}

void RemoteAccess::confirmJoin() {
  asRoute(membership(), [](AccountMembership& m) { m.confirmJoin(); });
}

const std::set<std::string>& RemoteAccess::allowed() {
  static const std::set<std::string> routes{
      "GET /status",     "GET /frame",     "GET /stream",          "POST /stream/ack",    "GET /events",
      "GET /focus",      "GET /audio",     "POST /input",          "POST /control",       "GET /clipboard",
      "POST /clipboard", "GET /clipboard/image", "GET /clipboard/file", "GET /account", "POST /account/join",
      "POST /account/leave"};
  return routes;
}

}  // namespace kelo
