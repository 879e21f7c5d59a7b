// Port mapping figures, each beside a reference measured in the same run:
//  - reading a 262,144-character device description (xmlText, wanServices) beside one plain
//    substring scan of the same text;
//  - with root: the time until the probe reports "mapped" against miniupnpd in network
//    namespaces, by PCP, NAT-PMP and UPnP, beside natpmpc and `upnpc -u URL -a` on that router.
//
//   kelo_bench_portmap
#include "base/Log.h"
#include "server/portmap/PortMapper.h"
#include "server/portmap/SystemPortMapNetwork.h"
#include "server/portmap/UPnPMessages.h"
#include "support/NetnsRig.h"

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

using namespace kelo;
using testing::NetnsRig;
using SteadyClock = std::chrono::steady_clock;

namespace {

double since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

template <class F>
double best(int runs, F&& work) {
  double fastest = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = SteadyClock::now();
    work();
    fastest = std::min(fastest, since(start));
  }
  return fastest;
}

void textFigures() {
  std::string service = "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
                        "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><SCPDURL>/scpd.xml</SCPDURL>"
                        "<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt</eventSubURL></service>";
  std::string description = "<root><URLBase>http://10.9.0.1:5000/</URLBase><device><serviceList>";
  int count = 0;
  while (description.size() + service.size() + 40 < 262144) {
    std::string one = service;
    one.replace(one.find("/ctl/IPConn"), 11, "/ctl/IP" + std::to_string(count++));
    description += one;
  }
  description += "</serviceList></device></root>";
  description.resize(262144, ' ');
  auto location = *PortMap::URL::parse("http://10.9.0.1:5000/rootDesc.xml");

  size_t found = 0;
  double scan = best(20, [&] {
    for (size_t at = description.find("</root>"); at != std::string::npos; at = description.find("</root>", at + 1)) ++found;
  });
  double text = best(20, [&] { found += PortMap::xmlText(description, "URLBase").has_value(); });
  double last = best(20, [&] { found += PortMap::xmlText(description, "nothing").has_value(); });
  size_t services = 0;
  double wan = best(5, [&] { services = PortMap::wanServices(description, location).size(); });
  std::printf("description of %zu characters, %zu services (%zu)\n", description.size(), services, found % 2);
  std::printf("%-38s %9.3f ms\n", "plain substring scan (reference)", scan * 1e3);
  std::printf("%-38s %9.3f ms  %6.1f x scan\n", "xmlText, first element", text * 1e3, text / scan);
  std::printf("%-38s %9.3f ms  %6.1f x scan\n", "xmlText, no such element", last * 1e3, last / scan);
  std::printf("%-38s %9.3f ms  %6.1f x scan\n", "wanServices", wan * 1e3, wan / scan);
}

