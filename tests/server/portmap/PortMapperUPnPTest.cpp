#include "server/portmap/PortMapper.h"

#include "FakeRouterNetwork.h"
#include "base/Log.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

using Method = PortMapper::Method;
using testing::FakeRouterNetwork;

const char* const ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";

std::string description(const std::string& controls) {
  return "<root><device><deviceList><device><serviceList>" + controls + "</serviceList></device></deviceList>"
         "</device></root>";
}

std::string serviceXML(const char* type, const std::string& control) {
  return std::string("<service><serviceType>") + type + "</serviceType><controlURL>" + control +
         "</controlURL></service>";
}

std::string ssdpAnswer(const std::string& location) {
  return "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLOCATION: " + location +
         "\r\n\r\n";
}

class PortMapperUPnPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::setSink([this](std::string_view line) {
      std::lock_guard lock(logMutex);
      lines.emplace_back(line);
    });
    net->pcp = FakeRouterNetwork::Pcp::silent;
    net->natpmp = false;
    net->ssdpAnswers = {{"10.9.0.1", ssdpAnswer("http://10.9.0.1:5000/rootDesc.xml")}};
    net->descriptions["http://10.9.0.1:5000/rootDesc.xml"] = description(serviceXML(ip1, "/ctl/IPConn"));
  }
  void TearDown() override {
    if (mapper) mapper->stopAndWait(10);
    Log::setSink({});
  }

  void start(std::optional<uint16_t> externalPort = std::nullopt,
             std::vector<Method> methods = {Method::pcp, Method::natpmp, Method::upnp}) {
    mapper = std::make_shared<PortMapper>(
        47820, PortMap::Proto::udp, externalPort, "Kelo Desk probe", "probe", 3600, methods, net,
        [this] { return randoms.at(randomIndex++ % randoms.size()); },
        [this](double delay, const std::shared_ptr<SerialQueue>& queue, std::function<void()> work) {
          std::lock_guard lock(logMutex);
          delays.push_back(delay);
          lastTimer = [queue, work] {
            queue->async(work);
            queue->sync([] {});
          };
        });
    mapper->start();
    mapper->queue().sync([] {});
  }

  // Runs the timer armed last, as if its delay had passed. A copy, since the attempt it runs
  // arms the next one.
  void fireLast() {
    std::function<void()> timer;
    {
      std::lock_guard lock(logMutex);
      timer = lastTimer;
    }
    timer();
  }

  std::vector<std::string> adds() {
    std::vector<std::string> out;
    for (const auto& r : net->requests) {
      if (r.kind == "http AddPortMapping") {
        out.push_back(FakeRouterNetwork::argument(r.text, "NewExternalPort") + "/" +
                      FakeRouterNetwork::argument(r.text, "NewLeaseDuration"));
      }
    }
    return out;
  }

  std::vector<std::string> takeLines() {
    std::lock_guard lock(logMutex);
    return std::exchange(lines, {});
  }

  std::shared_ptr<FakeRouterNetwork> net = std::make_shared<FakeRouterNetwork>();
  // Random ports: 10000 + r × 55000.
  std::vector<double> randoms = {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7};
  size_t randomIndex = 0;
  std::shared_ptr<PortMapper> mapper;
  std::mutex logMutex;
  std::vector<std::string> lines;
  std::vector<double> delays;
  std::function<void()> lastTimer;
};

PortMapper::State mapped(uint16_t port, uint32_t lifetime) {
  return PortMapper::Mapped{{Method::upnp, "1.2.3.4", port, "10.9.0.2", lifetime}};
}

TEST_F(PortMapperUPnPTest, MapsThroughTheGatewaysService) {
  start();
  EXPECT_EQ(mapper->state(), mapped(47820, 3600));
  EXPECT_EQ(takeLines(),
            std::vector<std::string>{"probe: port mapping upnp 1.2.3.4:47820 \u2192 10.9.0.2:47820 (lease 3600 s)"});
  ASSERT_TRUE(net->entries.count(47820));
  EXPECT_EQ(net->entries[47820].description, "Kelo Desk probe");
  EXPECT_EQ(net->entries[47820].client, "10.9.0.2");
  // The search goes to the gateway and the group, five targets each, with a 2 s wait.
  auto ssdp = std::find_if(net->requests.begin(), net->requests.end(), [](auto& r) { return r.kind == "ssdp"; });
  ASSERT_NE(ssdp, net->requests.end());
  EXPECT_EQ(ssdp->text, "10.9.0.1 239.255.255.250 10.9.0.1 239.255.255.250 10.9.0.1 239.255.255.250 10.9.0.1 "
                        "239.255.255.250 10.9.0.1 239.255.255.250 2.000000");

  // With a current UPnP mapping the renewal tries UPnP first.
  size_t before = net->requests.size();
  fireLast();
  EXPECT_EQ(net->requests[before].kind, "http GetExternalIPAddress");
  EXPECT_TRUE(takeLines().empty());

  mapper->stopAndWait(10);
  EXPECT_EQ(takeLines(), std::vector<std::string>{"probe: port mapping upnp 1.2.3.4:47820 deleted"});
  EXPECT_TRUE(net->entries.empty());
}

