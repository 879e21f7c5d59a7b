#include "link/core/server/RtcOffers.h"

#include <gtest/gtest.h>

#include "../IdentityKeys.h"
#include "../Run.h"
#include "../SessionHarness.h"
#include "base/Crypto.h"
#include "base/text/Json.h"
#include "link/core/Log.h"
#include "link/core/endpoint/RtcDial.h"
#include "link/core/rtc/signal/IdentityKey.h"

namespace kk_link::test {
namespace {

using error::ErrorKind;
using error::LinkError;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

std::shared_ptr<endpoint::Endpoint> bindRtc(endpoint::Role role, bool rtc = true) {
  endpoint::EndpointConfig c;
  c.role = role;
  c.secretKey = binding::generate_link_key();
  c.bindIps = {kLoopback};
  if (rtc) c.rtc = endpoint::RtcSettings{};
  return run(endpoint::Endpoint::bind(c));
}

LinkError failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const LinkError& e) {
    return e;
  }
  ADD_FAILURE() << "no failure";
  return LinkError(ErrorKind::Io, "none");
}

// A server endpoint with its WebRTC hub and identity, and a client that dials it over WebRTC,
// its offers handed straight to the listener.
struct RtcDialing : ::testing::Test {
  std::string identity = makeIdentityKey();
  std::shared_ptr<rtc::signal::IdentityKey> key = std::make_shared<rtc::signal::IdentityKey>(identity);
  std::shared_ptr<endpoint::Endpoint> server = bindRtc(endpoint::Role::server);
  std::shared_ptr<endpoint::Endpoint> client = bindRtc(endpoint::Role::client);
  std::optional<server::Listener> listener;

  void SetUp() override {
    auto o = server::ServerOptions::make({server->id(), "Mac", "macOS"}, std::make_shared<FixedAuth>(server::AuthAccept{}));
    o.identityKey = key;
    listener.emplace(server::listen(server, std::move(o)));
  }
  void TearDown() override {
    client->close();
    server->close();
  }

  client::RtcSignal signal(std::function<std::string(std::string)> edit = nullptr) {
    return [this, edit](std::string offer) -> asio::awaitable<std::string> {
      if (edit) offer = edit(offer);
      co_return server::accept_rtc_offer(*listener, offer, kLoopback);
    };
  }
  session::Session dial(std::string pin, client::RtcSignal s = nullptr) {
    return run(client::dial_rtc(client, s ? s : signal(), test_hello(), std::move(pin), {}));
  }
  // An offer of a fresh client stack, as a record's JSON.
  std::string offerJson(std::optional<std::string> rk = std::nullopt) {
    auto& hub = *client->rtc_hub();
    auto machine = hub.new_rtc(hub.now());
    for (const auto& c : hub.candidates()) machine->add_local_candidate(c);
    machine->add_channel(rtc::peer::control_config());
    rtc::signal::RtcOffer o;
    o.offer = machine->create_offer(hub.now());
    o.device = {"d", "Phone"};
    o.rk = rk;
    return o.to_json();
  }
};

}  // namespace

TEST_F(RtcDialing, ASignedAnswerLeadsToASessionOnBothSides) {
  auto session = dial(key->fingerprint());
  auto accepted = run(listener->next());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(session.remote_id(), server->id());
  EXPECT_EQ(accepted->remote_id().rfind("dtls-sha256:", 0), 0u);
  EXPECT_NE(dynamic_cast<rtc::peer::RtcConn*>(accepted->conn().get()), nullptr);
  EXPECT_NE(std::find(accepted->hello().features.begin(), accepted->hello().features.end(), "credit"),
            accepted->hello().features.end());
  // Datagrams travel both ways on the "dgram" channel.
  session.send_datagram(6, "ping");
  auto got = run(accepted->recv_datagram(6));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->substr(1), "ping");
  run(session.close(session::CloseCode::normal, "bye now"));
  auto info = run(accepted->wait_closed());
  EXPECT_EQ(info, (session::CloseInfo{session::CloseCode::normal, "bye now", true}));
}

TEST_F(RtcDialing, AnAnswerFromAnotherIdentityIsRefused) {
  auto other = rtc::signal::IdentityKey(makeIdentityKey()).fingerprint();
  auto e = failure([&] { dial(other); });
  EXPECT_EQ(e.kind(), ErrorKind::Binding);
  EXPECT_EQ(e.message(), "key does not match the pinned fingerprint");
}