// Seconds from launch until the probe prints its mapped state.
double probeToMapped(NetnsRig& rig, const std::string& method, int port) {
  const std::string probe = std::string(KELO_BINARY_DIR) + "/tools/kelo-portmap-probe/kelo-portmap-probe";
  auto start = SteadyClock::now();
  auto process = rig.spawn(rig.mac(), {probe, "--port", std::to_string(port), "--methods", method}, 30);
  double elapsed = -1;
  while (since(start) < 10) {
    if (process->output().find("\"state\":\"mapped\"") != std::string::npos) {
      elapsed = since(start);
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  process->stop(SIGTERM, 5);
  return elapsed;
}

double toolRun(NetnsRig& rig, const std::vector<std::string>& argv, const std::string& expected) {
  auto start = SteadyClock::now();
  auto result = rig.run(rig.mac(), argv, 20);
  double elapsed = since(start);
  return result.output.find(expected) == std::string::npos ? -1 : elapsed;
}

// The system network, noting when the SSDP search ended: 0.25 s after the gateway's answer.
class TimingNetwork : public SystemPortMapNetwork {
 public:
  std::vector<Answer> ssdp(const std::vector<Datagram>& requests, double wait,
                           const std::optional<std::string>& localAddress,
                           const std::optional<std::string>& preferFrom, const PortMapAbandon* abandon) override {
    auto answers = SystemPortMapNetwork::ssdp(requests, wait, localAddress, preferFrom, abandon);
    searchEnd = SteadyClock::now();
    return answers;
  }
  SteadyClock::time_point searchEnd;
};

// Seconds from the gateway's SSDP answer to "mapped", for a mapper in this process that runs
// in the mac namespace; negative when it did not map.
double upnpAfterAnswer(NetnsRig& rig, int port) {
  double result = -1;
  std::thread inside([&] {
    int fd = ::open(("/var/run/netns/" + rig.mac()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
    ::close(fd);
    auto net = std::make_shared<TimingNetwork>();
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<SteadyClock::time_point> mapped;
    auto mapper = std::make_shared<PortMapper>(static_cast<uint16_t>(port), PortMap::Proto::udp, std::nullopt,
                                               "Kelo Desk bench", "bench", 3600,
                                               std::vector<PortMapper::Method>{PortMapper::Method::upnp}, net);
    mapper->onChange([&](const PortMapper::State& state) {
      if (!std::holds_alternative<PortMapper::Mapped>(state)) return;
      std::lock_guard lock(mutex);
      mapped = SteadyClock::now();
      cv.notify_all();
    });
    mapper->start();
    {
      std::unique_lock lock(mutex);
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return mapped.has_value(); });
    }
    if (mapped) result = std::chrono::duration<double>(*mapped - net->searchEnd).count() + 0.25;
    mapper->stopAndWait(2);
  });
  inside.join();
  return result;
}

void rigFigures() {
  std::string why = NetnsRig::unavailable();
  if (!why.empty()) {
    std::printf("router figures skipped: %s\n", why.c_str());
    return;
  }
  NetnsRig rig("1.2.3");
  if (!rig.ready()) {
    std::printf("router figures skipped: %s\n", rig.setupError().c_str());
    return;
  }
  auto daemon = rig.startMiniupnpd(why);
  if (!daemon) {
    std::printf("router figures skipped: %s\n", why.c_str());
    return;
  }
  constexpr int runs = 5;
  auto bestOf = [&](auto&& measure) {
    double fastest = 1e9;
    for (int i = 0; i < runs; ++i) {
      double t = measure(i);
      if (t >= 0) fastest = std::min(fastest, t);
    }
    return fastest;
  };
  double natpmpc = bestOf([&](int i) {
    std::string port = std::to_string(47900 + i);
    return toolRun(rig, {"natpmpc", "-g", "10.9.0.1", "-a", port, port, "udp", "3600"}, "Mapped public port");
  });
  double upnpc = bestOf([&](int i) {
    std::string port = std::to_string(47910 + i);
    return toolRun(rig, {"upnpc", "-u", "http://10.9.0.1:5000/rootDesc.xml", "-a", "10.9.0.2", port, port, "UDP"},
                   "is redirected to internal");
  });
  double pcp = bestOf([&](int i) { return probeToMapped(rig, "pcp", 47920 + i); });
  double pmp = bestOf([&](int i) { return probeToMapped(rig, "natpmp", 47930 + i); });
  double upnp = bestOf([&](int i) { return probeToMapped(rig, "upnp", 47940 + i); });
  double afterAnswer = bestOf([&](int i) { return upnpAfterAnswer(rig, 47950 + i); });
  std::printf("time to mapped against miniupnpd, best of %d, process start included\n", runs);
  std::printf("%-38s %9.1f ms\n", "natpmpc -a (reference)", natpmpc * 1e3);
  std::printf("%-38s %9.1f ms\n", "upnpc -u URL -a (reference, no search)", upnpc * 1e3);
  std::printf("%-38s %9.1f ms  %+7.1f ms vs natpmpc\n", "probe --methods pcp", pcp * 1e3, (pcp - natpmpc) * 1e3);
  std::printf("%-38s %9.1f ms  %+7.1f ms vs natpmpc\n", "probe --methods natpmp", pmp * 1e3, (pmp - natpmpc) * 1e3);
  std::printf("%-38s %9.1f ms  %+7.1f ms vs upnpc -u\n", "probe --methods upnp (with search)", upnp * 1e3,
              (upnp - upnpc) * 1e3);
  std::printf("%-38s %9.1f ms  (0.25 s of it is the search's wait for late answers)\n",
              "upnp: gateway's SSDP answer to mapped", afterAnswer * 1e3);
}

}  // namespace

int main() {
  Log::setSink([](std::string_view) {});
  textFigures();
  rigFigures();
  return 0;
}
