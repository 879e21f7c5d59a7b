#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "link/core/relay/RelayChild.h"
#include "support/NetnsRig.h"
#include "support/TimeScale.h"

using kelo::testing::NetnsRig;

namespace {

const std::string kTool = std::string(KELO_BINARY_DIR) + "/tools/kelo-linktool/kelo-linktool";
const std::string kRelayUrl = "https://203.0.113.1:8443/";

using Router = NetnsRig::Nat;

// A server behind a port-preserving NAT (the rig's router masquerading its LAN), a relay and
// a client on the public side. The client knows only the server's id and the relay.
struct Nat : ::testing::Test {
  std::unique_ptr<NetnsRig> rig;
  std::string dir, ca;
  std::unique_ptr<NetnsRig::Process> relay, server;
  std::string serverId;
  // What the server is started with beyond its key, credential, address and relay.
  std::vector<std::string> serverExtra;
  // The tokens the relay admits, one a line; empty: every endpoint.
  std::string relayTokens;
  // The relay URL the server is given (a token goes in here).
  std::string serverRelay = kRelayUrl;
  NetnsRig::Options options;
  // The nftables rules of the server's router, and of the second home network's (with
  // `options.peerLan`).
  Router serverRouter = Router::masquerade;
  Router peerRouter = Router::masquerade;

  std::string file(const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  void SetUp() override {
    if (auto why = NetnsRig::unavailable(options); !why.empty()) GTEST_SKIP() << why;
    if (!std::filesystem::exists(kTool) || !std::filesystem::exists(kk_link::test::kRelay))
      GTEST_SKIP() << "kelo-linktool or kelo-relay is not built";
    rig = std::make_unique<NetnsRig>("203.0.113", options);
    ASSERT_TRUE(rig->ready()) << rig->setupError();
    dir = rig->folder();
    auto r = rig->setNat(serverRouter);
    ASSERT_EQ(r.status, 0) << r.output;
    if (options.peerLan) {
      r = rig->setNat(peerRouter, true);
      ASSERT_EQ(r.status, 0) << r.output;
    }
    ca = dir + "/ca.pem";
    std::string caKey = dir + "/ca.key", cert = dir + "/relay.pem", key = dir + "/relay.key";
    std::string ext = file("ext", "subjectAltName=IP:203.0.113.1\n");
    std::string q = " >/dev/null 2>&1";
    int rc = std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=test-ca"
                          " -keyout " + caKey + " -out " + ca + q).c_str());
    rc |= std::system(("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=relay -keyout " + key +
                       " -out " + dir + "/relay.csr" + q).c_str());
    rc |= std::system(("openssl x509 -req -in " + dir + "/relay.csr -CA " + ca + " -CAkey " + caKey +
                       " -CAcreateserial -days 1 -extfile " + ext + " -out " + cert + q).c_str());
    if (rc != 0) GTEST_SKIP() << "openssl could not make the test certificates";
    std::vector<std::string> relayArgs = {kk_link::test::kRelay, "--listen", "203.0.113.1:8443", "--cert", cert,
                                          "--key", key, "--discovery-port", "7842"};
    if (!relayTokens.empty()) {
      relayArgs.push_back("--tokens");
      relayArgs.push_back(file("tokens", relayTokens));
    }
    relay = rig->spawn(rig->wan(), relayArgs, 60);
    ASSERT_TRUE(relay->waitFor("relay discovery on udp 203.0.113.1:7842", 10)) << relay->output();
    for (const char* k : {"server.key", "client.key", "other.key"})
      ASSERT_EQ(rig->run(rig->wan(), {kTool, "keygen", dir + "/" + k}).status, 0);
    std::vector<std::string> serve = {kTool, "serve", "--key", dir + "/server.key", "--credential", "c",
                                      "--bind", "10.9.0.2", "--port", "4711", "--route", "/status={\"ok\":true}",
                                      "--relay", serverRelay, "--relay-ca", ca};
    serve.insert(serve.end(), serverExtra.begin(), serverExtra.end());
    server = rig->spawn(rig->mac(), serve, 60);
    ASSERT_TRUE(server->waitFor("listening ", 10)) << server->output();
    auto out = server->output();
    serverId = out.substr(out.find("listening ") + 10, 64);
  }
  void TearDown() override {
    if (server) server->stop(SIGTERM, 3);
    if (relay) relay->stop(SIGTERM, 3);
  }
  std::unique_ptr<NetnsRig::Process> mediaClient(double seconds) {
    return rig->spawn(rig->wan(),
                      {kTool, "media-test", "--key", dir + "/client.key", "--id", serverId, "--credential", "c",
                       "--relay", kRelayUrl, "--relay-ca", ca, "--bind", "203.0.113.1", "--seconds",
                       std::to_string(int(seconds))},
                      seconds + 20);
  }
  // One GET /status from namespace `ns`, to its end.
  NetnsRig::Result call(const std::string& ns, const std::string& bind, const std::string& key,
                        const std::string& credential, const std::string& relayUrl, std::vector<std::string> more = {}) {
    std::vector<std::string> argv = {kTool, "call", "--key", dir + "/" + key, "--id", serverId, "--credential",
                                     credential, "--relay", relayUrl, "--relay-ca", ca, "--bind", bind};
    argv.insert(argv.end(), more.begin(), more.end());
    return rig->run(ns, argv, 20);
  }
};

