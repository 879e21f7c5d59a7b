#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/facade/LinkError.h"
#include "link/facade/Types.h"

namespace kk_link_ffi {

class LinkSession;
class RpcResponder;

// The one-shot answer to one authentication: the first answer wins; releasing it unanswered
// denies the client (busy, "no answer").
class AuthReply {
 public:
  struct State;
  explicit AuthReply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~AuthReply();
  AuthReply(const AuthReply&) = delete;
  AuthReply& operator=(const AuthReply&) = delete;

  // Throws `InvalidArgument` "principal_json: …" (the reply stays answerable) or "already answered".
  void accept(const std::string& principalJson, std::optional<std::vector<std::string>> features = std::nullopt);
  void deny(DenyCode code, const std::string& message);

 private:
  std::shared_ptr<State> state_;
};

// The one-shot answer of a signaller to one WebRTC offer.
class SignalReply {
 public:
  struct State;
  explicit SignalReply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~SignalReply();
  SignalReply(const SignalReply&) = delete;
  SignalReply& operator=(const SignalReply&) = delete;

  void answer(const std::string& answerJson);
  void fail(const std::string& message);

 private:
  std::shared_ptr<State> state_;
};

// Called once per server handshake on a kk-link thread; answer through the reply, later if need be.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual void authenticate(AuthRequest request, std::shared_ptr<AuthReply> reply) = 0;
};

// Gets every log line of the link libraries, on the thread that logs.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void log(LogLevel level, const std::string& message) = 0;
};

class AddrObserver {
 public:
  virtual ~AddrObserver() = default;
  virtual void onAddr(AddrInfo info) = 0;
};

// Called once per accepted call on a kk-link thread; answer through the responder.
class RpcHandler {
 public:
  virtual ~RpcHandler() = default;
  virtual void handle(std::shared_ptr<LinkSession> session, RpcRequest request, Bytes body,
                      std::shared_ptr<RpcResponder> responder) = 0;
};

class RtcSignaler {
 public:
  virtual ~RtcSignaler() = default;
  virtual void signal(std::string offerJson, std::shared_ptr<SignalReply> reply) = 0;
};

}  // namespace kk_link_ffi
