#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/NetnsRig.h"

using kelo::testing::NetnsRig;

namespace {

const std::string kClient = std::string(KELO_BINARY_DIR) + "/tools/kelo-link-client/kelo-link-client";
const std::string kLinktool = std::string(KELO_BINARY_DIR) + "/tools/kelo-linktool/kelo-linktool";
const std::string kTurnserver = "/usr/bin/turnserver";
const std::string kSignalPort = "8900";
const std::string kHubPort = "47000";

// A WebRTC hub behind the rig's masquerading router, a STUN server and the dialling phone on
// the public side. The router forwards only the signalling port: the media path is whatever
// ICE makes of the NAT.
struct RtcNat : ::testing::Test {
  // With the phone behind a second masquerading router of its own.
  virtual bool phoneBehindNat() const { return false; }

  std::unique_ptr<NetnsRig> rig;
  std::string dir, pin;
  std::unique_ptr<NetnsRig::Process> stun, serve;

  std::string file(const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  void nft(const std::string& name, const std::string& rules) { nftOn(rig->router(), name, rules); }
  void nftOn(const std::string& ns, const std::string& name, const std::string& rules) {
    auto r = rig->run(ns, {"nft", "-f", file(name, rules)});
    ASSERT_EQ(r.status, 0) << r.output;
  }

  void SetUp() override {
    if (!NetnsRig::unavailable().empty()) GTEST_SKIP() << "network namespaces need root";
    if (!std::filesystem::exists(kClient) || !std::filesystem::exists(kLinktool))
      GTEST_SKIP() << "kelo-link-client or kelo-linktool is not built";
    if (!std::filesystem::exists(kTurnserver)) GTEST_SKIP() << "coturn's turnserver is not installed (scripts/setup)";
    rig = std::make_unique<NetnsRig>("203.0.113", NetnsRig::Options{phoneBehindNat()});
    ASSERT_TRUE(rig->ready()) << rig->setupError();
    dir = rig->folder();
    ASSERT_NO_FATAL_FAILURE(nft("nat.nft", "table ip kelo_nat {\n"
                   "  chain pre { type nat hook prerouting priority -100;\n"
                   "    iifname \"wan0\" tcp dport " + kSignalPort + " dnat to 10.9.0.2\n  }\n"
                   "  chain post { type nat hook postrouting priority 100; oifname \"wan0\" masquerade; }\n"
                   "}\n"));
    stun = rig->spawn(rig->wan(),
                      {kTurnserver, "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls", "--listening-ip",
                       "203.0.113.1", "--listening-port", "3478", "--pidfile", dir + "/turnserver.pid",
                       "--userdb", dir + "/turndb", "--log-file", "stdout", "--simple-log"},
                      60);
    ASSERT_TRUE(stun->waitFor("Total General servers", 10)) << stun->output();
    auto made = rig->run(rig->mac(), {kLinktool, "idkey", dir + "/id"});
    ASSERT_EQ(made.status, 0) << made.output;
    pin = made.output.substr(0, made.output.find('\n'));
  }
  void TearDown() override {
    if (serve) serve->stop(SIGTERM, 3);
    if (stun) stun->stop(SIGTERM, 3);
  }

  void startServe(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {kClient, "serve", "--key", dir + "/server.key", "--credential", "pair 123456",
                                     "--route", "/status={\"ok\":true}", "--identity", dir + "/id", "--rtc-port",
                                     kHubPort, "--stun", "203.0.113.1:3478", "--signal", "10.9.0.2:" + kSignalPort,
                                     "--bind", "10.9.0.2", "--log", "info"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    serve = rig->spawn(rig->mac(), argv, 60);
    ASSERT_TRUE(serve->waitFor("listening ", 10)) << serve->output();
  }
  NetnsRig::Result call(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {kClient, "rtc-call", "--pin", pin, "--signal",
                                     "http://203.0.113.4:" + kSignalPort + "/rtc/offer", "--credential", "pair 123456",
                                     "--connect-ms", "10000"};
    if (phoneBehindNat()) {
      argv.insert(argv.end(), {"--bind", "10.8.0.2", "--stun", "203.0.113.1:3478"});
    } else {
      argv.insert(argv.end(), {"--bind", "203.0.113.1"});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    return rig->run(phoneBehindNat() ? rig->peer() : rig->wan(), argv, 30);
  }
};

// Both ends at home: each router masquerades and, as home routers do, drops what comes unasked
// from the internet to itself (so only checks that answer a mapping opened from inside get
// in), or lets it in and so keeps a tracked flow of it (the most common home router, a Linux
// box with plain masquerade).
struct RtcBothNat : RtcNat, ::testing::WithParamInterface<bool> {
  bool phoneBehindNat() const override { return true; }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RtcNat::SetUp());
    if (IsSkipped()) return;
    const std::string firewall =
        GetParam() ? "  chain in { type filter hook input priority 0; iifname \"wan0\" ct state new drop; }\n" : "";
    if (GetParam()) {
      ASSERT_NO_FATAL_FAILURE(nft("firewall.nft", "table ip kelo_firewall {\n" + firewall + "}\n"));
    }
    ASSERT_NO_FATAL_FAILURE(nftOn(rig->peerRouter(), "peer-nat.nft",
                                  "table ip kelo_nat {\n"
                                  "  chain post { type nat hook postrouting priority 100; oifname \"wan0\" masquerade; }\n" +
                                      firewall + "}\n"));
  }
};

}  // namespace

// Only the STUN-learnt mapping reaches the hub: the phone's checks get through once the hub's
// own checks opened the router's mapping, so the phone's path is a punched one. The hub sees
// the phone come from the host candidate of its offer: direct.
TEST_F(RtcNat, BehindMasqueradeThePathIsPunched) {
  ASSERT_NO_FATAL_FAILURE(startServe({}));
  auto r = call();
  EXPECT_EQ(r.status, 0) << r.output << serve->output();
  EXPECT_NE(r.output.find("status 200 {\"ok\":true}"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("path punched 203.0.113.4:"), std::string::npos) << r.output << serve->output();
  EXPECT_TRUE(serve->waitFor(" direct (rtc)", 5)) << serve->output();
}

// The router forwards the hub's port and the hub is told its mapped address: the phone reaches
// a host candidate of the answer, and both ends call the path direct.
TEST_F(RtcNat, AMappedPortGivenAsExternalAddressIsDirect) {
  ASSERT_NO_FATAL_FAILURE(nft("forward.nft", "table ip kelo_forward {\n"
                     "  chain pre { type nat hook prerouting priority -101;\n"
                     "    iifname \"wan0\" udp dport " + kHubPort + " dnat to 10.9.0.2\n  }\n"
                     "}\n"));
  ASSERT_NO_FATAL_FAILURE(startServe({"--rtc-external", "203.0.113.4:" + kHubPort}));
  auto r = call();
  EXPECT_EQ(r.status, 0) << r.output << serve->output();
  EXPECT_NE(r.output.find("path direct 203.0.113.4:" + kHubPort), std::string::npos) << r.output << serve->output();
  EXPECT_TRUE(serve->waitFor(" direct (rtc)", 5)) << serve->output();
}

// Each side's STUN-learnt mapping is all the other can try; the hub's first checks open its own
// router only, the phone's then get through it, and both ends see the path as punched.
TEST_P(RtcBothNat, BothBehindMasqueradeThePathIsPunchedOnBothEnds) {
  ASSERT_NO_FATAL_FAILURE(startServe({}));
  auto r = call();
  EXPECT_EQ(r.status, 0) << r.output << serve->output();
  EXPECT_NE(r.output.find("status 200 {\"ok\":true}"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("path punched 203.0.113.4:"), std::string::npos) << r.output << serve->output();
  EXPECT_TRUE(serve->waitFor(" punched (rtc)", 5)) << serve->output();
}

INSTANTIATE_TEST_SUITE_P(Routers, RtcBothNat, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Firewalled" : "PlainMasquerade");
                         });