TEST_F(PortMapperUPnPTest, CandidatesAndRouterFaults) {
  struct Case {
    const char* name;
    std::optional<uint16_t> preferred;
    std::deque<int> faults;
    std::vector<std::string> adds;
    std::optional<PortMapper::State> state;
  } cases[] = {
      {"718 twice maps the third", std::nullopt, {718, 718}, {"47820/3600", "10000/3600", "15500/3600"}, mapped(15500, 3600)},
      {"501 and 729 move on", std::nullopt, {501, 729}, {"47820/3600", "10000/3600", "15500/3600"}, mapped(15500, 3600)},
      {"preferred then internal", 51000, {718}, {"51000/3600", "47820/3600"}, mapped(47820, 3600)},
      {"724 falls back to the internal port", 51000, {724}, {"51000/3600", "47820/3600"}, mapped(47820, 3600)},
      {"724 on the internal port fails", std::nullopt, {724}, {"47820/3600"},
       PortMapper::Failed{Method::upnp, "UPnP AddPortMapping: 724 same port values required"}},
      {"725 asks again for a permanent lease", std::nullopt, {725}, {"47820/3600", "47820/0"}, mapped(47820, 0)},
      {"725 twice fails", std::nullopt, {725, 725}, {"47820/3600", "47820/0"},
       PortMapper::Failed{Method::upnp, "UPnP AddPortMapping: 725 only permanent leases supported"}},
      {"606 fails at once", std::nullopt, {606}, {"47820/3600"},
       PortMapper::Failed{Method::upnp, "UPnP AddPortMapping: 606 action not authorized"}},
      {"718 on all seven", std::nullopt, {718, 718, 718, 718, 718, 718, 718},
       {"47820/3600", "10000/3600", "15500/3600", "21000/3600", "26500/3600", "32000/3600", "37500/3600"},
       PortMapper::Failed{Method::upnp, "UPnP AddPortMapping: 718 conflict in mapping entry"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net->requests.clear();
    net->entries.clear();
    net->addFaults = c.faults;
    randomIndex = 0;
    start(c.preferred, {Method::upnp});
    EXPECT_EQ(adds(), c.adds);
    EXPECT_EQ(mapper->state(), *c.state);
    mapper->stopAndWait(10);
    takeLines();
  }
}

TEST_F(PortMapperUPnPTest, PermanentLeaseIsRenewedAsPermanent) {
  net->addFaults = {725};
  start(std::nullopt, {Method::upnp});
  EXPECT_EQ(takeLines(),
            std::vector<std::string>{"probe: port mapping upnp 1.2.3.4:47820 \u2192 10.9.0.2:47820 (permanent)"});
  EXPECT_EQ(delays.back(), 1200);
  fireLast();
  EXPECT_EQ(adds(), (std::vector<std::string>{"47820/3600", "47820/0", "47820/0"}));
}

TEST_F(PortMapperUPnPTest, PortsHeldByOthersAreSkipped) {
  net->entries[47820] = {"10.9.0.5", 47820, "printer\nX", 0};
  start(std::nullopt, {Method::upnp});
  EXPECT_EQ(adds(), std::vector<std::string>{"10000/3600"});
  auto logged = takeLines();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], "probe: port mapping: external port 47820 is taken by 10.9.0.5:47820 (printer\\nX)");

  // An entry of this very client and port is simply added again.
  mapper->stopAndWait(10);
  net->requests.clear();
  net->entries = {{47820, {"10.9.0.2", 47820, "Kelo Desk probe", 3600}}};
  randomIndex = 0;
  start(47820, {Method::upnp});
  EXPECT_EQ(adds(), std::vector<std::string>{"47820/3600"});
}

