#include "server/portmap/PortMapper.h"

#include "FakeRouterNetwork.h"
#include "base/async/Clock.h"
#include "base/Log.h"
#include "server/portmap/SystemPortMapNetwork.h"
#include "support/WatchedLog.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace kelo {
namespace {

using Method = PortMapper::Method;
using testing::FakeRouterNetwork;

// Timers are recorded, not run: a test fires them by hand, so no test waits on time.
struct VirtualScheduler {
  struct Armed {
    double delay;
    std::shared_ptr<SerialQueue> queue;
    std::function<void()> work;
  };
  std::mutex mutex;
  std::vector<Armed> armed;

  PortMapper::Schedule schedule() {
    return [this](double delay, const std::shared_ptr<SerialQueue>& queue, std::function<void()> work) {
      std::lock_guard lock(mutex);
      armed.push_back({delay, queue, std::move(work)});
    };
  }
  std::vector<double> delays() {
    std::lock_guard lock(mutex);
    std::vector<double> out;
    for (const auto& a : armed) out.push_back(a.delay);
    return out;
  }
  double lastDelay() { return delays().back(); }
  // Runs the timer armed `back` places before the last one, as if its delay had passed.
  void fire(size_t back = 0) {
    Armed timer;
    {
      std::lock_guard lock(mutex);
      timer = armed.at(armed.size() - 1 - back);
    }
    timer.queue->async(timer.work);
    timer.queue->sync([] {});
  }
};

class PortMapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::setSink([this](std::string_view line) {
      std::lock_guard lock(logMutex);
      lines.emplace_back(line);
    });
  }
  void TearDown() override {
    if (mapper) {
      net->release();
      mapper->stopAndWait(10);
    }
    Log::setSink({});
  }

  std::shared_ptr<PortMapper> make(std::vector<Method> methods = {Method::pcp, Method::natpmp},
                                   std::optional<uint16_t> externalPort = std::nullopt) {
    mapper = std::make_shared<PortMapper>(47820, PortMap::Proto::udp, externalPort, "Kelo Desk probe", "probe", 3600,
                                          methods, net, [this] { return randoms.at(randomIndex++ % randoms.size()); },
                                          scheduler.schedule());
    mapper->onChange([this](const PortMapper::State& state) {
      std::lock_guard lock(logMutex);
      states.emplace_back(PortMapper::statusWord(state));
    });
    return mapper;
  }

  void startAndSettle() {
    mapper->start();
    settle();
  }
  void settle() { mapper->queue().sync([] {}); }

  std::vector<std::string> takeLines() {
    std::lock_guard lock(logMutex);
    return std::exchange(lines, {});
  }
  std::vector<std::string> takeStates() {
    std::lock_guard lock(logMutex);
    return std::exchange(states, {});
  }

  std::shared_ptr<FakeRouterNetwork> net = std::make_shared<FakeRouterNetwork>();
  VirtualScheduler scheduler;
  std::vector<double> randoms = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};
  size_t randomIndex = 0;
  std::shared_ptr<PortMapper> mapper;
  std::mutex logMutex;
  std::vector<std::string> lines;
  std::vector<std::string> states;
};

PortMapper::Mapping mapping(Method method, uint16_t port, uint32_t lifetime, std::string external = "1.2.3.4") {
  return {method, std::move(external), port, "10.9.0.2", lifetime};
}

TEST_F(PortMapperTest, MapsByPcpAndRenewsAtHalfTheLease) {
  make();
  startAndSettle();
  EXPECT_EQ(mapper->state(), PortMapper::State(PortMapper::Mapped{mapping(Method::pcp, 47820, 3600)}));
  EXPECT_EQ(takeStates(), (std::vector<std::string>{"probing", "mapped"}));
  EXPECT_EQ(takeLines(), std::vector<std::string>{"probe: port mapping pcp 1.2.3.4:47820 \u2192 10.9.0.2:47820 (lease 3600 s)"});
  EXPECT_EQ(scheduler.lastDelay(), 1800);

  scheduler.fire();
  EXPECT_TRUE(takeLines().empty());
  EXPECT_TRUE(takeStates().empty());
  EXPECT_EQ(net->kinds(), (std::vector<std::string>{"pcp", "pcp"}));
  // The renewal suggests the mapping's own port and address.
  auto renewal = net->requests.back().payload;
  EXPECT_EQ(PortMap::be16(renewal, 42), 47820);
  EXPECT_EQ(renewal[56], 1);
}