std::string lineWith(const std::string& text, const std::string& part) {
  size_t at = text.find(part);
  if (at == std::string::npos) return "";
  size_t start = text.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  return text.substr(start, text.find('\n', at) - start);
}

// The pictures the media client last said it completed ("client: frames N, ...").
uint64_t framesSeen(const std::string& output) {
  size_t at = output.rfind("client: frames ");
  return at == std::string::npos ? 0 : std::strtoull(output.c_str() + at + 15, nullptr, 10);
}

// Whether the server's session, dialled through the relay, reached the punched path to
// `remote`: opened relayed and moved within `seconds`. Its session starts once its welcome has
// gone, so a slow server (under the thread checker) may meet its connection punched already:
// it then opens on that path and logs no move.
::testing::AssertionResult serverPunched(NetnsRig::Process& server, const std::string& remote, double seconds) {
  if (!server.waitFor("link session opened", 10)) return ::testing::AssertionFailure() << server.output();
  std::string opened = lineWith(server.output(), "link session opened");
  if (opened.ends_with(" punched")) return ::testing::AssertionSuccess();
  if (!opened.ends_with(" relay")) return ::testing::AssertionFailure() << server.output();
  if (!server.waitFor("link path relay \u2192 punched (" + remote, seconds)) return ::testing::AssertionFailure() << server.output();
  return ::testing::AssertionSuccess();
}

// Polls `done` until it holds or the (scaled) bound passes.
template <class Done>
bool waitUntil(Done done, double seconds) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration<double>(kelo::testing::scaledSeconds(seconds));
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

// The server learns its public address from the relay's discovery port: its record names the
// home relay and the router's public address with the server's own (preserved) port.
TEST_F(Nat, ServerRecordHasTheHomeRelayAndItsPublicAddress) {
  EXPECT_TRUE(server->waitFor("\"203.0.113.4:4711\"", 10)) << server->output();
  EXPECT_TRUE(server->waitFor("\"relays\":[\"" + kRelayUrl + "\"]", 10)) << server->output();
}

// Dialled through the relay, the session moves to a punched path within seconds; when the
// router then drops every UDP packet, it goes back to the relay before QUIC gives up, and the
// session goes on to a clean close.
TEST_F(Nat, RelayedSessionPunchesAndFallsBackToTheRelay) {
  auto client = mediaClient(14);
  ASSERT_TRUE(client->waitFor("link session opened linktool relay", 10)) << client->output();
  // The router's port for the punched flow need not be the server's own.
  ASSERT_TRUE(client->waitFor("link path relay \u2192 punched (203.0.113.4:", 5)) << client->output();
  EXPECT_TRUE(serverPunched(*server, "203.0.113.1:", 5));
  auto drop = file("drop.nft", "table ip kelo_drop {\n  chain drop_udp { type filter hook forward priority 0; meta l4proto udp drop; }\n}\n");
  auto r = rig->run(rig->router(), {"nft", "-f", drop});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(client->waitFor("link path punched \u2192 relay (" + kRelayUrl + ")", 6)) << client->output();
  EXPECT_TRUE(client->waitFor("closed: normal locally: done", 25)) << client->output();
  EXPECT_EQ(client->output().find("timed out"), std::string::npos) << client->output();
  client->stop(SIGTERM, 5);
}

namespace {

// The same, with the server streaming video and audio at the rate its controller allows. Its
// media lasts long enough for a slowed run's punch, fall-back and follow to happen inside it:
// once it ends, the session closes.
struct NatMedia : Nat {
  static constexpr int kMediaSeconds = 20;
  NatMedia() { serverExtra = {"--media", std::to_string(kMediaSeconds)}; }
};

}  // namespace

