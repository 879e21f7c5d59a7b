#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "link/facade/KeloLink.h"

namespace kk_link_ffi::test {

// Answers every authentication at once through `decide`.
class ScriptedAuth : public Authenticator {
 public:
  std::function<void(const AuthRequest&, std::shared_ptr<AuthReply>)> decide = [](const AuthRequest& r, auto reply) {
    reply->accept("{\"device\":\"" + r.hello.device.id + "\"}");
  };
  void authenticate(AuthRequest request, std::shared_ptr<AuthReply> reply) override { decide(request, std::move(reply)); }
};

// Serves calls through `serve`, called on the link thread.
class ScriptedRpc : public RpcHandler {
 public:
  std::function<void(std::shared_ptr<LinkSession>, RpcRequest, Bytes, std::shared_ptr<RpcResponder>)> serve;
  void handle(std::shared_ptr<LinkSession> s, RpcRequest r, Bytes body, std::shared_ptr<RpcResponder> responder) override {
    if (serve) serve(std::move(s), std::move(r), std::move(body), std::move(responder));
  }
};

// A signaller that hands the offer straight to a listener, as the service's signalling path does.
class ListenerSignal : public RtcSignaler {
 public:
  explicit ListenerSignal(std::shared_ptr<LinkListener> l) : listener_(std::move(l)) {}
  void signal(std::string offer, std::shared_ptr<SignalReply> reply) override {
    // Signallers run on a link thread, where only the non-blocking form may be called.
    listener_->acceptRtcOffer(offer, std::string("127.0.0.1"), [reply](Result<std::string> r) {
      if (r.ok())
        reply->answer(r.value());
      else
        reply->fail(r.error()->what());
    });
  }

 private:
  std::shared_ptr<LinkListener> listener_;
};

inline EndpointConfig loopbackConfig(Role role) {
  EndpointConfig c;
  c.role = role;
  c.secretKey = generateLinkKey();
  c.bindIps = {"127.0.0.1"};
  return c;
}

inline Hello phoneHello(std::string credential = "pair 123456") {
  return Hello{std::move(credential), {"phone-1", "Phone"}, {"kelo-test", "1"}, {}};
}

// A server endpoint listening on 127.0.0.1 and a client endpoint that dials it.
struct Loopback : ::testing::Test {
  std::shared_ptr<LinkEndpoint> server, client;
  std::shared_ptr<LinkListener> listener;
  std::shared_ptr<ScriptedAuth> auth = std::make_shared<ScriptedAuth>();
  std::shared_ptr<ScriptedRpc> rpc = std::make_shared<ScriptedRpc>();
  ServerSettings settings{{"mac-1", "Mac", "linux"}, {"screen"}, std::nullopt, std::nullopt, false, std::nullopt, true};

  void SetUp() override {
    server = bindEndpoint(loopbackConfig(Role::server));
    client = bindEndpoint(loopbackConfig(Role::client));
  }
  void TearDown() override {
    client->close();
    server->close();
  }
  void listen() { listener = server->listen(settings, auth, rpc); }
  DialTarget target() const { return {server->id(), {}, {"127.0.0.1:" + std::to_string(server->port())}}; }
  std::shared_ptr<LinkSession> dial(Hello hello = phoneHello()) { return client->dial(target(), hello, 5000); }
  // A dialled session and its accepted other side.
  std::pair<std::shared_ptr<LinkSession>, std::shared_ptr<LinkSession>> pair() {
    if (!listener) listen();
    auto c = dial();
    auto s = listener->accept();
    EXPECT_TRUE(s);
    return {c, s};
  }
};

// Lines a log sink took, for tests that look for one.
class CapturedLog : public LogSink {
 public:
  void log(LogLevel level, const std::string& message) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({level, message});
  }
  bool has(LogLevel level, const std::string& text) {
    std::lock_guard lock(mutex_);
    for (auto& [l, m] : lines_)
      if (l == level && m.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<LogLevel, std::string>> lines_;
};

}  // namespace kk_link_ffi::test