TEST_F(PortMapperTest, ScheduleFollowsTheGrantedLease) {
  struct Case {
    uint32_t granted;
    double delay;
    const char* lease;
  } cases[] = {{3600, 1800, "(lease 3600 s)"}, {0, 1200, "(permanent)"}, {1, 1, "(lease 1 s)"}, {7, 3.5, "(lease 7 s)"}};
  for (const auto& c : cases) {
    net = std::make_shared<FakeRouterNetwork>();
    net->grantedLifetime = c.granted;
    make();
    startAndSettle();
    EXPECT_EQ(scheduler.lastDelay(), c.delay) << c.granted;
    auto logged = takeLines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find(c.lease), std::string::npos) << logged[0];
    mapper->stopAndWait(10);
    takeLines();
  }
}

TEST_F(PortMapperTest, NatPmpOnlyRouterMapsByNatPmp) {
  net->pcp = FakeRouterNetwork::Pcp::version0;
  make();
  startAndSettle();
  EXPECT_EQ(net->kinds(), (std::vector<std::string>{"pcp", "pmp-address", "pmp-map"}));
  EXPECT_EQ(mapper->state(), PortMapper::State(PortMapper::Mapped{mapping(Method::natpmp, 47820, 3600)}));
  EXPECT_EQ(takeStates(), (std::vector<std::string>{"probing", "mapped"}));
  EXPECT_EQ(takeLines(),
            std::vector<std::string>{"probe: port mapping natpmp 1.2.3.4:47820 \u2192 10.9.0.2:47820 (lease 3600 s)"});
}

TEST_F(PortMapperTest, CgnatOverNatPmpIsUnreachableAndLoggedOnce) {
  net->pcp = FakeRouterNetwork::Pcp::silent;
  net->externalAddress = "100.64.1.2";
  make();
  startAndSettle();
  EXPECT_EQ(mapper->state(), PortMapper::State(PortMapper::Unreachable{Method::natpmp, "100.64.1.2", "cgnat"}));
  EXPECT_EQ(takeLines(), std::vector<std::string>{
                             "probe: port mapping: the router's external address 100.64.1.2 is cgnat: not reachable "
                             "from the internet"});
  EXPECT_EQ(net->kinds(), (std::vector<std::string>{"pcp", "pmp-address"}));
  EXPECT_EQ(scheduler.lastDelay(), 1800);
  scheduler.fire();
  EXPECT_TRUE(takeLines().empty());
  EXPECT_EQ(scheduler.lastDelay(), 1800);
}

TEST_F(PortMapperTest, CgnatOverPcpDeletesTheMappingEveryTime) {
  net->externalAddress = "100.64.1.2";
  make();
  startAndSettle();
  EXPECT_EQ(mapper->state(), PortMapper::State(PortMapper::Unreachable{Method::pcp, "100.64.1.2", "cgnat"}));
  EXPECT_EQ(takeLines(), (std::vector<std::string>{
                             "probe: port mapping pcp 100.64.1.2:47820 deleted",
                             "probe: port mapping: the router's external address 100.64.1.2 is cgnat: not reachable "
                             "from the internet"}));
  scheduler.fire();
  EXPECT_EQ(takeLines(), std::vector<std::string>{"probe: port mapping pcp 100.64.1.2:47820 deleted"});
  // Each release draws a fresh nonce.
  auto& requests = net->requests;
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(std::vector<uint8_t>(requests[0].payload.begin() + 24, requests[0].payload.begin() + 36),
            std::vector<uint8_t>(requests[2].payload.begin() + 24, requests[2].payload.begin() + 36));
}

TEST_F(PortMapperTest, NoRouterIsUnsupportedAndLoggedOnce) {
  net->pcp = FakeRouterNetwork::Pcp::silent;
  net->natpmp = false;
  make({Method::pcp, Method::natpmp, Method::upnp});
  startAndSettle();
  EXPECT_EQ(mapper->state(), PortMapper::State(PortMapper::Unsupported{}));
  EXPECT_EQ(takeLines(), std::vector<std::string>{"probe: port mapping: no PCP / NAT-PMP / UPnP router answered"});
  EXPECT_EQ(scheduler.lastDelay(), 300);
  scheduler.fire();
  EXPECT_TRUE(takeLines().empty());
  EXPECT_EQ(scheduler.lastDelay(), 300);
}

