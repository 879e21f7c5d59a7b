// The probe and the fake router in network namespaces: mac ⇄ router ⇄ wan, with the
// router's WAN side on 1.2.3.0/24 (a public prefix, where the documentation ranges classify
// as reserved).
#include "support/NetnsRig.h"
#include "support/TimeScale.h"
#include "base/text/Json.h"

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <fstream>
#include <unistd.h>

namespace kelo {
namespace {

using testing::NetnsRig;

const std::string probePath = std::string(KELO_BINARY_DIR) + "/tools/kelo-portmap-probe/kelo-portmap-probe";
const std::string fakeRouterPath = std::string(KELO_BINARY_DIR) + "/tools/kelo-fake-router/kelo-fake-router";
const char* const skipText = "port-mapping network tests need root and network namespaces (ip netns): skipped";

const std::string pcpLine = "probe: port mapping pcp 1.2.3.4:47820 \u2192 10.9.0.2:47820 (lease 3600 s)";

class PortMapRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NetnsRig::unavailable().empty()) GTEST_SKIP() << skipText;
    rig = std::make_unique<NetnsRig>("1.2.3");
    ASSERT_TRUE(rig->ready()) << rig->setupError();
  }

  std::unique_ptr<NetnsRig::Process> fakeRouter(const Json& scenario) {
    std::string path = rig->folder() + "/scenario-" + std::to_string(scenarios++) + ".json";
    std::ofstream(path) << JsonWriter::compact(scenario);
    auto router = rig->spawn(rig->router(), {fakeRouterPath, path}, 60);
    EXPECT_TRUE(router->waitFor("\"ready\":true", 10)) << router->output();
    return router;
  }

  std::unique_ptr<NetnsRig::Process> probe(std::vector<std::string> arguments = {}) {
    std::vector<std::string> argv = {probePath, "--port", "47820"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return rig->spawn(rig->mac(), argv, 60);
  }

  // Stops the probe as the service would at exit and checks that it ends by itself, within its
  // release's 2 s deadline and what a loaded machine adds to a signal's delivery and a
  // process's end (3.4 s was seen at load 30).
  void stopWithin2s(NetnsRig::Process& process) {
    auto start = std::chrono::steady_clock::now();
    int status = process.stop(SIGTERM, 5);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(status, 0) << process.output();
    EXPECT_LT(elapsed, testing::scaledSeconds(2.0) + 2.5);
  }

  // TCP listeners on this computer's loopback and LAN address, port 5000, that report any
  // connection: a responder must not make the mapper call them.
  std::vector<std::unique_ptr<NetnsRig::Process>> startCanaries() {
    std::vector<std::unique_ptr<NetnsRig::Process>> canaries;
    for (const char* host : {"127.0.0.1", "10.9.0.2"}) {
      canaries.push_back(rig->spawn(
          rig->mac(),
          {"/usr/bin/python3", "-c",
           "import socket,sys\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
           "s.bind((sys.argv[1],5000))\ns.listen()\nprint('listening',flush=True)\nc,a=s.accept()\n"
           "print('connection',flush=True)\n",
           host},
          60));
      EXPECT_TRUE(canaries.back()->waitFor("listening", 10)) << canaries.back()->output();
    }
    return canaries;
  }

  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<NetnsRig> rig;
  int scenarios = 0;
};

