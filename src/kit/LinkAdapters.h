#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/text/Json.h"
#include "kit/LinkChannel.h"
#include "kit/LinkControlMessage.h"
#include "kit/LinkSequence.h"
#include "link/facade/KeloLink.h"

namespace kelo {

// How an authentication is answered.
struct LinkAuthDecision {
  bool accepted = false;
  std::string principalJSON;                              // accept
  std::optional<std::vector<std::string>> features;       // accept
  kk_link_ffi::DenyCode code = kk_link_ffi::DenyCode::unauthorized;  // deny
  std::string message;                                    // deny

  static LinkAuthDecision accept(std::string principalJSON,
                                 std::optional<std::vector<std::string>> features = std::nullopt);
  static LinkAuthDecision deny(kk_link_ffi::DenyCode code, std::string message);
};

// The facade calls `authenticate` on a link thread, which must not wait: `decide` gets the
// request and an answer to call once, now or later from any thread.
class LinkAuthenticator : public kk_link_ffi::Authenticator {
 public:
  using Answer = std::function<void(const LinkAuthDecision&)>;
  using Decide = std::function<void(const kk_link_ffi::AuthRequest&, Answer)>;
  explicit LinkAuthenticator(Decide decide) : decide_(std::move(decide)) {}
  void authenticate(kk_link_ffi::AuthRequest request, std::shared_ptr<kk_link_ffi::AuthReply> reply) override;

 private:
  const Decide decide_;
};

// Runs each accepted call's handler on a thread of its own, so the handler may use the
// facade's waiting calls.
class LinkRpcHandler : public kk_link_ffi::RpcHandler {
 public:
  using Handler = std::function<void(std::shared_ptr<kk_link_ffi::LinkSession>, kk_link_ffi::RpcRequest,
                                     kk_link_ffi::Bytes, std::shared_ptr<kk_link_ffi::RpcResponder>)>;
  explicit LinkRpcHandler(Handler handler) : handler_(std::move(handler)) {}
  void handle(std::shared_ptr<kk_link_ffi::LinkSession> session, kk_link_ffi::RpcRequest request,
              kk_link_ffi::Bytes body, std::shared_ptr<kk_link_ffi::RpcResponder> responder) override;

 private:
  const Handler handler_;
};

// Both run their closure on the calling link thread: keep it short and thread-safe.
class LinkAddrObserver : public kk_link_ffi::AddrObserver {
 public:
  explicit LinkAddrObserver(std::function<void(kk_link_ffi::AddrInfo)> onChange) : onChange_(std::move(onChange)) {}
  void onAddr(kk_link_ffi::AddrInfo info) override { onChange_(std::move(info)); }

 private:
  const std::function<void(kk_link_ffi::AddrInfo)> onChange_;
};

class LinkLogSink : public kk_link_ffi::LogSink {
 public:
  using Handler = std::function<void(kk_link_ffi::LogLevel, const std::string&)>;
  explicit LinkLogSink(Handler handler) : handler_(std::move(handler)) {}
  void log(kk_link_ffi::LogLevel level, const std::string& message) override { handler_(level, message); }

 private:
  const Handler handler_;
};

namespace LinkLog {
// Installs the process's link log handler; none removes it.
void setHandler(LinkLogSink::Handler handler);
}  // namespace LinkLog

// Sequences over the facade's one-at-a-time calls. Each call makes a new pump; two pumps
// over one session compete for its items.
LinkSequence<LinkControlMessage> controlMessages(std::shared_ptr<kk_link_ffi::LinkSession> session);
// Ends quietly when a receive fails.
LinkSequence<kk_link_ffi::Bytes> datagrams(std::shared_ptr<kk_link_ffi::LinkSession> session, uint8_t channel);
LinkSequence<kk_link_ffi::ServerMediaEvent> serverEvents(std::shared_ptr<kk_link_ffi::LinkSession> session);
LinkSequence<kk_link_ffi::ClientMediaEvent> clientEvents(std::shared_ptr<kk_link_ffi::LinkSession> session);
LinkSequence<std::shared_ptr<kk_link_ffi::LinkSession>> sessions(std::shared_ptr<kk_link_ffi::LinkListener> listener);
// The one sequence that ends with the facade's failure.
LinkSequence<kk_link_ffi::Bytes> body(std::shared_ptr<kk_link_ffi::RpcResponse> response);
// Registers one more observer with the endpoint, for the endpoint's life.
LinkSequence<kk_link_ffi::AddrInfo> addressUpdates(const std::shared_ptr<kk_link_ffi::LinkEndpoint>& endpoint);

// Sends `message` as compact JSON text; a value JSON cannot write (text that is not UTF-8)
// throws InvalidArgument and sends nothing. Failures of the send itself are thrown too.
void send(kk_link_ffi::LinkSession& session, const Json& message);
void send(kk_link_ffi::LinkSession& session, const kk_link_ffi::Bytes& payload, LinkChannel channel);
void close(kk_link_ffi::LinkSession& session, LinkCloseCode code, const std::string& reason);
// The principal the server accepted, parsed; a bare string or number counts. None when it
// does not parse.
std::optional<Json> principal(const kk_link_ffi::LinkSession& session);

// Listens with the closures wrapped in their adapters; without `rpc` no calls are served.
std::shared_ptr<kk_link_ffi::LinkListener> listen(kk_link_ffi::LinkEndpoint& endpoint,
                                                  const kk_link_ffi::ServerSettings& settings,
                                                  LinkAuthenticator::Decide authenticate,
                                                  LinkRpcHandler::Handler rpc = nullptr);

}  // namespace kelo