// Streaming media at full rate, the session still moves back to the relay when the punched
// path breaks, and the media goes on there.
TEST_F(NatMedia, StreamingSessionFallsBackToTheRelay) {
  // The server's media ends the session: the client would go on a while longer.
  auto client = mediaClient(NatMedia::kMediaSeconds + 6);
  ASSERT_TRUE(client->waitFor("link session opened linktool relay", 10)) << client->output();
  ASSERT_TRUE(client->waitFor("link path relay \u2192 punched (203.0.113.4:", 5)) << client->output();
  // A second of media on the punched path first.
  ASSERT_TRUE(server->waitFor("server: frames", 5)) << server->output();
  auto drop = file("drop.nft", "table ip kelo_drop {\n  chain drop_udp { type filter hook forward priority 0; meta l4proto udp drop; }\n}\n");
  auto r = rig->run(rig->router(), {"nft", "-f", drop});
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(client->waitFor("link path punched \u2192 relay (" + kRelayUrl + ")", 6)) << client->output();
  uint64_t framesThen = framesSeen(client->output());
  // The server follows at once: the client's packets through the relay are not ignored, not
  // even while the server still checks the relay path it left for the punched one.
  EXPECT_TRUE(server->waitFor("link path punched \u2192 relay (" + kRelayUrl + ")", 2)) << server->output();
  // Media and input go on over the relay: the phone completes pictures again (a key picture
  // asked for after the loss).
  EXPECT_TRUE(server->waitFor("| relay ", 4)) << server->output();
  EXPECT_TRUE(waitUntil([&] { return framesSeen(client->output()) > framesThen; }, 5)) << client->output();
  EXPECT_TRUE(client->waitFor("closed linktool after", NatMedia::kMediaSeconds + 10)) << client->output();
  EXPECT_TRUE(lineWith(client->output(), "closed linktool after").ends_with("normal by peer: media test done"))
      << client->output();
  EXPECT_EQ(client->output().find("timed out"), std::string::npos) << client->output();
  client->stop(SIGTERM, 5);
}