TEST_F(RtcDialing, OffersThatCannotBeAnsweredFailWithTheirReason) {
  struct Case {
    std::string name;
    std::function<std::string()> offer;
    ErrorKind kind;
    std::string message;
  };
  auto edit = [this](const std::function<void(kelo::Json&)>& f) {
    return [this, f] {
      kelo::Json j = kelo::Json::parse(offerJson());
      f(j);
      return j.dump();
    };
  };
  std::vector<Case> cases = {
      {"version", edit([](kelo::Json& j) { j["v"] = 2; }), ErrorKind::InvalidArgument, "offer version 2 (want 1)"},
      {"no fingerprint", edit([](kelo::Json& j) {
         std::string sdp = j["offer"];
         size_t at = sdp.find("a=fingerprint:");
         sdp.erase(at, sdp.find('\n', at) + 1 - at);
         j["offer"] = sdp;
       }),
       ErrorKind::InvalidArgument, "offer without a sha-256 DTLS fingerprint"},
      {"no restart", edit([](kelo::Json& j) { j["restart"] = "token"; }), ErrorKind::InvalidArgument,
       "no connection to restart"},
      {"long token", edit([](kelo::Json& j) { j["restart"] = std::string(129, 'x'); }), ErrorKind::InvalidArgument,
       "no connection to restart"},
  };
  for (const auto& c : cases) {
    auto e = failure([&] { server::accept_rtc_offer(*listener, c.offer(), kLoopback); });
    EXPECT_EQ(e.kind(), c.kind) << c.name;
    EXPECT_EQ(e.message(), c.message) << c.name;
  }
  EXPECT_EQ(server->rtc_hub()->peer_count(), 0u);
}

TEST_F(RtcDialing, ARestartKeyWorksOnceAndOnlyForItsCertificate) {
  std::string token = "restart-secret";
  std::string rk = kelo::crypto::sha256Hex(token);
  // An upper-case key registers nothing.
  std::string upper = rk;
  for (char& ch : upper) ch = char(std::toupper(uint8_t(ch)));
  auto plain = kelo::Json::parse(server::accept_rtc_offer(*listener, offerJson(upper), kLoopback));
  EXPECT_FALSE(plain.contains("restarts"));

  // The offer's own stack answers the restart, so the fingerprints match.
  auto& hub = *client->rtc_hub();
  auto machine = hub.new_rtc(hub.now());
  for (const auto& c : hub.candidates()) machine->add_local_candidate(c);
  machine->add_channel(rtc::peer::control_config());
  rtc::signal::RtcOffer first;
  first.offer = machine->create_offer(hub.now());
  first.rk = rk;
  auto answer = kelo::Json::parse(server::accept_rtc_offer(*listener, first.to_json(), kLoopback));
  EXPECT_EQ(answer["restarts"], true);
  machine->apply_answer(answer["answer"].get<std::string>(), hub.now());

  rtc::signal::RtcOffer again;
  again.offer = machine->restart_offer(hub.now());
  again.restart = token;
  auto restarted = kelo::Json::parse(server::accept_rtc_offer(*listener, again.to_json(), kLoopback));
  EXPECT_EQ(restarted["fingerprint"], answer["fingerprint"]);
  EXPECT_FALSE(restarted.contains("restarts"));
  auto e = failure([&] { server::accept_rtc_offer(*listener, again.to_json(), kLoopback); });
  EXPECT_EQ(e.message(), "no connection to restart");
}

