#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "link/facade/Callbacks.h"
#include "link/facade/LinkError.h"
#include "link/facade/LinkListener.h"
#include "link/facade/LinkSession.h"
#include "link/facade/Types.h"

namespace kk_link_ffi {

// A bound link endpoint.
class LinkEndpoint {
 public:
  struct Impl;
  explicit LinkEndpoint(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  std::string id() const;
  uint16_t port() const;
  std::optional<uint16_t> rtcPort() const;
  AddrInfo addrInfo() const;
  Binding binding(const Bytes& identityKey) const;
  // Reports each new address to the observer, from a kk-link thread, for the endpoint's life.
  void watchAddr(std::shared_ptr<AddrObserver> observer);

  // `addr` is "ip:port" ("[v6]:port").
  void addExternalAddr(const std::string& addr);
  void addExternalAddr(const std::string& addr, Completion<void> done);
  bool removeExternalAddr(const std::string& addr);
  void removeExternalAddr(const std::string& addr, Completion<bool> done);
  bool addRtcExternalAddr(const std::string& addr);
  bool removeRtcExternalAddr(const std::string& addr);
  void networkChanged(std::optional<Iface> iface);
  void networkChanged(std::optional<Iface> iface, DoneVoid done);
  void close();
  void close(DoneVoid done);

  std::shared_ptr<LinkListener> listen(const ServerSettings& settings, std::shared_ptr<Authenticator> authenticator,
                                       std::shared_ptr<RpcHandler> rpc);
  std::shared_ptr<LinkSession> dial(const DialTarget& target, const Hello& hello, std::optional<uint64_t> connectTimeoutMs);
  void dial(const DialTarget& target, const Hello& hello, std::optional<uint64_t> connectTimeoutMs,
            Completion<std::shared_ptr<LinkSession>> done);
  std::shared_ptr<LinkSession> dialRtc(std::shared_ptr<RtcSignaler> signaler, const std::string& fingerprint,
                                       const Hello& hello, std::optional<uint64_t> connectTimeoutMs);
  void dialRtc(std::shared_ptr<RtcSignaler> signaler, const std::string& fingerprint, const Hello& hello,
               std::optional<uint64_t> connectTimeoutMs, Completion<std::shared_ptr<LinkSession>> done);

  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kk_link_ffi