TEST_F(PortMapperTest, EmptyMethodsAreUnsupported) {
  make({});
  startAndSettle();
  EXPECT_EQ(mapper->state(), PortMapper::State(PortMapper::Unsupported{}));
  EXPECT_EQ(takeLines(), std::vector<std::string>{"probe: port mapping: no PCP / NAT-PMP / UPnP router answered"});
  EXPECT_TRUE(net->kinds().empty());
}

TEST_F(PortMapperTest, NoGatewaySendsNothing) {
  net->gatewayAddress.reset();
  make();
  startAndSettle();
  EXPECT_TRUE(net->kinds().empty());
  EXPECT_EQ(mapper->state(), PortMapper::State(PortMapper::Unsupported{}));
}

TEST_F(PortMapperTest, FailuresBackOffAndAMappingResetsThem) {
  net->pcpResult = 2;
  make({Method::pcp});
  startAndSettle();
  EXPECT_EQ(mapper->state(), PortMapper::State(PortMapper::Failed{Method::pcp, "PCP result 2"}));
  for (int i = 0; i < 6; ++i) scheduler.fire();
  EXPECT_EQ(scheduler.delays(), (std::vector<double>{60, 120, 240, 480, 960, 1800, 1800}));
  auto logged = takeLines();
  EXPECT_EQ(logged.size(), 7u);
  EXPECT_EQ(logged[0], "probe: port mapping pcp failed: PCP result 2");
  net->pcpResult = 0;
  scheduler.fire();
  EXPECT_EQ(scheduler.lastDelay(), 1800);
  net->pcpResult = 2;
  scheduler.fire();
  EXPECT_EQ(scheduler.lastDelay(), 60);
}

TEST_F(PortMapperTest, NatPmpErrors) {
  struct Case {
    uint16_t addressResult;
    uint16_t mapResult;
    bool mapSilent;
    const char* error;
  } cases[] = {
      {3, 0, false, "NAT-PMP result 3"},
      {0, 4, false, "NAT-PMP result 4"},
      {0, 0, true, "NAT-PMP: no answer to the mapping request"},
  };
  for (const auto& c : cases) {
    net = std::make_shared<FakeRouterNetwork>();
    net->pmpAddressResult = c.addressResult;
    net->pmpMapResult = c.mapResult;
    net->pmpMapSilent = c.mapSilent;
    make({Method::natpmp});
    startAndSettle();
    EXPECT_EQ(mapper->state(), PortMapper::State(PortMapper::Failed{Method::natpmp, c.error}));
    mapper->stopAndWait(10);
  }
}

TEST_F(PortMapperTest, PreferredPortFollowsTheLastMapping) {
  net->pcp = FakeRouterNetwork::Pcp::silent;
  net->assignedPort = 51000;
  make();
  startAndSettle();
  EXPECT_EQ(mapper->state(), PortMapper::State(PortMapper::Mapped{mapping(Method::natpmp, 51000, 3600)}));
  // The NAT-PMP mapping is lost; PCP takes over and asks for the port last mapped.
  net->natpmp = false;
  net->pcp = FakeRouterNetwork::Pcp::answer;
  net->assignedPort.reset();
  scheduler.fire();
  auto requests = net->requests;
  auto pcpRequest = std::find_if(requests.rbegin(), requests.rend(), [](const auto& r) {
    return r.kind == "pcp" && PortMap::be32(r.payload, 4) != 0;
  });
  ASSERT_NE(pcpRequest, requests.rend());
  EXPECT_EQ(PortMap::be16(pcpRequest->payload, 42), 51000);
  EXPECT_EQ(mapper->state(), PortMapper::State(PortMapper::Mapped{mapping(Method::pcp, 51000, 3600)}));
}

TEST_F(PortMapperTest, NewLocalAddressDeletesTheOldMappingFirst) {
  make();
  startAndSettle();
  takeLines();
  net->local = "10.9.0.7";
  scheduler.fire();
  EXPECT_EQ(takeLines(), (std::vector<std::string>{
                             "probe: port mapping pcp 1.2.3.4:47820 deleted",
                             "probe: port mapping pcp 1.2.3.4:47820 \u2192 10.9.0.7:47820 (lease 3600 s)"}));
  auto& requests = net->requests;
  EXPECT_EQ(requests[1].payload[23], 2);  // the deletion names the old internal address
  EXPECT_EQ(PortMap::be32(requests[1].payload, 4), 0u);
}

