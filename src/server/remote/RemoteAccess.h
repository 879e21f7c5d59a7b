#pragma once

#include "base/async/Clock.h"
#include "base/async/Completion.h"
#include "base/system/Environment.h"
#include "base/text/Json.h"
#include "base/async/SerialQueue.h"
#include "base/async/Timer.h"
#include "server/accounts/AccountMembership.h"
#include "server/accounts/RemoteControl.h"
#include "server/accounts/RemoteDevices.h"
#include "server/accounts/RemoteIdentity.h"
#include "server/remote/LinkAdmission.h"
#include "server/remote/LinkOptions.h"
#include "server/remote/access/RemoteSettings.h"
#include "server/remote/signal/RemoteSignal.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelo {

class LinkServer;
class TerminalStore;

// The remote-access coordinator: the one owner of the remote settings, this computer's
// identity and its paired devices. It runs the link listener exactly while remote access is
// on, the identity is loaded, link options outside authority mode exist and something needs
// the listener (a paired device, a live pairing code, or the linger after the last device
// went away). current() is null when the service runs without a remote home.
class RemoteAccess : public std::enable_shared_from_this<RemoteAccess> {
 public:
  using Settings = RemoteSettings;

  static constexpr double linger = 120;         // seconds the listener outlives the last device
  static constexpr double lingerRecheck = 120.5;

  // Settings only, without a home, a registry or a listener (tools and tests of the
  // terminal routes).
  RemoteAccess();
  // Reads "remote.json" and "devices.json" in `home`; writes nothing and starts nothing.
  explicit RemoteAccess(std::string home, Clock& clock = Clock::real(),
                        RemoteControl& control = RemoteControl::shared(),
                        const Environment& environment = processEnvironment());
  ~RemoteAccess();
  RemoteAccess(const RemoteAccess&) = delete;
  RemoteAccess& operator=(const RemoteAccess&) = delete;

  // The started coordinator; null when there is none.
  static std::shared_ptr<RemoteAccess> current();
  // Installs (or, with null, removes) the coordinator; for coordinators that are not started.
  static void setCurrent(std::shared_ptr<RemoteAccess> access);

  // None: the listener never runs. Set before start().
  void setLinkOptions(std::optional<LinkOptions> options);
  // The terminals that the switches and device removal end; the shared store by default.
  void setTerminals(TerminalStore& terminals) { terminals_ = &terminals; }
  TerminalStore& terminals() const { return *terminals_; }
  RemoteControl& control() const { return control_; }

  // Loads or makes the identity, saves the settings, publishes current() and decides about
  // the listener. A missing identity is logged once and keeps the link off for good.
  void start();
  // Takes the signalling client and the listener down and clears current(). `stopped`, when
  // given, is called once the signalling server has the close and the listener's sessions,
  // endpoint and mappings are closed (the process's exit waits for it, up to its deadline).
  void stop(std::function<void()> stopped = nullptr);

  // Null for a coordinator made without a remote home.
  RemoteDevices* devices() { return devices_.get(); }
  std::shared_ptr<LinkServer> server() const;

  // The status object of GET /remote, read fresh.
  Json json();
  void setEnabled(bool on);
  void setDirect(bool on);
  void setTerminal(bool on);

  // Opens pairing (turning remote access on first) and answers the status object.
  Json startPairing();
  void stopPairing();
  // The link a phone pairs from, from the listener's status; none without its binding.
  static std::optional<std::string> pairingURL(const RemoteDevices::PairingCode& code, const Json& linkStatus,
                                               const std::string& serverId, const std::string& fingerprint,
                                               const std::vector<std::string>& addresses);
  // The web app's pairing link; none without the WebRTC path, signalling or a web app.
  std::optional<std::string> webPairingURL(const RemoteDevices::PairingCode& code);
  // Posts {"open":open,"type":"pairing"} to the event feed of the current screen-state tracker.
  static void postPairing(bool open);
  // KELO_WEBAPP_URL trimmed and ending in "/"; none when empty or "off".
  static std::optional<std::string> webAppURL(const Environment& environment = processEnvironment());
  // The IPv4 addresses of the up, non-loopback interfaces, in interface order, without
  // 127.x, 169.254.x and repeats.
  static std::vector<std::string> addresses();
  // The pieces of addresses(), for tests: each interface's flags and address text.
  struct Interface {
    bool up = false;
    bool loopback = false;
    std::string address;
  };
  static std::vector<std::string> usableAddresses(const std::vector<Interface>& interfaces);

