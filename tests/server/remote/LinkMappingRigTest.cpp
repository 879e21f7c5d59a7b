// The service's link listener behind miniupnpd in network namespaces: mac ⇄ router ⇄ wan,
// the router's WAN side on 1.2.3.0/24 (a public prefix). The service runs in the mac
// namespace; its Unix socket is reached from here.
#include "base/text/Json.h"
#include "support/NetnsRig.h"
#include "support/UnixHTTP.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace kelo {
namespace {

using testing::NetnsRig;

const std::string binary = KELO_BINARY_DIR "/src/main/kelo-desk";
const char* const skipText = "the router rig needs root and network namespaces (ip netns): skipped";

// The listener's two ports, fixed: nothing else binds in the rig's namespace.
const std::string quicMapped = "link: port mapping pcp 1.2.3.4:47830 \u2192 10.9.0.2:47830";
const std::string rtcMapped = "link rtc: port mapping pcp 1.2.3.4:47831 \u2192 10.9.0.2:47831";

class LinkMappingRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NetnsRig::unavailable().empty()) GTEST_SKIP() << skipText;
    if (!std::filesystem::exists(binary)) GTEST_SKIP() << "kelo-desk is not built";
    rig = std::make_unique<NetnsRig>("1.2.3");
    ASSERT_TRUE(rig->ready()) << rig->setupError();
    std::string why;
    daemon = rig->startMiniupnpd(why);
    if (!daemon) GTEST_SKIP() << why;
    const std::string home = rig->folder() + "/home";
    std::filesystem::create_directories(home + "/run");
    socket = home + "/screen.sock";
    service = rig->spawn(rig->mac(),
                         {"env", "HOME=" + home, "KELO_HOME=" + home, "XDG_RUNTIME_DIR=" + home + "/run",
                          "KELO_AUDIO_BACKEND=virtual", "KELO_LINK_PORT=47830", "KELO_LINK_RTC_PORT=47831",
                          "KELO_LINK_RELAYS=off", "KELO_LINK_STUN=off", "KELO_SIGNAL_URL=off", binary, "--socket",
                          socket, "--remote"},
                         60);
    ASSERT_TRUE(service->waitFor("listening on " + socket, 15)) << service->output();
    // Pairing needs the listener, which maps its ports as it comes up.
    unixHTTP(socket, "POST", "/remote/pairing");
    ASSERT_TRUE(service->waitFor(quicMapped, 15)) << service->output() << daemon->output();
    ASSERT_TRUE(service->waitFor(rtcMapped, 15)) << service->output() << daemon->output();
  }

  Json remote() { return parseJson(unixHTTP(socket, "GET", "/remote").body); }
  bool routerForwards(int port) {
    return rig->miniupnpdRules().find("dnat ip to 10.9.0.2:" + std::to_string(port)) != std::string::npos;
  }

  std::unique_ptr<NetnsRig> rig;
  std::unique_ptr<NetnsRig::Process> daemon;
  std::unique_ptr<NetnsRig::Process> service;
  std::string socket;
};

TEST_F(LinkMappingRigTest, TheStatusShowsTheRoutersAddressUntilDirectAccessIsTurnedOff) {
  Json status = remote();
  EXPECT_EQ(status["direct"], Json({{"status", "mapped"}, {"address", "1.2.3.4"}, {"port", 47830},
                                    {"method", "pcp"}, {"enabled", true}}))
      << status.dump();
  EXPECT_EQ(status["link"]["rtc"]["direct"], Json::array({"1.2.3.4:47831"})) << status.dump();
  EXPECT_TRUE(routerForwards(47830)) << rig->miniupnpdRules();
  EXPECT_TRUE(routerForwards(47831)) << rig->miniupnpdRules();

  auto off = unixHTTP(socket, "POST", "/remote/direct", R"({"enabled":false})");
  EXPECT_EQ(off.status, 200) << off.body;
  EXPECT_TRUE(service->waitFor("link: port mapping pcp 1.2.3.4:47830 deleted", 10)) << service->output();
  EXPECT_TRUE(service->waitFor("link rtc: port mapping pcp 1.2.3.4:47831 deleted", 10)) << service->output();
  status = remote();
  EXPECT_EQ(status["direct"], Json({{"status", "off"}, {"enabled", false}})) << status.dump();
  EXPECT_TRUE(status["listening"].get<bool>());
  EXPECT_FALSE(status["link"]["rtc"].contains("direct")) << status.dump();
  EXPECT_FALSE(routerForwards(47830)) << rig->miniupnpdRules();
  EXPECT_FALSE(routerForwards(47831)) << rig->miniupnpdRules();
}

TEST_F(LinkMappingRigTest, TheExitFreesBothMappingsWithinItsDeadline) {
  // The signal goes to the service itself: the rig's timeout, given it, would kill the service
  // one second after passing it on, before the exit's own deadline.
  auto pids = NetnsRig::host({"ip", "netns", "pids", rig->mac()});
  pid_t pid = static_cast<pid_t>(std::atol(pids.output.c_str()));
  ASSERT_GT(pid, 0) << pids.output;
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(service->stop(0, 5), 0) << service->output();
  // The exit's deadline is 2 s; the process then ends, its namespace wrapper with it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
  EXPECT_NE(service->output().find("link: port mapping pcp 1.2.3.4:47830 deleted"), std::string::npos)
      << service->output();
  EXPECT_NE(service->output().find("link rtc: port mapping pcp 1.2.3.4:47831 deleted"), std::string::npos)
      << service->output();
  EXPECT_FALSE(routerForwards(47830)) << rig->miniupnpdRules();
  EXPECT_FALSE(routerForwards(47831)) << rig->miniupnpdRules();
}

}  // namespace
}  // namespace kelo