TEST_F(PortMapperTest, StopDeletesPublishesIdleAndMakesTimersStale) {
  make();
  startAndSettle();
  takeLines();
  takeStates();
  bool done = false;
  mapper->stop([&] { done = true; });
  settle();
  EXPECT_TRUE(done);
  EXPECT_EQ(takeLines(), std::vector<std::string>{"probe: port mapping pcp 1.2.3.4:47820 deleted"});
  EXPECT_EQ(takeStates(), std::vector<std::string>{"idle"});
  size_t sent = net->kinds().size();
  scheduler.fire();
  EXPECT_EQ(net->kinds().size(), sent);
  EXPECT_EQ(mapper->state(), PortMapper::State(PortMapper::Idle{}));
}

TEST_F(PortMapperTest, DroppedRightAfterStopStillDeletes) {
  make();
  startAndSettle();
  takeLines();
  auto idle = std::make_shared<std::promise<void>>();
  mapper->onChange([idle](const PortMapper::State& state) {
    if (std::holds_alternative<PortMapper::Idle>(state)) idle->set_value();
  });
  mapper->stop();
  mapper.reset();
  ASSERT_EQ(idle->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(takeLines(), std::vector<std::string>{"probe: port mapping pcp 1.2.3.4:47820 deleted"});
}

TEST_F(PortMapperTest, UnansweredDeletionIsReported) {
  net->deletionsAnswered = false;
  make();
  startAndSettle();
  takeLines();
  mapper->stopAndWait(10);
  EXPECT_EQ(takeLines(),
            std::vector<std::string>{"probe: port mapping pcp 1.2.3.4:47820 not deleted (the router didn't answer)"});
}

TEST_F(PortMapperTest, RefreshMakesThePendingTimerStale) {
  make();
  startAndSettle();
  mapper->refresh();
  settle();
  size_t sent = net->kinds().size();
  EXPECT_EQ(sent, 2u);
  scheduler.fire(1);  // the timer of the first attempt
  EXPECT_EQ(net->kinds().size(), sent);
  scheduler.fire();
  EXPECT_EQ(net->kinds().size(), sent + 1);
}

TEST_F(PortMapperTest, StopAllAndWaitKeepsOneDeadline) {
  make();
  startAndSettle();
  auto second = std::make_shared<PortMapper>(47821, PortMap::Proto::udp, std::nullopt, "rtc", "probe rtc", 3600,
                                             std::vector<Method>{Method::pcp}, net, nullptr, scheduler.schedule());
  second->start();
  second->queue().sync([] {});
  net->block();
  double start = Clock::real().now();
  PortMapper::stopAllAndWait({mapper, second}, 0.2);
  double elapsed = Clock::real().now() - start;
  EXPECT_LT(elapsed, 1.0);
  net->release();
  second->stopAndWait(10);
}

// The kernel's sockets towards a "router" on loopback where nothing listens: every request
// waits out its timeouts (3.5 s for PCP and NAT-PMP together).
struct SilentRouter : SystemPortMapNetwork {
  std::optional<std::string> gateway() override { return "127.0.0.1"; }
  std::optional<std::string> localAddress(const std::string&) override { return "127.0.0.1"; }
};

TEST(PortMapperStop, AStopEndsAProbeThatNoRouterAnswersAtOnce) {
  WatchedLog log;
  auto mapper = std::make_shared<PortMapper>(47830, PortMap::Proto::udp, std::nullopt, "silent", "silent", 3600,
                                             std::vector<Method>{Method::pcp, Method::natpmp},
                                             std::make_shared<SilentRouter>());
  for (int round = 0; round < 2; ++round) {  // the second start probes again, as the first
    mapper->start();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::holds_alternative<PortMapper::Probing>(mapper->state()) && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    ASSERT_TRUE(std::holds_alternative<PortMapper::Probing>(mapper->state())) << round;
    double start = Clock::real().now();
    mapper->stopAndWait(10);
    EXPECT_LT(Clock::real().now() - start, 1.5) << round;
    EXPECT_TRUE(std::holds_alternative<PortMapper::Idle>(mapper->state())) << round;
  }
  // The abandoned waits are not taken for a router that does not answer.
  EXPECT_EQ(log.count("silent: port mapping"), 0u);
}

TEST_F(PortMapperTest, DescriptionIsCutToSixtyFourCharacters) {
  std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // one flag: two code points, one character
  std::string long_;
  for (int i = 0; i < 70; ++i) long_ += flag;
  auto cut = std::make_shared<PortMapper>(1, PortMap::Proto::udp, std::nullopt, long_, "x", 1, std::vector<Method>{},
                                          net, nullptr, scheduler.schedule());
  EXPECT_EQ(cut->description().size(), 64 * flag.size());
}

}  // namespace
}  // namespace kelo