TEST_F(PortMapRigTest, ProbeAgainstTheFakeRouter) {
  struct Case {
    const char* name;
    Json scenario;
    std::string line;
    std::string deleted;     // empty: no mapping is held at the end
    int addPortMappings;     // AddPortMapping requests the router got
    std::string routerSaw;   // a text of the router's request log
  } cases[] = {
      {"pcp", Json::object(), pcpLine, "probe: port mapping pcp 1.2.3.4:47820 deleted", 0, "\"proto\":\"pcp\""},
      {"version-0 pcp", {{"pcp", "version0"}},
       "probe: port mapping natpmp 1.2.3.4:47820 \u2192 10.9.0.2:47820 (lease 3600 s)",
       "probe: port mapping natpmp 1.2.3.4:47820 deleted", 0, "\"proto\":\"natpmp\""},
      {"cgnat", {{"pcp", "silent"}, {"external", "100.64.1.2"}},
       "probe: port mapping: the router's external address 100.64.1.2 is cgnat: not reachable from the internet", "",
       0, "\"opcode\":0"},
      // The third candidate is the first random port, so the mapped line names another port.
      {"upnp 718 twice", {{"pcp", "silent"}, {"natpmp", false}, {"addFaults", {718, 718}}},
       "probe: port mapping upnp 1.2.3.4:", "probe: port mapping upnp 1.2.3.4:", 3, "\"action\":\"AddPortMapping\""},
      {"upnp permanent", {{"pcp", "silent"}, {"natpmp", false}, {"permanentOnly", true}, {"chunked", true}},
       "probe: port mapping upnp 1.2.3.4:47820 \u2192 10.9.0.2:47820 (permanent)",
       "probe: port mapping upnp 1.2.3.4:47820 deleted", 2, "\"NewLeaseDuration\":\"0\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto router = fakeRouter(c.scenario);
    auto mapper = probe();
    EXPECT_TRUE(mapper->waitFor(c.line, 15)) << mapper->output();
    stopWithin2s(*mapper);
    if (!c.deleted.empty()) {
      EXPECT_NE(mapper->output().find(c.deleted), std::string::npos) << mapper->output();
    }
    std::string log = router->output();
    EXPECT_EQ(count(log, "\"action\":\"AddPortMapping\""), c.addPortMappings) << log;
    EXPECT_NE(log.find(c.routerSaw), std::string::npos) << log;
    router->stop(SIGTERM, 5);
  }
}

TEST_F(PortMapRigTest, NoRouterAnswers) {
  auto mapper = probe();
  EXPECT_TRUE(mapper->waitFor("probe: port mapping: no PCP / NAT-PMP / UPnP router answered", 15)) << mapper->output();
  stopWithin2s(*mapper);
}

TEST_F(PortMapRigTest, OtherDevicesCannotSteerTheMapper) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "the canary listeners need /usr/bin/python3";
  ASSERT_EQ(rig->run(rig->router(), {"ip", "addr", "add", "10.9.0.3/24", "dev", "lan0"}).status, 0);
  auto canaries = startCanaries();
  Json scenario = {{"pcp", "silent"},
                   {"natpmp", false},
                   {"location", "HTTP://10.9.0.1:5000/rootDesc.xml"},
                   {"controlURL", "/ctl%0D%0AX:%201"},
                   {"responders", {{{"address", "10.9.0.3"}, {"location", "http://127.0.0.1:5000/rootDesc.xml"}}}}};
  auto router = fakeRouter(scenario);
  auto mapper = probe();
  EXPECT_TRUE(mapper->waitFor("probe: port mapping upnp 1.2.3.4:47820 \u2192 10.9.0.2:47820 (lease 3600 s)", 15))
      << mapper->output() << router->output();
  stopWithin2s(*mapper);
  for (auto& canary : canaries) EXPECT_EQ(canary->output().find("connection"), std::string::npos);
  std::string log = router->output();
  EXPECT_NE(log.find("\"target\":\"/ctl%0D%0AX:%201\""), std::string::npos) << log;
  EXPECT_EQ(log.find("\"X\":"), std::string::npos) << log;
}

