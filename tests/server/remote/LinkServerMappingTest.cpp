#include "server/remote/LinkServer.h"

#include "server/accounts/RemoteIdentity.h"
#include "support/StopAndWait.h"
#include "support/TempFolder.h"
#include "support/WatchedLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

namespace kelo {
namespace {

// A network without a router: every mapper attempt asks for the gateway first, so the count
// of those questions is the count of attempts.
struct NoRouter : PortMapNetwork {
  std::mutex lock;
  std::condition_variable asked;
  int gatewayQuestions = 0;
  std::optional<std::string> gateway() override {
    std::lock_guard guard(lock);
    ++gatewayQuestions;
    asked.notify_all();
    return std::nullopt;
  }
  std::optional<std::string> localAddress(const std::string&) override { return std::nullopt; }
  std::optional<PortMap::Bytes> udp(const std::string&, uint16_t, const PortMap::Bytes&, const std::vector<double>&,
                                    const std::function<bool(const PortMap::Bytes&)>&, const PortMapAbandon*) override {
    return std::nullopt;
  }
  std::vector<Answer> ssdp(const std::vector<Datagram>&, double, const std::optional<std::string>&,
                           const std::optional<std::string>&, const PortMapAbandon*) override {
    return {};
  }
  Response http(const PortMap::URL&, const std::string&, const std::map<std::string, std::string>&,
                const std::optional<std::string>&, double, const PortMapAbandon*) override {
    throw PortMapNetworkError("no router");
  }
  bool waitForQuestions(int n) {
    std::unique_lock guard(lock);
    return asked.wait_for(guard, std::chrono::seconds(10), [&] { return gatewayQuestions >= n; });
  }
  int questions() {
    std::lock_guard guard(lock);
    return gatewayQuestions;
  }
};

struct Monitors {
  std::atomic<int> made{0};
  std::atomic<int> cancelled{0};
};

struct CountedMonitor : PathMonitor {
  std::shared_ptr<Monitors> monitors;
  explicit CountedMonitor(std::shared_ptr<Monitors> m) : monitors(std::move(m)) { ++monitors->made; }
  void start(SerialQueue&, std::function<void()>) override {}
  void cancel() override { ++monitors->cancelled; }
};

struct LinkServerMappingTest : ::testing::Test {
  TempFolder folder;
  ManualClock clock;
  RemoteDevices devices{(folder.path / "devices.json").string(), clock};
  WatchedLog log;
  RemoteIdentity identity = RemoteIdentity::loadOrCreate(folder.path.string());
  std::shared_ptr<NoRouter> network = std::make_shared<NoRouter>();
  std::shared_ptr<Monitors> monitors = std::make_shared<Monitors>();
  std::shared_ptr<LinkServer> server;
  std::atomic<int> changes{0};

  void startListener(bool mapping) {
    LinkOptions options;
    options.port = 0;
    options.rtc = false;
    options.bindAddresses = {"127.0.0.1"};
    options.portMapping = mapping;
    server = std::make_shared<LinkServer>(options, LinkServer::Mode{&devices, nullptr},
                                          LinkServerIdentity{"server-1", "Test Mac", identity.signingKey},
                                          folder.path.string(), clock);
    server->setPortMapNetwork(network);
    auto counted = monitors;
    server->setPathMonitorFactory([counted] { return std::make_unique<CountedMonitor>(counted); });
    server->onChange = [this] { ++changes; };
    server->start();
    ASSERT_TRUE(log.waitFor("link: listening on udp port "));
  }
  // The mapper's queued work has run.
  void settle() {
    for (auto& mapper : server->mappers()) mapper->queue().sync([] {});
  }
  // The mappers schedule their retries on the test's clock: each has seen its stop before the
  // clock goes away.
  ~LinkServerMappingTest() override {
    if (!server) return;
    auto mappers = server->mappers();
    EXPECT_TRUE(testing::stopAndWait(*server));
    for (auto& mapper : mappers) mapper->queue().sync([] {});
  }
};

TEST_F(LinkServerMappingTest, WithoutPortMappingThereIsNoMapperAndNoMonitor) {
  startListener(false);
  EXPECT_TRUE(server->mappers().empty());
  EXPECT_EQ(monitors->made, 0);
  EXPECT_EQ(server->mappingJSON(), (Json{{"status", "off"}}));
}

TEST_F(LinkServerMappingTest, TheSwitchStopsAndRemakesTheMapperAndItsMonitor) {
  startListener(true);
  auto mappers = server->mappers();
  ASSERT_EQ(mappers.size(), 1u);
  EXPECT_EQ(mappers[0]->internalPort(), (*server->statusJSON())["port"].get<uint16_t>());
  EXPECT_EQ(monitors->made, 1);
  ASSERT_TRUE(network->waitForQuestions(1));
  settle();
  EXPECT_NE(server->mappingJSON()["status"], "off");

  server->setMapsPort(false);
  mappers[0]->queue().sync([] {});
  EXPECT_TRUE(server->mappers().empty());
  EXPECT_EQ(monitors->cancelled, 1);
  EXPECT_EQ(server->mappingJSON(), (Json{{"status", "off"}}));

  server->setMapsPort(true);
  ASSERT_EQ(server->mappers().size(), 1u);
  EXPECT_NE(server->mappers()[0], mappers[0]);
  EXPECT_EQ(monitors->made, 2);
}

TEST_F(LinkServerMappingTest, ABurstOfNetworkChangesRefreshesTheMapperOnce) {
  startListener(true);
  ASSERT_TRUE(network->waitForQuestions(1));
  settle();
  for (int i = 0; i < 3; ++i) {
    server->networkChanged();
    clock.advance(0.5);
  }
  clock.advance(LinkServer::refreshDelay - 0.6);
  settle();
  EXPECT_EQ(network->questions(), 1) << "no refresh before 2 s after the last change";
  clock.advance(0.2);
  ASSERT_TRUE(network->waitForQuestions(2));
  clock.advance(10);
  settle();
  EXPECT_EQ(network->questions(), 2);
}

TEST_F(LinkServerMappingTest, AMappedAddressIsAnnouncedOnceAndAStoppedMapperIsNotHeard) {
  startListener(true);
  ASSERT_TRUE(network->waitForQuestions(1));
  settle();
  PortMapper::Mapped mapped;
  mapped.mapping.method = PortMapper::Method::pcp;
  mapped.mapping.externalAddress = "2001:db8::1";
  mapped.mapping.externalPort = 5000;
  int before = changes;
  server->mappingChanged(mapped, false);
  // The announcing runs on the listener's queue and ends with the endpoint's new addresses.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto announced = [&] {
    Json direct = (*server->statusJSON())["direct"];
    return std::find(direct.begin(), direct.end(), Json("[2001:db8::1]:5000")) != direct.end();
  };
  // The status shows the address a moment before the change is told.
  while (!(announced() && changes > before) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_TRUE(announced()) << (*server->statusJSON())["direct"];
  int after = changes;
  EXPECT_GT(after, before);
  server->mappingChanged(mapped, false);
  EXPECT_EQ(changes, after) << "the same mapping twice announces nothing";

  server->setMapsPort(false);
  server->mappingChanged(mapped, false);
  until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (announced() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_FALSE(announced()) << "without a mapper the address is withdrawn and stays so";
}

}  // namespace
}  // namespace kelo