  // The routes that paired devices may call over the link, each "METHOD /path".
  static const std::set<std::string>& allowed();

  // The account membership ("account.json" in the home), made when remote access starts;
  // null before and without a remote home.
  std::shared_ptr<AccountMembership> membership() const;
  // Makes the membership once, starts its sync and the hourly sweep of account devices.
  void startMembership();
  // The membership as the link's admission redeems tickets; null without one.
  std::shared_ptr<LinkMembership> linkMembership() const;
  // What this computer publishes to its account; nothing without a membership or a link key.
  // Its "link" binding is there whenever there is an identity, listener or not.
  std::optional<AccountMembership::SelfInfo> accountSelf();
  // After a membership change: drops the devices whose account no longer lets them in.
  void accountChanged();
  // Runs accountChanged every hour, for grants that expire without a change.
  void sweepAccountDevices();
  static constexpr double sweepInterval = 3600;
  static constexpr const char* accountNamespace = "kelo";

  // The membership's joins: 503 "remote access is not running" without a membership, a
  // refused join as the HTTPError of its status and message.
  void joinAccount(const std::string& server, const std::string& key);
  void startJoin(const std::string& server);
  void confirmJoin();

  // The carrier of account-server requests, the shared one when null; set before start.
  AccountHttp* accountHttp = nullptr;

  // Guards `settings` and the coordinator's state; taken before the registry's and the
  // listener's locks.
  mutable std::mutex lock;
  Settings settings;

 private:
  // `stopped`: called once every listener torn down, here or by an earlier update, has
  // finished its goodbyes (at once when none is running).
  void update(std::function<void()> stopped = nullptr);
  bool needsListenerLocked();
  // {"id", "key", "sig"} of the link key `linkId` signed by `identity`; none when it cannot be
  // signed.
  std::optional<Json> accountBinding(const RemoteIdentity& identity, const std::string& linkId);
  void devicesChanged();
  void linkChanged();
  std::string settingsPath() const { return home_ + "/" + RemoteSettings::fileName; }
  // The port-mapping default before the direct switch: the options' choice, else KELO_PORTMAP.
  bool mapsPortsLocked() const;

  const std::string home_;
  Clock& clock_;
  RemoteControl& control_;
  TerminalStore* terminals_;
  const bool mapsPorts_ = true;
  std::unique_ptr<RemoteDevices> devices_;
  std::unique_ptr<SerialQueue> queue_;
  // KELO_SIGNAL_URL, read once; none when signalling is off or the URL was refused.
  std::optional<RemoteSignal::Base> signalURL_;

  // All guarded by `lock`.
  std::optional<LinkOptions> linkOptions_;
  std::optional<RemoteIdentity> identity_;
  std::optional<std::string> identityError_;
  bool running_ = false;
  double lingerUntil_ = -1e300;
  size_t deviceCount_ = 0;
  std::shared_ptr<LinkServer> link_;
  // Exists exactly while link_ does and a signalling URL is set; replaced together with it.
  std::shared_ptr<RemoteSignal> signal_;
  Timer recheck_;
  // Listeners and signalling clients still saying goodbye after being turned off.
  Goodbyes goodbyes_;

  // The link binding the account is told (the link key's id signed with the identity key),
  // made once for that pair: the key and the identity exist before any listener runs.
  struct AccountBinding {
    std::string linkId;
    std::string fingerprint;
    Json json;
  };
  std::optional<AccountBinding> accountBinding_;

  // The membership calls back from its own threads. A strong reference taken there could be
  // the last one, and this object would then end on the very thread its end must join. The
  // callbacks reach it through this gate instead, which the destructor closes first, waiting
  // for a callback inside to leave.
  struct AccountGate {
    std::mutex mutex;
    std::condition_variable left;
    RemoteAccess* access = nullptr;
    int inside = 0;
  };
  // Runs `call` on this object unless the gate is closed (then answers `closed`).
  template <class Call, class Result>
  static Result throughGate(const std::shared_ptr<AccountGate>& gate, Call call, Result closed);
  std::shared_ptr<AccountGate> accountGate_ = std::make_shared<AccountGate>();

  mutable std::mutex membershipLock_;
  std::shared_ptr<AccountMembership> membership_;  // guarded by membershipLock_
  // The carrier of this membership when none was given: stopped with it, which ends a long
  // poll on its way.
  std::unique_ptr<CurlAccountHttp> ownHttp_;
};

}  // namespace kelo