// A client on the server's own network, given both the relay and the server's address, takes
// the direct path on the LAN.
TEST_F(Nat, OneLanGivenBothTakesTheLanPath) {
  auto r = call(rig->mac(), "10.9.0.2", "client.key", "c", kRelayUrl, {"--addr", "10.9.0.2:4711"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("link session opened linktool lan"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("status 200"), std::string::npos) << r.output;
}

// Ten wrong credentials from one key through the relay block that key (a relayed arrival has
// no address to block); another key is still admitted.
TEST_F(Nat, TenWrongCredentialsBlockOneRelayedKey) {
  auto id = rig->run(rig->wan(), {kTool, "id", dir + "/client.key"});
  ASSERT_EQ(id.status, 0) << id.output;
  std::string clientId = id.output.substr(0, 64);
  for (int i = 0; i < 10; ++i) {
    auto r = call(rig->wan(), "203.0.113.1", "client.key", "wrong", kRelayUrl);
    EXPECT_NE(r.status, 0) << r.output;
  }
  EXPECT_TRUE(server->waitFor("link: endpoint " + clientId + " blocked (Quic) for 300 s after repeated failures (unauthorized)", 5))
      << server->output();
  auto blocked = call(rig->wan(), "203.0.113.1", "client.key", "c", kRelayUrl, {"--connect-ms", "3000"});
  EXPECT_NE(blocked.status, 0) << blocked.output;
  auto other = call(rig->wan(), "203.0.113.1", "other.key", "c", kRelayUrl);
  EXPECT_EQ(other.status, 0) << other.output;
  EXPECT_NE(other.output.find("status 200"), std::string::npos) << other.output;
}

namespace {

constexpr const char* kGoodToken = "good-relay-token-7f3a";
constexpr const char* kWrongToken = "wrong-relay-token-91c2";

// The relay admits only a listed token; the server holds it.
struct NatTokens : Nat {
  NatTokens() {
    relayTokens = std::string(kGoodToken) + "\n";
    serverRelay = kRelayUrl + "?token=" + kGoodToken;
  }
};

}  // namespace

// A client with a wrong token is refused by the relay over TLS, and the error says so with
// the token redacted; neither token shows in any output or log.
TEST_F(NatTokens, WrongTokenIsRefusedAndNeverShown) {
  ASSERT_TRUE(server->waitFor("link: relay " + kRelayUrl + "?token=REDACTED connected", 10)) << server->output();
  auto r = call(rig->wan(), "203.0.113.1", "client.key", "c", kRelayUrl + "?token=" + kWrongToken);
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("connect failed: relay " + kRelayUrl + "?token=REDACTED: refused (unauthorized)"),
            std::string::npos)
      << r.output;
  EXPECT_TRUE(relay->waitFor("refused (unauthorized)", 2)) << relay->output();
  for (auto* out : {&r.output}) {
    EXPECT_EQ(out->find(kWrongToken), std::string::npos) << *out;
    EXPECT_EQ(out->find(kGoodToken), std::string::npos) << *out;
  }
  for (auto& p : {server.get(), relay.get()}) {
    EXPECT_EQ(p->output().find(kWrongToken), std::string::npos) << p->output();
    EXPECT_EQ(p->output().find(kGoodToken), std::string::npos) << p->output();
  }
}

// Relayed, then punched: once the relay is gone the session and its media go on over the
// punched path to their clean end.
TEST_F(NatMedia, RelayEndedAfterPunchingTheSessionGoesOn) {
  // The server's media ends the session: the client would go on a while longer.
  auto client = mediaClient(NatMedia::kMediaSeconds + 6);
  ASSERT_TRUE(client->waitFor("link path relay \u2192 punched (203.0.113.4:", 10)) << client->output();
  ASSERT_TRUE(server->waitFor("link path relay \u2192 punched (203.0.113.1:", 5)) << server->output();
  relay->stop(SIGTERM, 3);
  EXPECT_TRUE(client->waitFor("closed linktool after", NatMedia::kMediaSeconds + 10)) << client->output();
  EXPECT_TRUE(lineWith(client->output(), "closed linktool after").ends_with("normal by peer: media test done"))
      << client->output();
  EXPECT_EQ(client->output().find("punched \u2192 relay"), std::string::npos) << client->output();
  EXPECT_EQ(client->output().find("timed out"), std::string::npos) << client->output();
  client->stop(SIGTERM, 5);
}


// The server's first round of pings is lost in its router: the dialler's next round sends
// its candidates again, the server pings again, and the session punches after all.
TEST_F(Nat, LostFirstRoundPunchesOnTheNextOne) {
  auto drop = file("drop-out.nft",
                   "table ip kelo_drop_out {\n"
                   "  chain out { type filter hook forward priority 0; iifname \"lan0\" meta l4proto udp udp sport 4711 drop; }\n"
                   "}\n");
  auto r = rig->run(rig->router(), {"nft", "-f", drop});
  ASSERT_EQ(r.status, 0) << r.output;
  auto client = mediaClient(14);
  ASSERT_TRUE(client->waitFor("link session opened linktool relay", 10)) << client->output();
  // Past the first round (half a second after the server accepted).
  ASSERT_TRUE(client->waitFor("client: frames", 3)) << client->output();
  EXPECT_EQ(client->output().find("punched"), std::string::npos) << client->output();
  r = rig->run(rig->router(), {"nft", "delete", "table", "ip", "kelo_drop_out"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(client->waitFor("link path relay \u2192 punched (203.0.113.4:", 8)) << client->output();
  client->stop(SIGTERM, 5);
}

// A phone that went without closing its relayed session leaves the server that session until it
// times out. The phone's next session, through the same relay and so at the same relayed
// address, is the one its candidates are answered for, and it punches.
TEST_F(Nat, ANewSessionBesideTheLastOnesLeftoverPunches) {
  auto drop = file("drop.nft", "table ip kelo_drop {\n  chain drop_udp { type filter hook forward priority 0; meta l4proto udp drop; }\n}\n");
  auto r = rig->run(rig->router(), {"nft", "-f", drop});
  ASSERT_EQ(r.status, 0) << r.output;
  // Two left over, so that the new one is not the one found by chance.
  std::vector<std::unique_ptr<NetnsRig::Process>> left;
  for (int i = 0; i < 2; ++i) {
    left.push_back(mediaClient(60));
    ASSERT_TRUE(left.back()->waitFor("link session opened linktool relay", 10)) << left.back()->output();
    // Stopped, it neither closes its session nor answers for it: as a phone that went.
    ASSERT_EQ(::kill(-left.back()->pid(), SIGSTOP), 0);
  }
  r = rig->run(rig->router(), {"nft", "delete", "table", "ip", "kelo_drop"});
  ASSERT_EQ(r.status, 0) << r.output;
  auto client = mediaClient(14);
  ASSERT_TRUE(client->waitFor("link session opened linktool relay", 10)) << client->output();
  EXPECT_TRUE(client->waitFor("link path relay \u2192 punched (203.0.113.4:", 4)) << client->output() << server->output();
  client->stop(SIGTERM, 5);
  for (auto& p : left) {
    ::kill(-p->pid(), SIGKILL);
    p->stop(SIGKILL, 5);
  }
}

namespace {

double seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One way through home networks: the server's router, the client's (none: the client is on
// the public side, beside the relay), the delay each way between the two routers, and whether
// a punched path can open.
struct Road {
  const char* name;
  Router server;
  std::optional<Router> client;
  int delayMs;
  bool punches;
};

void PrintTo(const Road& road, std::ostream* out) { *out << road.name; }

struct NatRoads : Nat, ::testing::WithParamInterface<Road> {
  NatRoads() {
    serverExtra = {"--media", "8"};
    serverRouter = GetParam().server;
    if (GetParam().client) {
      options.peerLan = true;
      options.peerDelayMs = GetParam().delayMs;
      peerRouter = *GetParam().client;
    }
  }
  std::string clientNs() const { return GetParam().client ? rig->peer() : rig->wan(); }
  std::string clientIp() const { return GetParam().client ? "10.8.0.2" : "203.0.113.1"; }
  // The address the server sees the client's punched path come from.
  std::string clientPublic() const { return GetParam().client ? "203.0.113.5:" : "203.0.113.1:"; }
};

}  // namespace

// Relayed at first, the session moves to a punched path where the routers let one open (in the
// first round: the pings of the next come 5 s later), else it stays on the relay; calls answer
// before and after, and the media goes on to its end either way.
TEST_P(NatRoads, PunchesWhereTheRoutersLetItAndKeepsToTheRelayElse) {
  const Road& road = GetParam();
  auto client = rig->spawn(clientNs(),
                           {kTool, "media-test", "--key", dir + "/client.key", "--id", serverId, "--credential", "c",
                            "--relay", kRelayUrl, "--relay-ca", ca, "--bind", clientIp(), "--seconds", "12"},
                           40);
  ASSERT_TRUE(client->waitFor("link session opened linktool relay", 10)) << client->output();
  double opened = seconds();
  if (road.punches) {
    ASSERT_TRUE(client->waitFor("link path relay \u2192 punched (203.0.113.4:", 4.5)) << client->output();
    double moved = seconds() - opened;
    RecordProperty("moved_ms", int(moved * 1000));
    std::printf("%s: moved to the punched path %.0f ms after the relayed session opened\n", road.name, moved * 1000);
    EXPECT_TRUE(serverPunched(*server, clientPublic(), 5));
  } else {
    EXPECT_TRUE(server->waitFor("link session opened linktool relay", 5)) << server->output();
  }
  auto during = call(clientNs(), clientIp(), "other.key", "c", kRelayUrl);
  EXPECT_NE(during.output.find("status 200"), std::string::npos) << during.output;
  EXPECT_TRUE(client->waitFor("closed linktool after", 25)) << client->output();
  auto out = client->output();
  EXPECT_TRUE(lineWith(out, "closed linktool after").ends_with("normal by peer: media test done")) << out;
  EXPECT_EQ(out.find("timed out"), std::string::npos) << out;
  if (!road.punches) {
    EXPECT_EQ(out.find("punched"), std::string::npos) << out;
    // The video's 1,200-byte datagrams came through the relay.
    size_t last = out.rfind("client: frames ");
    ASSERT_NE(last, std::string::npos) << out;
    EXPECT_NE(out.compare(last, 17, "client: frames 0,"), 0) << out;
  }
  client->stop(SIGTERM, 5);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, NatRoads,
    ::testing::Values(Road{"BothMasquerade", Router::masquerade, Router::masquerade, 0, true},
                      Road{"BothFirewalled", Router::firewalled, Router::firewalled, 0, true},
                      Road{"ClientPublic", Router::masquerade, std::nullopt, 0, true},
                      Road{"ServerExposed", Router::exposed, Router::masquerade, 0, true},
                      Road{"BothFullyRandom", Router::fullyRandom, Router::fullyRandom, 0, false},
                      Road{"BothMasqueradeOver100msRoundTrip", Router::masquerade, Router::masquerade, 50, true},
                      Road{"BothFirewalledOver100msRoundTrip", Router::firewalled, Router::firewalled, 50, true}),
    [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });
