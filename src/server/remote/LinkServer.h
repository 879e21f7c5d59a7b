#pragma once

#include "base/async/Clock.h"
#include "base/async/Completion.h"
#include "kit/LinkAdapters.h"
#include "server/accounts/LinkAuthority.h"
#include "server/accounts/RemoteControl.h"
#include "server/accounts/RemoteDevices.h"
#include "server/remote/LinkAdmission.h"
#include "server/remote/LinkOptions.h"
#include "server/remote/LinkPeer.h"
#include "server/portmap/PortMapper.h"
#include "server/remote/LinkRtcSignaling.h"
#include "server/remote/PathMonitor.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelo {

// The service's end of the link: binds the endpoint, admits hellos and runs one peer per
// admitted session. Stopping is final; the owner makes a new one to listen again. Owned by a
// shared_ptr: the run, the authenticator and the call handler hold it.
class LinkServer : public std::enable_shared_from_this<LinkServer> {
 public:
  // Who admits peers: the paired-device registry or the outside authority.
  struct Mode {
    RemoteDevices* devices = nullptr;
    std::shared_ptr<LinkAuthority> authority;
  };

  LinkServer(LinkOptions options, Mode mode, LinkServerIdentity identity, const std::string& keyFolder,
             Clock& clock = Clock::real(), RemoteControl& control = RemoteControl::shared());
  ~LinkServer();
  LinkServer(const LinkServer&) = delete;
  LinkServer& operator=(const LinkServer&) = delete;

  static std::shared_ptr<LinkServer> current();

  // Binds and listens in the background.
  void start();
  // Closes the sessions, all at once ("link listener stopped"), then the endpoint and the
  // router mappings in the background. `stopped`, when given, is called once all of that is
  // done, on another thread.
  void stop(std::function<void()> stopped = nullptr);
  // Releases the router mappings, waiting for both against one deadline `timeout` s away.
  void prepareForExit(double timeout);

  std::shared_ptr<LinkPeer> peer(uint64_t session) const;
  std::optional<RemoteDevice> pairedDevice(const std::string& id) const;
  bool authorityMode() const { return mode_.authority != nullptr; }
  const std::shared_ptr<LinkAuthority>& authority() const { return mode_.authority; }
  RemoteControl& control() const { return control_; }
  const LinkOptions& options() const { return options_; }
  Clock& clock() const { return clock_; }
  // None before the endpoint is bound and signed, and after stop.
  std::optional<Json> statusJSON() const;
  void acceptRtcOffer(const std::string& offer, const std::optional<std::string>& sourceIp,
                      LinkRtcSignaling::Done done);

  // Closes the sessions of devices not in `paired` ("the device was removed").
  void devicesChanged(const std::set<std::string>& paired);
  // The device ids of the live sessions.
  std::set<std::string> connectedDevices() const;
  // The router mapping of the link port: {"status":"off"} while none is asked for.
  Json mappingJSON() const;
  // Whether the router is asked to map the link ports; the direct-access switch changes it,
  // then calls updateMapping.
  void setMapsPort(bool on);
  // Makes the router mappers match the bound ports and mapsPort.
  void updateMapping();
  // A mapper's new state: announces or withdraws the public address it yields.
  void mappingChanged(const PortMapper::State& state, bool rtc);
  // The network path changed: the endpoint is told, and the mappers refresh 2 s after the last
  // change of a burst.
  void networkChanged();
  // The endpoint's addresses changed.
  void addressChanged(kk_link_ffi::AddrInfo info);
  // Reads the endpoint's addresses on the queue and takes them when they changed.
  void readAddress();

  // Where the mappers and the path monitor come from; set before start.
  void setPortMapNetwork(std::shared_ptr<PortMapNetwork> network) { portMapNetwork_ = std::move(network); }
  void setPathMonitorFactory(std::function<std::unique_ptr<PathMonitor>()> make) { makePathMonitor_ = std::move(make); }
  // The mappers in use, QUIC port first; for tests.
  std::vector<std::shared_ptr<PortMapper>> mappers() const;