TEST_F(PortMapRigTest, DescriptionsNamingOtherHostsAreSkipped) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "the canary listeners need /usr/bin/python3";
  ASSERT_EQ(rig->run(rig->router(), {"ip", "addr", "add", "10.9.0.3/24", "dev", "lan0"}).status, 0);
  auto canaries = startCanaries();
  for (const char* control : {"http://127.0.0.1:5000/ctl", "http://10.9.0.2:5000/ctl"}) {
    SCOPED_TRACE(control);
    auto router = fakeRouter({{"pcp", "silent"},
                              {"natpmp", false},
                              {"responders", {{{"address", "10.9.0.3"}, {"controlURL", control}}}}});
    auto mapper = probe();
    EXPECT_TRUE(mapper->waitFor("probe: port mapping upnp 1.2.3.4:47820 \u2192 10.9.0.2:47820", 15))
        << mapper->output();
    stopWithin2s(*mapper);
    EXPECT_NE(router->output().find("\"to\":\"10.9.0.3\""), std::string::npos);  // its description was read
    router->stop(SIGTERM, 5);
  }
  for (auto& canary : canaries) EXPECT_EQ(canary->output().find("connection"), std::string::npos);
}

TEST_F(PortMapRigTest, RealClientsUnderstandTheFakeRouter) {
  auto router = fakeRouter(Json::object());
  struct Case {
    std::vector<std::string> argv;
    const char* expected;
  } cases[] = {
      {{"natpmpc", "-g", "10.9.0.1", "-a", "47820", "47820", "udp", "3600"},
       "Mapped public port 47820 protocol UDP to local port 47820"},
      {{"upnpc", "-s"}, "Found valid IGD : http://10.9.0.1:"},
      {{"upnpc", "-a", "10.9.0.2", "47820", "47820", "UDP"}, "is redirected to internal 10.9.0.2:47820"},
  };
  for (const auto& c : cases) {
    auto result = rig->run(rig->mac(), c.argv, 20);
    EXPECT_NE(result.output.find(c.expected), std::string::npos) << c.argv[0] << ": " << result.output;
  }
}

}  // namespace
}  // namespace kelo

namespace kelo {
namespace {

class PortMapMiniupnpdTest : public PortMapRigTest {
 protected:
  void SetUp() override {
    PortMapRigTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why;
    daemon = rig->startMiniupnpd(why);
    if (!daemon) GTEST_SKIP() << why;
  }

  std::string dnat() const { return rig->miniupnpdRules(); }

  std::unique_ptr<NetnsRig::Process> daemon;
};

TEST_F(PortMapMiniupnpdTest, MapsByEachMethodAndTheWanReachesThePort) {
  struct Case {
    std::vector<std::string> arguments;
    const char* method;
  } cases[] = {{{}, "pcp"}, {{"--methods", "natpmp"}, "natpmp"}, {{"--methods", "upnp"}, "upnp"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back("--bind");
    auto mapper = probe(arguments);
    std::string line = std::string("probe: port mapping ") + c.method + " 1.2.3.4:47820 \u2192 10.9.0.2:47820 (lease 3600 s)";
    ASSERT_TRUE(mapper->waitFor(line, 15)) << mapper->output() << daemon->output();
    EXPECT_NE(dnat().find("dnat ip to 10.9.0.2:47820"), std::string::npos) << dnat();
    if (std::string(c.method) == "upnp") {
      auto list = rig->run(rig->mac(), {"upnpc", "-l"}, 20);
      EXPECT_NE(list.output.find("UDP 47820->10.9.0.2:47820 'Kelo Desk probe'"), std::string::npos) << list.output;
    }
    auto sent = rig->run(rig->wan(), {"bash", "-c", "echo hello-from-wan > /dev/udp/1.2.3.4/47820"});
    EXPECT_EQ(sent.status, 0) << sent.output;
    EXPECT_TRUE(mapper->waitFor("\"datagram\":\"hello-from-wan\\n\"", 5)) << mapper->output();
    stopWithin2s(*mapper);
    EXPECT_NE(mapper->output().find(std::string("probe: port mapping ") + c.method + " 1.2.3.4:47820 deleted"),
              std::string::npos);
    EXPECT_EQ(dnat().find("dnat ip to 10.9.0.2:47820"), std::string::npos) << dnat();
  }
}

}  // namespace
}  // namespace kelo