TEST_F(PortMapperUPnPTest, AllPortsHeldByOthersFails) {
  for (uint16_t port : {47820, 10000, 15500, 21000, 26500, 32000, 37500}) net->entries[port] = {"10.9.0.9", port, "", 0};
  start(std::nullopt, {Method::upnp});
  EXPECT_EQ(mapper->state(),
            PortMapper::State(PortMapper::Failed{Method::upnp, "UPnP AddPortMapping: no external port could be mapped"}));
  EXPECT_TRUE(adds().empty());
}

TEST_F(PortMapperUPnPTest, ExternalAddressJudgement) {
  struct Case {
    std::optional<std::string> external;
    PortMapper::State state;
    const char* line;
  } cases[] = {
      {"192.168.1.1", PortMapper::Unreachable{Method::upnp, "192.168.1.1", "private"},
       "probe: port mapping: the router's external address 192.168.1.1 is private: not reachable from the internet"},
      {std::nullopt, PortMapper::Unreachable{Method::upnp, "", "unknown"},
       "probe: port mapping: the router's external address (none) is unknown: not reachable from the internet"},
      {"0.0.0.0", PortMapper::Unsupported{}, "probe: port mapping: no PCP / NAT-PMP / UPnP router answered"},
  };
  for (const auto& c : cases) {
    net->requests.clear();
    net->upnpExternal = c.external;
    start(std::nullopt, {Method::upnp});
    EXPECT_EQ(mapper->state(), c.state);
    EXPECT_TRUE(adds().empty());
    EXPECT_EQ(takeLines(), std::vector<std::string>{c.line});
    mapper->stopAndWait(10);
  }
}

TEST_F(PortMapperUPnPTest, DiscoveryTrustsOnlyTheAnsweringDevice) {
  net->ssdpAnswers = {
      // Another LAN device names a description on loopback: ignored.
      {"10.9.0.3", ssdpAnswer("http://127.0.0.1:5000/rootDesc.xml")},
      // Its own description names control URLs elsewhere: no service.
      {"10.9.0.3", ssdpAnswer("http://10.9.0.3:80/d.xml")},
      {"10.9.0.1", ssdpAnswer("http://10.9.0.1:5000/rootDesc.xml")},
      {"10.9.0.1", ssdpAnswer("http://10.9.0.1:5000/rootDesc.xml")},
  };
  net->descriptions["http://127.0.0.1:5000/rootDesc.xml"] = description(serviceXML(ip1, "/evil"));
  net->descriptions["http://10.9.0.3:80/d.xml"] =
      description(serviceXML(ip1, "http://127.0.0.1:9/ctl") + serviceXML(ip1, "http://10.9.0.2:9/ctl"));
  start(std::nullopt, {Method::upnp});
  std::vector<std::string> fetched;
  for (const auto& r : net->requests) {
    if (r.kind == "http GET") fetched.push_back(r.text);
  }
  // The gateway's location comes first and once.
  EXPECT_EQ(fetched, (std::vector<std::string>{"http://10.9.0.1:5000/rootDesc.xml", "http://10.9.0.3:80/d.xml"}));
  EXPECT_EQ(mapper->state(), mapped(47820, 3600));
}

TEST_F(PortMapperUPnPTest, ServiceDescribedTwiceIsTriedOnce) {
  net->ssdpAnswers.push_back({"10.9.0.1", ssdpAnswer("http://10.9.0.1:5000/other.xml")});
  net->descriptions["http://10.9.0.1:5000/other.xml"] = description(serviceXML(ip1, "/ctl/IPConn"));
  net->upnpExternal = "0.0.0.0";  // not connected: every service is passed over
  start(std::nullopt, {Method::upnp});
  int asked = 0;
  for (const auto& r : net->requests) asked += r.kind == "http GetExternalIPAddress";
  EXPECT_EQ(asked, 1);
}

TEST_F(PortMapperUPnPTest, NoServiceIsNoneAndDiscoversAgain) {
  net->ssdpAnswers.clear();
  start(std::nullopt, {Method::upnp});
  EXPECT_EQ(mapper->state(), PortMapper::State(PortMapper::Unsupported{}));
  fireLast();
  int searches = 0;
  for (const auto& r : net->requests) searches += r.kind == "ssdp";
  EXPECT_EQ(searches, 2);
}

}  // namespace
}  // namespace kelo
