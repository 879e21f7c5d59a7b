#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/facade/LinkError.h"
#include "link/facade/MediaTypes.h"
#include "link/facade/RpcResponse.h"
#include "link/facade/Types.h"

namespace kk_link_ffi {

// One established session, client or server. Operations that complete later block the
// calling thread (never call those forms on a kk-link thread) or take a completion callback.
class LinkSession {
 public:
  struct Impl;
  explicit LinkSession(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  uint64_t id() const;
  std::string remoteId() const;
  bool isServer() const;
  bool isClosed() const;
  Hello hello() const;
  Welcome welcome() const;
  Transport transport() const;
  PathInfo path() const;
  uint32_t maxDatagramSize() const;

  // Control messages: JSON objects with a string "t".
  void sendControl(const std::string& json);
  void sendControl(const std::string& json, Completion<void> done);
  std::optional<std::string> recvControl();
  void recvControl(Done<std::optional<std::string>> done);

  // Application datagrams on channels 1…15; a received one keeps its header byte.
  void sendDatagram(uint8_t channel, const Bytes& payload);
  void sendDatagramRaw(const Bytes& datagram);
  std::optional<Bytes> recvDatagram(uint8_t channel);
  void recvDatagram(uint8_t channel, Completion<std::optional<Bytes>> done);

  std::optional<ServerMediaEvent> nextServerEvent();
  void nextServerEvent(Done<std::optional<ServerMediaEvent>> done);
  std::optional<ClientMediaEvent> nextClientEvent();
  void nextClientEvent(Done<std::optional<ClientMediaEvent>> done);

  void close(uint64_t code, const std::string& reason);
  void close(uint64_t code, const std::string& reason, DoneVoid done);
  CloseInfo closed();
  void closed(Done<CloseInfo> done);

  // Media; none of these waits for the network.
  void openVideo(uint8_t stream);
  void closeVideo(uint8_t stream);
  void openAudio(uint8_t stream);
  void closeAudio(uint8_t stream);
  uint32_t sendFrame(uint8_t stream, const FrameMeta& meta, const Bytes& au);
  bool canSendFrame(uint8_t stream);
  std::optional<SendGate> sendGate(uint8_t stream);
  uint32_t sendAudio(uint8_t stream, uint64_t timeUs, const Bytes& opus);
  void sendCursor(uint8_t stream, const Bytes& json);
  std::vector<TxTrace> takeTxTraces();
  uint32_t sendInput(InputKind kind, const Bytes& json);
  void frameDecoded(uint8_t stream, uint32_t frame, bool ok);
  std::vector<RxTrace> takeRxTraces();
  void requestKeyframe(uint8_t stream);
  void setTargetBitrate(uint64_t bps);
  uint64_t targetBitrate() const;
  uint64_t mediaNowUs() const;
  LinkStats stats() const;
  std::optional<LinkStats> peerStats() const;
  void setMediaStats(const MediaStats& stats);

  // Calls from the client side.
  std::shared_ptr<RpcResponse> request(const RpcRequest& request, const Bytes& body);
  void request(const RpcRequest& request, const Bytes& body, Completion<std::shared_ptr<RpcResponse>> done);
  std::shared_ptr<DuplexResponse> requestDuplex(const RpcRequest& request);
  void requestDuplex(const RpcRequest& request, Completion<std::shared_ptr<DuplexResponse>> done);

  // The speed test, from the client side.
  ProbeReport probe(uint64_t durationMs);
  void probe(uint64_t durationMs, Completion<ProbeReport> done);

  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kk_link_ffi