  LinkAdmission& admission() { return *admission_; }
  // Told after every visible change; set right after creation.
  std::function<void()> onChange;
  // For tests: called on the accepting thread as a session is taken from the listener, before
  // it becomes a peer.
  std::function<void()> onAccepting;
  // For tests: called with the session's number when a call finds no peer for its session and
  // starts waiting for it (false), and when that wait is over (true).
  std::function<void(uint64_t session, bool over)> onPeerWait;

  static constexpr uint64_t maxRequestBody = 4'194'304;
  static constexpr double bindRetry = 1.0;
  static constexpr double refreshDelay = 2.0;
  static constexpr uint32_t mappingLifetime = 3600;
  // How long a stop keeps the endpoint open for the goodbyes (each session's own is capped at
  // 0.25 s, and all are said at once), within the exit's 2 s.
  static constexpr double goodbyeLimit = 0.5;
  // How long a call waits for its session's peer. The link welcomes a session and serves its
  // calls before the session comes out of the listener's queue (up to 8 ahead of it), so a
  // phone's first call can come before the peer exists; the wait ends as soon as it does, or
  // as the session is refused, closed or the listener stops.
  static constexpr double peerWait = 10.0;

 private:
  void run();
  void runListener();
  std::shared_ptr<kk_link_ffi::LinkEndpoint> bind(const std::string& linkKey);
  void acceptSession(std::shared_ptr<kk_link_ffi::LinkSession> session);
  void call(std::shared_ptr<kk_link_ffi::LinkSession> session, kk_link_ffi::RpcRequest request,
            kk_link_ffi::Bytes body, std::shared_ptr<kk_link_ffi::RpcResponder> responder);
  // The session's peer, waited for (peerWait at most) while the session is being accepted.
  std::shared_ptr<LinkPeer> awaitPeer(const std::shared_ptr<kk_link_ffi::LinkSession>& session);
  void changed();
  std::shared_ptr<PortMapper> makeMapper(uint16_t port, bool rtc);
  // Takes the mappers and the path monitor away; the caller stops them after unlocking.
  std::vector<std::shared_ptr<PortMapper>> takeMappersLocked(std::unique_ptr<PathMonitor>& monitor);

  const LinkOptions options_;
  const Mode mode_;
  const LinkServerIdentity identity_;
  const std::string keyPath_;
  Clock& clock_;
  RemoteControl& control_;
  std::shared_ptr<LinkAdmission> admission_;

  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::shared_ptr<kk_link_ffi::LinkEndpoint> endpoint_;
  std::shared_ptr<kk_link_ffi::LinkListener> listener_;
  std::optional<kk_link_ffi::Binding> binding_;
  std::optional<kk_link_ffi::AddrInfo> address_;
  std::map<uint64_t, std::shared_ptr<LinkPeer>> peers_;
  // Goodbyes under way and sessions being accepted: at a stop the endpoint closes once none
  // is left (or after goodbyeLimit), so that no phone is cut off without a word.
  Goodbyes farewells_;
  bool stopped_ = false;
  // The start thread's life: stop's completion also waits for it, as it reads the devices,
  // the clock and the control until it ends.
  bool running_ = false;
  std::function<void()> onRunEnd_;
  // The start thread is binding: it may still read the clock, so stop waits it out.
  bool inBind_ = false;
  bool mapsPort_ = false;
  std::shared_ptr<PortMapper> mapper_;
  std::shared_ptr<PortMapper> rtcMapper_;
  std::optional<std::string> external_;
  std::optional<std::string> rtcExternal_;
  std::unique_ptr<PathMonitor> pathMonitor_;
  uint64_t pathGeneration_ = 0;
  std::shared_ptr<PortMapNetwork> portMapNetwork_;
  std::function<std::unique_ptr<PathMonitor>()> makePathMonitor_;
  // Network changes and the announcing of public addresses.
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace kelo