TEST_F(RtcDialing, APeerThatNeverConnectsIsClosedTenSecondsAfterItsLastOffer) {
  kelo::ManualClock& clock = fresh_clock();
  runtime::set_clock(&clock);
  auto lines = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
  log::set_log_sink(std::make_shared<const log::LogSink>([lines](log::LogLevel, std::string_view l) {
    std::lock_guard hold(lines->first);
    lines->second.emplace_back(l);
  }));
  auto logged = [lines](const std::string& text) {
    std::lock_guard hold(lines->first);
    return std::find(lines->second.begin(), lines->second.end(), text) != lines->second.end();
  };
  // The offering stack is never given the answer: its peer cannot connect. An ICE restart
  // five seconds in gives it ten seconds more.
  std::string token = "never-connects";
  auto& clientHub = *client->rtc_hub();
  auto machine = clientHub.new_rtc(clientHub.now());
  for (const auto& c : clientHub.candidates()) machine->add_local_candidate(c);
  machine->add_channel(rtc::peer::control_config());
  rtc::signal::RtcOffer first;
  first.offer = machine->create_offer(clientHub.now());
  first.rk = kelo::crypto::sha256Hex(token);
  server::accept_rtc_offer(*listener, first.to_json(), kLoopback);
  auto& hub = *server->rtc_hub();
  EXPECT_EQ(hub.peer_count(), 1u);
  double start = clock.now();
  const std::string line = "link: rtc offer from 127.0.0.1: not connected within 10 s";
  advance_until(clock, [] { return false; }, 5, 0.25);
  rtc::signal::RtcOffer again;
  again.offer = machine->restart_offer(clientHub.now());
  again.restart = token;
  server::accept_rtc_offer(*listener, again.to_json(), kLoopback);
  EXPECT_TRUE(advance_until(clock, [&] { return logged(line); }, 11, 0.25));
  EXPECT_GE(clock.now() - start, 14.9);
  // It leaves the hub once its close has run its course.
  bool gone = run([&]() -> asio::awaitable<bool> {
    for (int i = 0; i < 3000 && hub.peer_count() > 0; ++i) co_await runtime::sleep_for(kelo::Clock::real(), 0.001);
    co_return hub.peer_count() == 0;
  }());
  EXPECT_TRUE(gone);
  log::set_log_sink(nullptr);
  runtime::set_clock(nullptr);
}

TEST_F(RtcDialing, TheGuardRefusesBlockedSourcesAndFullPoolsLeavingNoPeer) {
  // A blocked source is refused before its SDP is looked at.
  auto source = asio::ip::make_address("192.0.2.7");
  auto& g = *server->guard();
  for (uint32_t i = 0; i < g.settings().failureLimit; ++i)
    g.failed_as_at(guard::Kind::WebRtc, g.source_of(source), g.clock().now());
  kelo::Json noFingerprint = kelo::Json::parse(offerJson());
  std::string sdp = noFingerprint["offer"];
  size_t at = sdp.find("a=fingerprint:");
  noFingerprint["offer"] = sdp.erase(at, sdp.find('\n', at) + 1 - at);
  auto e = failure([&] { server::accept_rtc_offer(*listener, noFingerprint.dump(), source); });
  EXPECT_EQ(e.kind(), ErrorKind::Denied);
  EXPECT_EQ(e.deny(), error::DenyCode::rateLimited);
  EXPECT_EQ(e.message(), "blocked");

  // A full pool refuses after the answer was built, and no peer is started.
  endpoint::EndpointConfig c;
  c.role = endpoint::Role::server;
  c.secretKey = binding::generate_link_key();
  c.bindIps = {kLoopback};
  c.rtc = endpoint::RtcSettings{};
  c.guard.maxSessions = 0;
  auto full = run(endpoint::Endpoint::bind(c));
  auto o = server::ServerOptions::make({full->id(), "Mac", "macOS"}, std::make_shared<FixedAuth>(server::AuthAccept{}));
  o.identityKey = key;
  auto l = server::listen(full, std::move(o));
  e = failure([&] { server::accept_rtc_offer(l, offerJson(), kLoopback); });
  EXPECT_EQ(e.kind(), ErrorKind::Denied);
  EXPECT_EQ(e.deny(), error::DenyCode::busy);
  EXPECT_EQ(e.message(), "too many sessions");
  EXPECT_EQ(full->rtc_hub()->peer_count(), 0u);
  full->close();
}

TEST(RtcOfferRefusalTest, AnEndpointWithoutHubOrIdentityTakesNoOffers) {
  auto plain = bindRtc(endpoint::Role::server, false);
  auto o = server::ServerOptions::make({plain->id(), "Mac", "macOS"}, std::make_shared<FixedAuth>(server::AuthAccept{}));
  auto l = server::listen(plain, std::move(o));
  auto e = failure([&] { server::accept_rtc_offer(l, "{}", std::nullopt); });
  EXPECT_EQ(e.message(), "rtc is not enabled");
  plain->close();

  auto withHub = bindRtc(endpoint::Role::server);
  auto o2 = server::ServerOptions::make({withHub->id(), "Mac", "macOS"}, std::make_shared<FixedAuth>(server::AuthAccept{}));
  auto l2 = server::listen(withHub, std::move(o2));
  e = failure([&] { server::accept_rtc_offer(l2, "{}", std::nullopt); });
  EXPECT_EQ(e.message(), "rtc needs the identity (rtc_identity)");
  withHub->close();
}

}  // namespace kk_link::test
